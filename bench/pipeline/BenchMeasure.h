#pragma once

// What both pipeline benchmarks (X11 and Mutter) measure with.

#include "Wait.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace velmora::bench {

using SteadyClock = std::chrono::steady_clock;

inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The encoded payloads: when each was ready, and their bytes.
struct Payloads {
    std::mutex mutex;
    std::vector<SteadyClock::time_point> times;
    qint64 bytes = 0;

    void add(const QByteArray& payload) {
        std::lock_guard lock(mutex);
        times.push_back(SteadyClock::now());
        bytes += payload.size();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    SteadyClock::time_point last() {
        std::lock_guard lock(mutex);
        return times.back();
    }
    qint64 byteCount() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

// Asks the manager for its display, as a tablet's screen size does, and waits for the first encoded picture:
// how long that took in milliseconds, or a negative number when none came within the timeout.
template <typename Manager> double timeToFirstPicture(Manager& manager, Payloads& payloads, int timeoutMs) {
    const auto asked = SteadyClock::now();
    manager.createDisplay();
    if (!velmora::test::waitUntil([&] { return payloads.count() > 0; }, timeoutMs)) return -1;
    std::lock_guard lock(payloads.mutex);
    return std::chrono::duration<double, std::milli>(payloads.times.front() - asked).count();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace velmora::bench

#pragma once

// What the soak benchmarks print at their start and end: the process's resident memory, open file
// descriptors and threads, and how long the cycles took. Growth between the two lines is what a leak
// looks like.

#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace velmora::bench {

struct ProcessFigures {
    long rssKiB = -1;
    int fds = -1;
    int threads = -1;

    static ProcessFigures now() {
        ProcessFigures f;
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("VmRSS:")) f.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
                if (line.startsWith("Threads:")) f.threads = line.mid(8).trimmed().toInt();
            }
        // Less the one QDir holds open while it lists.
        f.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size()) - 1;
        return f;
    }
    void print(const char* when) const {
        std::printf("%-8s RSS %ld KiB, %d open fds, %d threads\n", when, rssKiB, fds, threads);
        std::fflush(stdout);
    }
};

// Durations of the cycles, in milliseconds.
class CycleTimes {
  public:
    using Clock = std::chrono::steady_clock;

    void start() { started_ = Clock::now(); }
    void stop() { ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started_).count()); }
    size_t count() const { return ms_.size(); }
    void print() const {
        if (ms_.empty()) return;
        std::vector<double> sorted = ms_;
        std::sort(sorted.begin(), sorted.end());
        std::printf("cycles   %zu: first %.0f ms, median %.0f ms, max %.0f ms, last %.0f ms\n", ms_.size(),
                    ms_.front(), sorted[sorted.size() / 2], sorted.back(), ms_.back());
        std::fflush(stdout);
    }

  private:
    Clock::time_point started_;
    std::vector<double> ms_;
};

} // namespace velmora::bench

#pragma once

#include <chrono>
#include <memory>

namespace velmora::x11 {

// The time the capture paces its pictures by. Tests step it by hand to see when pictures come
// without measuring real time.
class CaptureClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~CaptureClock() = default;
    virtual TimePoint now() const = 0;
    // How long the capture may sleep to wake at deadline; negative: until something else wakes it.
    virtual std::chrono::nanoseconds sleepUntil(TimePoint deadline) const = 0;
    // Readable when the time moved by other means than passing; -1 when it only passes.
    virtual int wakeFd() const { return -1; }
    // Called after wakeFd() was readable, to take the wake-up.
    virtual void consumeWake() {}

    static std::shared_ptr<CaptureClock> steady();
};

} // namespace velmora::x11

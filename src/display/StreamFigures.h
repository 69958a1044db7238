#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace velmora {

// The figures shown while streaming, over the last second: pictures encoded a second, host latency
// (picture taken → payload ready, averaged), bit rate of the payloads, and pictures dropped since the
// stream started. Times are on one steady clock. Any thread may add; any may read.
class StreamFigures {
  public:
    using Time = std::chrono::nanoseconds;

    struct Figures {
        double framesPerSecond = 0;
        double latencyMs = 0;
        double megabitsPerSecond = 0;
        std::int64_t dropped = 0;
        bool detailLowered = false; // a picture in the window was encoded with lowered detail
    };

    explicit StreamFigures(Time window = std::chrono::seconds(1)) : m_window(window) {}

    // A payload of the given size became ready at readyAt for the picture taken at takenAt.
    // detailLowered: it was encoded with less detail, to keep the frame rate.
    void addFrame(Time takenAt, Time readyAt, std::int64_t bytes, bool detailLowered = false);
    // A picture was taken but not sent.
    void addDropped();
    // Forgets everything: a new stream starts.
    void reset();

    // The figures over the window that ends at now.
    Figures figures(Time now);

    // "60 fps · 7 ms · 4.8 Mbit/s · 0 dropped", and " · detail lowered" after it while it is
    static QString format(const Figures& figures);

  private:
    struct Frame {
        Time readyAt;
        Time latency;
        std::int64_t bytes;
        bool detailLowered;
    };

    const Time m_window;
    std::mutex m_mutex;
    std::deque<Frame> m_frames; // oldest first
    std::int64_t m_dropped = 0;
};

} // namespace velmora

/*
 * Queues one entry per encoded picture and works out rates and averages from the queue only when
 * asked. addFrame just appends; figures trims what has left the window, then sums the rest. One
 * mutex guards the queue and the drop count, since adding and reading may happen on different
 * threads.
 */
#include "StreamFigures.h"

#include <cmath>

namespace velmora {

void StreamFigures::addFrame(Time takenAt, Time readyAt, std::int64_t bytes, bool detailLowered) {
    std::lock_guard lock(m_mutex);
    m_frames.push_back({readyAt, readyAt - takenAt, bytes, detailLowered});
}

void StreamFigures::addDropped() {
    std::lock_guard lock(m_mutex);
    ++m_dropped;
}

void StreamFigures::reset() {
    std::lock_guard lock(m_mutex);
    m_frames.clear();
    m_dropped = 0;
}

StreamFigures::Figures StreamFigures::figures(Time now) {
    std::lock_guard lock(m_mutex);
    // An entry exactly one window old is already out. Trimming from the front relies on entries
    // being added in readyAt order.
    while (!m_frames.empty() && m_frames.front().readyAt <= now - m_window)
        m_frames.pop_front();
    Figures result;
    result.dropped = m_dropped;
    if (m_frames.empty()) return result;
    const double seconds = std::chrono::duration<double>(m_window).count();
    Time latency{0};
    std::int64_t bytes = 0;
    int counted = 0;
    for (const Frame& frame : m_frames) {
        // A frame may be added after the caller read the clock; it stays queued for a later call.
        if (frame.readyAt > now) break; // not yet in this window
        latency += frame.latency;
        bytes += frame.bytes;
        result.detailLowered = result.detailLowered || frame.detailLowered;
        ++counted;
    }
    if (counted == 0) return result;
    // Divided by the whole window even just after a reset: 30 frames in the first half second read
    // as 30 fps.
    result.framesPerSecond = counted / seconds;
    result.latencyMs = std::chrono::duration<double, std::milli>(latency).count() / counted;
    result.megabitsPerSecond = double(bytes) * 8 / seconds / 1e6;
    return result;
}

QString StreamFigures::format(const Figures& f) {
    return QStringLiteral("%1 fps \u00B7 %2 ms \u00B7 %3 Mbit/s \u00B7 %4 dropped%5")
        .arg(std::lround(f.framesPerSecond))
        .arg(std::lround(f.latencyMs))
        .arg(f.megabitsPerSecond, 0, 'f', 1)
        .arg(f.dropped)
        .arg(f.detailLowered ? QStringLiteral(" \u00B7 detail lowered") : QString());
}

} // namespace velmora

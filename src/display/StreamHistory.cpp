/*
 * Keeps the newest samples in a fixed ring and grades a single sample by its drops, latency and
 * detail.
 */
#include "display/StreamHistory.h"

#include <cassert>

namespace velmora {

StreamHistory::Health StreamHistory::health(const Sample& sample, double frameTimeMs) {
    // framesPerSecond leaves out dropped pictures, so the sum is what was offered: 54 encoded and
    // 6 dropped fail (60 >= 60), 55 and 5 do not.
    const double offered = sample.framesPerSecond + double(sample.dropped);
    if ((sample.dropped > 0 && double(sample.dropped) * 10 >= offered) || sample.latencyMs > 2 * frameTimeMs)
        return Health::Failing;
    if (sample.dropped > 0 || sample.latencyMs > frameTimeMs || sample.detailLowered) return Health::Strained;
    return Health::Good;
}

void StreamHistory::add(const Sample& sample) {
    if (m_size < kCapacity) {
        m_samples[std::size_t((m_first + m_size) % kCapacity)] = sample;
        ++m_size;
        return;
    }
    // Once full, m_first is the oldest slot: overwrite it and move the start on.
    m_samples[std::size_t(m_first)] = sample;
    m_first = (m_first + 1) % kCapacity;
}

void StreamHistory::clear() {
    m_first = 0;
    m_size = 0;
}

const StreamHistory::Sample& StreamHistory::at(int index) const {
    assert(index >= 0 && index < m_size);
    return m_samples[std::size_t((m_first + index) % kCapacity)];
}

} // namespace velmora

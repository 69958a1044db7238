#pragma once

#include <array>
#include <cstdint>

namespace velmora {

// The stream's health over the last minute: one sample a second of the live figures, oldest dropped
// first. Main thread only (the figures' timer fills it).
class StreamHistory {
  public:
    static constexpr int kCapacity = 60; // seconds

    struct Sample {
        double framesPerSecond = 0;
        double latencyMs = 0;
        double megabitsPerSecond = 0;
        std::int64_t dropped = 0;   // pictures dropped by back-pressure in this second
        bool detailLowered = false; // pictures were encoded with less detail to keep the frame rate
    };

    // How a second went, for the colour of its stretch of the graph.
    enum class Health {
        Good,
        Strained, // a picture was dropped, or took longer than a frame time, or detail was lowered
        Failing,  // a tenth of the pictures or more were dropped, or the latency passed two frame times
    };
    // frameTimeMs: the time between two pictures at the frame-rate cap.
    static Health health(const Sample& sample, double frameTimeMs);

    void add(const Sample& sample);
    void clear();
    int size() const { return m_size; }
    // 0 is the oldest sample kept, size() - 1 the newest.
    const Sample& at(int index) const;

  private:
    std::array<Sample, kCapacity> m_samples{};
    int m_first = 0;
    int m_size = 0;
};

} // namespace velmora

#pragma once

#include <chrono>

namespace velmora {

// Decides when the encoder spends less detail on a picture so that it keeps the frame-rate cap: from
// the time each encoded picture took against the budget of one picture at the cap. Lowers at once
// when the recent pictures are over budget, raises again only once they have stayed well under it for
// a while; a raise that had to be taken back soon makes the next wait twice as long, so a picture
// that only fits at the lower detail does not swing between the two every second. One thread.
class DetailGovernor {
  public:
    using Duration = std::chrono::nanoseconds;

    // The share of a picture's interval at the cap that encoding may take: the rest is for capture and
    // the link.
    static constexpr double kBudgetShare = 0.75;
    // Lowered detail returns to full once the recent pictures take less than this share of the budget.
    static constexpr double kCalmShare = 0.5;
    // Pictures averaged over, and the pictures in calm before detail returns (one second at 60).
    static constexpr int kAveragedPictures = 8;
    static constexpr int kCalmPictures = 60;
    static constexpr int kMaxCalmPictures = 16 * kCalmPictures;

    explicit DetailGovernor(int frameRateCap) { setFrameRateCap(frameRateCap); }

    // Pictures a second the stream carries at most; the budget follows it.
    void setFrameRateCap(int fps);
    Duration budget() const { return m_budget; }

    // One picture encoded in `took`. True when it changed whether detail is lowered.
    bool encoded(Duration took);
    bool detailLowered() const { return m_lowered; }

  private:
    Duration m_budget{};
    double m_averageNs = 0;
    int m_pictures = 0;     // encoded since the start, up to kAveragedPictures
    int m_calmPictures = 0; // in a row under the calm share, while lowered
    int m_calmNeeded = kCalmPictures;
    int m_sinceRaised = -1; // pictures since detail last returned; -1: never
    bool m_lowered = false;
};

} // namespace velmora

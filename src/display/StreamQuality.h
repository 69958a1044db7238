#pragma once

#include <QString>

namespace velmora {

// What the user may choose for the stream: its average bit rate and the most pictures a second it carries.
// Values from the settings file or the command line are brought into range here, never refused.
struct StreamQuality {
    static constexpr int kMinBitRateMbit = 2;
    static constexpr int kMaxBitRateMbit = 20;
    static constexpr int kDefaultBitRateMbit = 5;
    // The capture delivers at most 60 pictures a second; 30 halves the encoder's work.
    static constexpr int kFrameRateCaps[] = {30, 60};
    static constexpr int kDefaultFrameRateCap = 60;

    // The bit rate in range. When it was not, *note (if given) says what is used instead.
    static int clampBitRate(int mbit, QString* note = nullptr);
    // 30 or 60: below 45 is 30, the rest 60. When it was neither, *note says which one is used.
    static int clampFrameRateCap(int fps, QString* note = nullptr);
};

} // namespace velmora

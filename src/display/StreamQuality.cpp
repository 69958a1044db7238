/*
 * Brings both settings into range and writes a note only when the value had to change; otherwise
 * the caller's string keeps what it held.
 */
#include "display/StreamQuality.h"

#include <algorithm>

namespace velmora {

int StreamQuality::clampBitRate(int mbit, QString* note) {
    const int clamped = std::clamp(mbit, kMinBitRateMbit, kMaxBitRateMbit);
    if (clamped != mbit && note)
        *note = QStringLiteral("Bit rate %1 Mbit/s is out of range (%2 to %3): using %4 Mbit/s")
                    .arg(mbit)
                    .arg(kMinBitRateMbit)
                    .arg(kMaxBitRateMbit)
                    .arg(clamped);
    return clamped;
}

int StreamQuality::clampFrameRateCap(int fps, QString* note) {
    // Any input lands on one of the two caps: 44 or a negative gives 30, 45 or 144 gives 60.
    const int clamped = fps < 45 ? 30 : 60;
    if (clamped != fps && note)
        *note = QStringLiteral("Frame rate cap %1 is neither 30 nor 60: using %2").arg(fps).arg(clamped);
    return clamped;
}

} // namespace velmora

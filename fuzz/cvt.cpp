// CVT timings for any screen size a tablet may announce. Given an empty input with VELMORA_CVT_ALL=1
// (scripts/fuzz.sh does so on long runs) it walks every size 1..32767 each way; fuzzing checks single sizes.
// For every size: nothing wraps (the sync pulses sit inside the blanking in order, the dot clock is the
// modeline's own product rounded down to its 250 kHz step), fitsXProtocol() says exactly whether RandR's
// mode (16-bit lines and pixels, a 32-bit clock in Hz) can carry the timings, and every size the screen
// size limits accept fits, at close to 60 Hz.

#include "FuzzSupport.h"
#include "display/VirtualDisplayManager.h"
#include "platform/x11/CvtTimings.h"

#include <cstdlib>
#include <cstring>

using namespace velmora::x11;

namespace {

void check(int width, int height) {
    const CvtTimings t = cvtTimings(width, height, 60.0);
    FUZZ_CHECK(t.width == width && t.height == height, "%d x %d", width, height);
    FUZZ_CHECK(t.width <= t.hsyncStart && t.hsyncStart < t.hsyncEnd && t.hsyncEnd <= t.htotal,
               "%d x %d: horizontal %d %d %d %d", width, height, t.width, t.hsyncStart, t.hsyncEnd, t.htotal);
    FUZZ_CHECK(t.height < t.vsyncStart && t.vsyncStart < t.vsyncEnd && t.vsyncEnd <= t.vtotal,
               "%d x %d: vertical %d %d %d %d", width, height, t.height, t.vsyncStart, t.vsyncEnd, t.vtotal);
    // At 60 Hz the clock is about htotal x vtotal x 60, less one 250 kHz step at most; CVT's formula
    // counts only three blanking lines, so modes a few lines high run slower (down to a quarter of it).
    // A wrap would be off by gigahertz.
    const double exact = double(t.htotal) * double(t.vtotal) * 60.0;
    const double slowest = height >= 100 ? 0.8 : 0.2;
    FUZZ_CHECK(t.dotClockHz % 250000 == 0 && double(t.dotClockHz) <= exact * 1.001 &&
                   double(t.dotClockHz) + 250000.0 > exact * slowest,
               "%d x %d: %llu Hz for %d x %d at 60 Hz", width, height, (unsigned long long)t.dotClockHz,
               t.htotal, t.vtotal);
    const bool fits = t.htotal <= 65535 && t.vtotal <= 65535 && t.dotClockHz <= UINT32_MAX;
    FUZZ_CHECK(t.fitsXProtocol() == fits, "%d x %d: fitsXProtocol %d", width, height, int(t.fitsXProtocol()));
    if (velmora::ScreenSizeLimits::accepts(width, height))
        FUZZ_CHECK(fits && t.refreshHz() > 55.0 && t.refreshHz() <= 60.5,
                   "%d x %d is accepted but its mode (%.2f Hz) cannot be set", width, height, t.refreshHz());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 4) {
        static bool walked = false;
        const char* all = std::getenv("VELMORA_CVT_ALL");
        if (!walked && all && std::strcmp(all, "1") == 0) {
            walked = true;
            for (int height = 1; height <= 32767; ++height)
                for (int width = 1; width <= 32767; ++width)
                    check(width, height);
        }
        return 0;
    }
    const int width = 1 + ((bytes[0] | bytes[1] << 8) & 0x7fff) % 32767;
    const int height = 1 + ((bytes[2] | bytes[3] << 8) & 0x7fff) % 32767;
    check(width, height);
    return 0;
}

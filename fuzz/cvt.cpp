// CVT timings for any screen size a tablet may announce. Given an empty input with VELMORA_CVT_ALL=1
// (scripts/fuzz.sh does so on long runs) it walks every size 1..32767 each way; fuzzing checks single sizes.
// Every field fits what RandR's mode carries (16-bit lines and pixels, a 32-bit dot clock in Hz),
// nothing wraps: the sync pulses sit inside the blanking in order, and the refresh is about 60 Hz.

#include "FuzzSupport.h"
#include "platform/x11/CvtTimings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace velmora::x11;

namespace {

void check(int width, int height) {
    const CvtTimings t = cvtTimings(width, height, 60.0);
    FUZZ_CHECK(t.width == width && t.height == height, "%d x %d", width, height);
    FUZZ_CHECK(t.width <= t.hsyncStart && t.hsyncStart < t.hsyncEnd && t.hsyncEnd <= t.htotal &&
                   t.htotal <= 65535,
               "%d x %d: horizontal %d %d %d %d", width, height, t.width, t.hsyncStart, t.hsyncEnd, t.htotal);
    FUZZ_CHECK(t.height < t.vsyncStart && t.vsyncStart < t.vsyncEnd && t.vsyncEnd <= t.vtotal &&
                   t.vtotal <= 65535,
               "%d x %d: vertical %d %d %d %d", width, height, t.height, t.vsyncStart, t.vsyncEnd, t.vtotal);
    FUZZ_CHECK(t.dotClockHz > 0 && t.dotClockHz % 250000 == 0, "%d x %d: dot clock %u Hz", width, height,
               t.dotClockHz);
    // The clock is rounded down to its 250 kHz step, so the refresh lands at or a little under 60 Hz.
    const double refresh = t.refreshHz();
    FUZZ_CHECK(refresh > 55.0 && refresh <= 60.5, "%d x %d: %.3f Hz (%u Hz over %d x %d)", width, height,
               refresh, t.dotClockHz, t.htotal, t.vtotal);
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

#pragma once

// VESA Coordinated Video Timings (CVT 1.1, standard blanking) for a mode of any pixel size.

#include <cstdint>

namespace velmora::x11 {

struct CvtTimings {
    int width = 0;  // visible pixels, exactly as asked
    int height = 0; // visible lines
    int hsyncStart = 0;
    int hsyncEnd = 0;
    int htotal = 0;
    int vsyncStart = 0;
    int vsyncEnd = 0;
    int vtotal = 0;
    uint32_t dotClockHz = 0; // a multiple of 250 kHz
    // CVT standard blanking: horizontal sync negative, vertical sync positive.

    double refreshHz() const {
        return htotal && vtotal ? double(dotClockHz) / (double(htotal) * vtotal) : 0.0;
    }
};

// The timings for width x height at the given field rate. The horizontal timings are computed on
// the width rounded up to the 8-pixel character cell, but the visible width stays as asked (a
// tablet's 1366-pixel screen gets a 1366-pixel mode, not 1368). Width and height must be positive.
CvtTimings cvtTimings(int width, int height, double refreshHz = 60.0);

} // namespace velmora::x11

#pragma once

// VESA Coordinated Video Timings (CVT 1.1, standard blanking) for a mode of any pixel size.

#include <cstdint>
#include <xcb/randr.h>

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
    // A multiple of 250 kHz. 64 bits: large modes pass 4.29 GHz (8192 x 8192 needs ~5.9 GHz), beyond
    // what the X protocol's 32-bit field holds; fitsXProtocol() tells.
    uint64_t dotClockHz = 0;
    // CVT standard blanking: horizontal sync negative, vertical sync positive.

    double refreshHz() const {
        return htotal && vtotal ? double(dotClockHz) / (double(htotal) * vtotal) : 0.0;
    }

    // Whether a RandR mode can carry these timings: 16-bit sizes and totals, a 32-bit dot clock.
    bool fitsXProtocol() const {
        return htotal > 0 && htotal <= UINT16_MAX && vtotal > 0 && vtotal <= UINT16_MAX &&
               dotClockHz <= UINT32_MAX;
    }
};

// The timings for width x height at the given field rate. The horizontal timings are computed on
// the width rounded up to the 8-pixel character cell, but the visible width stays as asked (a
// tablet's 1366-pixel screen gets a 1366-pixel mode, not 1368). Width and height: 1 to 32767, the
// X server's range.
CvtTimings cvtTimings(int width, int height, double refreshHz = 60.0);

// The timings as a RandR mode whose name is nameLength bytes long; only for timings that fit the
// X protocol.
xcb_randr_mode_info_t randrModeInfo(const CvtTimings& timings, uint16_t nameLength);

} // namespace velmora::x11

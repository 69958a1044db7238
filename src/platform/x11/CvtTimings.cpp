#include "platform/x11/CvtTimings.h"

#include <algorithm>

namespace velmora::x11 {

namespace {

constexpr int kCellGranularity = 8;          // pixels per character cell
constexpr int kMinVerticalPorch = 3;         // lines
constexpr double kMinVsyncBackPorch = 550.0; // microseconds
constexpr int kHsyncPercentage = 8;
constexpr int kClockStepKHz = 250;
// Blanking formula parameters: M' = M * K / 256, C' = (C - J) * K / 256 + J with M 600, C 40, K 128, J 20.
constexpr double kMPrime = 600.0 * 128 / 256;
constexpr double kCPrime = (40.0 - 20) * 128 / 256 + 20;

// The vertical sync width tells a monitor the picture's proportions (4:3, 16:9, ...).
int vsyncLines(int width, int height) {
    if (height % 3 == 0 && height * 4 / 3 == width) return 4;
    if (height % 9 == 0 && height * 16 / 9 == width) return 5;
    if (height % 10 == 0 && height * 16 / 10 == width) return 6;
    if (height % 4 == 0 && height * 5 / 4 == width) return 7;
    if (height % 9 == 0 && height * 15 / 9 == width) return 7;
    return 10;
}

} // namespace

CvtTimings cvtTimings(int width, int height, double refreshHz) {
    const int cellWidth = (width + kCellGranularity - 1) / kCellGranularity * kCellGranularity;
    const int vsync = vsyncLines(width, height);

    // Line period in microseconds, so that the vertical sync and back porch last at least 550 us.
    const double hPeriod = (1000000.0 / refreshHz - kMinVsyncBackPorch) / (height + kMinVerticalPorch);
    int vsyncAndBackPorch = int(kMinVsyncBackPorch / hPeriod) + 1;
    if (vsyncAndBackPorch < vsync + kMinVerticalPorch) vsyncAndBackPorch = vsync + kMinVerticalPorch;

    double blankPercentage = kCPrime - kMPrime * hPeriod / 1000.0;
    if (blankPercentage < 20) blankPercentage = 20;
    int hblank = int(cellWidth * blankPercentage / (100.0 - blankPercentage));
    hblank -= hblank % (2 * kCellGranularity);
    // Tiny modes: keep room for a porch and a sync pulse of one cell each.
    hblank = std::max(hblank, 4 * kCellGranularity);

    CvtTimings t;
    t.width = width;
    t.height = height;
    t.htotal = cellWidth + hblank;
    t.hsyncEnd = cellWidth + hblank / 2;
    // The sync pulse is 8 % of the line; its start moves to the next cell boundary.
    t.hsyncStart = t.hsyncEnd - t.htotal * kHsyncPercentage / 100;
    t.hsyncStart += kCellGranularity - t.hsyncStart % kCellGranularity;
    if (t.hsyncStart >= t.hsyncEnd) t.hsyncStart = t.hsyncEnd - kCellGranularity;
    t.vsyncStart = height + kMinVerticalPorch;
    t.vsyncEnd = t.vsyncStart + vsync;
    t.vtotal = height + vsyncAndBackPorch + kMinVerticalPorch;

    int64_t clockKHz = int64_t(t.htotal * 1000.0 / hPeriod);
    clockKHz -= clockKHz % kClockStepKHz;
    t.dotClockHz = uint64_t(clockKHz) * 1000u;
    return t;
}

xcb_randr_mode_info_t randrModeInfo(const CvtTimings& t, uint16_t nameLength) {
    xcb_randr_mode_info_t info{};
    info.width = uint16_t(t.width);
    info.height = uint16_t(t.height);
    info.dot_clock = uint32_t(t.dotClockHz);
    info.hsync_start = uint16_t(t.hsyncStart);
    info.hsync_end = uint16_t(t.hsyncEnd);
    info.htotal = uint16_t(t.htotal);
    info.vsync_start = uint16_t(t.vsyncStart);
    info.vsync_end = uint16_t(t.vsyncEnd);
    info.vtotal = uint16_t(t.vtotal);
    info.name_len = nameLength;
    info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
    return info;
}

} // namespace velmora::x11

// CVT timings against the modelines VESA's formula gives for well-known sizes.

#include "platform/x11/CvtTimings.h"

#include <gtest/gtest.h>

namespace velmora::x11 {
namespace {

struct Modeline {
    int width, height;
    double clockMHz;
    int hsyncStart, hsyncEnd, htotal;
    int vsyncStart, vsyncEnd, vtotal;
};

TEST(CvtTimings, MatchTheStandardModelines) {
    const Modeline cases[] = {
        {1024, 768, 63.50, 1072, 1176, 1328, 771, 775, 798},      // 4:3, vsync 4
        {1920, 1080, 173.00, 2048, 2248, 2576, 1083, 1088, 1120}, // 16:9, vsync 5
        {1440, 900, 106.50, 1528, 1672, 1904, 903, 909, 934},     // 16:10, vsync 6 (the stand's own mode)
        {1280, 1024, 109.00, 1368, 1496, 1712, 1027, 1034, 1063}, // 5:4, vsync 7
        {2048, 1536, 267.25, 2208, 2424, 2800, 1539, 1543, 1592}, // the default tablet size
    };
    for (const Modeline& m : cases) {
        SCOPED_TRACE(testing::Message() << m.width << "x" << m.height);
        const CvtTimings t = cvtTimings(m.width, m.height, 60.0);
        EXPECT_EQ(t.width, m.width);
        EXPECT_EQ(t.height, m.height);
        EXPECT_EQ(t.dotClockHz, uint32_t(m.clockMHz * 1e6 + 0.5));
        EXPECT_EQ(t.hsyncStart, m.hsyncStart);
        EXPECT_EQ(t.hsyncEnd, m.hsyncEnd);
        EXPECT_EQ(t.htotal, m.htotal);
        EXPECT_EQ(t.vsyncStart, m.vsyncStart);
        EXPECT_EQ(t.vsyncEnd, m.vsyncEnd);
        EXPECT_EQ(t.vtotal, m.vtotal);
    }
}

TEST(CvtTimings, KeepAWidthOffTheCellGridAndStayConsistent) {
    // 1366 is not a multiple of 8: the visible width stays, the blanking absorbs the rest.
    const CvtTimings t = cvtTimings(1366, 768, 60.0);
    EXPECT_EQ(t.width, 1366);
    EXPECT_EQ(t.hsyncStart, 1440);
    EXPECT_EQ(t.hsyncEnd, 1576);
    EXPECT_EQ(t.htotal, 1784);
    EXPECT_EQ(t.vsyncEnd - t.vsyncStart, 10); // no standard proportions
    EXPECT_EQ(t.dotClockHz, 85250000u);

    for (const auto& [w, h] :
         {std::pair{1, 1}, {64, 64}, {1025, 769}, {2388, 1668}, {2732, 2048}, {8000, 6000}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const CvtTimings s = cvtTimings(w, h, 60.0);
        EXPECT_LT(s.width, s.hsyncStart);
        EXPECT_LT(s.hsyncStart, s.hsyncEnd);
        EXPECT_LT(s.hsyncEnd, s.htotal);
        EXPECT_LT(s.height, s.vsyncStart);
        EXPECT_LT(s.vsyncStart, s.vsyncEnd);
        EXPECT_LT(s.vsyncEnd, s.vtotal);
        EXPECT_EQ(s.dotClockHz % 250000, 0u);
        // The 250 kHz clock step dominates only for toy sizes.
        if (w >= 320) {
            EXPECT_NEAR(s.refreshHz(), 60.0, 0.5);
        }
    }
}

// Large modes need a dot clock beyond 32 bits: it must not wrap into a small, wrong one, and such a
// mode must be told apart from one the X protocol can carry.
TEST(CvtTimings, ClockOfLargeModesDoesNotWrap) {
    struct Case {
        int width, height;
        bool fits; // the X protocol's 32-bit dot clock and 16-bit totals hold it
    };
    const Case cases[] = {
        {8192, 1152, true},                           // ~0.79 GHz: the widest picture a tablet may ask for
        {1152, 8192, true},                           // ~0.82 GHz: the tallest
        {2752, 2064, true},                           // the largest iPad screen
        {6000, 6000, true},                           // ~3.15 GHz
        {8192, 8192, false},                          // ~5.9 GHz
        {16384, 16384, false}, {32767, 32767, false}, // ~95 GHz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const CvtTimings t = cvtTimings(c.width, c.height, 60.0);
        EXPECT_NEAR(t.refreshHz(), 60.0, 0.5);
        EXPECT_LE(t.htotal, 65535);
        EXPECT_LE(t.vtotal, 65535);
        EXPECT_EQ(t.fitsXProtocol(), c.fits);
    }
}

} // namespace
} // namespace velmora::x11

// The arrangement map's arithmetic: fitting frame, map rectangles, the origin a drag asks for and the
// nearest origin at which the dropped display touches another.
#include "ArrangementGeometry.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

using namespace velmora::arrangement;

namespace {

// The example arrangement: a 1440x900 main display with a 1024x768 virtual display to its right.
const QRectF kMain(0, 0, 1440, 900);
// Starts exactly at the main display's right edge, so the two touch and their union is 1440 + 1024
// = 2464 wide.
const QRectF kVirtual(1440, 0, 1024, 768);

TEST(ArrangementGeometry, FittingFrameIsTheUnionOfAllBounds) {
    struct Case {
        const char* name;
        std::vector<QRectF> bounds;
        QRectF expected;
    };
    // In the third row x runs from -1024 to 1440 and y from -300 to 900, which gives 2464 by 1200.
    // The order of the displays has no influence, and an empty list falls back to the size passed
    // in.
    const Case cases[] = {
        {"main and virtual side by side", {kMain, kVirtual}, QRectF(0, 0, 2464, 900)},
        {"one display", {kMain}, kMain},
        {"a display left of and above the main one",
         {kMain, QRectF(-1024, -300, 1024, 768)},
         QRectF(-1024, -300, 2464, 1200)},
        {"the main display not first", {QRectF(1440, 100, 800, 600), kMain}, QRectF(0, 0, 2240, 900)},
        {"no displays: the drawing area", {}, QRectF(0, 0, 350, 180)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calculateFrame(c.bounds, QSizeF(350, 180)), c.expected);
    }
}

TEST(ArrangementGeometry, ScaleFitsTheFrameInto310By140) {
    struct Case {
        QRectF frame;
        double scale;
    };
    const Case cases[] = {
        {QRectF(0, 0, 2464, 900), 310.0 / 2464},  // width decides
        {QRectF(0, 0, 1000, 1000), 140.0 / 1000}, // height decides
        {QRectF(0, 0, 310, 140), 1.0},            // exactly the box
        {QRectF(-500, -500, 3100, 1400), 0.1},    // the origin plays no part
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(mapScale(c.frame), c.scale) << c.frame.width() << "x" << c.frame.height();
}

TEST(ArrangementGeometry, DegenerateFrameKeepsAFiniteScale) {
    // Neither side gives a usable ratio, so the scale falls back to 1 and not to infinity.
    EXPECT_DOUBLE_EQ(mapScale(QRectF(0, 0, 0, 0)), 1.0);
    // A zero height sets no limit of its own; the width alone gives 310 / 620 = 0.5.
    EXPECT_DOUBLE_EQ(mapScale(QRectF(0, 0, 620, 0)), 0.5);
}

TEST(ArrangementGeometry, ExampleArrangementIsDrawnWhereExpected) {
    const QRectF frame = calculateFrame({kMain, kVirtual}, QSizeF(350, 180));
    const double s = mapScale(frame);
    EXPECT_NEAR(s, 0.125812, 1e-6);

    struct Case {
        const char* name;
        QRectF bounds;
        QRectF drawn;
    };
    // At this scale the frame is 310 by 113.231 and sits centred in 350 by 180, leaving margins of
    // 20 and 33.385. The second display begins 1440 * s = 181.169 further right, at 201.169, and
    // measures 1024 * s by 768 * s.
    const Case cases[] = {
        {"main", kMain, QRectF(20, 33.385, 181.169, 113.231)},
        {"virtual", kVirtual, QRectF(201.169, 33.385, 128.831, 96.623)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRectF r = scaledRect(c.bounds, frame);
        EXPECT_NEAR(r.x(), c.drawn.x(), 1e-3);
        EXPECT_NEAR(r.y(), c.drawn.y(), 1e-3);
        EXPECT_NEAR(r.width(), c.drawn.width(), 1e-3);
        EXPECT_NEAR(r.height(), c.drawn.height(), 1e-3);
    }
}

TEST(ArrangementGeometry, NegativeOriginsAreShiftedIntoTheMap) {
    // A display left of the main one: the union starts at -1024, and the leftmost display is drawn at the
    // margin.
    const QRectF left(-1024, 0, 1024, 768);
    const QRectF frame = calculateFrame({kMain, left}, QSizeF(350, 180));
    const QRectF r = scaledRect(left, frame);
    EXPECT_NEAR(r.x(), 20, 1e-9);
    // The main display lies 1024 units from the frame's left edge, so it is drawn about 128.831 to
    // the right of the margin.
    EXPECT_NEAR(scaledRect(kMain, frame).x(), 20 + 1024 * mapScale(frame), 1e-9);
}

TEST(ArrangementGeometry, DragTurnsIntoATruncatedOrigin) {
    const QRectF frame(0, 0, 2464, 900);
    struct Case {
        const char* name;
        QRectF current;
        QSizeF translation;
        QPoint origin;
    };
    // The translation is in map points and is divided by the scale. 0.1 / s is about 0.79 and
    // truncates to 0 on both signs, where rounding down would turn -0.79 into -1. In the last row
    // -400 / s is about -3179.4 and -300 / s about -2384.5.
    const Case cases[] = {
        // -20 / s = -158.97 -> -158; 10 / s = 79.48 -> 79.
        {"the example drag", kVirtual, QSizeF(-20, 10), QPoint(1282, 79)},
        {"no movement", kVirtual, QSizeF(0, 0), QPoint(1440, 0)},
        {"truncation toward zero on both signs", kVirtual, QSizeF(0.1, -0.1), QPoint(1440, 0)},
        {"fractional current origin is truncated first", QRectF(1440.9, -0.9, 1024, 768), QSizeF(0, 0),
         QPoint(1440, 0)},
        {"no snapping or clamping far away", kVirtual, QSizeF(-400, -300), QPoint(1440 - 3179, -2384)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(originAfterDrag(c.current, c.translation, frame), c.origin);
    }
}

// 1e12 map points is about 7.9e12 display units, far outside 32 bits. Converting such a double
// straight to an integer is undefined in C++, so the result has to be limited to the range first.
TEST(ArrangementGeometry, HugeDragsSaturateInsteadOfOverflowing) {
    const QPoint p = originAfterDrag(kVirtual, QSizeF(1e12, -1e12), QRectF(0, 0, 2464, 900));
    EXPECT_EQ(p.x(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(p.y(), std::numeric_limits<int32_t>::min());
}

TEST(ArrangementGeometry, DropSnapsToTheNearestTouchingOrigin) {
    const QRect main(0, 0, 1440, 900);
    const QSize ipad(1024, 768);
    struct Case {
        const char* name;
        std::vector<QRect> others;
        QPoint drop;
        QPoint expected;
    };
    // Touching means sharing a stretch of edge, so a common corner is not enough. From (1450, 905)
    // the right edge is reached at (1440, 899), squared distance 100 + 36 = 136, against 121 + 25
    // = 146 for (1439, 900) on the bottom edge. From (100, 50) the way up is 818, down 850, left
    // 1124 and right 1340.
    const Case cases[] = {
        {"already touching on the right stays", {main}, QPoint(1440, 100), QPoint(1440, 100)},
        {"gap to the right", {main}, QPoint(1500, 50), QPoint(1440, 50)},
        {"gap to the left", {main}, QPoint(-1100, 100), QPoint(-1024, 100)},
        {"gap above", {main}, QPoint(200, -800), QPoint(200, -768)},
        {"gap below", {main}, QPoint(300, 950), QPoint(300, 900)},
        {"gap diagonally past the bottom-right corner: slid along the right edge",
         {main},
         QPoint(1450, 905),
         QPoint(1440, 899)},
        // Equally near along the right and the bottom edge: the right edge is looked at first.
        {"only the bottom-right corner touches", {main}, QPoint(1440, 900), QPoint(1440, 899)},
        {"only the top-left corner touches", {main}, QPoint(-1024, -768), QPoint(-1024, -767)},
        {"overlapping the right edge is pushed out", {main}, QPoint(1400, 100), QPoint(1440, 100)},
        {"deep inside is pushed out the nearest way (up)", {main}, QPoint(100, 50), QPoint(100, -768)},
        {"gap to one display but overlapping another: below the other",
         {main, QRect(1440, 0, 1024, 300)},
         QPoint(1470, 200),
         QPoint(1470, 300)},
        {"the nearer of two displays wins",
         {main, QRect(1440, 0, 1920, 1080)},
         QPoint(3400, 500),
         QPoint(3360, 500)},
        {"negative coordinates: above a display left of the main one",
         {main, QRect(-1920, -200, 1920, 1080)},
         QPoint(-1500, -1100),
         QPoint(-1500, -968)},
        {"empty rectangles are not displays",
         {QRect(), main, QRect(2000, 0, 0, 0)},
         QPoint(1500, 50),
         QPoint(1440, 50)},
        {"nothing to touch: unchanged", {}, QPoint(1500, 50), QPoint(1500, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearestTouchingOrigin(c.others, QRect(c.drop, ipad)), c.expected);
    }
}

// Every drop in a small world against a search over all origins: the answer touches, overlaps nothing and
// is exactly as near as the nearest such origin.
TEST(ArrangementGeometry, SnappedOriginIsAsNearAsAnExhaustiveSearchFinds) {
    // A neighbour sharing an edge, one meeting the first only at a corner, and one two rows below
    // it. That last gap is exactly as high as the dropped 3 by 2 rectangle, so a fit between two
    // displays is covered too.
    const std::vector<QRect> others{QRect(0, 0, 5, 4), QRect(5, 1, 3, 3), QRect(-4, -3, 4, 3),
                                    QRect(2, 6, 2, 2)};
    const int w = 3, h = 2;
    // Strict comparisons let rectangles that merely share an edge pass as not overlapping. Edges
    // are computed as origin plus size because QRect::right() and bottom() are one less than that.
    auto overlapsAny = [&](int x, int y) {
        for (const QRect& o : others)
            if (x < o.x() + o.width() && o.x() < x + w && y < o.y() + o.height() && o.y() < y + h)
                return true;
        return false;
    };
    // A side counts as touching only if the shared stretch along it is longer than zero, which
    // rules out corner contact.
    auto touchesAny = [&](int x, int y) {
        for (const QRect& o : others) {
            const bool rowsShared = std::min(y + h, o.y() + o.height()) - std::max(y, o.y()) > 0;
            const bool columnsShared = std::min(x + w, o.x() + o.width()) - std::max(x, o.x()) > 0;
            if (rowsShared && (x == o.x() + o.width() || x + w == o.x())) return true;
            if (columnsShared && (y == o.y() + o.height() || y + h == o.y())) return true;
        }
        return false;
    };
    // 23 by 23 drops, placed inside, beside and well away from the rectangles.
    for (int dy = -10; dy <= 12; ++dy) {
        for (int dx = -10; dx <= 12; ++dx) {
            // Squared distances stay whole numbers, so the final comparison is exact. The search
            // range reaches 10 units beyond the drops on each side.
            long best = std::numeric_limits<long>::max();
            for (int y = -20; y <= 22; ++y)
                for (int x = -20; x <= 22; ++x)
                    if (touchesAny(x, y) && !overlapsAny(x, y))
                        best = std::min(best, long(x - dx) * (x - dx) + long(y - dy) * (y - dy));
            const QPoint p = nearestTouchingOrigin(others, QRect(dx, dy, w, h));
            SCOPED_TRACE(testing::Message() << "drop at (" << dx << ", " << dy << ") snapped to (" << p.x()
                                            << ", " << p.y() << ")");
            EXPECT_TRUE(touchesAny(p.x(), p.y()));
            EXPECT_FALSE(overlapsAny(p.x(), p.y()));
            // The distance is compared and not the position, because several origins can be
            // equally near.
            EXPECT_EQ(long(p.x() - dx) * (p.x() - dx) + long(p.y() - dy) * (p.y() - dy), best);
        }
    }
}

} // namespace

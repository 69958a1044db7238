// The automatic display scale, from a tablet's pixels or a browser's devicePixelRatio, and how a choice is
// spelt in the settings file and on the command line.

#include "display/DisplayScale.h"

#include <gtest/gtest.h>
#include <limits>

namespace velmora {
namespace {

TEST(DisplayScale, AutomaticIsDoubleForDenseScreensOnly) {
    struct Case {
        const char* name;
        QSize pixels;
        // Empty means no browser ratio, so the pixels decide. A ratio that is present overrides
        // them: 2048x1536 gives 2 without one, but 1 at ratio 1.99.
        std::optional<double> devicePixelRatio;
        double scale;
    };
    // The pixel rows pin the limit to the shorter side, whichever way the screen is turned: 1400
    // gives 2, 1399 gives 1. NaN compares false with everything, so a test written as "below 2
    // gives 1" would wrongly double the last row.
    const Case cases[] = {
        {"iPad 2 (not Retina)", {1024, 768}, {}, 1},
        {"Retina iPad", {2048, 1536}, {}, 2},
        {"upright, the same", {1536, 2048}, {}, 2},
        {"iPad Pro 13\"", {2752, 2064}, {}, 2},
        {"shorter side just dense", {2000, 1400}, {}, 2},
        {"shorter side one short", {2400, 1399}, {}, 1},
        {"long but narrow", {4000, 1000}, {}, 1},
        {"no size yet", {}, {}, 1},
        {"browser at ratio 2", {1024, 768}, 2.0, 2},
        {"browser at ratio 3", {390, 844}, 3.0, 2},
        {"browser just under 2", {2048, 1536}, 1.99, 1},
        {"browser at ratio 1 on a large screen", {2560, 1440}, 1.0, 1},
        {"browser ratio not a number", {2048, 1536}, std::numeric_limits<double>::quiet_NaN(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayScale::automatic(c.pixels, c.devicePixelRatio), c.scale);
        EXPECT_EQ(DisplayScale::resolve(DisplayScaleChoice::Automatic, c.pixels, c.devicePixelRatio),
                  c.scale);
    }
    // A choice of the user's stands whatever the screen.
    EXPECT_EQ(DisplayScale::resolve(DisplayScaleChoice::Normal, {2048, 1536}), 1);
    // Automatic would give 1 for 1024x768, so the 2 can only come from the choice.
    EXPECT_EQ(DisplayScale::resolve(DisplayScaleChoice::Double, {1024, 768}), 2);
}

TEST(DisplayScale, ParsesWhatItWrites) {
    // The list is written out by hand, so a new choice is covered only once it is added here.
    for (const DisplayScaleChoice choice :
         {DisplayScaleChoice::Automatic, DisplayScaleChoice::Normal, DisplayScaleChoice::Double})
        EXPECT_EQ(DisplayScale::parse(DisplayScale::text(choice)), choice)
            << DisplayScale::text(choice).toStdString();
    EXPECT_EQ(DisplayScale::parse(QStringLiteral(" 2 ")), DisplayScaleChoice::Double);
    // Unknown text must give no value rather than fall back to a choice, so callers can tell a bad
    // setting from a real one.
    for (const char* text : {"", "0", "1.5", "3", "200", "Auto", "automatic", "2x"})
        EXPECT_FALSE(DisplayScale::parse(QString::fromLatin1(text))) << text;
}

} // namespace
} // namespace velmora

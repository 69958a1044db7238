// The display list and changes of origins over RandR, on the dummy Xorg stand.

#include "ArrangementWait.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// Apart from a check of connector names, these tests run against a live X server: the stand
// provides a configuration to list and move displays and a backend that creates a second one
// beside the main display. applyAndWait sends new origins and waits for the answer. After it the
// list is compared at once, while a display's own bounds are polled, as they follow with the
// server's notice. The main display stays at 0,0, and the expected screen is the box around all
// displays.
TEST(DisplayNames, BuiltinPanelsAreKnownByTheirConnector) {
    for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "lvds", "DSI-1"})
        EXPECT_TRUE(x11::isBuiltinOutputName(QLatin1String(name))) << name;
    // The prefix has to stand at the start, so "XeDP" does not count, and neither does "DP-1",
    // which lacks the e. Case is ignored, as "lvds" above shows.
    for (const char* name : {"HDMI-1", "DP-1", "DUMMY0", "VGA-1", "", "XeDP"})
        EXPECT_FALSE(x11::isBuiltinOutputName(QLatin1String(name))) << name;
}

class DisplayArrangement : public DummyXorgStand {
  protected:
    // Asks the server afresh each time. A failed read gives an invalid size, which equals none of
    // the expected ones.
    QSize screenSize() const {
        auto s = x11::RandrState::read(*connection);
        return s ? s->screenSize : QSize();
    }

    // Where the server has the display now (a display's own bounds may lag behind until the server's
    // notice of a change arrives).
    QRect placeOf(uint32_t displayID) const {
        for (const ActiveDisplay& d : configuration->activeDisplays(100))
            if (d.displayID == displayID) return d.bounds;
        // An unknown id gives a null rectangle, so a comparison fails instead of the test
        // crashing.
        return QRect();
    }
};

TEST_F(DisplayArrangement, ListsTheMainDisplay) {
    const auto list = configuration->activeDisplays();
    ASSERT_EQ(list.size(), 1u);
    // 0 stands for no display, as the failing changes below rely on.
    EXPECT_NE(list[0].displayID, 0u);
    EXPECT_EQ(list[0].bounds, QRect(0, 0, 1440, 900));
    EXPECT_EQ(list[0].pixelSize, QSize(1440, 900));
    EXPECT_TRUE(list[0].isMain);
    EXPECT_FALSE(list[0].isBuiltin);
    EXPECT_EQ(list[0].name, QStringLiteral("DUMMY0"));
    // The argument limits the number of entries, so 0 gives an empty list.
    EXPECT_TRUE(configuration->activeDisplays(0).empty());
}

TEST_F(DisplayArrangement, MovesTheDisplayToTheRequestedOrigin) {
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    struct Case {
        QPoint origin;
        QSize screen;
    };
    // The screen is the box around both displays. At 1282,79 the right edge is 1282 + 1024 = 2306
    // and the main display's 900 is the lower bottom. At -1024,0 the box runs from -1024 to 1440,
    // 2464 wide.
    const Case cases[] = {
        {{1282, 79}, {2306, 900}},   // the arrangement view's example drag
        {{0, 900}, {1440, 1668}},    // below the main display
        {{-1024, 0}, {2464, 900}},   // left of it: global coordinates go negative
        {{200, -768}, {1440, 1668}}, // above it
        {{300, 200}, {1440, 968}},   // overlapping is allowed
        {{1440, 0}, {2464, 900}},    // back to the default place
    };
    // The cases share one display, each starting where the last one left it. The final case must
    // put it back at 1440,0, because the move of the main display below counts from there.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin.x() << "," << c.origin.y());
        const auto result = applyAndWait(*configuration, {{display->displayID(), c.origin}});
        ASSERT_TRUE(result);
        ASSERT_EQ(result->failure, ArrangementFailure::None) << result->why.toStdString();
        const QRect moved(c.origin, QSize(1024, 768));
        EXPECT_EQ(placeOf(display->displayID()), moved) << "the list shows the new layout once answered";
        // The bounds the display read for the case before follow the move.
        pollUntil([&] { return display->bounds() == moved; });
        EXPECT_EQ(display->bounds(), moved);
        const auto list = configuration->activeDisplays();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_TRUE(list[0].isMain);
        EXPECT_EQ(list[0].bounds, QRect(0, 0, 1440, 900));
        EXPECT_EQ(screenSize(), c.screen);
    }

    // Moving the main display moves the others instead: the main display keeps the global origin.
    const uint32_t mainID = configuration->activeDisplays().front().displayID;
    // The main display stays at 0,0 and the other shifts by -100 instead: 1440 becomes 1340, and
    // the screen is 1340 + 1024 = 2364 wide.
    const auto result = applyAndWait(*configuration, {{mainID, QPoint(100, 0)}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->failure, ArrangementFailure::None);
    pollUntil([&] { return display->bounds() == QRect(1340, 0, 1024, 768); });
    EXPECT_EQ(display->bounds(), QRect(1340, 0, 1024, 768));
    EXPECT_EQ(configuration->activeDisplays().front().bounds, QRect(0, 0, 1440, 900));
    EXPECT_EQ(screenSize(), QSize(2364, 900));
}

TEST_F(DisplayArrangement, AFailedChangeChangesNothing) {
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    // The starting place has to be settled first, or before would hold a layout still in motion.
    ASSERT_TRUE(waitUntil([&] { return placeOf(display->displayID()) == QRect(1440, 0, 1024, 768); }));
    const QRect before = placeOf(display->displayID());

    struct Case {
        const char* what;
        uint32_t id;
        QPoint origin;
        ArrangementFailure expected;
    };
    const Case cases[] = {
        {"unknown display", 0x7fffff, {0, 0}, ArrangementFailure::InvalidLayout},
        {"no display", 0, {0, 0}, ArrangementFailure::InvalidLayout},
        {"beyond the largest screen", display->displayID(), {40000, 0}, ArrangementFailure::InvalidLayout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DisplayConfiguration::Origins origins{{c.id, c.origin}};
        // For the two bad ids this adds a valid move to the same change, which must be dropped
        // along with the bad one. In the third case the id is already present, and its 40000 has
        // to stay for the limit to be tested.
        origins.emplace(display->displayID(), QPoint(0, 900)); // must not happen either
        const auto result = applyAndWait(*configuration, origins);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->failure, c.expected);
        EXPECT_FALSE(result->why.isEmpty());
        EXPECT_EQ(placeOf(display->displayID()), before);
        // Still 1440 + 1024 wide, so the screen was not resized for a change that was then
        // refused.
        EXPECT_EQ(screenSize(), QSize(2464, 900));
    }

    const auto empty = applyAndWait(*configuration, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->failure, ArrangementFailure::None) << "an empty change is fine";
    EXPECT_EQ(placeOf(display->displayID()), before);
}

TEST_F(DisplayArrangement, AnnouncesLayoutsChangedByOthers) {
    // Set up before the display is created, or its signal could be missed.
    QSignalSpy changed(configuration.get(), &DisplayConfiguration::displaysChanged);
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    // Told by the server's notice, read without asking.
    ASSERT_TRUE(
        waitUntil([&] { return changed.count() >= 1 && configuration->activeDisplays().size() == 2; }));
    // The number of signals per change is not fixed, so the removal is checked against the count
    // so far.
    const int before = int(changed.count());
    display.reset();
    ASSERT_TRUE(waitUntil([&] { return changed.count() > before; }));
    EXPECT_EQ(configuration->activeDisplays().size(), 1u);
}

TEST_F(DisplayArrangement, ReportsALostServer) {
    connection.reset();
    server.reset();
    EXPECT_TRUE(waitUntil([&] { return configuration->activeDisplays().empty(); }));
    // With the server gone the change must still be answered, and with NoAnswer rather than
    // InvalidLayout, although the list no longer holds any display.
    const auto result = applyAndWait(*configuration, {{1, QPoint(0, 0)}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->failure, ArrangementFailure::NoAnswer);
}

} // namespace
} // namespace velmora::test

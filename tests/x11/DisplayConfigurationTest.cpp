// The display list and origin transactions over RandR, on the dummy Xorg stand.

#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

TEST(DisplayNames, BuiltinPanelsAreKnownByTheirConnector) {
    for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "lvds", "DSI-1"})
        EXPECT_TRUE(x11::isBuiltinOutputName(QLatin1String(name))) << name;
    for (const char* name : {"HDMI-1", "DP-1", "DUMMY0", "VGA-1", "", "XeDP"})
        EXPECT_FALSE(x11::isBuiltinOutputName(QLatin1String(name))) << name;
}

class DisplayArrangement : public DummyXorgStand {
  protected:
    QSize screenSize() const {
        auto s = x11::RandrState::read(*connection);
        return s ? s->screenSize : QSize();
    }

    // Where the server has the display now (a display's own bounds may lag behind until the server's
    // notice of a change arrives).
    QRect placeOf(uint32_t displayID) const {
        for (const ActiveDisplay& d : configuration->activeDisplays(100))
            if (d.displayID == displayID) return d.bounds;
        return QRect();
    }
};

TEST_F(DisplayArrangement, ListsTheMainDisplay) {
    const auto list = configuration->activeDisplays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].displayID, 0u);
    EXPECT_EQ(list[0].bounds, QRect(0, 0, 1440, 900));
    EXPECT_EQ(list[0].pixelSize, QSize(1440, 900));
    EXPECT_TRUE(list[0].isMain);
    EXPECT_FALSE(list[0].isBuiltin);
    EXPECT_EQ(list[0].name, QStringLiteral("DUMMY0"));
    EXPECT_TRUE(configuration->activeDisplays(0).empty());
}

TEST_F(DisplayArrangement, MovesTheDisplayToTheRequestedOrigin) {
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    struct Case {
        QPoint origin;
        QSize screen;
    };
    const Case cases[] = {
        {{1282, 79}, {2306, 900}},   // the arrangement view's example drag
        {{0, 900}, {1440, 1668}},    // below the main display
        {{-1024, 0}, {2464, 900}},   // left of it: global coordinates go negative
        {{200, -768}, {1440, 1668}}, // above it
        {{300, 200}, {1440, 968}},   // overlapping is allowed
        {{1440, 0}, {2464, 900}},    // back to the default place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin.x() << "," << c.origin.y());
        DisplayConfigurationError error = DisplayConfigurationError::Failure;
        auto transaction = configuration->begin(&error);
        ASSERT_TRUE(transaction);
        EXPECT_EQ(error, DisplayConfigurationError::None);
        transaction->configureOrigin(display->displayID(), c.origin.x(), c.origin.y());
        ASSERT_EQ(transaction->complete(), DisplayConfigurationError::None);
        // The bounds the display read for the case before follow the move.
        const QRect moved(c.origin, QSize(1024, 768));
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
    auto transaction = configuration->begin();
    ASSERT_TRUE(transaction);
    transaction->configureOrigin(mainID, 100, 0);
    ASSERT_EQ(transaction->complete(), DisplayConfigurationError::None);
    pollUntil([&] { return display->bounds() == QRect(1340, 0, 1024, 768); });
    EXPECT_EQ(display->bounds(), QRect(1340, 0, 1024, 768));
    EXPECT_EQ(configuration->activeDisplays().front().bounds, QRect(0, 0, 1440, 900));
    EXPECT_EQ(screenSize(), QSize(2364, 900));
}

TEST_F(DisplayArrangement, AFailedOrClosedTransactionChangesNothing) {
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    const QRect before = placeOf(display->displayID());
    ASSERT_EQ(before, QRect(1440, 0, 1024, 768));

    struct Case {
        const char* what;
        uint32_t id;
        QPoint origin;
        DisplayConfigurationError expected;
    };
    const Case cases[] = {
        {"unknown display", 0x7fffff, {0, 0}, DisplayConfigurationError::IllegalArgument},
        {"no display", 0, {0, 0}, DisplayConfigurationError::IllegalArgument},
        {"beyond the largest screen",
         display->displayID(),
         {40000, 0},
         DisplayConfigurationError::IllegalArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto transaction = configuration->begin();
        ASSERT_TRUE(transaction);
        transaction->configureOrigin(display->displayID(), 0, 900); // must not happen either
        transaction->configureOrigin(c.id, c.origin.x(), c.origin.y());
        EXPECT_EQ(transaction->complete(), c.expected);
        EXPECT_EQ(placeOf(display->displayID()), before);
        EXPECT_EQ(screenSize(), QSize(2464, 900));
    }

    auto transaction = configuration->begin();
    transaction->configureOrigin(display->displayID(), 0, 900);
    transaction->cancel();
    EXPECT_EQ(transaction->complete(), DisplayConfigurationError::InvalidOperation) << "cancelled";
    EXPECT_EQ(placeOf(display->displayID()), before);

    transaction = configuration->begin();
    EXPECT_EQ(transaction->complete(), DisplayConfigurationError::None) << "an empty transaction is fine";
    EXPECT_EQ(transaction->complete(), DisplayConfigurationError::InvalidOperation) << "completed twice";
    EXPECT_EQ(placeOf(display->displayID()), before);
}

TEST_F(DisplayArrangement, ReportsALostServer) {
    connection.reset();
    server.reset();
    EXPECT_TRUE(configuration->activeDisplays().empty());
    DisplayConfigurationError error = DisplayConfigurationError::None;
    auto transaction = configuration->begin(&error);
    if (transaction) {
        // The loss may only show on the first request after it.
        transaction->configureOrigin(1, 0, 0);
        error = transaction->complete();
    }
    EXPECT_EQ(error, DisplayConfigurationError::InvalidConnection);
}

} // namespace
} // namespace velmora::test

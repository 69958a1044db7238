// The arrangement model over a scripted display configuration: the display list, the names, the
// move through one asynchronous change of origins, the snap of a drop on desktops that need touching
// displays, what is saved and when the list is read again.
#include "DisplayArrangement.h"

#include "StdoutCapture.h"
#include "Wait.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

// A desktop whose displays the test lays out; an applied change moves them, and the answer comes on the next
// turn as a desktop's does.
class ScriptedConfiguration : public DisplayConfiguration {
  public:
    // This is the desktop itself, not a copy: a test that changes it plays another program moving
    // a display, and the model finds out only when it asks again.
    std::vector<ActiveDisplay> displays;
    bool touchingLayout = false; // like Mutter when true, like X11 when false
    ArrangementResult result;    // what every change answers
    int asked = 0, answered = 0;
    // Gains one entry per display in a request, even when the change is then refused: it shows
    // what was asked for, not what was applied.
    std::vector<std::tuple<uint32_t, int32_t, int32_t>> requested;

    std::vector<ActiveDisplay> activeDisplays(int maxCount) const override {
        return {displays.begin(), displays.begin() + std::min<size_t>(maxCount, displays.size())};
    }

    void applyOrigins(Origins origins, QObject* context, Answer answer) override {
        ++asked;
        for (const auto& [id, origin] : origins)
            requested.emplace_back(id, origin.x(), origin.y());
        // If context is destroyed before the timer fires, Qt drops the callback and answer is
        // never called. origins and answer are captured by value because this call has returned by
        // then, while result is read only when the timer fires.
        QTimer::singleShot(0, context, [this, origins, answer] {
            ++answered;
            // The displays move before answer runs, so a caller that reads the list from its
            // answer sees the new layout. A failed result moves nothing.
            if (result.applied())
                for (const auto& [id, origin] : origins)
                    for (ActiveDisplay& d : displays)
                        if (d.displayID == id) d.bounds.moveTo(origin);
            answer(result);
        });
    }

    bool requiresTouchingLayout() const override { return touchingLayout; }
};

ActiveDisplay display(uint32_t id, QRect bounds, QSize pixels, bool main = false, bool builtin = false) {
    ActiveDisplay d;
    d.displayID = id;
    d.bounds = bounds;
    d.pixelSize = pixels;
    d.isMain = main;
    d.isBuiltin = builtin;
    return d;
}

class DisplayArrangementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_unique<QSettings>(m_dir.filePath("defaults.ini"), QSettings::IniFormat);
        // The two displays touch at x = 1440 and together cover 2464 by 900; the map figures in
        // the tests follow from that. The second has twice as many pixels as points each way, so
        // mixing up bounds and pixelSize would show.
        m_config.displays = {display(101, QRect(0, 0, 1440, 900), QSize(1440, 900), true),
                             display(202, QRect(1440, 0, 1024, 768), QSize(2048, 1536))};
        // The id is fetched through a callback, so a test can change m_virtualId after the model
        // is built and still be heard.
        m_model =
            std::make_unique<DisplayArrangement>(&m_config, m_settings.get(), [this] { return m_virtualId; });
    }

    // The order matters: members are destroyed from last to first, so the model goes before the
    // configuration and settings it points to, and the settings are written out before their
    // directory is deleted.
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
    ScriptedConfiguration m_config;
    uint32_t m_virtualId = 202;
    std::unique_ptr<DisplayArrangement> m_model;
};

TEST_F(DisplayArrangementTest, RefreshNamesEveryDisplay) {
    m_config.displays.push_back(display(303, QRect(-1920, 0, 1920, 1080), QSize(1920, 1080), false, true));
    m_config.displays.push_back(display(404, QRect(0, 900, 1280, 1024), QSize(1280, 1024)));
    m_model->refreshDisplays();
    ASSERT_EQ(m_model->displays().size(), 4u);
    const char* names[] = {"Main", "iPad", "Built-in", "External"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(m_model->displays()[i].name, QString::fromLatin1(names[i])) << i;
    EXPECT_TRUE(m_model->displays()[1].isVirtual);
    EXPECT_FALSE(m_model->displays()[0].isVirtual);
    EXPECT_EQ(m_model->displays()[1].pixelWidth, 2048);
    EXPECT_EQ(m_model->displays()[1].pixelHeight, 1536);
}

TEST_F(DisplayArrangementTest, VirtualDisplayIsTheIPadEvenWhenItIsMain) {
    // 101 also carries isMain, so the id match has to win over the main flag. 202, no longer
    // virtual and with no flag set, falls through to External.
    m_virtualId = 101;
    m_model->refreshDisplays();
    EXPECT_EQ(m_model->displays()[0].name, QStringLiteral("iPad"));
    EXPECT_EQ(m_model->displays()[1].name, QStringLiteral("External"));
}

TEST_F(DisplayArrangementTest, AtMostTenDisplaysAreListed) {
    for (uint32_t i = 0; i < 12; ++i)
        m_config.displays.push_back(
            display(1000 + i, QRect(0, 900 + int(i) * 100, 100, 100), QSize(100, 100)));
    m_model->refreshDisplays();
    EXPECT_EQ(m_model->displays().size(), 10u);
}

TEST_F(DisplayArrangementTest, DisplayWithoutModeShowsItsOwnSize) {
    // A default QSize is invalid (-1 by -1), so the model falls back to the size of bounds.
    m_config.displays[0].pixelSize = QSize();
    m_model->refreshDisplays();
    EXPECT_EQ(m_model->displays()[0].pixelWidth, 1440);
    EXPECT_EQ(m_model->displays()[0].pixelHeight, 900);
}

// An id names an entry of one reading only and cannot be kept to find the same display after a
// refresh.
TEST_F(DisplayArrangementTest, EveryRefreshMakesNewIdentifiers) {
    m_model->refreshDisplays();
    const QUuid first = m_model->displays()[0].id;
    m_model->refreshDisplays();
    EXPECT_NE(m_model->displays()[0].id, first);
    EXPECT_FALSE(first.isNull());
}

TEST_F(DisplayArrangementTest, ViewListCarriesTheMapRectangles) {
    m_model->refreshDisplays();
    const QVariantList list = m_model->displaysForView();
    ASSERT_EQ(list.size(), 2);
    const QVariantMap main = list[0].toMap();
    // The layout is 2464 points wide and drawn 310 wide, starting at 20. The second display
    // therefore starts at 20 + 1440 * 310 / 2464 = 201.169 and is 1024 * 310 / 2464 = 128.831
    // wide. The same scale makes the layout 113.23 high, and mapY = 33.385 is what centring that
    // in a height of 180 gives.
    EXPECT_NEAR(main["mapX"].toDouble(), 20, 1e-3);
    EXPECT_NEAR(main["mapY"].toDouble(), 33.385, 1e-3);
    const QVariantMap ipad = list[1].toMap();
    EXPECT_NEAR(ipad["mapX"].toDouble(), 201.169, 1e-3);
    EXPECT_NEAR(ipad["mapWidth"].toDouble(), 128.831, 1e-3);
    EXPECT_TRUE(ipad["isVirtual"].toBool());
}

TEST_F(DisplayArrangementTest, DragMovesTheDisplaySavesTheOriginAndRefreshesLater) {
    m_model->refreshDisplays();
    QSignalSpy refreshed(m_model.get(), &DisplayArrangement::displaysChanged);
    QSignalSpy moved(m_model.get(), &DisplayArrangement::moved);
    ASSERT_TRUE(m_model->applyNewPosition(-20, 10));
    ASSERT_EQ(m_config.requested.size(), 1u);
    // One map point is 2464 / 310 = 7.948 display points, so the drag of (-20, 10) is (-158.97,
    // 79.48). The fraction is dropped toward zero, giving (-158, 79), and 1440 - 158 = 1282.
    EXPECT_EQ(m_config.requested[0], std::make_tuple(uint32_t(202), int32_t(1282), int32_t(79)));
    // Nothing is saved before the desktop answered.
    EXPECT_FALSE(m_settings->contains("virtualDisplayX"));
    ASSERT_TRUE(velmora::test::waitUntil([&] { return moved.count() == 1; }, 3000));
    EXPECT_EQ(m_settings->value("virtualDisplayX").toInt(), 1282);
    EXPECT_EQ(m_settings->value("virtualDisplayY").toInt(), 79);
    // The list is read again 0.3 s later, not at once.
    EXPECT_EQ(refreshed.count(), 0);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return refreshed.count() == 1; }, 3000));
    EXPECT_EQ(m_model->displays()[1].bounds, QRectF(1282, 79, 1024, 768));
}

TEST_F(DisplayArrangementTest, MoveStartsFromWhereTheSystemHasTheDisplayNow) {
    m_model->refreshDisplays();
    // Someone else moved it after the map was drawn.
    m_config.displays[1].bounds.moveTo(1440, 100);
    // A drag of nothing still sends a request, and y = 100 in it shows that the offset is added to
    // a fresh reading; the list drawn before still has y = 0.
    ASSERT_TRUE(m_model->applyNewPosition(0, 0));
    EXPECT_EQ(m_config.requested.back(), std::make_tuple(uint32_t(202), int32_t(1440), int32_t(100)));
}

TEST_F(DisplayArrangementTest, FailuresSaveNothingAndSayWhyWhenADisplayWasThere) {
    struct Case {
        const char* name;
        uint32_t virtualID;
        ArrangementResult result;
        bool asked;       // whether the desktop was asked at all
        const char* line; // what the log says; empty: nothing (no display to drag)
    };
    const Case cases[] = {
        {"no virtual display", 0, {}, false, ""},
        {"refused",
         202,
         {ArrangementFailure::Refused, ""},
         true,
         "[DisplayArrangement] Failed to move display: the system refused the change"},
        {"layout the desktop cannot hold",
         202,
         {ArrangementFailure::InvalidLayout, "monitors overlap"},
         true,
         "[DisplayArrangement] Failed to move display: illegal argument (monitors overlap)"},
        {"desktop does not answer",
         202,
         {ArrangementFailure::NoAnswer, "Did not receive a reply"},
         true,
         "[DisplayArrangement] Failed to move display: the display server does not answer (Did not receive a "
         "reply)"},
        {"virtual display gone from the list",
         999,
         {},
         false,
         "[DisplayArrangement] Cannot move display 999: it is not among the active displays"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::StdoutCapture out;
        m_settings->clear();
        // The cases share one fixture, so the counters start again from zero: an answered of 1
        // left from the case before would end the next wait at once.
        m_config.asked = m_config.answered = 0;
        m_virtualId = c.virtualID;
        m_config.result = c.result;
        m_model->refreshDisplays();
        QSignalSpy refreshed(m_model.get(), &DisplayArrangement::displaysChanged);
        QSignalSpy moved(m_model.get(), &DisplayArrangement::moved);
        const int before = int(out.lines().size());
        // The return value says whether a request went out, not whether it succeeded, so the cases
        // the desktop turns down or leaves unanswered still return true.
        EXPECT_EQ(m_model->applyNewPosition(-20, 10), c.asked);
        EXPECT_EQ(m_config.asked, c.asked ? 1 : 0);
        if (c.asked) {
            // answered goes up just before the model's callback runs, in the same timer event, so
            // once this wait ends the model has dealt with the failure.
            ASSERT_TRUE(velmora::test::waitUntil([&] { return m_config.answered == 1; }, 3000));
        }
        EXPECT_EQ(out.lines().mid(before), *c.line ? QStringList{c.line} : QStringList{});
        EXPECT_FALSE(m_settings->contains("virtualDisplayX"));
        EXPECT_FALSE(m_settings->contains("virtualDisplayY"));
        EXPECT_EQ(moved.count(), 0);
        EXPECT_EQ(m_config.displays[1].bounds.topLeft(), QPoint(1440, 0)) << "the display stays where it was";
        // A timer started after the answer with the refresh's delay fires after any refresh the move
        // scheduled.
        QObject context;
        bool markerFired = false;
        QTimer::singleShot(DisplayArrangement::kRefreshDelayMs, &context, [&] { markerFired = true; });
        ASSERT_TRUE(velmora::test::waitUntil([&] { return markerFired; }, 3000));
        EXPECT_EQ(refreshed.count(), 0) << "no refresh is scheduled after a failed move";
    }
}

TEST_F(DisplayArrangementTest, DropWithAGapSnapsOnlyWhereTheDesktopNeedsTouchingDisplays) {
    // +20 map points to the right is +158 display points: a gap of 158 to the main display's right edge.
    struct Case {
        const char* name;
        bool touchingLayout;
        QPoint applied;
        QStringList lines;
    };
    const Case cases[] = {
        {"touching layouts required (GNOME)",
         true,
         QPoint(1440, 79),
         {"[DisplayArrangement] Snapped the drop from (1598, 79) to (1440, 79) so the displays touch",
          "[DisplayArrangement] Moved display to (1440, 79)"}},
        {"gaps accepted (X11)",
         false,
         QPoint(1598, 79),
         {"[DisplayArrangement] Moved display to (1598, 79)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the display at its drop point, so it is put back: both drags must
        // start at (1440, 0).
        m_config.displays[1].bounds.moveTo(1440, 0);
        m_config.requested.clear();
        m_config.touchingLayout = c.touchingLayout;
        m_settings->clear();
        m_model->refreshDisplays();
        QSignalSpy refreshed(m_model.get(), &DisplayArrangement::displaysChanged);
        QSignalSpy moved(m_model.get(), &DisplayArrangement::moved);
        velmora::test::StdoutCapture out;
        ASSERT_TRUE(m_model->applyNewPosition(20, 10));
        ASSERT_TRUE(velmora::test::waitUntil([&] { return moved.count() == 1; }, 3000));
        EXPECT_EQ(out.lines(), c.lines);
        ASSERT_EQ(m_config.requested.size(), 1u);
        // Snapping changes only x: 1598 goes back to the main display's right edge at 1440. y
        // stays 79, because the span from 79 to 847 already lies beside the main display's 0 to
        // 900.
        EXPECT_EQ(m_config.requested[0],
                  std::make_tuple(uint32_t(202), int32_t(c.applied.x()), int32_t(c.applied.y())));
        EXPECT_EQ(m_settings->value("virtualDisplayX").toInt(), c.applied.x());
        EXPECT_EQ(m_settings->value("virtualDisplayY").toInt(), c.applied.y());
        ASSERT_EQ(moved.count(), 1);
        EXPECT_EQ(moved[0], (QVariantList{c.applied.x(), c.applied.y()}));
        // The map is read again from the applied layout, so it draws the display where it landed.
        ASSERT_TRUE(velmora::test::waitUntil([&] { return refreshed.count() == 1; }, 3000));
        EXPECT_EQ(m_model->displays()[1].bounds, QRectF(QPointF(c.applied), QSizeF(1024, 768)));
        const QVariantMap main = m_model->displaysForView()[0].toMap();
        const QVariantMap ipad = m_model->displaysForView()[1].toMap();
        // The edges are compared on the map, where touching displays meet to within rounding. With
        // the gap kept, the layout is 1598 + 1024 = 2622 wide, so 158 points are drawn as 158 *
        // 310 / 2622 = 18.7, far above the tolerance.
        const bool drawnTouching = std::abs(ipad["mapX"].toDouble() -
                                            (main["mapX"].toDouble() + main["mapWidth"].toDouble())) < 1e-6;
        EXPECT_EQ(drawnTouching, c.touchingLayout);
    }
}

} // namespace

// Virtual displays on the dummy Xorg stand: a real output lit by a real CRTC, and gone again.

#include "ArrangementWait.h"
#include "StandUnavailable.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/XTestPointerInjector.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// Creates virtual displays through the X11 backend on a live server and checks the result by two
// routes: a fresh RandR snapshot read over the test's own connection, and the list kept by the
// display configuration. The snapshot is compared straight after a create or release, whereas the
// list is polled until it agrees. A display lives as long as its owning pointer, so resetting that
// pointer is the release under test. The dummy-server tests mostly end by checking that the screen
// is back at 1440x900 with no backend mode left.
class VirtualDisplays : public DummyXorgStand {
  protected:
    // Asks the server again on each call, so a snapshot taken before a change has to be read anew.
    // A failed read is recorded as a test failure but does not stop the test; the caller then gets
    // an empty state.
    x11::RandrState state() const {
        auto s = x11::RandrState::read(*connection);
        EXPECT_TRUE(s);
        return s ? *s : x11::RandrState{};
    }

    // Goes by the name prefix alone, whether or not an output uses the mode. Modes set by
    // setOutputModeBehind() are named "user-WxH" and so stay out of the count.
    int ourModes() const {
        const auto s = state();
        return int(std::count_if(s.modes.begin(), s.modes.end(), [](const x11::RandrMode& m) {
            return m.name.startsWith(QLatin1String(x11::X11Desktop::kModePrefix));
        }));
    }
};

TEST_F(VirtualDisplays, LightAnOutputRightOfTheMainDisplayAndGoAwayOnRelease) {
    // Back to back on the same server: the second and third use the outputs the first ones left.
    const QSize sizes[] = {{2048, 1536}, {1366, 1024}, {640, 480}};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        auto display = backend->create(size.width(), size.height(), QStringLiteral("Velmora iPad"));
        ASSERT_TRUE(display);
        EXPECT_NE(display->displayID(), 0u);
        // The main display covers x 0 to 1439, so the first free column is 1440; the tops are
        // aligned.
        EXPECT_EQ(display->bounds(), QRect(QPoint(1440, 0), size));

        const auto s = state();
        const x11::RandrOutput* output = s.output(display->displayID());
        ASSERT_TRUE(output);
        const x11::RandrCrtc* crtc = s.crtc(output->crtc);
        ASSERT_TRUE(crtc);
        EXPECT_EQ(crtc->rect, QRect(QPoint(1440, 0), size));
        EXPECT_EQ(s.mode(crtc->mode)->size, size);
        // 2048x1536 gives a 3488x1536 screen, while 640x480 gives 2080x900, because the main
        // display keeps the height at 900 or more.
        EXPECT_EQ(s.screenSize, QSize(1440 + size.width(), std::max(900, size.height())));

        // Fatal on timeout, since the lines below index the second entry.
        ASSERT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 2u; }));
        const auto list = configuration->activeDisplays();
        EXPECT_TRUE(list[0].isMain);
        EXPECT_EQ(list[0].bounds, QRect(0, 0, 1440, 900));
        EXPECT_EQ(list[1].displayID, display->displayID());
        EXPECT_FALSE(list[1].isMain);
        EXPECT_EQ(list[1].bounds, QRect(QPoint(1440, 0), size));
        EXPECT_EQ(list[1].pixelSize, size);

        // Copied now because the display object is gone when the output is looked up after the
        // release.
        const uint32_t id = display->displayID();
        display.reset();
        const auto after = state();
        // CRTC 0 means that the output is dark. The snapshot is read without polling, so the
        // release must be complete when reset() returns.
        EXPECT_EQ(after.output(id)->crtc, 0u) << "the output still lights a CRTC";
        EXPECT_EQ(after.screenSize, QSize(1440, 900));
        EXPECT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 1u; }));
        EXPECT_EQ(ourModes(), 0) << "the mode outlived its display";
    }
}

TEST_F(VirtualDisplays, AreRefusedWithAReasonWhenNoOutputIsFree) {
    std::vector<std::unique_ptr<DesktopDisplay>> lit;
    // The stand has 16 outputs and the main display takes one, which leaves 15 to light.
    for (int i = 0; i < 15; ++i) {
        lit.push_back(backend->create(320, 240, QStringLiteral("Velmora iPad")));
        ASSERT_TRUE(lit.back()) << "display " << i;
    }
    const QSize full = state().screenSize;
    // Asking for 100 leaves room for the 15 virtual displays and the main one; without an argument
    // the list ends at 10.
    EXPECT_TRUE(pollUntil([&] { return configuration->activeDisplays(100).size() == 16u; }));
    EXPECT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 10u; }))
        << "the list stops at the count asked for";

    // Capturing starts after the fifteen successful creates, so the text searched comes from the
    // refused one.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend->create(320, 240, QStringLiteral("Velmora iPad")));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VirtualDisplay] Refused 320x240: no free output"), std::string::npos) << out;
    EXPECT_EQ(state().screenSize, full) << "a refusal leaves the screen alone";
    // Fifteen displays of the same size still count fifteen modes: a mode belongs to one display
    // and is not shared.
    EXPECT_EQ(ourModes(), 15);

    lit.clear();
    EXPECT_EQ(state().screenSize, QSize(1440, 900));
    EXPECT_EQ(ourModes(), 0);
}

TEST_F(VirtualDisplays, RefuseSizesTheServerCannotShow) {
    // A width of 32000 is below 32767, the largest signed 16-bit X coordinate, but to the right of
    // the main display it would end at 1440 + 32000 = 33440.
    for (const QSize& size : {QSize(0, 768), QSize(1024, -1), QSize(40000, 768), QSize(32000, 768)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        EXPECT_FALSE(backend->create(size.width(), size.height(), QStringLiteral("Velmora iPad")));
        // Checked after each size, so that a refusal which left a larger screen or a stray mode is
        // pinned to the size that caused it.
        EXPECT_EQ(state().screenSize, QSize(1440, 900));
        EXPECT_EQ(ourModes(), 0);
    }
}

TEST_F(VirtualDisplays, ReleaseSwitchesOffTheOutputAlsoAfterItsModeWasChangedBehindIt) {
    struct Case {
        const char* name;
        QSize changedTo; // empty: the mode stays ours
    };
    const Case cases[] = {{"mode unchanged", QSize()},
                          {"smaller mode set by someone else", QSize(800, 600)},
                          {"larger mode set by someone else", QSize(1280, 1024)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
        ASSERT_TRUE(display);
        const uint32_t id = display->displayID();
        EXPECT_EQ(display->bounds(), QRect(1440, 0, 1024, 768));
        // A default QSize is -1x-1 and counts as empty, so the first case releases the display
        // untouched.
        if (!c.changedTo.isEmpty()) {
            ASSERT_TRUE(setOutputModeBehind(*connection, id, c.changedTo));
            // The bounds read before follow the new mode.
            const QRect changed(QPoint(1440, 0), c.changedTo);
            // The poll's result is dropped on purpose: on a timeout the comparison below fails and
            // prints both rectangles.
            pollUntil([&] { return display->bounds() == changed; });
            EXPECT_EQ(display->bounds(), changed);
        }
        display.reset();
        const auto after = state();
        // In two of the cases the output now shows a foreign mode, so the release has to work even
        // though its own mode is no longer lit.
        EXPECT_EQ(after.output(id)->crtc, 0u) << "the output it lit is still lit";
        EXPECT_EQ(after.screenSize, QSize(1440, 900));
        EXPECT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 1u; }));
        EXPECT_EQ(ourModes(), 0);
    }
}

TEST_F(VirtualDisplays, AnOutputStillHeldIsNotHandedOutAgain) {
    auto held = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(held);
    std::vector<std::unique_ptr<DesktopDisplay>> others;
    // With the main display and the held one, these 14 light the last of the 16 outputs.
    for (int i = 0; i < 14; ++i) {
        others.push_back(backend->create(320, 240, QStringLiteral("other")));
        ASSERT_TRUE(others.back()) << "display " << i;
    }
    // Someone switches the held display's output off: it is unlit, but still ours.
    ASSERT_FALSE(held->bounds().isEmpty());
    {
        auto s = state();
        x11::RandrLayout layout(s);
        // A layout switches off a CRTC, not an output, so the CRTC is looked up in the snapshot
        // first.
        layout.switchOff(s.output(held->displayID())->crtc);
        ASSERT_EQ(layout.apply(*connection), x11::RandrLayout::Result::Applied);
    }
    // An unlit display reports empty bounds. Waiting for that makes sure the refusal below is
    // tried with the output already seen as dark.
    EXPECT_TRUE(pollUntil([&] { return held->bounds().isEmpty(); }));
    EXPECT_FALSE(backend->create(800, 600, QStringLiteral("Velmora iPad")))
        << "the only unlit output belongs to a display that still exists";

    // Released, it is free again; releasing the other displays leaves this one alone.
    held.reset();
    auto next = backend->create(800, 600, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(next);
    others.clear();
    // Compares the size and not the position, so a shift caused by the neighbours going would
    // still pass.
    EXPECT_EQ(next->bounds().size(), QSize(800, 600));
}

TEST_F(VirtualDisplays, LeftoversOfACrashedRunAreRemoved) {
    // What a run that died with a display lit leaves: a lit output with one of our modes, and an
    // unused mode of ours.
    {
        auto s = state();
        const x11::RandrOutput* out = nullptr;
        for (const auto& o : s.outputs)
            if (o.name == QLatin1String("DUMMY3")) out = &o;
        ASSERT_TRUE(out);
        xcb_connection_t* c = connection->get();
        // Creates the mode with a raw request, so the backend has no display object for it, as
        // after a crash. Returns 0 when the server refuses.
        auto makeMode = [&](const char* name, int w, int h) {
            xcb_randr_mode_info_t info{};
            info.width = uint16_t(w);
            info.height = uint16_t(h);
            // The refresh rate is the dot clock divided by the totals: for 800x600 that is
            // 38250000 / (960 x 617), about 65 Hz. Sync start, sync end and total must not
            // decrease in that order.
            info.dot_clock = 38250000;
            info.hsync_start = uint16_t(w + 24);
            info.hsync_end = uint16_t(w + 80);
            info.htotal = uint16_t(w + 160);
            info.vsync_start = uint16_t(h + 3);
            info.vsync_end = uint16_t(h + 7);
            info.vtotal = uint16_t(h + 17);
            info.name_len = uint16_t(strlen(name));
            auto r =
                x11::reply(xcb_randr_create_mode_reply, c,
                           xcb_randr_create_mode(c, connection->root(), info, uint32_t(strlen(name)), name));
            return r ? r->mode : xcb_randr_mode_t(0);
        };
        const xcb_randr_mode_t litMode = makeMode("velmora-800x600-DUMMY3", 800, 600);
        ASSERT_NE(makeMode("velmora-1024x768-DUMMY9", 1024, 768), 0u);
        ASSERT_NE(litMode, 0u);
        // Copied because `out` points into s.outputs, which is replaced when the snapshot is read
        // again below.
        const xcb_randr_output_t outputID = out->id;
        // RandR lets a CRTC drive an output with a mode only if that mode is on the output's list,
        // so it is added before lighting.
        ASSERT_EQ(x11::check(c, xcb_randr_add_output_mode_checked(c, outputID, litMode)), 0);
        // The earlier snapshot knows neither the new modes nor the output's longer mode list.
        s = state();
        x11::RandrLayout layout(s);
        layout.light(s.output(outputID)->possibleCrtcs.front(), outputID, litMode, QSize(800, 600),
                     QPoint(1440, 0));
        ASSERT_EQ(layout.apply(*connection, s.screenSize), x11::RandrLayout::Result::Applied);
    }
    ASSERT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 2u; }));
    // 1440 + 800 = 2240 wide; the height stays 900 because 600 is less.
    ASSERT_EQ(state().screenSize, QSize(2240, 900));

    testing::internal::CaptureStdout();
    // Both modes count, the lit one and the one no output uses.
    EXPECT_EQ(backend->cleanupLeftovers(), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VirtualDisplay] Removed mode velmora-800x600-DUMMY3"), std::string::npos) << out;
    EXPECT_TRUE(pollUntil([&] { return configuration->activeDisplays().size() == 1u; }));
    EXPECT_EQ(state().screenSize, QSize(1440, 900));
    EXPECT_EQ(ourModes(), 0);
    EXPECT_EQ(backend->cleanupLeftovers(), 0) << "nothing is left the second time";

    // And the freed output can be used again.
    auto display = backend->create(800, 600, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    EXPECT_EQ(display->bounds(), QRect(1440, 0, 800, 600));
}

TEST_F(VirtualDisplays, FollowAMoveAndTakeTouchesWhereTheyNowAre) {
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    QString why;
    auto injector = x11::XTestPointerInjector::open(server->displayName(), &why);
    ASSERT_TRUE(injector) << why.toStdString();
    EXPECT_TRUE(injector->post(x11::XTestPointerInjector::Event::Moved, QPointF(1500, 100)));

    // Left of the main display: the main display keeps the global origin, the root origin moves.
    const auto result = applyAndWait(*configuration, {{display->displayID(), QPoint(-1024, 100)}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->failure, ArrangementFailure::None);
    pollUntil([&] { return display->bounds() == QRect(-1024, 100, 1024, 768); });
    EXPECT_EQ(display->bounds(), QRect(-1024, 100, 1024, 768));
    const auto list = configuration->activeDisplays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bounds, QRect(0, 0, 1440, 900));
    // 1024 + 1440 = 2464 wide. The moved display ends at row 100 + 768 = 868, so the height stays
    // 900.
    EXPECT_EQ(state().screenSize, QSize(2464, 900));

    // A touch in the middle of the virtual display lands there, in root coordinates (1024 to the right).
    ASSERT_TRUE(injector->post(x11::XTestPointerInjector::Event::Moved, QPointF(-512, 484)));
    xcb_connection_t* c = connection->get();
    auto pointer = x11::reply(xcb_query_pointer_reply, c, xcb_query_pointer(c, connection->root()));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(QPoint(pointer->root_x, pointer->root_y), QPoint(512, 484));

    display.reset();
    const auto s = state();
    EXPECT_EQ(s.screenSize, QSize(1440, 900));
    // While the virtual display stood on the left, the main one began at root x 1024; it has to
    // move back before a 1440-wide screen can hold it.
    EXPECT_EQ(s.crtc(s.output(s.mainOutput())->crtc)->rect, QRect(0, 0, 1440, 900))
        << "the main display went back to the root origin";
}

} // namespace
} // namespace velmora::test

namespace velmora::test {
namespace {

// Xvfb has one output and one CRTC, both in use: there is nowhere to put a virtual display.
TEST(VirtualDisplaysOnXvfb, AreRefusedForWantOfAFreeOutput) {
    QString why;
    auto server = XServer::startXvfb(&why);
    if (!server) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
    auto backend = x11::X11Desktop::open(server->displayName(), &why);
    ASSERT_TRUE(backend) << why.toStdString();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend->create(2048, 1536, QStringLiteral("Velmora iPad")));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VirtualDisplay] Refused 2048x1536: no free output"), std::string::npos) << out;
    EXPECT_EQ(backend->cleanupLeftovers(), 0);
    // Opened after the refusal because XCB's screen record dates from connection time; one taken
    // earlier would show 1440 even if the screen had grown.
    auto connection = x11::XcbConnection::open(server->displayName(), &why);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->screen()->width_in_pixels, 1440) << "a refusal must not enlarge the screen";
}

} // namespace
} // namespace velmora::test

// The real velmora binary, headless, on a dummy Xorg with the usbmuxd simulator and the simulated tablet:
// the whole loop a user gets from plugging in an iPad.
#include "VelmoraProcess.h"

#include "DeviceSim.h"
#include "UsbmuxSim.h"
#include "Wait.h"
#include "XServer.h"

#include "platform/x11/X11DisplayConfiguration.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Escapes the text, because the brackets of "[App]" would otherwise form a character class and
// match a single letter.
QRegularExpression line(const QString& text) { return QRegularExpression(QRegularExpression::escape(text)); }

// Opens a connection of its own for each call, so the answer comes from the X server and not from
// anything Velmora reports. Empty when the server cannot be reached or does not answer.
std::optional<QPoint> pointerPosition(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns an object even when it fails, and that object has to be released
        // too.
        xcb_disconnect(c);
        return std::nullopt;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    std::optional<QPoint> p;
    if (r)
        p = QPoint(r->root_x, r->root_y);
    // The caller owns the reply. After a failed query it is null, which free accepts.
    free(r);
    xcb_disconnect(c);
    return p;
}

// Gives each test its own X server, usbmuxd simulator and Velmora process, with the process's
// environment pointing at the first two. Velmora itself is not started here, so a test can still
// write settings or start a tablet first.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        // The server comes first because its display name is needed below. Without one the test is
        // skipped, not failed, and its body does not run.
        x = XServer::startDummyXorg(&why);
        if (!x)
            GTEST_SKIP() << why.toStdString();
        config = x11::X11DisplayConfiguration::open(x->displayName(), &why);
        ASSERT_TRUE(config) << why.toStdString();
        ASSERT_TRUE(mux.start({}, &why)) << why.toStdString();
        velmora.environment().insert("DISPLAY", x->displayName());
        // Read after mux.start, and set before a test starts Velmora, since a process gets its
        // environment at launch.
        velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
    }

    // The main display is passed over, so that one of the same size is not taken for the tablet's.
    std::optional<ActiveDisplay> displayOfSize(QSize size) {
        for (const ActiveDisplay& d : config->activeDisplays(16))
            if (d.pixelSize == size && !d.isMain)
                return d;
        return std::nullopt;
    }

    // Members are destroyed in reverse order: Velmora and the simulator go first, then the test's
    // view of the displays, and the X server they use goes last.
    std::unique_ptr<XServer> x;
    std::unique_ptr<x11::X11DisplayConfiguration> config;
    UsbmuxSim mux;
    VelmoraProcess velmora;
};

// Follows one tablet from plugging in to quitting. Each step waits for the one before it to show,
// in the log, in a device event or on the X server, so a failure points at the stage that broke.
TEST_F(HeadlessTest, AttachConnectStreamTouchDetach) {
    const QSize tablet(1024, 768);
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "1024x768", "--model", "iPad Test"};
    QString why;
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();

    ASSERT_TRUE(velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] Velmora is running headless"))) << velmora.output().toStdString();
    // The single display is the main one. This baseline shows that the display found later came
    // with the tablet.
    EXPECT_EQ(config->activeDisplays(16).size(), 1u) << "no display before a tablet comes";

    // Plug in.
    ASSERT_TRUE(mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(device->waitForEvent("connected", 15000)) << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] Link up over USB"), 15000)) << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] iPad connected with resolution 1024\u00D7768"), 15000))
        << velmora.output().toStdString();

    // The display is made at the tablet's size, because auto-create is on by default.
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 20000))
        << velmora.output().toStdString();
    std::optional<ActiveDisplay> made;
    // The log line can come before the X server lists the display, hence the wait. The assignment
    // keeps the display found for the checks below.
    ASSERT_TRUE(waitUntil([&] { return (made = displayOfSize(tablet)).has_value(); }, 10000));
    // Bounds equal to the pixel size mean the display is not scaled, which the centre computed
    // below relies on.
    EXPECT_EQ(made->bounds.size(), tablet);
    EXPECT_EQ(made->bounds.topLeft(), QPoint(1440, 0)) << "right of the main display with nothing saved";

    // The tablet decodes pictures of that size.
    auto frame = device->waitForEvent(
        [&](const QJsonObject& e) {
            return e["event"] == "frame" && e["decoded"].toBool() && e["width"].toInt() == tablet.width() &&
                   e["height"].toInt() == tablet.height();
        },
        30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // A touch in the middle of the tablet puts the pointer in the middle of the display.
    const QPoint centre = made->bounds.topLeft() + QPoint(tablet.width() / 2, tablet.height() / 2);
    // The touch is given as fractions of the screen. Half of 1024x768 on a display at (1440, 0) is
    // (1440 + 512, 0 + 384), so the pointer should reach (1952, 384).
    ASSERT_TRUE(device->command("touch 0 0.5 0.5").ok);
    std::optional<QPoint> pointer;
    EXPECT_TRUE(waitUntil(
        [&] {
            pointer = pointerPosition(x->displayName());
            // The distance is |dx| + |dy|: one pixel off both ways is 2 and passes, two off one
            // way and one off the other is 3 and does not.
            return pointer && (*pointer - centre).manhattanLength() <= 2;
        },
        10000))
        << "pointer at " << (pointer ? pointer->x() : -1) << "," << (pointer ? pointer->y() : -1) << ", expected "
        << centre.x() << "," << centre.y();

    // Unplug: back to idle.
    ASSERT_TRUE(mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(velmora.waitForLine(line("[App] Link down: idle"), 15000)) << velmora.output().toStdString();

    // Quitting has to end with 0. The check after it still works because config belongs to the
    // test and not to the process that has just ended.
    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
    // Quitting gives the output back to the X server.
    EXPECT_TRUE(waitUntil([&] { return !displayOfSize(tablet).has_value(); }, 5000));
}

// With autoCreateDisplay off, a tablet still connects and its size is taken over, but the desktop
// keeps its one display.
TEST_F(HeadlessTest, AutoCreateOffLeavesTheDisplayToTheUser) {
    // QFile creates the file but not the directories above it.
    QDir().mkpath(velmora.configHome() + "/Velmora");
    QFile ini(velmora.configHome() + "/Velmora/VelmoraMac.conf");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nautoCreateDisplay=false\n");
    // Closing writes out what is buffered, so the setting is on disk before Velmora starts.
    ini.close();

    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "800x600"};
    QString why;
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();
    ASSERT_TRUE(velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] Velmora is running headless")));
    ASSERT_TRUE(mux.command("attach 9 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(line("[App] iPad connected with resolution 800\u00D7600"), 15000))
        << velmora.output().toStdString();
    // The size is taken, but no display appears.
    ASSERT_TRUE(velmora.waitForLine(line("[VirtualDisplay] Updating resolution to 800x600"), 5000));
    // Something that must not happen gives no event to wait for. The time starts once the size is
    // logged, the point from which a display could wrongly follow.
    spinEventLoop(1500);
    EXPECT_EQ(config->activeDisplays(16).size(), 1u);
    // The log would also show a display that was made and removed again, which the count above
    // would miss.
    for (const QString& l : velmora.lines())
        EXPECT_FALSE(l.startsWith("[VirtualDisplay] Created")) << l.toStdString();
    EXPECT_EQ(velmora.stop(), 0);
}

TEST(VelmoraCommandLine, HelpAndVersion) {
    VelmoraProcess velmora;
    QString out;
    ASSERT_EQ(velmora.runOnce({"--version"}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("VelmoraMac \\d+\\.\\d+"))) << out.toStdString();
    ASSERT_EQ(velmora.runOnce({"--help"}, &out), 0);
    EXPECT_TRUE(out.contains("--headless")) << out.toStdString();
    EXPECT_NE(velmora.runOnce({"--no-such-option"}, &out), 0);
}

// Uses no fixture, so it runs even where no dummy Xorg can be started.
TEST(VelmoraCommandLine, NoXServerIsAClearFailure) {
    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", ":65000");
    QString out;
    EXPECT_EQ(velmora.runOnce({"--headless"}, &out), 1);
    EXPECT_TRUE(out.contains("[App] Velmora cannot start: cannot reach the X server")) << out.toStdString();
}

// The second launch goes through the same VelmoraProcess, so it shares the environment of the
// first. It has to end by itself with 0, as handing over is not a failure.
TEST_F(HeadlessTest, SecondLaunchHandsOverToTheRunningInstance) {
    QString why;
    ASSERT_TRUE(velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] Velmora is running headless")));
    QString out;
    EXPECT_EQ(velmora.runOnce({"--headless"}, &out), 0);
    EXPECT_TRUE(out.contains("[App] Velmora is already running")) << out.toStdString();
    // The first instance must survive the second launch and still quit normally.
    EXPECT_TRUE(velmora.isRunning());
    EXPECT_EQ(velmora.stop(), 0);
}

} // namespace

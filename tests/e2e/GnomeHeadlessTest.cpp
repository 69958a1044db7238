// The real velmora binary, headless, on a headless GNOME Wayland session (Mutter, PipeWire) with the
// usbmuxd simulator and the simulated tablet: what a GNOME user gets from plugging in an iPad.
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "platform/mutter/MutterDesktop.h"
#include "platform/mutter/MutterDisplayConfiguration.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

TEST(GnomeHeadless, AttachConnectStreamTouchDetachKill) {
    QString why;
    auto stand = MutterStand::start(&why);
    if (!stand) VELMORA_STAND_UNAVAILABLE() << "no headless Mutter stand: " << why.toStdString();
    auto desktop = mutter::MutterDesktop::open({stand->busAddress(), stand->pipewireRemote()}, &why);
    ASSERT_TRUE(desktop) << why.toStdString();
    mutter::MutterDisplayConfiguration config(desktop);
    auto displayOfSize = [&](QSize size) { return virtualDisplayOfSize(config, size); };

    UsbmuxSim mux;
    ASSERT_TRUE(mux.start({}, &why)) << why.toStdString();
    const QSize tablet(1180, 820);
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "1180x820", "--model", "iPad Test"};
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();

    // A GNOME Wayland session: no X display; the session's bus; PipeWire in the session's runtime
    // directory (Velmora keeps its own for its single-instance socket).
    VelmoraProcess velmora;
    velmora.environment().remove("DISPLAY");
    velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
    velmora.environment().insert("DBUS_SESSION_BUS_ADDRESS", stand->busAddress());
    velmora.environment().insert("PIPEWIRE_RUNTIME_DIR", stand->runtimeDir());
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
    ASSERT_TRUE(velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Using GNOME Mutter for displays, capture and input")))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Velmora is running headless")))
        << velmora.output().toStdString();
    EXPECT_EQ(config.activeDisplays(16).size(), 1u) << "no display before a tablet comes";

    ASSERT_TRUE(mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over USB"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
        << velmora.output().toStdString();
    std::optional<ActiveDisplay> made;
    ASSERT_TRUE(waitUntil([&] { return (made = displayOfSize(tablet)).has_value(); }, 10000));
    EXPECT_TRUE(waitUntil(
        [&] { return (made = displayOfSize(tablet)) && made->bounds.topLeft() == QPoint(1440, 0); }, 10000))
        << "right of the main display with nothing saved";

    // The tablet decodes pictures of that size.
    auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // A tap in the middle of the tablet clicks a window in the middle of its monitor.
    StandClient window(
        *stand, QStringLiteral(VELMORA_MUTTER_TEST_CLIENT),
        {QStringLiteral("window"), QString::number(tablet.width()), QString::number(tablet.height())}, true);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";
    // A tap that comes right as the window maps can reach Mutter before the window has the pointer focus
    // (seen only under the sanitizer build's load); a user's later tap lands, so the test taps again.
    std::optional<QString> press;
    for (int tap = 0; tap < 3 && !press; ++tap) {
        ASSERT_TRUE(device->command("touch 2 0.5 0.5").ok);
        press = window.waitForLine(QStringLiteral("PRESS"), 7000);
    }
    ASSERT_TRUE(press) << velmora.output().toStdString();
    const QStringList parts = press->split(QLatin1Char(' '));
    ASSERT_EQ(parts.size(), 3);
    EXPECT_NEAR(parts[1].toDouble(), tablet.width() / 2.0, 1.0);
    EXPECT_NEAR(parts[2].toDouble(), tablet.height() / 2.0, 1.0);

    ASSERT_TRUE(mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(displayOfSize(tablet)) << "the display stays while Velmora runs";

    // Killed, not quit: the monitor goes with Velmora's bus connection.
    velmora.kill();
    EXPECT_TRUE(waitUntil([&] { return !displayOfSize(tablet).has_value(); }, 15000))
        << "the monitor outlived a killed Velmora";
}

} // namespace

namespace {

TEST(GnomeHeadless, AWaylandSessionWithoutMutterIsAClearFailure) {
    QTemporaryDir nowhere;
    VelmoraProcess velmora;
    velmora.environment().remove("DISPLAY");
    velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
    velmora.environment().insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere.filePath("no-bus"));
    QString out;
    EXPECT_EQ(velmora.runOnce({"--headless"}, &out), 1);
    EXPECT_TRUE(
        out.contains("[App] Velmora cannot start: Velmora supports X11 sessions and GNOME on Wayland"))
        << out.toStdString();
    // Asked for by name, the GNOME backend says what it could not reach.
    EXPECT_EQ(velmora.runOnce({"--headless", "--backend", "gnome"}, &out), 1);
    EXPECT_TRUE(out.contains("[App] Velmora cannot start: cannot reach GNOME's Mutter")) << out.toStdString();
}

} // namespace

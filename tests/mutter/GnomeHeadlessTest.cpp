// The real velmora binary, headless, on a headless GNOME Wayland session (Mutter, PipeWire) with the
// usbmuxd simulator and the simulated tablet: what a GNOME user gets from plugging in an iPad.
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "platform/mutter/MutterConnection.h"
#include "platform/mutter/MutterDisplayConfiguration.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <csignal>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Velmora running headless in a GNOME Wayland session of its own, with the usbmuxd simulator and the
// simulated tablet ready to be attached.
struct GnomeSession {
    // False (with the test skipped or failed) when a part did not come up.
    bool start() { return prepare() && launch({}); }
    // Everything but Velmora.
    bool prepare() {
        QString why;
        stand = MutterStand::start(&why);
        if (!stand) {
            skipped = "no headless Mutter stand: " + why.toStdString();
            return false;
        }
        desktop = mutter::MutterConnection::open({stand->busAddress(), stand->pipewireRemote()}, &why);
        EXPECT_TRUE(desktop) << why.toStdString();
        if (!desktop) return false;
        config = std::make_unique<mutter::MutterDisplayConfiguration>(desktop);
        // Its first look at the layout is asked for without waiting.
        EXPECT_TRUE(waitUntil([&] { return config->state().has_value(); }, 10000)) << "no layout from Mutter";
        if (!config->state()) return false;
        EXPECT_TRUE(mux.start({}, &why)) << why.toStdString();
        DeviceSim::Options options;
        options.unixEndpoint = true;
        options.args = {"--screen", "1180x820", "--model", "iPad Test"};
        device = DeviceSim::start(options, &why);
        EXPECT_TRUE(device) << why.toStdString();
        if (!device) return false;

        // A GNOME Wayland session: no X display; the session's bus; PipeWire in the session's runtime
        // directory (Velmora keeps its own for its single-instance socket).
        velmora.environment().remove("DISPLAY");
        velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
        velmora.environment().insert("DBUS_SESSION_BUS_ADDRESS", stand->busAddress());
        velmora.environment().insert("PIPEWIRE_RUNTIME_DIR", stand->runtimeDir());
        velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
        return true;
    }
    // Velmora, headless, with the arguments given.
    bool launch(const QStringList& arguments) {
        QString why;
        EXPECT_TRUE(velmora.start(QStringList{"--headless"} + arguments, &why)) << why.toStdString();
        const bool running =
            velmora.waitForLine(literal("[App] Using GNOME Mutter for displays, capture and input")) &&
            velmora.waitForLine(literal("[App] Velmora is running headless"));
        EXPECT_TRUE(running) << velmora.output().toStdString();
        return running;
    }
    std::optional<ActiveDisplay> displayOfSize(QSize size) { return virtualDisplayOfSize(*config, size); }

    const QSize tablet{1180, 820};
    std::string skipped;
    std::unique_ptr<MutterStand> stand;
    std::shared_ptr<mutter::MutterConnection> desktop;
    std::unique_ptr<mutter::MutterDisplayConfiguration> config;
    UsbmuxSim mux;
    std::unique_ptr<DeviceSim> device;
    VelmoraProcess velmora;
};

TEST(GnomeHeadless, AttachConnectStreamTouchDetachKill) {
    GnomeSession session;
    if (!session.start()) {
        if (!session.skipped.empty()) VELMORA_STAND_UNAVAILABLE() << session.skipped;
        return;
    }
    MutterStand* stand = session.stand.get();
    DeviceSim* device = session.device.get();
    UsbmuxSim& mux = session.mux;
    VelmoraProcess& velmora = session.velmora;
    mutter::MutterDisplayConfiguration& config = *session.config;
    const QSize tablet = session.tablet;
    auto displayOfSize = [&](QSize size) { return virtualDisplayOfSize(config, size); };
    EXPECT_EQ(config.activeDisplays(16).size(), 1u) << "no display before a tablet comes";

    ASSERT_TRUE(mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over USB"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
        << velmora.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return displayOfSize(tablet).has_value(); }, 10000));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::optional<ActiveDisplay> made = displayOfSize(tablet);
            return made.has_value() && made->bounds.topLeft() == QPoint(1440, 0);
        },
        10000))
        << "right of the main display with nothing saved";

    // The tablet decodes pictures of that size.
    auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // A tap in the middle of the tablet clicks a window in the middle of its monitor.
    StandClient window(
        *stand, QStringLiteral(VELMORA_PICTURE_CLIENT),
        {QStringLiteral("window"), QString::number(tablet.width()), QString::number(tablet.height())}, true);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";
    EXPECT_TRUE(tapInTheMiddleClicksTheWindowThere(*device, window, tablet))
        << velmora.output().toStdString();

    ASSERT_TRUE(mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(displayOfSize(tablet)) << "the display stays while Velmora runs";

    // Killed, not quit: the monitor goes with Velmora's bus connection.
    velmora.kill();
    EXPECT_TRUE(waitUntil([&] { return !displayOfSize(tablet).has_value(); }, 15000))
        << "the monitor outlived a killed Velmora";
}

// --list-screens names GNOME's monitor by its connector, and --mirror streams it to the tablet, letterboxed,
// with no monitor made for the tablet.
TEST(GnomeHeadless, ListsTheMonitorsAndMirrorsTheOneGivenOnTheCommandLine) {
    GnomeSession session;
    if (!session.prepare()) {
        if (!session.skipped.empty()) VELMORA_STAND_UNAVAILABLE() << session.skipped;
        return;
    }
    VelmoraProcess& velmora = session.velmora;
    const ActiveDisplay main = session.config->activeDisplays().front();
    // No window: listing needs the session's bus, not its compositor's Wayland socket.
    QString listed, logged;
    ASSERT_EQ(velmora.runOnce({"--list-screens"}, &listed, &logged), 0) << logged.toStdString();
    // Nothing but the list on standard output: what choosing GNOME logged is on standard error.
    EXPECT_TRUE(isScreenList(listed, session.config->activeDisplays(16).size())) << logged.toStdString();
    EXPECT_TRUE(listed.contains(
        QStringLiteral("%1 %2x%3+0+0\n").arg(main.name).arg(main.bounds.width()).arg(main.bounds.height())))
        << listed.toStdString();

    ASSERT_TRUE(session.launch({"--mirror", main.name}));
    ASSERT_TRUE(session.mux.command("attach 5 2345=" + session.device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(
        literal(QStringLiteral("[VirtualDisplay] Mirroring screen %1 (ID: ").arg(main.name)), 30000))
        << velmora.output().toStdString();
    auto frame = waitForDecodedFrame(*session.device, session.tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << session.device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);
    EXPECT_EQ(session.config->activeDisplays(16).size(), 1u) << "a monitor was made while mirroring";
}

// A compositor that hangs (SIGSTOP) while a tablet links: the link and its heartbeat go on, the failure is
// logged within the deadline, and once the compositor runs again the display comes without a restart.
TEST(GnomeHeadless, AHungCompositorIsSurvivedAndTheDisplayComesWhenItRunsAgain) {
    GnomeSession session;
    if (!session.start()) {
        if (!session.skipped.empty()) VELMORA_STAND_UNAVAILABLE() << session.skipped;
        return;
    }
    VelmoraProcess& velmora = session.velmora;
    const pid_t mutter = pid_t(session.stand->mutterPid());
    ASSERT_GT(mutter, 0);
    const auto resume = qScopeGuard([mutter] { ::kill(mutter, SIGCONT); });
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);

    ASSERT_TRUE(session.mux.command("attach 5 2345=" + session.device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over USB"), 15000))
        << velmora.output().toStdString();
    QElapsedTimer linked;
    linked.start();
    ASSERT_TRUE(velmora.waitForLine(
        literal("[VirtualDisplay] The desktop said: GNOME did not answer within 5 s"), 15000))
        << velmora.output().toStdString();
    EXPECT_LT(linked.elapsed(), 12000);
    // Longer than the heartbeat's timeout: a held main thread would lose the link.
    test::spinEventLoop(int(std::max<qint64>(0, 22000 - linked.elapsed())));
    EXPECT_FALSE(velmora.output().contains("Heartbeat timeout")) << velmora.output().toStdString();
    EXPECT_FALSE(velmora.output().contains("[App] Link down")) << velmora.output().toStdString();
    EXPECT_TRUE(velmora.output().contains("[VirtualDisplay] Asking the desktop again for a display"));
    EXPECT_FALSE(velmora.output().contains("[VirtualDisplay] Created with ID"));

    ASSERT_EQ(::kill(mutter, SIGCONT), 0);
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
        << velmora.output().toStdString();
    auto frame = waitForDecodedFrame(*session.device, session.tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << session.device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);
    EXPECT_TRUE(waitUntil([&] { return session.displayOfSize(session.tablet).has_value(); }, 10000));
    EXPECT_EQ(session.config->activeDisplays(16).size(), 2u) << "an abandoned attempt left a monitor behind";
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
    // What the build supports comes first (its backends), then what each found missing.
    const qsizetype cannot = out.indexOf("[App] Velmora cannot start: ");
    ASSERT_GE(cannot, 0) << out.toStdString();
    const QString line = out.mid(cannot).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(line.contains("supports ") && line.contains("GNOME on Wayland")) << line.toStdString();
    EXPECT_TRUE(line.contains("; this Wayland session has no GNOME Mutter on its session bus"))
        << line.toStdString();
    // Asked for by name, the GNOME backend says what it could not reach.
    EXPECT_EQ(velmora.runOnce({"--headless", "--backend", "gnome"}, &out), 1);
    EXPECT_TRUE(out.contains("[App] Velmora cannot start: cannot reach GNOME's Mutter")) << out.toStdString();
}

} // namespace

// The real velmora binary, headless, in a headless Sway session with the usbmuxd simulator and the
// simulated tablet: what a Sway user gets from plugging in an iPad or from one on the network, and what
// becomes of the stream when Sway hangs or is started again.
#include "AvahiStand.h"
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "SwayStand.h"
#include "TestPattern.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// The output of this size, as Sway lists it: its name and place; empty when there is none.
struct SwayOutput {
    QString name;
    QRect rect;
};
std::optional<SwayOutput> outputOfSize(const SwayStand& stand, QSize size) {
    const QJsonArray outputs =
        QJsonDocument::fromJson(stand.command({}, QStringLiteral("get_outputs"))).array();
    for (const QJsonValue& value : outputs) {
        const QJsonObject o = value.toObject();
        const QJsonObject r = o.value(QLatin1String("rect")).toObject();
        const QRect rect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                         r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
        if (o.value(QLatin1String("active")).toBool() && rect.size() == size)
            return SwayOutput{o.value(QLatin1String("name")).toString(), rect};
    }
    return std::nullopt;
}

// One Sway user's session for the real binary: the headless Sway, the simulated tablet (over USB through the
// usbmuxd simulator, or on the network of a DNS-SD stand of its own), and the runtime directory every run of
// Velmora shares, where it remembers its outputs.
struct SwaySession {
    std::unique_ptr<SwayStand> stand;
    std::unique_ptr<AvahiStand> avahi;
    UsbmuxSim mux;
    std::unique_ptr<DeviceSim> device;
    QTemporaryDir runtime;
    const QSize tablet{1180, 820};
    std::string skipped; // why a stand could not start
    QString wifiName;    // set: the tablet is on the network

    // False with `skipped` set where a stand is missing; false alone after a failed assertion.
    bool start(bool overWiFi = false) {
        QString why;
        stand = SwayStand::start(&why);
        if (!stand) {
            skipped = "no headless Sway: " + why.toStdString();
            return false;
        }
        DeviceSim::Options options;
        options.args = {"--screen", "1180x820", "--model", "iPad Test"};
        if (overWiFi) {
            avahi = std::make_unique<AvahiStand>();
            if (!avahi->start(&why)) {
                skipped = "no DNS-SD stand: " + why.toStdString();
                return false;
            }
            wifiName = QStringLiteral("Sway Desk %1").arg(::getpid());
            options.args << "--wifi" << wifiName;
        } else {
            EXPECT_TRUE(mux.start({}, &why)) << why.toStdString();
            options.unixEndpoint = true;
        }
        device = DeviceSim::start(options, &why);
        EXPECT_TRUE(device) << why.toStdString();
        if (device && overWiFi) {
            EXPECT_TRUE(device->waitForEvent("published", 10000)) << device->output().toStdString();
        }
        return device && runtime.isValid() && !::testing::Test::HasFailure();
    }

    // Starts Velmora headless in the session: no X display, Sway's sockets, its own runtime directory.
    void launch(VelmoraProcess& velmora) {
        velmora.environment().insert("XDG_RUNTIME_DIR", runtime.path());
        velmora.environment().remove("DISPLAY");
        velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
        velmora.environment().insert("SWAYSOCK", stand->ipcSocket());
        velmora.environment().insert("WAYLAND_DISPLAY", QString::fromLocal8Bit(stand->waylandSocket()));
        QStringList arguments{"--headless"};
        if (avahi) {
            velmora.environment().insert("DBUS_SYSTEM_BUS_ADDRESS", avahi->busAddress());
            arguments << "--trust-wifi" << wifiName;
        } else {
            velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
        }
        QString failed;
        EXPECT_TRUE(velmora.start(arguments, &failed)) << failed.toStdString();
        EXPECT_TRUE(velmora.waitForLine(literal("[App] Velmora is running headless")))
            << velmora.output().toStdString();
    }

    // Launched, the tablet linked (plugged in as device `usbId`, or found on the network) and its display
    // made and streamed: the output Sway made for it.
    std::optional<SwayOutput> stream(VelmoraProcess& velmora, int usbId = 5) {
        launch(velmora);
        if (avahi) {
            EXPECT_TRUE(velmora.waitForLine(literal("[App] Link up over WiFi"), 20000))
                << velmora.output().toStdString();
        } else {
            EXPECT_TRUE(mux.command(QStringLiteral("attach %1 2345=").arg(usbId) + device->endpoint())
                            .startsWith("ok"));
            EXPECT_TRUE(velmora.waitForLine(literal("[App] Link up over USB"), 15000))
                << velmora.output().toStdString();
        }
        EXPECT_TRUE(
            velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
            << velmora.output().toStdString();
        std::optional<SwayOutput> made;
        EXPECT_TRUE(waitUntil([&] { return (made = outputOfSize(*stand, tablet)).has_value(); }, 10000))
            << "Sway has no output of the tablet's size";
        const auto frame = waitForDecodedFrame(*device, tablet, 30000);
        EXPECT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
        if (frame) {
            EXPECT_EQ(frame->value("errors").toInt(), 0);
        }
        return frame && !::testing::Test::HasFailure() ? made : std::nullopt;
    }

    // picture_client's window, full screen on the output (Sway opens windows on the focused output).
    std::unique_ptr<StandClient> showWindow(const SwayOutput& output) {
        stand->command(QStringLiteral("focus output ") + output.name);
        auto window = std::make_unique<StandClient>(
            stand->clientEnvironment(), QStringLiteral(VELMORA_PICTURE_CLIENT),
            QStringList{QStringLiteral("window"), QString::number(tablet.width()),
                        QString::number(tablet.height())});
        EXPECT_TRUE(window->waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";
        return window;
    }

    // The tablet's latest decoded picture shows the window's mark (the encoding is lossy: near its colour).
    bool tabletShowsTheMark() {
        const QString path = device->tempPath() + QStringLiteral("/latest.png");
        if (!device->command(QStringLiteral("snapshot ") + path).ok) return false;
        const QImage picture(path);
        if (picture.size() != tablet) return false;
        const QColor seen = picture.pixelColor(markRect(tablet).center());
        const QColor mark = markColor();
        return std::abs(seen.red() - mark.red()) < 40 && std::abs(seen.green() - mark.green()) < 40 &&
               std::abs(seen.blue() - mark.blue()) < 40;
    }

    qsizetype answeredPings() {
        qsizetype n = 0;
        for (const QJsonObject& e : device->events())
            if (e.value("event") == "ping" && e.value("answered").toBool()) ++n;
        return n;
    }
};

// Each test's own session; the tablet on the cable unless the fixture says otherwise.
class SwayHeadless : public ::testing::Test {
  protected:
    void SetUp() override {
        const bool started = m_session.start(overWiFi());
        if (!started && !m_session.skipped.empty()) VELMORA_STAND_UNAVAILABLE() << m_session.skipped;
        ASSERT_TRUE(started);
    }
    // A failure may be Sway's own (it crashed once under load): its log says.
    void TearDown() override {
        if (HasFailure() && m_session.stand)
            std::cerr << "--- Sway's log (its end):\n"
                      << m_session.stand->swayLog().right(3000).toStdString() << "\n";
    }
    virtual bool overWiFi() const { return false; }

    SwaySession m_session;
    VelmoraProcess m_velmora; // goes before the session's stands
};

class SwayHeadlessOverWiFi : public SwayHeadless {
    bool overWiFi() const override { return true; }
};

TEST_F(SwayHeadless, AttachStreamTouchDetachAndTheOutputServesTheNextRun) {
    const auto made = m_session.stream(m_velmora);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->rect.topLeft(), QPoint(1440, 0)) << "right of the main output with nothing saved";
    EXPECT_TRUE(m_velmora.output().contains(made->name)) << "the log does not name the output";

    // A tap in the middle of the tablet clicks a window in the middle of its output.
    const auto window = m_session.showWindow(*made);
    EXPECT_TRUE(tapInTheMiddleClicksTheWindowThere(*m_session.device, *window, m_session.tablet))
        << m_velmora.output().toStdString();

    ASSERT_TRUE(m_session.mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(m_velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << m_velmora.output().toStdString();

    // Killed, not quit; the next run and tablet get the output again, or a new one where Sway could
    // remove it: never one more.
    m_velmora.kill();
    const auto countOutputs = [&] {
        return QJsonDocument::fromJson(m_session.stand->command({}, QStringLiteral("get_outputs")))
            .array()
            .size();
    };
    const qsizetype afterKill = countOutputs();
    VelmoraProcess again;
    ASSERT_TRUE(m_session.stream(again, 6)) << again.output().toStdString();
    EXPECT_LE(countOutputs(), std::max<qsizetype>(afterKill, 2)) << "outputs piled up";
}

// The whole loop with the tablet on the network: the display at its size, its pictures, a tap at the centre.
TEST_F(SwayHeadlessOverWiFi, TrustedTabletOnTheNetworkGetsItsDisplayStreamedAndTaps) {
    const auto made = m_session.stream(m_velmora);
    ASSERT_TRUE(made);
    EXPECT_TRUE(m_velmora.output().contains("[App] iPad connected with resolution 1180\u00D7820"))
        << m_velmora.output().toStdString();
    EXPECT_EQ(made->rect.topLeft(), QPoint(1440, 0));
    const auto window = m_session.showWindow(*made);
    EXPECT_TRUE(tapInTheMiddleClicksTheWindowThere(*m_session.device, *window, m_session.tablet))
        << m_velmora.output().toStdString();
    EXPECT_EQ(m_velmora.stop(), 0) << m_velmora.output().toStdString();
}

// Sway stopped (SIGSTOP) for half a minute while streaming, longer than the link's heartbeat timeout: Velmora
// says so within the deadlines, its main thread goes on (the tablet's pings keep coming and being answered,
// the link stays), and once Sway runs again the pictures come again, showing what was drawn meanwhile.
TEST_F(SwayHeadless, SwayStoppedForHalfAMinuteWhileStreamingIsWaitedForAndThePicturesComeBack) {
    const auto made = m_session.stream(m_velmora);
    ASSERT_TRUE(made);
    const auto window = m_session.showWindow(*made);
    ASSERT_TRUE(waitUntil([&] { return !m_session.tabletShowsTheMark(); }, 10000));

    const pid_t sway = pid_t(m_session.stand->swayPid());
    const auto resume = qScopeGuard([sway] { ::kill(sway, SIGCONT); });
    const qsizetype pingsBefore = m_session.answeredPings();
    ASSERT_EQ(::kill(sway, SIGSTOP), 0);
    QElapsedTimer stopped;
    stopped.start();
    ASSERT_TRUE(m_velmora.waitForLine(
        literal("[VirtualDisplay] The desktop stopped answering: Sway has not answered for "), 15000))
        << m_velmora.output().toStdString();
    EXPECT_LT(stopped.elapsed(), 10000) << "the stall was noticed late";
    window->write("mark"); // drawn while Sway is stopped

    // The rest of the half minute: nothing gives up meanwhile.
    const auto gaveUp = [&] {
        const QString out = m_velmora.output();
        return !m_velmora.isRunning() || out.contains("Heartbeat timeout") ||
               out.contains("[App] Link down") || out.contains("[VirtualDisplay] The desktop ended display");
    };
    EXPECT_FALSE(waitUntil(gaveUp, int(std::max<qint64>(0, 30000 - stopped.elapsed()))))
        << m_velmora.output().toStdString();
    // A ping every 5 s, each answered: Velmora's main thread sent them while Sway was stopped.
    EXPECT_GE(m_session.answeredPings() - pingsBefore, 4);

    ASSERT_EQ(::kill(sway, SIGCONT), 0);
    ASSERT_TRUE(m_velmora.waitForLine(literal("[VirtualDisplay] The desktop answers again; display "), 15000))
        << m_velmora.output().toStdString();
    EXPECT_TRUE(window->waitForLine(QStringLiteral("CHANGED")));
    EXPECT_TRUE(waitUntil([&] { return m_session.tabletShowsTheMark(); }, 15000))
        << "the tablet never showed what was drawn while Sway was stopped";
    EXPECT_FALSE(gaveUp()) << m_velmora.output().toStdString();
}

// Sway killed while streaming and started again (a new IPC socket beside the old one): the display ends
// with its reason, and Velmora makes it again in the new Sway, with pictures and taps, without being asked.
TEST_F(SwayHeadless, SwayKilledAndStartedAgainWhileStreamingGetsTheDisplayAgain) {
    ASSERT_TRUE(m_session.stream(m_velmora));
    const int linesBefore = int(m_velmora.lines().size());
    QString why;
    ASSERT_TRUE(m_session.stand->restartSway(&why)) << why.toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(
        QRegularExpression("\\[VirtualDisplay\\] The desktop ended display \\d+: Sway went away"), 15000,
        linesBefore))
        << m_velmora.output().toStdString();
    const qsizetype eventsBefore = m_session.device->eventCount(); // the old display's pictures are in
    ASSERT_TRUE(m_velmora.waitForLine(
        literal("[Sway] Connecting to a new Sway at " + m_session.stand->ipcSocket()), 15000, linesBefore))
        << m_velmora.output().toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000,
                                      linesBefore))
        << m_velmora.output().toStdString();
    std::optional<SwayOutput> made;
    ASSERT_TRUE(waitUntil(
        [&] { return (made = outputOfSize(*m_session.stand, m_session.tablet)).has_value(); }, 10000))
        << "the new Sway has no output of the tablet's size";
    ASSERT_TRUE(m_session.device->waitForEvent(
        [&](const QJsonObject& e) {
            return e["event"] == "frame" && e["decoded"].toBool() &&
                   e["width"].toInt() == m_session.tablet.width();
        },
        30000, eventsBefore))
        << m_velmora.output().toStdString();
    const auto window = m_session.showWindow(*made);
    EXPECT_TRUE(tapInTheMiddleClicksTheWindowThere(*m_session.device, *window, m_session.tablet))
        << m_velmora.output().toStdString();
    EXPECT_FALSE(m_velmora.output().contains("[App] Link down")) << m_velmora.output().toStdString();
}

} // namespace

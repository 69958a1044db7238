// lirakit against the project's usbmux-sim daemon, and against Debian's real usbmuxd.
#include "HubListen.h"
#include "LinkFrames.h"
#include "RealUsbmuxd.h"
#include "StandUnavailable.h"
#include "TestPaths.h"
#include "UsbmuxSim.h"
#include "Wait.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <gtest/gtest.h>
#include <lirakit/Channel.h>
#include <lirakit/UsbHub.h>

using velmora::test::listenAndWait;
using velmora::test::RealUsbmuxd;
using velmora::test::spinEventLoop;
using velmora::test::toolPath;
using velmora::test::UsbmuxSim;
using velmora::test::waitUntil;

namespace {

// Keeps what the channel reports, in arrival order, so a test can wait until a list has the
// expected size and then check its contents. The tag is not kept.
struct Recorder : lirakit::ChannelListener {
    std::vector<std::pair<uint32_t, QByteArray>> frames;
    std::vector<std::error_code> ends;
    void frameReceived(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t,
                       const QByteArray& payload) override {
        frames.emplace_back(type, payload);
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        ends.push_back(error);
    }
};

// A device port played by the test: accepts the relayed connection and speaks raw frames.
struct DevicePort {
    // Listening without a port number lets the system pick a free one; endpoint() reads it back in
    // the form the attach command takes.
    QTcpServer server;
    // Null until the event loop has delivered newConnection, so tests wait for it to be set before
    // they use it. The socket is a child of the server and goes away with it.
    QTcpSocket* socket = nullptr;
    DevicePort() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection,
                         [this] { socket = server.nextPendingConnection(); });
    }
    QString endpoint() const { return QStringLiteral("tcp:%1").arg(server.serverPort()); }
    // Uses the socket unchecked: call it only once a connection has been accepted. The flush hands
    // the bytes to the system without waiting for another turn of the event loop.
    void send(uint32_t type, uint32_t tag, const QByteArray& payload) {
        socket->write(velmora::test::usbFrame(type, tag, payload));
        socket->flush();
    }
};

struct SimFixture : testing::Test {
    UsbmuxSim sim;
    void startSim(const QStringList& args = {}) {
        QString why;
        ASSERT_TRUE(sim.start(args, &why)) << why.toStdString();
        // The variable belongs to the whole process: hubs created afterwards use it, and lkmux
        // inherits it as a child process. It can be set only after the start, when the socket path
        // is known.
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.socketPath()).toLocal8Bit());
    }
    // Runs even when a test stops at a failed assertion, so the address of a finished daemon does
    // not leak into the next test.
    void TearDown() override { qunsetenv("USBMUXD_SOCKET_ADDRESS"); }
    std::optional<std::error_code> listen(lirakit::UsbHub& hub) { return listenAndWait(hub); }
};

} // namespace

using UsbHubWithSim = SimFixture;

TEST_F(UsbHubWithSim, AttachAndDetachBecomeSignals) {
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        // Each format needs a daemon started with its own arguments, so the fixture's sim stays
        // unstarted here.
        UsbmuxSim local;
        QString why;
        ASSERT_TRUE(local.start({"--plist-format", format}, &why)) << why.toStdString();
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + local.socketPath()).toLocal8Bit());
        lirakit::UsbHub hub;
        // The spies are connected before the hub listens, so no early signal can be missed.
        QSignalSpy attached(&hub, &lirakit::UsbHub::deviceAttached);
        QSignalSpy detached(&hub, &lirakit::UsbHub::deviceDetached);
        auto started = listen(hub);
        ASSERT_TRUE(started && !*started);
        ASSERT_TRUE(local.command("attach 3 2345=tcp:1").startsWith("ok"));
        ASSERT_TRUE(waitUntil([&] { return attached.size() == 1; }));
        // The first at(0) picks the emission, the second its only checked argument, the message
        // map.
        EXPECT_EQ(attached.at(0).at(0).toMap().value("DeviceID").toLongLong(), 3);
        EXPECT_TRUE(attached.at(0).at(0).toMap().contains("Properties"));
        ASSERT_TRUE(local.command("detach 3").startsWith("ok"));
        ASSERT_TRUE(waitUntil([&] { return detached.size() == 1; }));
        EXPECT_EQ(detached.at(0).at(0).toMap().value("DeviceID").toLongLong(), 3);
    }
}

TEST_F(UsbHubWithSim, DevicePresentAtListenIsAnnounced) {
    // Device 9 is known to the daemon from its start. No attach command follows, so the signal can
    // come only from listening.
    startSim({"--device", "9:2345=tcp:1"});
    lirakit::UsbHub hub;
    QSignalSpy attached(&hub, &lirakit::UsbHub::deviceAttached);
    ASSERT_TRUE(listen(hub));
    ASSERT_TRUE(waitUntil([&] { return attached.size() == 1; }));
    EXPECT_EQ(attached.at(0).at(0).toMap().value("DeviceID").toLongLong(), 9);
}

TEST_F(UsbHubWithSim, ChannelExchangesFramesWithTheDevice) {
    startSim();
    DevicePort port;
    ASSERT_TRUE(sim.command(QStringLiteral("attach 4 2345=%1").arg(port.endpoint())).startsWith("ok"));
    lirakit::UsbHub hub;
    auto recorder = std::make_shared<Recorder>();
    auto channel = lirakit::Channel::create(recorder);
    std::optional<std::error_code> connected;
    channel->connectToPort(2345, &hub, 4, [&](std::error_code e) { connected = e; });
    ASSERT_TRUE(waitUntil([&] { return connected.has_value(); }));
    ASSERT_FALSE(*connected) << connected->message();
    // The connect callback and the server's newConnection are separate events; success of the
    // first does not mean that the socket is already set.
    ASSERT_TRUE(waitUntil([&] { return port.socket != nullptr; }));

    const QByteArray big(300 * 1024, 'v');
    channel->sendFrame(200, 1, big, nullptr);
    QByteArray got;
    ASSERT_TRUE(waitUntil([&] {
        got += port.socket->readAll();
        // The frame arrives in many pieces, so they are gathered until the 16 header bytes and all
        // 307200 payload bytes are there.
        return got.size() >= 16 + big.size();
    }));
    // The type is the second big-endian 32-bit field of the header, hence offset 4.
    EXPECT_EQ(qFromBigEndian<uint32_t>(got.constData() + 4), 200u);
    EXPECT_EQ(got.mid(16), big);

    // Two frames go out back to back, the second without a payload; the listener must get them as
    // two calls in the same order.
    port.send(104, 0, QByteArray::fromHex("0000080000000600"));
    port.send(103, 0, QByteArray());
    ASSERT_TRUE(waitUntil([&] { return recorder->frames.size() == 2; }));
    EXPECT_EQ(recorder->frames[0].first, 104u);
    EXPECT_EQ(recorder->frames[1].first, 103u);

    port.socket->close(); // the tablet app goes away: the relay closes, the channel ends cleanly
    ASSERT_TRUE(waitUntil([&] { return recorder->ends.size() == 1; }));
    EXPECT_FALSE(recorder->ends[0]);
    EXPECT_FALSE(channel->isConnected());
}

TEST_F(UsbHubWithSim, ConnectFailuresCarryTheDaemonsCode) {
    startSim();
    // Listening for a moment yields a port number that was free; once the server is closed,
    // connections to it are refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const quint16 deadPort = closed.serverPort();
    closed.close();
    ASSERT_TRUE(sim.command(QStringLiteral("attach 5 2345=tcp:%1").arg(deadPort)).startsWith("ok"));
    // Device 77 was never attached, which gives 2. Device 5 maps port 2345 to the dead port and
    // has no mapping for port 80; both give 3.
    struct Case {
        qint64 device;
        int port;
        int code;
        const char* description;
    } cases[] = {{77, 2345, 2, "unknown device"},
                 {5, 2345, 3, "connection refused"},
                 {5, 80, 3, "connection refused"}};
    lirakit::UsbHub hub;
    for (const Case& c : cases) {
        auto channel = lirakit::Channel::create();
        std::optional<std::error_code> result;
        channel->connectToPort(c.port, &hub, c.device, [&](std::error_code e) { result = e; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        // The category matters as much as the number: 2 and 3 are also valid errno values, with
        // other meanings.
        EXPECT_EQ(result->category(), lirakit::usbmuxdCategory());
        EXPECT_EQ(result->value(), c.code);
        EXPECT_EQ(lirakit::errorMessage(*result), c.description);
        EXPECT_FALSE(channel->isConnected());
    }
}

TEST_F(UsbHubWithSim, DaemonGoingAwayEndsTheListeningConnection) {
    startSim();
    lirakit::UsbHub hub;
    int ends = 0;
    hub.listen(nullptr, [&](std::error_code) { ++ends; });
    // Stopping the daemon only after it has seen the request makes sure that an established
    // listening connection is lost, not a connection attempt.
    ASSERT_TRUE(sim.waitForEvent("listen"));
    ASSERT_TRUE(sim.stop());
    ASSERT_TRUE(waitUntil([&] { return ends == 1; }));
    // The wait above is met by the first callback; these extra turns of the event loop give a
    // second one the chance to show up.
    spinEventLoop(50);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(hub.isListening());
}

TEST_F(UsbHubWithSim, LkmuxListensAndRelays) {
    startSim();
    DevicePort port;
    QProcess listener;
    listener.start(toolPath("lkmux"), {"listen"});
    ASSERT_TRUE(listener.waitForStarted());
    // The attach has to follow the listen request, so that the printed line comes from a live
    // notification.
    ASSERT_TRUE(sim.waitForEvent("listen"));
    sim.command(QStringLiteral("attach 6 2345=%1").arg(port.endpoint()));
    ASSERT_TRUE(waitUntil([&] { return listener.canReadLine(); }));
    EXPECT_EQ(listener.readLine().trimmed(), "6 Attached");
    listener.terminate();
    listener.waitForFinished();

    QProcess relay;
    relay.start(toolPath("lkmux"), {"connect", "6", "2345"});
    ASSERT_TRUE(relay.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return port.socket != nullptr; }));
    relay.write("from the desktop\n");
    QByteArray atDevice;
    // A stream may split the line, so bytes are collected until the newline arrives.
    ASSERT_TRUE(waitUntil([&] {
        atDevice += port.socket->readAll();
        return atDevice.contains('\n');
    }));
    EXPECT_EQ(atDevice, "from the desktop\n");
    port.socket->write("from the device\n");
    port.socket->flush();
    ASSERT_TRUE(waitUntil([&] { return relay.canReadLine(); }));
    EXPECT_EQ(relay.readLine(), "from the device\n");
    // Both directions are ended: the tool sees the end of its standard input, and the device side
    // closes its socket. It must then exit by itself with 0.
    relay.closeWriteChannel();
    port.socket->close();
    // waitForFinished returns false for a process that has already ended, so the state is checked
    // first.
    ASSERT_TRUE(relay.state() == QProcess::NotRunning || relay.waitForFinished(5000));
    EXPECT_EQ(relay.exitCode(), 0);

    QProcess unknown;
    unknown.start(toolPath("lkmux"), {"connect", "42", "2345"});
    ASSERT_TRUE(unknown.state() == QProcess::NotRunning || unknown.waitForFinished(5000));
    EXPECT_NE(unknown.exitCode(), 0);
    EXPECT_TRUE(unknown.readAllStandardError().contains("lkmux: unknown device (usbmuxd 2)\n"));
}

TEST(UsbHubWithRealUsbmuxd, SpeaksTheRealDaemonsProtocol) {
    RealUsbmuxd daemon;
    QString why;
    if (!daemon.start(&why))
        VELMORA_STAND_UNAVAILABLE() << "Debian's usbmuxd cannot run here: " << why.toStdString();
    // This test does not use the fixture, so it sets the variable itself and removes it at the
    // end.
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + daemon.socketPath()).toLocal8Bit());
    lirakit::UsbHub hub;
    const std::optional<std::error_code> started = listenAndWait(hub);
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started) << started->message() << "\n" << daemon.logText().toStdString();

    auto channel = lirakit::Channel::create();
    std::optional<std::error_code> result;
    // Device 1 must be unknown to the daemon; the hub then has to turn the daemon's refusal into
    // BadDevice.
    channel->connectToPort(2345, &hub, 1, [&](std::error_code e) { result = e; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, lirakit::UsbmuxResult::BadDevice);
    EXPECT_EQ(lirakit::errorMessage(*result), "unknown device");
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

// The WiFi link policy: the manager over the DNS-SD seam played by the test, a tablet on a real loopback
// socket, and for USB precedence the usbmuxd daemon played as in the USB tests. Time moves by hand.
#include "WiFiManagerFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {
// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
struct ConnectionManagerWiFiTest : WiFiManagerFixture {};
} // namespace

TEST_F(ConnectionManagerWiFiTest, MirrorsDiscoveryAndSearchState) {
    EXPECT_TRUE(manager->isSearching());
    EXPECT_TRUE(logHas("[WiFi] Starting Bonjour browser for _velmora._tcp"));
    EXPECT_TRUE(logHas("[WiFi] Bonjour browser ready"));
    advertise({"Pad", "Den"});
    ASSERT_EQ(wifi->devices().size(), 2);
    const QVariantList view = manager->discoveredDevices();
    EXPECT_EQ(view[1].toMap().value("name"), "Den");
    EXPECT_FALSE(view[1].toMap().value("id").toString().isEmpty());
    browser->setState(ServiceBrowser::State::Failed, "Daemon not running");
    EXPECT_TRUE(waitUntil([&] { return !manager->isSearching(); }));
    EXPECT_TRUE(logHas("[WiFi] Bonjour browser failed: Daemon not running"));
}

TEST_F(ConnectionManagerWiFiTest, TrustedTabletIsLinkedPresenceBeforeHeartbeat) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    EXPECT_TRUE(logHas("[WiFi] Auto-connecting to Pad"));
    EXPECT_TRUE(logHas("Connecting to WiFi device: Pad"));
    EXPECT_EQ(manager->connectionType(), ConnectionType::Wifi);
    EXPECT_EQ(manager->activeTransport(), ConnectionType::Wifi);
    EXPECT_EQ(manager->tabletModel(), "iPad (WiFi)");
    EXPECT_LT(logAt("Sending Mac presence: Studio"), logAt("Heartbeat started"));
    auto presence = readFrame(s);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->type, 106u);
    EXPECT_EQ(presence->payload, "Studio");

    clock->advance(5000);
    const QByteArray ping = [&] {
        waitUntil([&] { return s->bytesAvailable() >= 8; });
        return s->read(8);
    }();
    EXPECT_EQ(ping.toHex(), "0000006600000000");

    // Inbound messages take the same road as over USB.
    s->write(encodeWiFiFrame(105, "iPad Air") +
             encodeWiFiFrame(104, QByteArray::fromHex("00000aac00000800")));
    s->flush();
    ASSERT_TRUE(waitUntil(
        [&] { return manager->tabletModel() == "iPad Air" && manager->tabletScreenWidth() == 2732; }));

    // A second request while linked changes nothing.
    wifi->connectTo(wifi->devices().front());
    EXPECT_TRUE(logHas("Already connected via WiFi, skipping"));
}

TEST_F(ConnectionManagerWiFiTest, UntrustedTabletIsListedNotLinkedUntilTheUserConnects) {
    advertise({"Pad"});
    EXPECT_EQ(wifi->devices().size(), 1);
    EXPECT_TRUE(logHas("[WiFi] Not auto-connecting to untrusted device Pad"));
    clock->advance(4000); // reconnect ticks
    quietPeriod();        // for an attempt that must not come
    EXPECT_FALSE(tablet.hasPendingConnections());
    EXPECT_TRUE(browser->resolved.isEmpty());
    // Reported again after a failed attempt elsewhere: still said once.
    browser->addresses.remove("Nowhere");
    advertise({"Nowhere", "Pad"});
    wifi->connectTo(wifi->devices().front()); // fails: clears the reported names
    ASSERT_TRUE(waitUntil([&] { return wifi->transport().notifiedDeviceNames().isEmpty(); }));
    advertise({"Pad"});
    EXPECT_EQ(manager->log().count("Not auto-connecting to untrusted device Pad"), 1);

    // The user's Connect, as the view calls it: trusted from now on, and linked.
    const QVariant row = manager->discoveredDevices().front();
    ASSERT_TRUE(QMetaObject::invokeMethod(manager.get(), "connectToDevice", Q_ARG(QVariant, row)));
    EXPECT_TRUE(trust.isTrusted("Pad"));
    EXPECT_TRUE(logHas("Connecting to WiFi device: Pad"));
    ASSERT_TRUE(acceptTablet());
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
}

TEST_F(ConnectionManagerWiFiTest, LostLinkIsRetriedEverySecondUntilBack) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    tablet.close(); // the tablet app quits, still advertised for a while
    s->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_EQ(manager->connectionType(), ConnectionType::None);
    EXPECT_EQ(manager->tabletModel(), "");
    EXPECT_FALSE(manager->heartbeatRunning());
    EXPECT_TRUE(logHas("WiFi connection lost"));
    EXPECT_TRUE(logHas("Starting aggressive WiFi reconnection attempts..."));
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi reconnect attempt 1: trying Pad"); }));
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi connection failed: Connection refused"); }));
    clock->advance(1000);
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi reconnect attempt 2: trying Pad"); }));
    // The app is back, on another port.
    ASSERT_TRUE(tablet.listen(QHostAddress::LocalHost));
    browser->addresses["Pad"] = {QHostAddress(QHostAddress::LocalHost), tablet.serverPort()};
    // Attempt 2 (to the closed port) is over before the tick that makes the next.
    ASSERT_TRUE(waitUntil([&] { return !wifi->transport().isConnecting(); }));
    clock->advance(1000);
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi reconnect attempt 3: trying Pad"); }));
    ASSERT_TRUE(acceptTablet());
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    EXPECT_EQ(wifi->reconnectAttempts(), 0);
    clock->advance(3000);
    quietPeriod();
    EXPECT_FALSE(logHas("WiFi reconnect attempt 4")) << "the loop ended with the link back";
}

TEST_F(ConnectionManagerWiFiTest, LoopGivesUpAfterThirtySilentSteps) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    // An empty list withdraws every device. The loop then has nothing to connect to and can only
    // count its steps.
    advertise({});           // gone from the network ...
    s->disconnectFromHost(); // ... and from the link
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    // The first step comes at once with the loss, so 29 advances of a second bring the counter to
    // 30. Giving up takes one more tick, which is why the log is still checked for its absence
    // first.
    for (int step = 1; step < WiFiLinkProvider::kMaxReconnectAttempts; ++step)
        clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return wifi->reconnectAttempts() == 30; })) << wifi->reconnectAttempts();
    EXPECT_FALSE(logHas("giving up"));
    clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return logHas("WiFi reconnect: giving up after 30 attempts"); }));
    EXPECT_EQ(wifi->reconnectAttempts(), 0);
    clock->advance(5000);
    quietPeriod(); // for a second "giving up" or an attempt that must not come
    EXPECT_EQ(manager->log().count("giving up"), 1);
    EXPECT_FALSE(logHas("WiFi reconnect attempt")) << "no device known: steps count but try nothing";
}

TEST_F(ConnectionManagerWiFiTest, SilentTabletEndsTheWiFiLinkAndTheLoopRelinks) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    // Advances one tick at a time and never answers a ping. At 20,000 ms the silence equals the
    // limit, which is not yet over it; the next tick, at 25,000 ms, ends the link.
    for (int tick = 0; tick < 4; ++tick)
        clock->advance(5000);
    quietPeriod();
    EXPECT_TRUE(manager->isConnected()) << "20.0 s of silence is not yet a loss";
    clock->advance(5000);
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi connection lost"); }));
    EXPECT_TRUE(logHas("Heartbeat timeout - connection lost"));
    EXPECT_TRUE(logHas("WiFi: Connection marked as lost"));
    EXPECT_TRUE(waitUntil([&] { return s->state() == QAbstractSocket::UnconnectedState; }))
        << "the dead connection is closed, not left open";
    // No clock advance is needed: the first reconnect attempt follows the loss directly, and the
    // tablet never stopped listening.
    ASSERT_TRUE(acceptTablet()) << "the loop tries again";
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
}

TEST_F(ConnectionManagerWiFiTest, VideoGoesOverWiFiOneInFlight) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    ASSERT_TRUE(readFrame(s)); // presence
    manager->sendVideoFrame("frame-1");
    manager->sendVideoFrame("frame-2");
    auto frame = readFrame(s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 200u);
    EXPECT_EQ(frame->payload, "frame-1");
    // The second frame came while the first held the slot: the rule is the same as over USB,
    // dropped and not queued.
    EXPECT_EQ(manager->droppedFrames(), 1);
    ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));
    // The WiFi header has no field for the tag, but the manager still counts the frames it sends;
    // the dropped one does not count.
    EXPECT_EQ(manager->frameTag(), 1u) << "the counter advances over WiFi too";
}

TEST_F(ConnectionManagerWiFiTest, UsbLinkKeepsDiscoveredTabletsWaiting) {
    trust.trust("Pad");
    attachUsb(3);
    ASSERT_TRUE(answerConnect(0));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    advertise({"Pad"});
    clock->advance(4000);
    quietPeriod(); // for a WiFi attempt that must not come while USB carries the link
    EXPECT_EQ(wifi->devices().size(), 1);
    EXPECT_FALSE(tablet.hasPendingConnections());
    EXPECT_EQ(manager->connectionType(), ConnectionType::Usb);
}

TEST_F(ConnectionManagerWiFiTest, WiFiReadyWhileUsbIsUpCarriesTheTraffic) {
    attachUsb(3);
    QLocalSocket* device = answerConnect(0);
    ASSERT_TRUE(device);
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Usb; }));
    advertise({"Pad"});
    wifi->connectTo(wifi->devices().front()); // does not look at USB
    QTcpSocket* s = acceptTablet();
    ASSERT_TRUE(s);
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Wifi; }));
    EXPECT_EQ(manager->activeTransport(), ConnectionType::Wifi);
    EXPECT_TRUE(usb->peerLink()) << "the USB channel stays open";
    EXPECT_TRUE(manager->heartbeatRunning());
    ASSERT_TRUE(readFrame(s)); // presence
    manager->sendVideoFrame("over wifi");
    auto frame = readFrame(s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "over wifi");
}

TEST_F(ConnectionManagerWiFiTest, UsbConnectTakesOverFromWiFi) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    attachUsb(4);
    ASSERT_TRUE(answerConnect(0));
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Usb; }));
    EXPECT_TRUE(manager->isConnected());
    EXPECT_LT(logAt("USB: Connected to device 4!"), logAt("USB connected - disconnecting WiFi"));
    EXPECT_LT(logAt("USB connected - disconnecting WiFi"), logAt("WiFi connection lost"));
    EXPECT_TRUE(waitUntil([&] { return s->state() == QAbstractSocket::UnconnectedState; }));
    clock->advance(3000);
    quietPeriod();
    EXPECT_FALSE(logHas("WiFi reconnect attempt")) << "the loop ends at its first step";
    EXPECT_FALSE(tablet.hasPendingConnections());
    EXPECT_EQ(manager->connectionType(), ConnectionType::Usb);
}

TEST_F(ConnectionManagerWiFiTest, HostileBytesEndOnlyTheWiFiLink) {
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    s->write(encodeWiFiFrame(999, "unknown") + encodeWiFiFrame(104, "short") + encodeWiFiFrame(201, "x"));
    s->write(encodeWiFiFrame(105, "still here"));
    s->flush();
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel() == "still here"; }));
    EXPECT_TRUE(manager->isConnected()) << "unknown types and short payloads change nothing";
    EXPECT_EQ(manager->tabletScreenWidth(), kAssumedTabletScreen.width);
    s->write(QByteArray::fromHex("000000c801400000"));
    s->flush();
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi connection lost"); }));
    EXPECT_TRUE(logHas("[WiFi] Receive error: Frame of 20971520 bytes exceeds the limit of 16777216 bytes"));
}

/*
 * Runs the lirakit USB hub and channels against a scripted usbmuxd daemon, with results given as
 * std::error_code. A test calls the hub or a channel, takes the daemon's end of the socket, reads
 * the request and writes the answer, then turns the event loop until the callback or signal is
 * there. Several link tests do this through ChannelThroughDaemon, which keeps daemon, hub,
 * listener and channel together over several attempts. Other tests cover packet building, result
 * codes, the tags that match replies to requests, and listening that outlasts a missing daemon.
 */
#include "HubListen.h"
#include "LinkFrames.h"
#include "QtMessageCapture.h"
#include "ScriptedUsbmuxd.h"
#include "Wait.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <lirakit/Channel.h>
#include <lirakit/Plist.h>
#include <lirakit/UsbHub.h>

using velmora::test::listenAndWait;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;
using FakeDaemon = velmora::test::ScriptedUsbmuxd;

namespace {

// Records what the channel tells its listener: frame payloads in the order of arrival, and the
// number of ends. The error given with an end is not kept.
struct EndCounter : lirakit::ChannelListener {
    int ends = 0;
    std::vector<QByteArray> payloads;
    void frameReceived(const std::shared_ptr<lirakit::Channel>&, uint32_t, uint32_t,
                       const QByteArray& payload) override {
        payloads.push_back(payload);
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code) override { ++ends; }
};

// A channel that connects through a scripted daemon.
struct ChannelThroughDaemon {
    // Members are destroyed from the last to the first, so the reference to the channel goes
    // before the hub it was connected through, and the daemon goes last.
    FakeDaemon daemon;
    lirakit::UsbHub hub;
    std::shared_ptr<EndCounter> listener = std::make_shared<EndCounter>();
    std::shared_ptr<lirakit::Channel> channel = lirakit::Channel::create(listener);
    QLocalSocket* socket = nullptr;    // the daemon's end of the last attempt
    bool connectedWhileAsking = false; // the channel's state while the daemon had not answered yet

    // Asks for a link to port 2345 of device 7 and plays the daemon's answer: its result number, or -1 to
    // hang up instead. The channel's result; empty when none came.
    std::optional<std::error_code> connect(int number) {
        // Shared with the callback, not a plain local: connect can return early or after a wait
        // that ran out, and a callback that fires later must still have somewhere to write.
        auto result = std::make_shared<std::optional<std::error_code>>();
        // Taken before connecting: the number of clients so far is the index the new connection
        // will get, 0 on the first attempt and 1 on the second.
        const size_t index = daemon.clientCount();
        channel->connectToPort(2345, &hub, 7, [result](std::error_code e) { *result = e; });
        // Has to be read here, before anything below turns the event loop and lets the daemon's
        // answer in.
        connectedWhileAsking = channel->isConnected();
        socket = daemon.client(index);
        const auto request = socket ? daemon.nextPacket(socket) : std::nullopt;
        if (!request) return std::nullopt;
        if (number >= 0)
            FakeDaemon::result(socket, request->tag, number);
        else
            socket->disconnectFromServer();
        // The outcome of the wait is not looked at; if it ran out, the result is still empty and
        // the caller gets that.
        waitUntil([&] { return result->has_value(); });
        return *result;
    }
};

// A daemon connection, opened and waited for.
std::shared_ptr<lirakit::UsbChannel> openChannel() {
    auto channel = lirakit::UsbChannel::create();
    std::optional<std::error_code> opened;
    channel->open([&](std::error_code e) { opened = e; }, nullptr);
    if (!waitUntil([&] { return opened.has_value(); }) || *opened) return nullptr;
    return channel;
}

} // namespace

TEST(UsbPacket, RequestDictionaries) {
    QCoreApplication::setApplicationName("Velmora");
    QCoreApplication::setApplicationVersion("1.2");
    const QVariantMap listen = lirakit::UsbChannel::packetOfType("Listen");
    EXPECT_EQ(listen.value("MessageType"), "Listen");
    EXPECT_EQ(listen.value("ProgName"), "Velmora");
    EXPECT_EQ(listen.value("ClientVersionString"), "1.2");
    const QVariantMap own =
        lirakit::UsbChannel::packetOfType("Connect", {{"MessageType", "Other"}, {"DeviceID", 4}});
    EXPECT_EQ(own.value("MessageType"), "Connect") << "the common keys win";
    EXPECT_EQ(own.value("DeviceID").toInt(), 4);
}

TEST(UsbPacket, AllocatedPacketCarriesItsSize) {
    const QByteArray packet = lirakit::allocUsbmuxPacket(5);
    ASSERT_EQ(packet.size(), 21);
    // 0x15 is 21, header and payload together, stored low byte first; the remaining 12 header
    // bytes and the 5 payload bytes are zero.
    EXPECT_EQ(packet, QByteArray::fromHex("15000000") + QByteArray(17, '\0'));
    // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
    // plain fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Adding the header to UINT32_MAX would not fit the 32-bit size field, so the allocation ends
    // the process instead of returning a packet with a wrapped size.
    EXPECT_DEATH(lirakit::allocUsbmuxPacket(UINT32_MAX),
                 "usbmuxd packet payload too large for the size field");
}

TEST(UsbPacket, ResultCodesBecomeErrors) {
    // Stands for a reply whose Number is missing or not an integer; a text, double, boolean or
    // list is not converted, even where its value would be zero.
    const std::error_code noResult = lirakit::Errc::ReplyWithoutResult;
    struct Case {
        QVariant number;
        std::error_code error;
        // An empty text means the message is not checked for that case.
        const char* message;
    } cases[] = {
        {0, {}, ""},
        {1, lirakit::UsbmuxResult::BadCommand, "illegal command"},
        {2, lirakit::UsbmuxResult::BadDevice, "unknown device"},
        {3, lirakit::UsbmuxResult::ConnectionRefused, "connection refused"},
        {5, {5, lirakit::usbmuxdCategory()}, "usbmuxd result 5"},
        {6, lirakit::UsbmuxResult::BadVersion, "invalid version"},
        {QVariant(), noResult, "Reply without a result number"},
        // Not integers: none of them may read as success.
        {QString("0"), noResult, ""},
        {0.0, noResult, ""},
        {false, noResult, ""},
        {QVariantList{0}, noResult, ""},
    };
    for (const Case& c : cases) {
        QVariantMap reply{{"MessageType", "Result"}};
        if (c.number.isValid()) reply.insert("Number", c.number);
        std::error_code error;
        EXPECT_EQ(lirakit::UsbChannel::errorFromReply(reply, &error), !c.error) << c.number.toInt();
        EXPECT_EQ(error, c.error) << c.number.toInt();
        if (*c.message) {
            // A code without a text of its own, like 5, is still shown by its number.
            EXPECT_EQ(lirakit::errorMessage(error), c.message);
        }
    }
    EXPECT_STREQ(lirakit::usbmuxdCategory().name(), "usbmuxd");
    std::error_code preset = lirakit::errnoCode(EIO);
    EXPECT_TRUE(lirakit::UsbChannel::errorFromReply(QVariantMap{{"Number", 3}}, &preset));
    EXPECT_EQ(preset, lirakit::errnoCode(EIO)) << "a read or parse error already set is kept";
}

TEST(UsbHubListen, BroadcastsBecomeSignals) {
    FakeDaemon daemon;
    velmora::test::QtMessageCapture log("velmora.lirakit");
    lirakit::UsbHub hub;
    QSignalSpy attached(&hub, &lirakit::UsbHub::deviceAttached);
    QSignalSpy detached(&hub, &lirakit::UsbHub::deviceDetached);
    std::optional<std::error_code> started;
    hub.listen([&](std::error_code e) { started = e; }, nullptr);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    auto listen = daemon.nextPacket(s);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->tag, 1u);
    EXPECT_EQ(listen->protocol, 1u);
    EXPECT_EQ(listen->type, 8u);
    EXPECT_TRUE(listen->payload.startsWith("<?xml")) << "requests are XML property lists";
    EXPECT_EQ(listen->plist.value("MessageType"), "Listen");
    FakeDaemon::result(s, 1, 0);
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_FALSE(*started);

    // Tag 0 makes this a broadcast and not an answer; the binary format differs from the XML of
    // the requests, and both must parse.
    FakeDaemon::send(
        s, 0,
        {{"MessageType", "Attached"}, {"DeviceID", 12}, {"Properties", QVariantMap{{"SerialNumber", "abc"}}}},
        lirakit::plist::Format::Binary);
    FakeDaemon::send(s, 0, {{"MessageType", "Paired"}, {"DeviceID", 12}});
    // A daemon's text reaches the log as one bounded line, however long and broken it is.
    FakeDaemon::send(
        s, 9, {{"MessageType", "Result"}, {"Number", 0}, {"Note", QString(5000, 'x') + "\nsecond line"}});
    FakeDaemon::send(s, 0, {{"MessageType", "Detached"}, {"DeviceID", 12}});
    ASSERT_TRUE(waitUntil([&] { return detached.size() == 1; }));
    ASSERT_EQ(attached.size(), 1);
    const QVariantMap info = attached.at(0).at(0).toMap();
    EXPECT_EQ(info.value(lirakit::kDeviceIdKey).toLongLong(), 12);
    EXPECT_EQ(info.value("Properties").toMap().value("SerialNumber"), "abc");
    EXPECT_EQ(detached.at(0).at(0).toMap().value(lirakit::kDeviceIdKey).toLongLong(), 12);
    // The map prints its keys sorted, so DeviceID stands before MessageType although it was
    // written the other way round.
    EXPECT_TRUE(
        log.contains("Warning: Unhandled broadcast message: {DeviceID: 12, MessageType: \"Paired\"}"));
    const QString ignoring =
        "Warning: Ignoring reply packet for which there is no registered callback. Packet =>";
    // Fatal if no such line exists, because the loop below would then pass without checking
    // anything.
    ASSERT_TRUE(log.contains(ignoring));
    for (const QString& line : log.lines()) {
        if (!line.contains(ignoring)) continue;
        EXPECT_FALSE(line.contains('\n')) << line.toStdString();
        EXPECT_LT(line.size(), ignoring.size() + 400);
        // MessageType sorts before Note, so it comes ahead of the 5000 characters and survives the
        // cut.
        EXPECT_TRUE(line.contains("MessageType: \"Result\"")) << line.toStdString();
    }

    std::optional<std::error_code> again;
    hub.listen([&](std::error_code e) { again = e; }, nullptr);
    // Checked with no wait in between: a second listen on a listening hub answers before it
    // returns.
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    spinEventLoop(20);
    EXPECT_EQ(daemon.clientCount(), 1u) << "a hub that listens opens nothing more";
}

TEST(UsbHubListen, KeepListeningWaitsForTheDaemonAndReportsItsDevicesGoneWithIt) {
    QTemporaryDir dir;
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir.filePath("not-yet")).toLocal8Bit());
    velmora::test::QtMessageCapture log("velmora.lirakit");
    // Compared with whole log lines, so the text has to match exactly, with nothing before or
    // after it.
    const QString failure = "LKUSBHub failed to initialize: No such file or directory";
    lirakit::UsbHub hub;
    QSignalSpy attached(&hub, &lirakit::UsbHub::deviceAttached);
    QSignalSpy detached(&hub, &lirakit::UsbHub::deviceDetached);
    hub.keepListening();
    // The daemon may be created only after this, or the first attempt could succeed and there
    // would be no failure to retry.
    ASSERT_TRUE(waitUntil([&] { return log.lines().contains(failure); }));

    FakeDaemon daemon; // the next attempt, 2 s after the failure, finds it
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    auto listen = daemon.nextPacket(s);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->plist.value("MessageType"), "Listen");
    FakeDaemon::result(s, listen->tag, 0);
    FakeDaemon::send(s, 0, {{"MessageType", "Attached"}, {"DeviceID", 5}});
    ASSERT_TRUE(waitUntil([&] { return hub.isListening(); }));
    EXPECT_EQ(log.lines().count(failure), 1) << "one failure, logged once";

    // The daemon goes away: the device it announced went with it.
    ASSERT_TRUE(waitUntil([&] { return attached.size() == 1; }));
    // The device is known by now, which it has to be before the daemon leaves: the hub can report
    // as gone only what was announced to it.
    daemon.closeAll();
    ASSERT_TRUE(waitUntil([&] { return detached.size() == 1; }));
    // No Detached packet was sent; the hub makes this one itself, with the MessageType and
    // DeviceID a real broadcast would carry.
    const QVariantMap gone = detached.at(0).at(0).toMap();
    EXPECT_EQ(gone.value("MessageType"), "Detached");
    EXPECT_EQ(gone.value(lirakit::kDeviceIdKey).toLongLong(), 5);
    EXPECT_FALSE(hub.isListening());
}

TEST(UsbHubListen, DaemonClosingMidPacketEndsTheConnection) {
    struct Case {
        const char* name;
        // Sent after a valid reply. 2000 is half of the size field; the packet with 6 payload
        // bytes is 22 long and loses its last 2; 00002000 reads as 2097152, and 08000000 as 8,
        // below the 16 header bytes.
        QByteArray tail;
        bool hangUp;
    } cases[] = {
        {"inside the size field", QByteArray::fromHex("2000"), true},
        {"inside the payload", FakeDaemon::packet(1, 8, 0, "<plist").left(20), true},
        {"size field of 2 MiB", QByteArray::fromHex("00002000"), false},
        {"size field below the header", QByteArray::fromHex("08000000"), false},
    };
    for (const Case& c : cases) {
        FakeDaemon daemon;
        lirakit::UsbHub hub;
        int ends = 0;
        hub.listen(nullptr, [&](std::error_code) { ++ends; });
        QLocalSocket* s = daemon.client(0);
        ASSERT_TRUE(s);
        ASSERT_TRUE(daemon.nextPacket(s));
        FakeDaemon::result(s, 1, 0);
        s->write(c.tail);
        s->flush();
        // Comes after the flush, so the broken bytes go ahead of the close. In the cases without a
        // hang-up the hub itself must end the connection on reading the size.
        if (c.hangUp) s->disconnectFromServer();
        ASSERT_TRUE(waitUntil([&] { return ends == 1; })) << c.name;
        spinEventLoop(30);
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(hub.isListening());
    }
}

TEST(UsbChannelPackets, UnexpectedProtocolAndTypeKeepTheTag) {
    FakeDaemon daemon;
    auto channel = openChannel();
    ASSERT_TRUE(channel);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    struct Case {
        uint32_t protocol, type, tag;
        lirakit::Errc error;
    } cases[] = {{0, 8, 5, lirakit::Errc::UnexpectedPacketProtocol},
                 {1, 1, 6, lirakit::Errc::UnexpectedPacketType}};
    for (const Case& c : cases) {
        std::optional<std::pair<std::error_code, uint32_t>> got;
        // Registered anew for each packet. Protocol 0 and type 1 are each refused on their own,
        // with the other field correct, and the same connection goes on to read the next packet.
        channel->readPacket(
            [&](std::error_code e, const QVariant&, uint32_t tag) { got = std::make_pair(e, tag); });
        s->write(FakeDaemon::packet(c.protocol, c.type, c.tag, "<plist/>"));
        s->flush();
        ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
        EXPECT_EQ(got->first, c.error);
        EXPECT_EQ(got->second, c.tag);
    }
    channel->stop();
}

TEST(UsbHubConnect, ConnectRequestAndRawBytesAfterwards) {
    FakeDaemon daemon;
    lirakit::UsbHub hub;
    std::optional<std::error_code> started;
    std::shared_ptr<lirakit::IoChannel> io;
    hub.connectToDevice(
        QVariant(3), 2345,
        [&](std::error_code e, const std::shared_ptr<lirakit::IoChannel>& c) {
            started = e;
            io = c;
        },
        nullptr);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    auto request = daemon.nextPacket(s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->tag, 1u);
    EXPECT_EQ(request->plist.value("MessageType"), "Connect");
    EXPECT_EQ(request->plist.value("DeviceID").toLongLong(), 3);
    // Port 2345, 0x0929, is sent with its two bytes swapped: 0x2909, or 10505.
    EXPECT_EQ(request->plist.value("PortNumber").toLongLong(), 10505);
    // The reply and the device's first bytes arrive together: the bytes must reach the caller untouched.
    s->write(FakeDaemon::packet(1, 8, 1,
                                lirakit::plist::toData(QVariantMap{{"MessageType", "Result"}, {"Number", 0}},
                                                       lirakit::plist::Format::XML)) +
             "DEVICE-BYTES");
    s->flush();
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    ASSERT_FALSE(*started);
    ASSERT_TRUE(io);
    QByteArray got;
    io->read(12, [&](bool, const QByteArray& piece, int) { got += piece; });
    ASSERT_TRUE(waitUntil([&] { return got.size() == 12; }));
    EXPECT_EQ(got, "DEVICE-BYTES");
    io->close(true);
}

TEST(UsbHubConnect, FailuresReachTheChannelCallback) {
    struct Case {
        int number; // -1: the daemon hangs up instead of answering
        std::error_code error;
        const char* message;
    } cases[] = {{3, lirakit::UsbmuxResult::ConnectionRefused, "connection refused"},
                 {2, lirakit::UsbmuxResult::BadDevice, "unknown device"},
                 {-1, lirakit::errnoCode(ECONNRESET), "Connection reset by peer"}};
    for (const Case& c : cases) {
        ChannelThroughDaemon stand;
        const std::optional<std::error_code> result = stand.connect(c.number);
        ASSERT_TRUE(result) << c.number;
        EXPECT_TRUE(stand.connectedWhileAsking) << "connecting counts as connected";
        EXPECT_EQ(*result, c.error);
        EXPECT_EQ(lirakit::errorMessage(*result), c.message);
        EXPECT_FALSE(stand.channel->isConnected());
        // A wrongly reported end could still be on its way through the loop, so the count is
        // checked only after it has run on.
        spinEventLoop(20);
        EXPECT_EQ(stand.listener->ends, 0) << "a failed attempt was never a link";
    }
}

TEST(UsbHubConnect, NoDaemonFailsAtOnce) {
    QTemporaryDir dir;
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir.filePath("none")).toLocal8Bit());
    lirakit::UsbHub hub;
    const std::optional<std::error_code> started = listenAndWait(hub);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, lirakit::errnoCode(ENOENT));
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(UsbChannelPackets, RequestsCountTagsFromOne) {
    FakeDaemon daemon;
    auto channel = openChannel();
    ASSERT_TRUE(channel);
    std::vector<QVariant> replies;
    // Sent back to back, before any reply, so the tags 1 and 2 are both open when the answers come
    // in reverse.
    for (const char* type : {"ListDevices", "ReadBUID"})
        channel->sendRequest(lirakit::UsbChannel::packetOfType(type),
                             [&](std::error_code, const QVariant& reply) { replies.push_back(reply); });
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    auto first = daemon.nextPacket(s);
    auto second = daemon.nextPacket(s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tag, 1u);
    EXPECT_EQ(second->tag, 2u);
    // Answered out of order: each reply reaches the request with its tag.
    FakeDaemon::send(s, 2, {{"Number", 22}});
    FakeDaemon::send(s, 1, {{"Number", 11}});
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[0].toMap().value("Number").toInt(), 22);
    EXPECT_EQ(replies[1].toMap().value("Number").toInt(), 11);
    channel->stop();
}

TEST(UsbHubConnect, SecondConnectIsRefusedAndTheFirstUntouched) {
    ChannelThroughDaemon stand;
    const std::optional<std::error_code> first = stand.connect(0);
    ASSERT_TRUE(first);
    // Two separate checks: first that a result came at all, then that it is not an error.
    ASSERT_FALSE(*first);

    std::optional<std::error_code> second;
    stand.channel->connectToPort(2345, &stand.hub, 7, [&](std::error_code e) { second = e; });
    ASSERT_TRUE(second.has_value()) << "refused at once";
    EXPECT_EQ(*second, lirakit::errnoCode(EPERM));
    EXPECT_TRUE(stand.channel->isConnected());
    spinEventLoop(20);
    EXPECT_EQ(stand.daemon.clientCount(), 1u) << "the daemon was not asked again";
    // A frame from the device side must still reach the listener, which shows that the refused
    // call did not replace or close the working link.
    stand.socket->write(velmora::test::usbFrame(100, 1, "still here"));
    stand.socket->flush();
    EXPECT_TRUE(waitUntil([&] { return stand.listener->payloads.size() == 1; }));
    stand.channel->close();
    // Closing from this side is reported to the listener as an end too.
    EXPECT_TRUE(waitUntil([&] { return stand.listener->ends == 1; }));
}

TEST(UsbHubConnect, FailedConnectLeavesTheChannelReusable) {
    ChannelThroughDaemon stand;
    const std::optional<std::error_code> refused = stand.connect(3);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, lirakit::UsbmuxResult::ConnectionRefused);
    EXPECT_FALSE(stand.channel->isConnected());
    std::error_code sendError;
    // No wait before the check: without a link the frame is refused inside the call. sendError
    // starts as success, so a callback that never ran would fail the comparison.
    stand.channel->sendFrame(102, 0, QByteArray(), [&](std::error_code e) { sendError = e; });
    EXPECT_EQ(sendError, lirakit::errnoCode(EPERM));

    // Same channel, new daemon connection: connect takes the client at index 1 this time.
    const std::optional<std::error_code> again = stand.connect(0);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(stand.channel->isConnected());
    stand.channel->close();
    EXPECT_TRUE(waitUntil([&] { return stand.listener->ends == 1; })) << "only the link that came up ends";
}

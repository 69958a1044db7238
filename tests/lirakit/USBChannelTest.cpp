/*
 * Drives the LK-prefixed USB hub and channel against a scripted usbmuxd daemon in the same
 * process. The usual path is: the code under test opens a connection, the test takes the daemon's
 * end with client(0), reads the request, writes an answer, and runs the event loop until the
 * callback has fired. Callbacks need that loop, so a result is looked at after a wait, except
 * where a test shows that it comes at once. The packet tests need no daemon and check packet
 * building and result parsing alone.
 */
#include "HubListen.h"
#include "ScriptedUsbmuxd.h"
#include "Wait.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <lirakit/LKChannel.h>
#include <lirakit/LKPlist.h>
#include <lirakit/LKUSBHub.h>

using velmora::test::listenAndWait;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;
using FakeDaemon = velmora::test::ScriptedUsbmuxd;

namespace {

// Counts how often a channel reports its end; received frames are dropped, because the test that
// uses it never reaches a working link.
struct EndCounter : LKChannelDelegate, LKChannelEndObserver {
    int ends = 0;
    void ioFrameChannelDidReceiveFrame(const std::shared_ptr<LKChannel>&, uint32_t, uint32_t,
                                       const QByteArray&) override {}
    void ioFrameChannelDidEnd(const std::shared_ptr<LKChannel>&, const LKError&) override { ++ends; }
};

struct LogCapture {
    QStringList lines;
    LogCapture() {
        // The sink holds a pointer to this object, so a capture has to stay where it was built,
        // and the destructor must take the sink out before the list is gone.
        LKSetLogSink([this](const QString& line) { lines << line; });
    }
    ~LogCapture() { LKSetLogSink(nullptr); }
    bool contains(const QString& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); });
    }
};

// A daemon connection, opened and waited for.
std::shared_ptr<LKUSBChannel> openChannel() {
    auto channel = LKUSBChannel::create();
    std::optional<LKError> opened;
    channel->openOnQueue(
        QThread::currentThread(), [&](const LKError& e) { opened = e; }, nullptr);
    // No callback in time and a callback with an error give the same null pointer. The order
    // matters: opened may be read only once it has a value.
    if (!waitUntil([&] { return opened.has_value(); }) || !opened->isNull()) return nullptr;
    return channel;
}

} // namespace

TEST(LKUSBPacket, RequestDictionaries) {
    QCoreApplication::setApplicationName("Velmora");
    QCoreApplication::setApplicationVersion("1.2");
    const QVariantMap listen = LKUSBChannel::packetDictionaryWithPacketType("Listen");
    EXPECT_EQ(listen.value("MessageType"), "Listen");
    EXPECT_EQ(listen.value("ProgName"), "Velmora");
    EXPECT_EQ(listen.value("ClientVersionString"), "1.2");
    // MessageType is given twice here. The type argument, Connect, replaces Other from the extra
    // fields, while DeviceID passes through.
    const QVariantMap own =
        LKUSBChannel::packetDictionaryWithPacketType("Connect", {{"MessageType", "Other"}, {"DeviceID", 4}});
    EXPECT_EQ(own.value("MessageType"), "Connect") << "the common keys win";
    EXPECT_EQ(own.value("DeviceID").toInt(), 4);
}

TEST(LKUSBPacket, AllocatedPacketCarriesItsSize) {
    // 16 header bytes plus 5 of payload make 21, which is 0x15. The size sits in the first four
    // bytes, low byte first, and counts the header too; the other 17 bytes start as zero.
    const QByteArray packet = usbmux_packet_alloc(5);
    ASSERT_EQ(packet.size(), 21);
    EXPECT_EQ(packet, QByteArray::fromHex("15000000") + QByteArray(17, '\0'));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the 16-byte header added, this payload size would wrap round to 15 in 32 bits, so the
    // allocator has to abort rather than return a tiny packet.
    EXPECT_DEATH(usbmux_packet_alloc(UINT32_MAX), "payloadSize <= kUsbmuxPacketMaxPayloadSize");
}

TEST(LKUSBPacket, ResultCodesBecomeErrors) {
    struct Case {
        QVariant number;
        bool ok;
        int code;
        const char* description;
    } cases[] = {
        {0, true, 0, ""},
        {1, false, 1, "illegal command"},
        {2, false, 2, "unknown device"},
        {3, false, 3, "connection refused"},
        {5, false, 5, "Unspecified error"},
        {6, false, 6, "invalid version"},
        {QVariant(), false, 0, ""},
        // Not integers: none of them may read as success.
        {QString("0"), false, 0, ""},
        {0.0, false, 0, ""},
        {false, false, 0, ""},
        {QVariantList{0}, false, 0, ""},
    };
    for (const Case& c : cases) {
        QVariantMap reply{{"MessageType", "Result"}};
        if (c.number.isValid()) reply.insert("Number", c.number);
        LKError error;
        EXPECT_EQ(LKUSBChannel::errorFromPlistResponse(reply, &error), c.ok) << c.number.toInt();
        // Code 0 does not mean success: a reply without a usable number gives an error with code
        // 0, and only isNull() tells the two apart.
        EXPECT_EQ(error.isNull(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error.domain, LKUSBHubErrorDomain);
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.description, c.description);
        }
    }
    LKError preset = LKError::posix(EIO);
    // Number 3 alone would make this call return false. With an error already in place the reply
    // does not replace it, and the call returns true.
    EXPECT_TRUE(LKUSBChannel::errorFromPlistResponse(QVariantMap{{"Number", 3}}, &preset));
    EXPECT_EQ(preset.code, EIO) << "a read or parse error already set is kept";
}

TEST(LKUSBHubListen, BroadcastsBecomeSignals) {
    FakeDaemon daemon;
    LogCapture log;
    LKUSBHub hub;
    QSignalSpy attached(&hub, &LKUSBHub::deviceDidAttach);
    QSignalSpy detached(&hub, &LKUSBHub::deviceDidDetach);
    std::optional<LKError> started;
    hub.listenOnQueue(
        QThread::currentThread(), [&](const LKError& e) { started = e; }, nullptr);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    auto listen = daemon.nextPacket(s);
    ASSERT_TRUE(listen);
    // The first request on a connection has tag 1; protocol 1 with type 8 is the pair that marks a
    // property list packet.
    EXPECT_EQ(listen->tag, 1u);
    EXPECT_EQ(listen->protocol, 1u);
    EXPECT_EQ(listen->type, 8u);
    EXPECT_TRUE(listen->payload.startsWith("<?xml")) << "requests are XML property lists";
    EXPECT_EQ(listen->plist.value("MessageType"), "Listen");
    FakeDaemon::result(s, 1, 0);
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_TRUE(started->isNull());

    // Tag 0 marks a broadcast. This one is sent as a binary property list, though the hub's own
    // requests are XML, so both formats have to be readable.
    FakeDaemon::send(
        s, 0,
        {{"MessageType", "Attached"}, {"DeviceID", 12}, {"Properties", QVariantMap{{"SerialNumber", "abc"}}}},
        LKPlist::Format::Binary);
    FakeDaemon::send(s, 0, {{"MessageType", "Paired"}, {"DeviceID", 12}});
    FakeDaemon::send(s, 9, {{"MessageType", "Result"}, {"Number", 0}}); // nobody asked with tag 9
    FakeDaemon::send(s, 0, {{"MessageType", "Detached"}, {"DeviceID", 12}});
    // Detached was sent last and the socket keeps the order, so once its signal is here the three
    // packets before it have been handled and can be checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return detached.size() == 1; }));
    ASSERT_EQ(attached.size(), 1);
    const QVariantMap info = attached.at(0).at(0).toMap();
    EXPECT_EQ(info.value(LKUSBHubNotificationKeyDeviceID).toLongLong(), 12);
    EXPECT_EQ(info.value(LKUSBHubNotificationKeyProperties).toMap().value("SerialNumber"), "abc");
    EXPECT_EQ(detached.at(0).at(0).toMap().value(LKUSBHubNotificationKeyDeviceID).toLongLong(), 12);
    EXPECT_TRUE(log.contains("Warning: Unhandled broadcast message:"));
    EXPECT_TRUE(
        log.contains("Warning: Ignoring reply packet for which there is no registered callback. Packet =>"));

    std::optional<LKError> again;
    hub.listenOnQueue(
        QThread::currentThread(), [&](const LKError& e) { again = e; }, nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->isNull());
    spinEventLoop(20);
    EXPECT_EQ(daemon.clientCount(), 1u) << "a hub that listens opens nothing more";
}

TEST(LKUSBHubListen, DaemonClosingMidPacketEndsTheConnection) {
    struct Case {
        const char* name;
        // The bytes that follow the good reply: two of the four size bytes; a 22-byte packet cut
        // to 20; a size of 0x200000, which is 2 MiB and too large; and a size of 8, less than the
        // 16-byte header.
        QByteArray tail;
        // False where the hub has to give up by itself because of the size it read, with the
        // daemon still connected.
        bool hangUp;
    } cases[] = {
        {"inside the size field", QByteArray::fromHex("2000"), true},
        {"inside the payload", FakeDaemon::packet(1, 8, 0, "<plist").left(20), true},
        {"size field of 2 MiB", QByteArray::fromHex("00002000"), false},
        {"size field below the header", QByteArray::fromHex("08000000"), false},
    };
    for (const Case& c : cases) {
        FakeDaemon daemon;
        LKUSBHub hub;
        int ends = 0;
        hub.listenOnQueue(QThread::currentThread(), nullptr, [&](const LKError&) { ++ends; });
        QLocalSocket* s = daemon.client(0);
        ASSERT_TRUE(s);
        ASSERT_TRUE(daemon.nextPacket(s));
        FakeDaemon::result(s, 1, 0);
        s->write(c.tail);
        s->flush();
        if (c.hangUp) s->disconnectFromServer();
        ASSERT_TRUE(waitUntil([&] { return ends == 1; })) << c.name;
        // Keeps the loop running after the first end, so that a second report would still be
        // counted.
        spinEventLoop(30);
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(hub.isListening());
    }
}

TEST(LKUSBChannelPackets, UnexpectedProtocolAndTypeKeepTheTag) {
    FakeDaemon daemon;
    auto channel = openChannel();
    ASSERT_TRUE(channel);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    struct Case {
        uint32_t protocol, type, tag;
        const char* description;
    } cases[] = {{0, 8, 5, "Unexpected package protocol"}, {1, 1, 6, "Unexpected package type"}};
    for (const Case& c : cases) {
        std::optional<std::pair<LKError, uint32_t>> got;
        // One call reads one packet, so each case schedules its own; the second case also shows
        // that a refused packet leaves the connection usable.
        channel->scheduleReadPacketWithCallback(
            [&](const LKError& e, const QVariant&, uint32_t tag) { got = std::make_pair(e, tag); });
        s->write(FakeDaemon::packet(c.protocol, c.type, c.tag, "<plist/>"));
        s->flush();
        ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
        EXPECT_EQ(got->first.domain, LKUSBHubErrorDomain);
        EXPECT_EQ(got->first.code, 0);
        EXPECT_EQ(got->first.description, c.description);
        EXPECT_EQ(got->second, c.tag);
    }
    channel->stop();
}

TEST(LKUSBHubConnect, ConnectRequestAndRawBytesAfterwards) {
    FakeDaemon daemon;
    LKUSBHub hub;
    std::optional<LKError> started;
    std::shared_ptr<LKIOChannel> io;
    hub.connectToDevice(
        QVariant(3), 2345,
        [&](const LKError& e, const std::shared_ptr<LKIOChannel>& c) {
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
    // The port goes out in network byte order: 2345 is 0x0929, and with its bytes swapped 0x2909,
    // which is 10505.
    EXPECT_EQ(request->plist.value("PortNumber").toLongLong(), 10505);
    // The reply and the device's first bytes arrive together: the bytes must reach the caller untouched.
    s->write(FakeDaemon::packet(1, 8, 1,
                                LKPlist::toData(QVariantMap{{"MessageType", "Result"}, {"Number", 0}},
                                                LKPlist::Format::XML)) +
             "DEVICE-BYTES");
    s->flush();
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    ASSERT_TRUE(started->isNull());
    ASSERT_TRUE(io);
    QByteArray got;
    // The 12 bytes may come in several pieces, so they are added up and the wait is for the total.
    io->read(12, [&](bool, const QByteArray& piece, int) { got += piece; });
    ASSERT_TRUE(waitUntil([&] { return got.size() == 12; }));
    EXPECT_EQ(got, "DEVICE-BYTES");
    io->close(true);
}

TEST(LKUSBHubConnect, FailuresReachTheChannelCallback) {
    struct Case {
        int number; // -1: the daemon hangs up instead of answering
        const char* domain;
        int code;
    } cases[] = {{3, "LKUSBHubError", 3}, {2, "LKUSBHubError", 2}, {-1, "NSPOSIXErrorDomain", ECONNRESET}};
    for (const Case& c : cases) {
        FakeDaemon daemon;
        LKUSBHub hub;
        auto delegate = std::make_shared<EndCounter>();
        auto channel = LKChannel::channelWithDelegate(delegate);
        std::optional<LKError> result;
        channel->connectToPort(2345, &hub, 7, [&](const LKError& e) { result = e; });
        // Read before the event loop has run, so the daemon cannot have answered yet.
        EXPECT_TRUE(channel->isConnected()) << "connecting counts as connected";
        QLocalSocket* s = daemon.client(0);
        ASSERT_TRUE(s);
        ASSERT_TRUE(daemon.nextPacket(s));
        if (c.number >= 0)
            FakeDaemon::result(s, 1, c.number);
        else
            s->disconnectFromServer();
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); })) << c.number;
        EXPECT_EQ(result->domain, c.domain);
        EXPECT_EQ(result->code, c.code);
        EXPECT_FALSE(channel->isConnected());
        spinEventLoop(20);
        EXPECT_EQ(delegate->ends, 0) << "a failed attempt was never a link";
    }
}

TEST(LKUSBHubConnect, NoDaemonFailsAtOnce) {
    QTemporaryDir dir;
    // A path inside a fresh, empty directory: no socket is there, so connecting fails with ENOENT.
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir.filePath("none")).toLocal8Bit());
    LKUSBHub hub;
    const std::optional<LKError> started = listenAndWait(hub);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->domain, LKPOSIXErrorDomain);
    EXPECT_EQ(started->code, ENOENT);
    // The environment is shared by all tests of the process, so the dead address is removed again.
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(LKUSBChannelPackets, RequestsCountTagsFromOne) {
    FakeDaemon daemon;
    auto channel = openChannel();
    ASSERT_TRUE(channel);
    std::vector<QVariant> replies;
    // Both requests go out before either is answered, so two callbacks are waiting at once.
    // Counting from 1 keeps their tags apart from tag 0, which broadcasts use.
    for (const char* type : {"ListDevices", "ReadBUID"})
        channel->sendRequest(LKUSBChannel::packetDictionaryWithPacketType(type),
                             [&](const LKError&, const QVariant& reply) { replies.push_back(reply); });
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
    // Replies are stored as they arrive, so the answer to the second request comes first.
    EXPECT_EQ(replies[0].toMap().value("Number").toInt(), 22);
    EXPECT_EQ(replies[1].toMap().value("Number").toInt(), 11);
    channel->stop();
}

// What a peer that does not play by the rules can do to the link library: trickle bytes, nest property lists
// without end, stop answering, stop reading, or stop accepting connections.
#include "HeapUsage.h"
#include "HubListen.h"
#include "LinkFrames.h"
#include "ScriptedUsbmuxd.h"
#include "Wait.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lirakit/Channel.h>
#include <lirakit/Plist.h>
#include <lirakit/UsbHub.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using velmora::test::heapInUse;
using velmora::test::listenAndWait;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;
using FakeDaemon = velmora::test::ScriptedUsbmuxd;

namespace {

// Leaves acceptsFrame at its default, so every frame gets through, and drops type and tag because
// these tests compare payloads and ends only.
struct Recorder : lirakit::ChannelListener {
    std::vector<QByteArray> payloads;
    std::vector<std::error_code> ends;
    void frameReceived(const std::shared_ptr<lirakit::Channel>&, uint32_t, uint32_t,
                       const QByteArray& payload) override {
        payloads.push_back(payload);
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        ends.push_back(error);
    }
};

// Both ends of a connected stream socket pair; the library reads one, the test writes the other.
struct SocketPair {
    // Stays at -1 if the pair could not be made; tests check this before handing the descriptor to
    // a channel.
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    // Closes only the test's end, since the channel that adopted the other one closes it.
    ~SocketPair() {
        if (theirs >= 0) ::close(theirs);
    }
    // Bytes written by the test that the channel has not read yet. It asks the adopted descriptor,
    // so it is meaningful only while the channel holds that open.
    int pending() const { return velmora::test::unreadBytes(ours); }
};

// Restores the daemon timeouts a test shortened.
struct ShortTimeouts {
    // The setter is static and not tied to one channel, so short values would carry over into
    // later tests of the same process. Tests create this object first, which puts the values in
    // place before any request starts and restores them last.
    ShortTimeouts(int requestMs, int packetMs) { lirakit::UsbChannel::setTimeouts(requestMs, packetMs); }
    ~ShortTimeouts() {
        lirakit::UsbChannel::setTimeouts(lirakit::UsbChannel::kDefaultRequestTimeoutMs,
                                         lirakit::UsbChannel::kDefaultPacketTimeoutMs);
    }
};

// The depth counts arrays only, not the plist element: nestedXml(2) holds one empty array inside
// another.
QByteArray nestedXml(int depth) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    xml += QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth);
    return xml + "</plist>";
}

// A binary property list of `depth` arrays, each holding the next; hand-made so no library limit hides it.
QByteArray nestedBinary(int depth) {
    QByteArray objects;
    QByteArray offsets;
    // Object i is the array at level i, and its offset is noted before its bytes are appended.
    // With depth 3 the objects start at 8, 13 and 18: after the 8-byte magic, two arrays of 5
    // bytes each and a last one of 1 byte. The offset table then begins at 19.
    for (int i = 0; i < depth; ++i) {
        char offset[4];
        qToBigEndian<uint32_t>(uint32_t(8 + objects.size()), offset);
        offsets.append(offset, 4);
        if (i + 1 < depth) {
            // Four bytes per reference, because the 100000 levels used below do not fit into two.
            char ref[4];
            qToBigEndian<uint32_t>(uint32_t(i + 1), ref);
            // The high nibble A marks an array and the low nibble gives its count: one element
            // here, none in the 0xA0 that ends the chain.
            objects += char(0xA1);
            objects.append(ref, 4);
        } else {
            objects += char(0xA0);
        }
    }
    QByteArray trailer(32, '\0');
    trailer[6] = 4; // offset size
    trailer[7] = 4; // object reference size
    // The trailer's last three fields are big-endian 64-bit numbers: how many objects there are,
    // which one is the top, and where the offset table starts.
    qToBigEndian<uint64_t>(uint64_t(depth), trailer.data() + 8);
    qToBigEndian<uint64_t>(0, trailer.data() + 16);
    qToBigEndian<uint64_t>(uint64_t(8 + objects.size()), trailer.data() + 24);
    return "bplist00" + objects + offsets + trailer;
}

// Builds a binary list from objects given as raw bytes (references one byte wide); object 0 is the top.
QByteArray binaryOf(const std::vector<QByteArray>& objects) {
    QByteArray body, offsets;
    for (const QByteArray& object : objects) {
        // Taken before the object is appended, so it is the object's start; 8 accounts for the
        // magic. One byte holds positions up to 255.
        offsets += char(8 + body.size()); // fits: these lists are tiny
        body += object;
    }
    QByteArray trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    // The top object's index, at byte 16 of the trailer, is left at the zero fill, which selects
    // object 0.
    qToBigEndian<uint64_t>(uint64_t(objects.size()), trailer.data() + 8);
    qToBigEndian<uint64_t>(uint64_t(8 + body.size()), trailer.data() + 24);
    return "bplist00" + body + offsets + trailer;
}

// `levels` arrays, each holding the next one twice: tiny on the wire, 2^levels objects once expanded.
QByteArray sharedBinary(int levels) {
    // With 2 levels, object 0 names object 1 twice and object 1 names object 2 twice, so the
    // single false is reached 4 times. With 30 levels the objects still take only 91 bytes (30 * 3
    // + 1), but a reader that expands each reference anew would build more than a billion values.
    std::vector<QByteArray> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back(QByteArray("\xA2") + char(i + 1) + char(i + 1));
    objects.push_back(QByteArray("\x08")); // false
    return binaryOf(objects);
}

QByteArray cyclicBinary() {
    return binaryOf({QByteArray("\xA1\x01"), QByteArray("\xA1\x00")});
}

// The innermost empty list counts as one level, hence the loop from 1: depth 3 gives [[[]]].
QVariant nestedVariant(int depth) {
    QVariant v = QVariantList{};
    for (int i = 1; i < depth; ++i)
        v = QVariantList{v};
    return v;
}

} // namespace

TEST(LirakitHostileInput, TrickledFrameCostsMemoryInProportionToItsSize) {
    // Each byte arrives alone; the channel must not keep a large buffer per read.
    constexpr int kPayload = 16 * 1024;
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    auto listener = std::make_shared<Recorder>();
    auto channel = lirakit::Channel::create(listener);
    channel->adoptSocket(pair.ours);
    const QByteArray frame = velmora::test::usbFrame(100, 1, QByteArray(kPayload, 'x'));
    // Measured after the frame is built, so that the test's own copy does not count as growth.
    const size_t before = heapInUse();
    size_t peak = before;
    for (char byte : frame) {
        ASSERT_EQ(::write(pair.theirs, &byte, 1), 1);
        // Waits until this byte has been read before writing the next; otherwise several would
        // pile up and arrive in one read, and the case would not be tested. The bound on turns
        // makes a stalled channel fail the test where it would otherwise spin forever.
        for (int turns = 0; pair.pending() > 0; ++turns) {
            ASSERT_LT(turns, 100000) << "the channel stopped reading";
            QCoreApplication::processEvents();
        }
        // Sampled after every byte, since buffers could be freed again by the time the frame is
        // complete. The limit below comes to 128 KiB; keeping 16 KiB for each of the 16384 payload
        // bytes would take 256 MiB.
        peak = std::max(peak, heapInUse());
    }
    ASSERT_TRUE(waitUntil([&] { return listener->payloads.size() == 1; }));
    EXPECT_EQ(listener->payloads[0], QByteArray(kPayload, 'x'));
    // The payload buffer and one reusable read buffer; before, every 1-byte read kept ~kPayload bytes.
    EXPECT_LT(peak - before, size_t(kPayload) * 8) << "peak heap growth while trickling";
    channel->close();
    spinEventLoop(20);
}

TEST(LirakitHostileInput, AnnouncedPayloadCostsWhatWasSent) {
    // The buffer must follow the bytes that came, not what the header announced.
    constexpr int kAnnounced = 16 * 1024 * 1024; // the channel's limit
    constexpr int kSentFirst = 300 * 1024;
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    auto listener = std::make_shared<Recorder>();
    auto channel = lirakit::Channel::create(listener);
    channel->adoptSocket(pair.ours);
    QByteArray payload(kAnnounced, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 4099); // no period that a misplaced piece could hide in
    const QByteArray frame = velmora::test::usbFrameHeader(1, 100, 1, kAnnounced) + payload;
    ASSERT_EQ(::fcntl(pair.theirs, F_SETFL, O_NONBLOCK),
              0); // we write while the channel reads on this thread
    // The payload and the frame, 16 MiB each, are allocated by now and so are part of the
    // baseline.
    const size_t before = heapInUse();
    qsizetype sent = 0;
    auto sendUpTo = [&](qsizetype end) {
        while (sent < end) {
            // When the socket buffer is full, write returns -1 and the count stays as it is; the
            // events processed next let the channel make room for another try.
            const ssize_t n = ::write(pair.theirs, frame.constData() + sent, size_t(end - sent));
            if (n > 0) sent += n;
            QCoreApplication::processEvents();
        }
        // The last bytes may still sit in the socket. The heap figure means something only once
        // the channel has taken them all.
        for (int turns = 0; pair.pending() > 0; ++turns) {
            ASSERT_LT(turns, 100000) << "the channel stopped reading";
            QCoreApplication::processEvents();
        }
    };
    // The 16 bytes are the frame header, so the channel knows the announced size and holds 300 KiB
    // of payload at this point.
    sendUpTo(16 + kSentFirst);
    // Signed, because the heap may also have shrunk and an unsigned difference would wrap to a
    // huge number. The bound is about 1.2 MB, far below the 16 MiB announced.
    EXPECT_LT(qint64(heapInUse()) - qint64(before), 4 * kSentFirst) << "heap held for a payload not yet sent";
    sendUpTo(frame.size());
    ASSERT_TRUE(waitUntil([&] { return listener->payloads.size() == 1; }));
    EXPECT_TRUE(listener->payloads[0] == payload) << "the payload came back changed";
    channel->close();
    spinEventLoop(20);
}

TEST(LirakitHostileInput, TrickledDaemonPacketTimesOut) {
    // Only the packet timeout is shortened; the request timeout keeps its default, so it is the
    // unfinished packet that ends the connection within the wait.
    ShortTimeouts timeouts(lirakit::UsbChannel::kDefaultRequestTimeoutMs, 200);
    FakeDaemon daemon;
    lirakit::UsbHub hub;
    std::vector<std::error_code> ends;
    hub.listen(nullptr, [&](std::error_code e) { ends.push_back(e); });
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(daemon.nextPacket(s));
    // Answers the Listen request, the first on this connection and so tag 1. The hub must be
    // listening before the partial packet comes, or the test would show a failed start and not a
    // lost connection.
    FakeDaemon::result(s, 1, 0);
    ASSERT_TRUE(waitUntil([&] { return hub.isListening(); }));
    // A size field and the start of a packet, then nothing more: the connection must not wait forever.
    s->write(FakeDaemon::packet(1, 8, 0, QByteArray(200, ' ')).left(30));
    s->flush();
    // The second callback given to listen() collects the ends here; exactly one is expected.
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 1; }));
    EXPECT_FALSE(hub.isListening());
}

// The depth limit is exclusive in both directions: kMaxDepth - 1 nested arrays are accepted and
// kMaxDepth are not. The far deeper inputs check that the refusal comes without exhausting the
// stack.
TEST(LirakitHostileInput, DeepPropertyListsAndOnesOfNoUseAreMalformed) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool parses;
    } cases[] = {
        {"XML at the limit", nestedXml(lirakit::plist::kMaxDepth - 1), true},
        {"XML one deeper", nestedXml(lirakit::plist::kMaxDepth), false},
        {"XML 60000 deep", nestedXml(60000), false},
        {"binary at the limit", nestedBinary(lirakit::plist::kMaxDepth - 1), true},
        {"binary 100000 deep", nestedBinary(100000), false},
        {"binary, one object referenced 2^30 times", sharedBinary(30), false},
        {"binary, a cycle", cyclicBinary(), false},
        // Types Velmora has no use for convert to nothing; at the top that leaves no result.
        {"a date at the top",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\"><date>2024-01-01T00:00:00Z</date>"
         "</plist>",
         false},
        {"a date in a dictionary",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>d</key>"
         "<date>2024-01-01T00:00:00Z</date></dict></plist>",
         true},
    };
    for (const Case& c : cases) {
        std::error_code error;
        const QVariant v = lirakit::plist::fromData(c.bytes, &error);
        // Value and error must agree: a refused list gives an invalid QVariant together with
        // MalformedPlist, an accepted one a valid value and no error. The dictionary with a date
        // counts as accepted because the dictionary itself remains.
        EXPECT_EQ(v.isValid(), c.parses) << c.name;
        EXPECT_EQ(error, c.parses ? std::error_code() : lirakit::Errc::MalformedPlist) << c.name;
    }
    // And the other way: a value too deep to serialise is an error, not a crash.
    for (int depth : {lirakit::plist::kMaxDepth - 1, lirakit::plist::kMaxDepth, 5000}) {
        std::error_code error;
        const QByteArray bytes =
            lirakit::plist::toData(nestedVariant(depth), lirakit::plist::Format::XML, &error);
        // A refused value yields no bytes at all, not a truncated document.
        EXPECT_EQ(bytes.isEmpty(), depth >= lirakit::plist::kMaxDepth) << depth;
        EXPECT_EQ(error, depth < lirakit::plist::kMaxDepth ? std::error_code()
                                                           : lirakit::Errc::UnsupportedPlistValue)
            << depth;
    }
}

TEST(LirakitHostileInput, DeeplyNestedBroadcastIsDroppedAndListeningGoesOn) {
    FakeDaemon daemon;
    lirakit::UsbHub hub;
    QSignalSpy attached(&hub, &lirakit::UsbHub::deviceAttached);
    // Both callbacks may be null; the test follows the hub through its signal and isListening().
    hub.listen(nullptr, nullptr);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(daemon.nextPacket(s));
    FakeDaemon::result(s, 1, 0);
    s->write(FakeDaemon::packet(1, 8, 0, nestedBinary(100000)));
    s->write(FakeDaemon::packet(1, 8, 0, nestedXml(60000)));
    // Sent last on the same stream, so its arrival proves that the hub got past both malformed
    // packets. Each packet states its own length, which lets a bad payload be skipped without
    // losing the start of the next one.
    FakeDaemon::send(s, 0, {{"MessageType", "Attached"}, {"DeviceID", 3}});
    ASSERT_TRUE(waitUntil([&] { return attached.size() == 1; }));
    EXPECT_TRUE(hub.isListening());
}

TEST(LirakitHostileInput, UnansweredConnectTimesOut) {
    // Only the request timeout is short here, the reverse of the trickled packet test.
    ShortTimeouts timeouts(200, lirakit::UsbChannel::kDefaultPacketTimeoutMs);
    FakeDaemon daemon;
    lirakit::UsbHub hub;
    auto listener = std::make_shared<Recorder>();
    auto channel = lirakit::Channel::create(listener);
    // Optional, because a default error_code means success and could not be told from a callback
    // that has not run.
    std::optional<std::error_code> result;
    channel->connectToPort(2345, &hub, 4, [&](std::error_code e) { result = e; });
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(daemon.nextPacket(s)); // the Connect, never answered
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, lirakit::errnoCode(ETIMEDOUT));
    EXPECT_FALSE(channel->isConnected());
    EXPECT_TRUE(waitUntil([&] { return s->state() != QLocalSocket::ConnectedState; }))
        << "the abandoned attempt's socket is closed";
    EXPECT_TRUE(listener->ends.empty()) << "a failed attempt was never a link";
}

TEST(LirakitHostileInput, EachUnansweredRequestTimesOutOnceAndAnsweredOnesNever) {
    ShortTimeouts timeouts(300, lirakit::UsbChannel::kDefaultPacketTimeoutMs);
    FakeDaemon daemon;
    auto channel = lirakit::UsbChannel::create();
    std::optional<std::error_code> opened;
    channel->open([&](std::error_code e) { opened = e; }, nullptr);
    ASSERT_TRUE(waitUntil([&] { return opened.has_value(); }));
    ASSERT_FALSE(*opened);
    // Every answer each request got, by tag.
    std::map<uint32_t, std::vector<std::pair<std::error_code, QVariant>>> answers;
    // The number is only the key for the answers and is not passed to sendRequest. It equals the
    // tag on the wire because the requests are sent in order on a fresh channel, so calls must go
    // 1, 2, 3, 4.
    auto request = [&](uint32_t tag) {
        channel->sendRequest(lirakit::UsbChannel::packetOfType(QStringLiteral("ListDevices")),
                             [&answers, tag](std::error_code e, const QVariant& reply) {
                                 // Appends rather than overwrites, so a request answered twice
                                 // shows up as two entries.
                                 answers[tag].emplace_back(e, reply);
                             });
    };
    request(1);
    request(2);
    request(3);
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    // Takes all three requests off the daemon's side first, so that the next packet read there is
    // request 4.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(daemon.nextPacket(s));
    // Answers the middle one, which shows that a reply is matched by tag and stops the timeout of
    // that request alone.
    FakeDaemon::result(s, 2, 0);
    ASSERT_TRUE(waitUntil([&] { return answers.count(1) && answers.count(3); }));
    // One sent after the others timed out is timed from its own start.
    request(4);
    ASSERT_TRUE(daemon.nextPacket(s));
    ASSERT_TRUE(waitUntil([&] { return answers.count(4) > 0; }));
    // Late: no request hears of it a second time.
    FakeDaemon::result(s, 1, 0);
    // Longer than the 300 ms timeout, so a timer wrongly left running would fire within it too.
    spinEventLoop(400);
    // Checked before any indexing below, as operator[] on a map adds the keys it does not find.
    ASSERT_EQ(answers.size(), 4u);
    for (uint32_t tag : {1u, 3u, 4u}) {
        ASSERT_EQ(answers[tag].size(), 1u) << "request " << tag;
        EXPECT_EQ(answers[tag][0].first, lirakit::errnoCode(ETIMEDOUT)) << "request " << tag;
    }
    ASSERT_EQ(answers[2].size(), 1u);
    EXPECT_FALSE(answers[2][0].first);
    EXPECT_EQ(answers[2][0].second.toMap().value(QStringLiteral("Number")).toInt(), 0);
    channel->stop();
}

TEST(LirakitHostileInput, ConnectingToTheDaemonNeverBlocks) {
    // A daemon that stops accepting: its backlog is full, so a blocking connect would hang the event loop.
    QTemporaryDir dir;
    const QByteArray path = dir.filePath("usbmuxd").toLocal8Bit();
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the path without its terminator; the zero-filled address supplies it.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 0), 0);
    std::vector<int> queued;
    // Fills the queue of a server that never accepts: connections are added until one is refused,
    // and 64 is only an upper bound. The sockets are non-blocking, or the first connect beyond the
    // queue would hang the test itself.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    // Has to be set before the hub connects. The environment belongs to the whole process, so it
    // is unset again below to keep later tests off this socket.
    qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
    lirakit::UsbHub hub;
    const std::optional<std::error_code> started = listenAndWait(hub);
    ASSERT_TRUE(started);
    // On Linux a non-blocking connect to a Unix socket with a full backlog fails at once with
    // EAGAIN, and the hub has to pass that on as the result of listen.
    EXPECT_EQ(*started, lirakit::errnoCode(EAGAIN));
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    for (int fd : queued)
        ::close(fd);
    ::close(server);
}

TEST(LirakitHostileInput, DaemonOverTcpByAddressAndByName) {
    // The first form is a literal address, the second has to be resolved. The server listens on
    // IPv4 loopback only, so the name must lead the hub there as well.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // Without the UNIX: prefix used in the previous test, the value is read as host and port.
        // The port is whichever free one the system gave this turn's server.
        qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray(host) + ':' + QByteArray::number(server.serverPort()));
        lirakit::UsbHub hub;
        hub.listen(nullptr, nullptr);
        ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections(); })) << host;
        QTcpSocket* s = server.nextPendingConnection();
        ASSERT_TRUE(waitUntil([&] { return s->bytesAvailable() >= 16; })) << host;
        const QByteArray header = s->read(16);
        // Offset 4 is the second 32-bit field of the 16-byte header, stored little-endian, unlike
        // the big-endian numbers in the property lists above.
        EXPECT_EQ(qFromLittleEndian<uint32_t>(header.constData() + 4), 1u) << "a Listen request arrives";
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }
}

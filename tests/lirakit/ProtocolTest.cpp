/*
 * Checks how frames are encoded, sent and read, with the test itself playing the peer on the far
 * end of a Unix socket pair. A frame is a 16-byte header of four big-endian 32-bit fields
 * (version, type, tag, payload size) followed by the payload. Reading tests start a read, write
 * raw bytes from the peer, and turn the event loop until the callback has run. After each header
 * the reader waits for the callback to call resume, and several tests depend on that pause.
 */
#include "LinkFrames.h"
#include "Wait.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <lirakit/FrameProtocol.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using velmora::test::spinEventLoop;
using velmora::test::unreadBytes;
using velmora::test::waitUntil;

namespace {

// One end of a socket pair wrapped in an I/O channel; the test plays the peer on the other end.
struct SocketPairFixture : testing::Test {
    // Set to -1 when no descriptor is open. A test that closes the peer early must reset it, or
    // TearDown would close the number twice.
    int peer = -1;
    // The same descriptor that io was created with, kept to ask how many bytes are still unread.
    // The fixture does not close it directly.
    int ours = -1;
    std::shared_ptr<lirakit::IoChannel> io;
    lirakit::FrameProtocol protocol;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        io = lirakit::IoChannel::create(fds[0], nullptr);
    }
    void TearDown() override {
        // The cancelled reads complete on later turns of the event loop, the channel's own release last.
        const std::weak_ptr<lirakit::IoChannel> closing = io;
        io->close(true);
        // Drops the fixture's own reference, so that the weak pointer expires once the channel has
        // let go of itself.
        io.reset();
        if (peer >= 0) ::close(peer);
        EXPECT_TRUE(waitUntil([&] { return closing.expired(); })) << "the channel never finished closing";
    }
    // Expects a single write to take everything, which suits the few small frames the tests pass
    // in.
    void peerWrite(const QByteArray& bytes) {
        ASSERT_EQ(::write(peer, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    // Ends only the peer's sending direction; the descriptor stays open for reading.
    void peerEndStream() { ::shutdown(peer, SHUT_WR); }
    QByteArray peerReadAll(qsizetype expected) {
        QByteArray out;
        waitUntil([&] {
            char buf[4096];
            // The read must not block: the sender needs the same event loop to push out the rest
            // of a large frame. No data yet and end of stream both just lead to another try, and
            // on a timeout the caller gets fewer bytes than it asked for.
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) out.append(buf, n);
            return out.size() >= expected;
        });
        return out;
    }
};

struct HeaderResult {
    bool called = false;
    std::error_code error;
    // Starts at 99 so that a reported 0 can be told from a field that was never set.
    uint32_t type = 99, tag = 99, size = 99;
};

// Ignores the resume function, so reading stops after the first header. The result is held by
// reference and has to outlive the read.
auto recordHeader(HeaderResult& r) {
    return [&r](std::error_code e, uint32_t type, uint32_t tag, uint32_t size, std::function<void()>) {
        r = {true, e, type, tag, size};
    };
}

} // namespace

TEST(FrameProtocolFrames, BuildsByteExactFrames) {
    lirakit::FrameProtocol protocol;
    // In the last case type 5, tag 7 and three bytes give 00000001 00000005 00000007 00000003,
    // then 616263. A null and an empty payload both give size 0 and no bytes after the header.
    struct Case {
        const char* name;
        uint32_t type, tag;
        QByteArray payload;
        QByteArray expected;
    } cases[] = {
        {"no payload", 102, 0, QByteArray(), QByteArray::fromHex("00000001000000660000000000000000")},
        {"empty payload", 102, 3, QByteArray(""), QByteArray::fromHex("00000001000000660000000300000000")},
        {"abc", 5, 7, QByteArray("abc"), QByteArray::fromHex("00000001000000050000000700000003616263")},
    };
    for (const Case& c : cases) {
        const lirakit::Data frame = protocol.encodeFrame(c.type, c.tag, lirakit::Data(c.payload));
        EXPECT_EQ(frame.contiguous(), c.expected) << c.name;
    }
}

TEST(FrameProtocolFrames, PayloadIsReferencedNotCopied) {
    lirakit::FrameProtocol protocol;
    const QByteArray payload(200 * 1024, 'x');
    const lirakit::Data frame = protocol.encodeFrame(200, 1, lirakit::Data(payload));
    ASSERT_EQ(frame.pieces().size(), 2);
    // Equal addresses prove that the second piece shares the caller's buffer; the first piece is
    // the header.
    EXPECT_EQ(frame.pieces()[1].constData(), payload.constData());
}

using FrameProtocolReading = SocketPairFixture;

TEST_F(FrameProtocolReading, ReadsHeaderFields) {
    HeaderResult r;
    protocol.readFrames(io, recordHeader(r));
    // The tag has its top bit set, so it must travel as a full unsigned 32-bit value. Nine payload
    // bytes are announced but not sent: the header is reported without waiting for them.
    peerWrite(velmora::test::usbFrameHeader(1, 201, 0xdeadbeef, 9));
    ASSERT_TRUE(waitUntil([&] { return r.called; }));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.type, 201u);
    EXPECT_EQ(r.tag, 0xdeadbeefu);
    EXPECT_EQ(r.size, 9u);
}

TEST(FrameProtocolEndOfStream, InsideHeaderIsACleanEnd) {
    // With 0 bytes the stream ends between frames, with 10 it ends inside the 16-byte header. Both
    // are reported as type 0 without an error.
    for (int headerBytes : {0, 10}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto io = lirakit::IoChannel::create(fds[0], nullptr);
        lirakit::FrameProtocol protocol;
        HeaderResult r;
        protocol.readFrames(io, recordHeader(r));
        const QByteArray partial = velmora::test::usbFrameHeader(1, 5, 7, 0).left(headerBytes);
        ASSERT_EQ(::write(fds[1], partial.constData(), size_t(partial.size())), partial.size());
        // The partial header is read as a piece of its own before the end of the stream.
        ASSERT_TRUE(waitUntil([&] { return unreadBytes(fds[0]) == 0; })) << headerBytes;
        ::shutdown(fds[1], SHUT_WR);
        ASSERT_TRUE(waitUntil([&] { return r.called; })) << headerBytes;
        EXPECT_FALSE(r.error) << headerBytes;
        EXPECT_EQ(r.type, 0u);
        EXPECT_EQ(r.size, 0u);
        io->close(true);
        ::close(fds[1]);
    }
}

TEST_F(FrameProtocolReading, WrongVersionIsAProtocolErrorAndStopsTheLoop) {
    int calls = 0;
    std::error_code error;
    uint32_t type = 99;
    protocol.readFrames(io,
                        [&](std::error_code e, uint32_t t, uint32_t, uint32_t, std::function<void()> resume) {
                            ++calls;
                            error = e;
                            type = t;
                            // Resuming after the error must have no effect.
                            resume();
                        });
    // The second frame is valid, so a loop that went on would raise the count to 2.
    peerWrite(velmora::test::usbFrameHeader(2, 5, 7, 0) + velmora::test::usbFrameHeader(1, 5, 8, 0));
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    spinEventLoop(30);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, lirakit::Errc::BadFrameVersion);
    EXPECT_EQ(type, 0u);
}

TEST_F(FrameProtocolReading, TypeZeroStopsTheLoopAndItsPayloadIsNotRead) {
    int calls = 0;
    protocol.readFrames(io, [&](std::error_code, uint32_t, uint32_t, uint32_t, std::function<void()> resume) {
        ++calls;
        resume();
    });
    peerWrite(velmora::test::usbFrameHeader(1, 0, 0, 4) + "abcd" + velmora::test::usbFrameHeader(1, 5, 1, 0));
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    spinEventLoop(30);
    EXPECT_EQ(calls, 1);
    // What followed the type-0 header is still unread.
    HeaderResult r;
    // Gets exactly the four payload bytes, which shows that the stopped loop consumed nothing
    // beyond the header.
    protocol.readPayload(4, io, [&](std::error_code e, const QByteArray& data) {
        r.called = true;
        r.error = e;
        EXPECT_EQ(data, QByteArray("abcd"));
    });
    ASSERT_TRUE(waitUntil([&] { return r.called; }));
}

TEST_F(FrameProtocolReading, NothingIsReadUntilResume) {
    int calls = 0;
    std::function<void()> pending;
    protocol.readFrames(io, [&](std::error_code, uint32_t, uint32_t, uint32_t, std::function<void()> resume) {
        ++calls;
        // Kept instead of called, which holds the loop between the two frames although both are
        // already written.
        pending = std::move(resume);
    });
    peerWrite(velmora::test::usbFrameHeader(1, 5, 1, 0) + velmora::test::usbFrameHeader(1, 5, 2, 0));
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    spinEventLoop(30);
    EXPECT_EQ(calls, 1);
    pending();
    EXPECT_TRUE(waitUntil([&] { return calls == 2; }));
}

TEST_F(FrameProtocolReading, PayloadAndDiscardAtEndOfStream) {
    bool payloadDone = false;
    // Eight bytes are asked for but only three arrive before the end of the stream: the result is
    // null data without an error, not the short piece.
    protocol.readPayload(8, io, [&](std::error_code e, const QByteArray& data) {
        payloadDone = true;
        EXPECT_FALSE(e);
        EXPECT_TRUE(data.isNull());
    });
    peerWrite("abc");
    ASSERT_TRUE(waitUntil([&] { return unreadBytes(ours) == 0; })) << "the short payload was not read";
    peerEndStream();
    ASSERT_TRUE(waitUntil([&] { return payloadDone; }));

    bool discardDone = false;
    // The stream is already at its end here, so the discard finishes with the end-of-stream flag
    // set.
    protocol.readAndDiscardData(4, io, [&](std::error_code e, bool endOfStream) {
        discardDone = true;
        EXPECT_FALSE(e);
        EXPECT_TRUE(endOfStream);
    });
    EXPECT_TRUE(waitUntil([&] { return discardDone; }));
}

TEST_F(FrameProtocolReading, SendWritesTheWholeFrame) {
    std::optional<std::error_code> result;
    const QByteArray payload(300 * 1024, 'v');
    protocol.sendFrame(200, 42, lirakit::Data(payload), io, [&](std::error_code e) { result = e; });
    // Reading also turns the event loop, which lets the send make progress.
    const QByteArray got = peerReadAll(16 + payload.size());
    ASSERT_EQ(got.size(), 16 + payload.size());
    EXPECT_EQ(got.left(16), velmora::test::usbFrameHeader(1, 200, 42, uint32_t(payload.size())));
    EXPECT_EQ(got.mid(16), payload);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
}

TEST_F(FrameProtocolReading, SendToAClosedPeerReportsAPosixError) {
    ::close(peer);
    peer = -1;
    std::error_code result;
    bool called = false;
    protocol.sendFrame(102, 0, lirakit::Data(), io, [&](std::error_code e) {
        called = true;
        result = e;
    });
    ASSERT_TRUE(waitUntil([&] { return called; }));
    // The broken pipe has to arrive as an error code in the callback, not as a SIGPIPE that ends
    // the process.
    EXPECT_EQ(result, lirakit::errnoCode(EPIPE));
}

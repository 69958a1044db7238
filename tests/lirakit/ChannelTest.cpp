/*
 * Checks what a lirakit::Channel tells its listener about frames and about its end. One helper
 * gives the channel a socket whose other end takes raw bytes, so that framing can be broken on
 * purpose; the other joins two channels, so that sending is tested too. Listeners append every
 * call to vectors, and the tests run the event loop until those vectors reach the expected size
 * before looking inside. Both helpers close their channels and then run the loop briefly, because
 * the end of a channel is reported some turns after close().
 */
#include "LinkFrames.h"
#include "QtMessageCapture.h"
#include "Wait.h"

#include <gtest/gtest.h>
#include <lirakit/Channel.h>
#include <sys/socket.h>
#include <unistd.h>

using velmora::test::spinEventLoop;
using velmora::test::waitUntil;

namespace {

// Filled by position in frameReceived, so the member order must match the braces there; swapping
// the two integers would still compile.
struct Frame {
    uint32_t type, tag;
    QByteArray payload;
};

// Implements only the required operation.
struct FrameRecorder : lirakit::ChannelListener {
    std::vector<Frame> frames;
    std::vector<lirakit::Channel*> from; // not owning: a channel owns its listener
    void frameReceived(const std::shared_ptr<lirakit::Channel>& channel, uint32_t type, uint32_t tag,
                       const QByteArray& payload) override {
        frames.push_back({type, tag, payload});
        // Kept only to compare identity. A shared_ptr here would form a cycle with the channel
        // that owns this listener, and neither would be freed.
        from.push_back(channel.get());
    }
};

struct FullListener : FrameRecorder {
    // Must stay callable: acceptsFrame calls it without a check, and an empty std::function
    // throws.
    std::function<bool(uint32_t type)> accept = [](uint32_t) { return true; };
    // One entry per call, so the size tells how often an end was reported; a code that tests false
    // is a clean end.
    std::vector<std::error_code> ends;
    bool acceptsFrame(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t, uint32_t) override {
        return accept(type);
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        ends.push_back(error);
    }
};

// A channel reading one end of a socket pair; the test writes raw bytes on the other end.
struct PairedChannel {
    int peer = -1;
    std::shared_ptr<lirakit::Channel> channel;

    explicit PairedChannel(std::shared_ptr<lirakit::ChannelListener> listener) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        channel = lirakit::Channel::create(std::move(listener));
        // The channel takes over this end, which is why the destructor closes only the peer
        // descriptor by hand.
        channel->adoptSocket(fds[0]);
    }
    ~PairedChannel() {
        channel->close();
        if (peer >= 0) ::close(peer);
        spinEventLoop(5);
    }
    // One call must take all the bytes. The frames used here are small enough for the socket
    // buffer, so the blocking write returns before the channel has read anything.
    void write(const QByteArray& bytes) const {
        EXPECT_EQ(::write(peer, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
};

// Two channels on the two ends of a socket pair.
struct LinkedChannels {
    // The listeners are declared before the channels because the channels' initialisers use them,
    // and members are initialised in declaration order.
    std::shared_ptr<FullListener> clientListener = std::make_shared<FullListener>();
    std::shared_ptr<FullListener> serverListener = std::make_shared<FullListener>();
    std::shared_ptr<lirakit::Channel> client = lirakit::Channel::create(clientListener);
    std::shared_ptr<lirakit::Channel> server = lirakit::Channel::create(serverListener);

    LinkedChannels() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client->adoptSocket(fds[0]);
        server->adoptSocket(fds[1]);
    }
    ~LinkedChannels() {
        client->close();
        server->close();
        spinEventLoop(20);
    }
};

} // namespace

// The three frames go out in one write of 58 bytes (16 + 8, 16, 16 + 2), so the channel has to
// find each boundary from the announced length.
TEST(ChannelReading, ListenerWithoutOptionalOperationsGetsEveryFrame) {
    auto listener = std::make_shared<FrameRecorder>();
    PairedChannel pair(listener);
    EXPECT_TRUE(pair.channel->isConnected());
    pair.write(velmora::test::usbFrameHeader(1, 104, 1, 8) + QByteArray::fromHex("0000080000000600") +
               velmora::test::usbFrameHeader(1, 102, 2, 0) + velmora::test::usbFrameHeader(1, 100, 3, 2) +
               "hi");
    ASSERT_TRUE(waitUntil([&] { return listener->frames.size() == 3; }));
    EXPECT_EQ(listener->frames[0].type, 104u);
    EXPECT_EQ(listener->frames[0].payload, QByteArray::fromHex("0000080000000600"));
    EXPECT_EQ(listener->frames[1].type, 102u);
    // Stricter than isEmpty(): an empty but non-null array would fail here.
    EXPECT_TRUE(listener->frames[1].payload.isNull())
        << "a frame without payload arrives with a null payload";
    EXPECT_EQ(listener->frames[2].tag, 3u);
    EXPECT_EQ(listener->frames[2].payload, QByteArray("hi"));
    EXPECT_EQ(listener->from[0], pair.channel.get());
}

// The five bytes of "video" must be consumed although nobody receives them; left in the stream,
// they would be read as the start of the next header.
TEST(ChannelReading, RefusedFrameIsDrainedAndTheNextOneRead) {
    auto listener = std::make_shared<FullListener>();
    listener->accept = [](uint32_t type) { return type != 200; };
    PairedChannel pair(listener);
    // The last frame marks the end: once it is read, a refused frame that still got through would be in.
    pair.write(velmora::test::usbFrameHeader(1, 200, 1, 5) + "video" +
               velmora::test::usbFrameHeader(1, 100, 2, 2) + "ok" +
               velmora::test::usbFrameHeader(1, 101, 3, 4) + "last");
    ASSERT_TRUE(waitUntil([&] { return !listener->frames.empty() && listener->frames.back().type == 101; }));
    ASSERT_EQ(listener->frames.size(), 2u);
    EXPECT_EQ(listener->frames[0].type, 100u);
    EXPECT_EQ(listener->frames[0].payload, QByteArray("ok"));
    EXPECT_EQ(listener->frames[1].payload, QByteArray("last"));
}

TEST(ChannelReading, BrokenFramingEndsTheChannelWithItsReason) {
    struct Case {
        const char* name;
        QByteArray header;
        lirakit::Errc reason;
    } cases[] = {
        // 20 MiB announced and only the header sent: the channel must give up at the header.
        {"oversized frame", velmora::test::usbFrameHeader(1, 200, 1, 20 * 1024 * 1024),
         lirakit::Errc::FrameTooLarge},
        {"version 2", velmora::test::usbFrameHeader(2, 100, 1, 0), lirakit::Errc::BadFrameVersion},
    };
    // An ended channel is not reused, so each case gets its own channel, listener and log capture.
    for (const Case& c : cases) {
        velmora::test::QtMessageCapture log("velmora.lirakit");
        auto listener = std::make_shared<FullListener>();
        PairedChannel pair(listener);
        pair.write(c.header);
        ASSERT_TRUE(waitUntil([&] { return listener->ends.size() == 1; })) << c.name;
        EXPECT_EQ(listener->ends.front(), c.reason) << c.name;
        EXPECT_FALSE(pair.channel->isConnected()) << c.name;
        EXPECT_TRUE(listener->frames.empty()) << c.name;
        char byte;
        // A read of 0 is end of stream. The peer socket is blocking, so a channel that kept its
        // end open would make this line hang, not fail.
        EXPECT_EQ(::read(pair.peer, &byte, 1), 0) << c.name << ": the peer sees the connection closed";
        // 20 * 1024 * 1024 is 20971520, and the limit of 16777216 is 16 MiB. The comparison works
        // both ways: the line must be logged for the oversized frame and must be absent for the
        // wrong version.
        EXPECT_EQ(log.contains("Frame of 20971520 bytes exceeds the limit of 16777216 bytes"),
                  c.reason == lirakit::Errc::FrameTooLarge)
            << c.name;
    }
    EXPECT_EQ(lirakit::errorMessage(lirakit::Errc::FrameTooLarge), "Frame exceeds the payload size limit");
}

TEST(ChannelLink, FramesFlowBothWays) {
    LinkedChannels pair;
    bool sent = false;
    pair.client->sendFrame(100, 9, "to server", [&](std::error_code e) { sent = !e; });
    pair.server->sendFrame(201, 4, "to client", nullptr);
    // Waits for the send callback and both frames together, since the order in which they come is
    // not fixed.
    ASSERT_TRUE(waitUntil([&] {
        return sent && pair.serverListener->frames.size() == 1 && pair.clientListener->frames.size() == 1;
    }));
    EXPECT_EQ(pair.serverListener->frames[0].payload, QByteArray("to server"));
    EXPECT_EQ(pair.serverListener->frames[0].tag, 9u);
    EXPECT_EQ(pair.clientListener->frames[0].payload, QByteArray("to client"));
}

TEST(ChannelLink, PeerCloseEndsTheChannelCleanly) {
    LinkedChannels pair;
    // Only the connected state changes inside this call; both listeners hear of the end later,
    // from the event loop.
    pair.client->close();
    EXPECT_FALSE(pair.client->isConnected()) << "the state drops at once";
    ASSERT_TRUE(waitUntil([&] { return !pair.serverListener->ends.empty(); }));
    EXPECT_FALSE(pair.serverListener->ends.front());
    EXPECT_FALSE(pair.server->isConnected());
    ASSERT_TRUE(waitUntil([&] { return !pair.clientListener->ends.empty(); }));
    EXPECT_FALSE(pair.clientListener->ends.front()) << "closed by its owner: a clean end";
    std::error_code afterEnd;
    pair.server->sendFrame(102, 0, QByteArray(), [&](std::error_code e) { afterEnd = e; });
    // No turn of the loop lies between the call and this check, so the callback has to run before
    // sendFrame returns.
    EXPECT_EQ(afterEnd, std::errc::operation_not_permitted) << "an ended channel sends nothing";
}

TEST(ChannelLink, TypeZeroFrameEndsTheChannelLikeEndOfStream) {
    LinkedChannels pair;
    pair.client->sendFrame(0, 0, "ignored payload", nullptr);
    ASSERT_TRUE(waitUntil([&] { return !pair.serverListener->ends.empty(); }));
    EXPECT_FALSE(pair.serverListener->ends.front());
    EXPECT_TRUE(pair.serverListener->frames.empty());
    // The wait above stops at the first report; these extra turns give a second one, for instance
    // from the socket closing, time to show up.
    spinEventLoop(20);
    EXPECT_EQ(pair.serverListener->ends.size(), 1u) << "the end is reported once";
}

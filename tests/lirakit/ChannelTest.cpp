#include "LinkFrames.h"
#include "Wait.h"

#include <QtEndian>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lirakit/LKChannel.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using velmora::test::spinEventLoop;
using velmora::test::waitUntil;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

struct Frame {
    uint32_t type, tag;
    QByteArray payload;
};

// Implements only the required operation.
struct FrameRecorder : LKChannelDelegate {
    std::vector<Frame> frames;
    std::vector<LKChannel*> from; // not owning: a channel owns its delegate
    void ioFrameChannelDidReceiveFrame(const std::shared_ptr<LKChannel>& channel, uint32_t type, uint32_t tag,
                                       const QByteArray& payload) override {
        frames.push_back({type, tag, payload});
        from.push_back(channel.get());
    }
};

struct FullDelegate : FrameRecorder, LKChannelFrameFilter, LKChannelEndObserver, LKChannelAcceptor {
    std::function<bool(uint32_t type)> accept = [](uint32_t) { return true; };
    std::vector<LKError> ends;
    std::vector<std::shared_ptr<LKChannel>> accepted;
    std::vector<QString> addresses;
    bool ioFrameChannelShouldAcceptFrame(const std::shared_ptr<LKChannel>&, uint32_t type, uint32_t,
                                         uint32_t) override {
        return accept(type);
    }
    void ioFrameChannelDidEnd(const std::shared_ptr<LKChannel>&, const LKError& error) override {
        ends.push_back(error);
    }
    void ioFrameChannelDidAcceptConnection(const std::shared_ptr<LKChannel>&,
                                           const std::shared_ptr<LKChannel>& c,
                                           const LKAddress& address) override {
        accepted.push_back(c);
        addresses.push_back(address.description());
    }
};

uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A channel reading one end of a socket pair; the test writes raw bytes on the other end.
struct PairedChannel {
    int peer = -1;
    std::shared_ptr<LKChannel> channel;
    std::shared_ptr<LKIOChannel> io;

    explicit PairedChannel(std::shared_ptr<LKChannelDelegate> delegate) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peer = fds[1];
        channel = LKChannel::channelWithDelegate(std::move(delegate));
        io = LKIOChannel::create(fds[0], nullptr);
        LKError error;
        EXPECT_TRUE(channel->startReadingFromConnectedChannel(io, &error));
    }
    ~PairedChannel() {
        channel->close();
        ::close(peer);
        spinEventLoop(5);
    }
    void write(const QByteArray& bytes) const { ::write(peer, bytes.constData(), size_t(bytes.size())); }
};

// A listener on a free loopback port and a client channel connected to it.
struct ConnectedPair {
    std::shared_ptr<FullDelegate> serverDelegate = std::make_shared<FullDelegate>();
    std::shared_ptr<FullDelegate> clientDelegate = std::make_shared<FullDelegate>();
    std::shared_ptr<LKChannel> listener = LKChannel::channelWithDelegate(serverDelegate);
    std::shared_ptr<LKChannel> client = LKChannel::channelWithDelegate(clientDelegate);
    std::shared_ptr<LKChannel> server;
    uint16_t port = freeTcpPort();

    ConnectedPair() {
        LKError listenError = LKError::make("unset", 1);
        listener->listenOnPort(port, kLoopback, [&](const LKError& e) { listenError = e; });
        EXPECT_TRUE(listenError.isNull()) << listenError.toString().toStdString();
        LKError connectError = LKError::make("unset", 1);
        client->connectToPort(port, kLoopback,
                              [&](const LKError& e, const std::optional<LKAddress>&) { connectError = e; });
        EXPECT_TRUE(connectError.isNull());
        EXPECT_TRUE(waitUntil([&] { return !serverDelegate->accepted.empty(); }));
        if (!serverDelegate->accepted.empty()) server = serverDelegate->accepted.front();
    }
    ~ConnectedPair() {
        client->close();
        for (const auto& accepted : serverDelegate->accepted)
            accepted->close();
        listener->close();
        spinEventLoop(20);
        serverDelegate->accepted.clear(); // they hold the delegate that holds them
        server.reset();
    }
};

} // namespace

TEST(LKChannelDelegate, FlagsFollowTheImplementedOperations) {
    auto channel = LKChannel::create();
    EXPECT_EQ(channel->delegateFlags(), 0);
    channel->setDelegate(std::make_shared<FrameRecorder>());
    EXPECT_EQ(channel->delegateFlags(), 0);
    channel->setDelegate(std::make_shared<FullDelegate>());
    EXPECT_EQ(channel->delegateFlags(), 1 | 2 | 4);
    channel->setDelegate(nullptr);
    EXPECT_EQ(channel->delegateFlags(), 0);
}

TEST(LKChannelReading, DelegateWithoutOptionalOperationsGetsEveryFrame) {
    auto delegate = std::make_shared<FrameRecorder>();
    PairedChannel pair(delegate);
    pair.write(velmora::test::usbFrameHeader(1, 104, 1, 8) + QByteArray::fromHex("0000080000000600") +
               velmora::test::usbFrameHeader(1, 102, 2, 0) + velmora::test::usbFrameHeader(1, 100, 3, 2) +
               "hi");
    ASSERT_TRUE(waitUntil([&] { return delegate->frames.size() == 3; }));
    EXPECT_EQ(delegate->frames[0].type, 104u);
    EXPECT_EQ(delegate->frames[0].payload, QByteArray::fromHex("0000080000000600"));
    EXPECT_EQ(delegate->frames[1].type, 102u);
    EXPECT_TRUE(delegate->frames[1].payload.isNull())
        << "a frame without payload arrives with a null payload";
    EXPECT_EQ(delegate->frames[2].tag, 3u);
    EXPECT_EQ(delegate->frames[2].payload, QByteArray("hi"));
    EXPECT_EQ(delegate->from[0], pair.channel.get());
}

TEST(LKChannelReading, RefusedFrameIsDrainedAndTheNextOneRead) {
    auto delegate = std::make_shared<FullDelegate>();
    delegate->accept = [](uint32_t type) { return type != 200; };
    PairedChannel pair(delegate);
    pair.write(velmora::test::usbFrameHeader(1, 200, 1, 5) + "video" +
               velmora::test::usbFrameHeader(1, 100, 2, 2) + "ok");
    ASSERT_TRUE(waitUntil([&] { return delegate->frames.size() == 1; }));
    spinEventLoop(20);
    ASSERT_EQ(delegate->frames.size(), 1u);
    EXPECT_EQ(delegate->frames[0].type, 100u);
    EXPECT_EQ(delegate->frames[0].payload, QByteArray("ok"));
}

TEST(LKChannelReading, OversizedFrameEndsTheChannelWithoutBuffering) {
    auto delegate = std::make_shared<FullDelegate>();
    auto listener = LKChannel::channelWithDelegate(delegate);
    const uint16_t port = freeTcpPort();
    listener->listenOnPort(port, kLoopback, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(waitUntil([&] { return delegate->accepted.size() == 1; }));
    // Announce 20 MiB and send only the header: the channel must give up at the header.
    const QByteArray bogus = velmora::test::usbFrameHeader(1, 200, 1, 20 * 1024 * 1024);
    ASSERT_EQ(::write(fd, bogus.constData(), size_t(bogus.size())), bogus.size());
    ASSERT_TRUE(waitUntil([&] { return delegate->ends.size() == 1; }));
    EXPECT_EQ(delegate->ends.front().domain, LKProtocolErrorDomain);
    EXPECT_FALSE(delegate->accepted.front()->isConnected());
    EXPECT_TRUE(delegate->frames.empty());
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the peer sees the connection closed";
    ::close(fd);
    listener->close();
    spinEventLoop(20);
    delegate->accepted.clear();
}

TEST(LKChannelTcp, FramesFlowBothWays) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.server);
    EXPECT_EQ(pair.serverDelegate->addresses.front().left(10), "127.0.0.1:");
    bool sent = false;
    pair.client->sendFrame(100, 9, "to server", [&](const LKError& e) { sent = e.isNull(); });
    pair.server->sendFrame(201, 4, "to client", nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return sent && pair.serverDelegate->frames.size() == 1 && pair.clientDelegate->frames.size() == 1;
    }));
    EXPECT_EQ(pair.serverDelegate->frames[0].payload, QByteArray("to server"));
    EXPECT_EQ(pair.serverDelegate->frames[0].tag, 9u);
    EXPECT_EQ(pair.clientDelegate->frames[0].payload, QByteArray("to client"));
}

TEST(LKChannelTcp, PeerCloseEndsTheChannelCleanly) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.server);
    pair.client->close();
    EXPECT_FALSE(pair.client->isConnected()) << "the state drops at once";
    ASSERT_TRUE(waitUntil([&] { return !pair.serverDelegate->ends.empty(); }));
    EXPECT_TRUE(pair.serverDelegate->ends.front().isNull());
    EXPECT_EQ(pair.server->connState(), LKChannel::kConnStateNone);
    ASSERT_TRUE(waitUntil([&] { return !pair.clientDelegate->ends.empty(); }));
}

TEST(LKChannelTcp, TypeZeroFrameEndsTheChannelLikeEndOfStream) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.server);
    pair.client->sendFrame(0, 0, "ignored payload", nullptr);
    ASSERT_TRUE(waitUntil([&] { return !pair.serverDelegate->ends.empty(); }));
    EXPECT_TRUE(pair.serverDelegate->ends.front().isNull());
    EXPECT_TRUE(pair.serverDelegate->frames.empty());
}

TEST(LKChannelTcp, SecondConnectIsRefusedAndTheFirstUntouched) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.server);
    LKError second;
    pair.client->connectToPort(pair.port, kLoopback,
                               [&](const LKError& e, const std::optional<LKAddress>&) { second = e; });
    EXPECT_EQ(second.domain, LKPOSIXErrorDomain);
    EXPECT_EQ(second.code, EPERM);
    EXPECT_TRUE(pair.client->isConnected());
    pair.client->sendFrame(100, 1, "still here", nullptr);
    EXPECT_TRUE(waitUntil([&] { return pair.serverDelegate->frames.size() == 1; }));
}

TEST(LKChannelTcp, FailedConnectLeavesTheChannelReusable) {
    auto channel = LKChannel::create();
    LKError error;
    channel->connectToPort(freeTcpPort(), kLoopback,
                           [&](const LKError& e, const std::optional<LKAddress>& a) {
                               error = e;
                               EXPECT_FALSE(a.has_value());
                           });
    EXPECT_EQ(error.domain, LKPOSIXErrorDomain);
    EXPECT_EQ(error.code, ECONNREFUSED);
    EXPECT_EQ(channel->connState(), LKChannel::kConnStateNone);
    EXPECT_FALSE(channel->isConnected());
    LKError sendError;
    channel->sendFrame(102, 0, QByteArray(), [&](const LKError& e) { sendError = e; });
    EXPECT_EQ(sendError.code, EPERM);

    ConnectedPair pair;
    LKError retry = LKError::make("unset", 1);
    channel->connectToPort(pair.port, kLoopback,
                           [&](const LKError& e, const std::optional<LKAddress>&) { retry = e; });
    EXPECT_TRUE(retry.isNull());
    channel->close();
}

TEST(LKChannelText, DescriptionAndAddresses) {
    auto channel = LKChannel::create();
    EXPECT_TRUE(channel->description().endsWith("(closed)>"));
    channel->setUserInfo(7);
    EXPECT_TRUE(channel->description().endsWith("(closed) 7>"));
    EXPECT_TRUE(channel->description().startsWith("<LKChannel: 0x"));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2345);
    inet_pton(AF_INET, "192.168.100.200", &addr.sin_addr);
    const LKAddress address(reinterpret_cast<sockaddr*>(&addr));
    EXPECT_EQ(address.description(), "192.168.100.200:2345");
    EXPECT_EQ(address.port(), 2345);
    EXPECT_EQ(LKAddress().description(), "(?)");
    EXPECT_FALSE(LKAddress().name().has_value());
    EXPECT_EQ(LKAddress().port(), 0);

    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::1", &addr6.sin6_addr);
    EXPECT_EQ(LKAddress(reinterpret_cast<sockaddr*>(&addr6)).description(), "::1:80");
}

TEST(LKChannelListener, ClosingTheListenerReportsItsEnd) {
    auto delegate = std::make_shared<FullDelegate>();
    auto listener = LKChannel::channelWithDelegate(delegate);
    LKError error = LKError::make("unset", 1);
    listener->listenOnPort(freeTcpPort(), kLoopback, [&](const LKError& e) { error = e; });
    ASSERT_TRUE(error.isNull());
    EXPECT_TRUE(listener->isListening());
    listener->close();
    ASSERT_TRUE(waitUntil([&] { return delegate->ends.size() == 1; }));
    EXPECT_TRUE(listener->isListening()) << "the state stays listening once the source is gone";
}

TEST(LKChannelDeath, ProgrammingErrorsStopWithFixedTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LKAddress(nullptr), "Assertion failure: addr");
    EXPECT_DEATH(
        {
            auto channel = LKChannel::create();
            channel->setProtocol(nullptr);
            channel->connectToPort(1, kLoopback, nullptr);
        },
        "protocol_ != NULL");
}

// A page's link over a real WebSocket on loopback (no TLS: what the link does is the same): the frame
// window, keyframes first, what the page says and what ends the link.
#include "BrowserLink.h"

#include "BrowserServer.h"
#include "Wait.h"
#include "link/LinkMessages.h"

#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::browser;
using velmora::test::waitUntil;

namespace {

// Connects a QWebSocket playing the page to a BrowserLink on the server's end of the same
// connection, and checks both directions. Frames go out through sendFrame, whose flag shows
// whether the link has completed the send or is holding it back. Text from the page comes back as
// acknowledgements, link messages or nothing. The fixture's counters are filled by signals, so a
// test has to turn the event loop with waitUntil before it reads what the other side did.
const QByteArray kKeyframe =
    QByteArray::fromHex("00000001674d0028") + QByteArray::fromHex("0000000165888400");
// A frame that cannot open the stream: sent before any keyframe, it is dropped and a keyframe is
// asked for.
const QByteArray kDelta = QByteArray::fromHex("0000000141e00400");

class BrowserLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost));
        m_page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/link").arg(m_server.serverPort())));
        ASSERT_TRUE(waitUntil([&] { return m_server.hasPendingConnections(); }));
        QWebSocket* socket = m_server.nextPendingConnection();
        // The same limits as BrowserServer's, set here because the test accepts the socket itself;
        // the Oversized case depends on them.
        socket->setMaxAllowedIncomingMessageSize(BrowserServer::kMaxIncomingBytes);
        socket->setMaxAllowedIncomingFrameSize(BrowserServer::kMaxIncomingBytes);
        m_link = std::make_shared<BrowserLink>(socket, QStringLiteral("Tab"));
        QObject::connect(m_link.get(), &TabletLink::messageReceived,
                         [this](uint32_t type, const QByteArray& payload) {
                             m_received.push_back({type, payload});
                         });
        QObject::connect(m_link.get(), &TabletLink::ended,
                         [this](LinkEnd, const QString&) { m_ended = true; });
        QObject::connect(m_link.get(), &BrowserLink::keyframeWanted, [this] { ++m_keyframesWanted; });
        QObject::connect(&m_page, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray&) { ++m_framesSeen; });
        // The server can hold the connection before the page's side reports it open, and the tests
        // send from the page straight away.
        ASSERT_TRUE(waitUntil([&] { return m_page.state() == QAbstractSocket::ConnectedState; }));
    }

    // Sends a frame; whether its completion ran by the time the page could have seen it.
    std::shared_ptr<bool> sendFrame(const QByteArray& frame) {
        // Shared with the completion, which may run long after this function has returned, for
        // example when an acknowledgement arrives.
        auto done = std::make_shared<bool>(false);
        m_link->send(LinkMessageType::VideoFrame, 0, frame, [done] { *done = true; });
        return done;
    }

    QWebSocketServer m_server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QWebSocket m_page;
    std::shared_ptr<BrowserLink> m_link;
    std::vector<std::pair<uint32_t, QByteArray>> m_received;
    bool m_ended = false;
    int m_keyframesWanted = 0;
    int m_framesSeen = 0;
};

TEST_F(BrowserLinkTest, AtMostTwoFramesWaitForTheirAcknowledgement) {
    // Nothing before a keyframe: the page could not decode it.
    const auto early = sendFrame(kDelta);
    // The dropped frame still completes, so a sender waiting on it is not stuck, and it takes no
    // place in the window: the next two frames bring the count to 2.
    EXPECT_TRUE(*early);
    EXPECT_EQ(m_keyframesWanted, 1);

    const auto first = sendFrame(kKeyframe);
    EXPECT_TRUE(*first) << "one in flight leaves room";
    const auto second = sendFrame(kDelta);
    ASSERT_TRUE(waitUntil([&] { return m_framesSeen == 2; }));
    EXPECT_FALSE(*second) << "two in flight: the sender waits";
    EXPECT_EQ(m_link->framesInFlight(), 2);

    m_page.sendTextMessage(QStringLiteral(R"({"type":"ack"})"));
    ASSERT_TRUE(waitUntil([&] { return *second; }));
    EXPECT_EQ(m_link->framesInFlight(), 1);
    // An acknowledgement for nothing does not open the window wider.
    for (int i = 0; i < 3; ++i)
        m_page.sendTextMessage(QStringLiteral(R"({"type":"ack"})"));
    // The count stops at 0 however many acknowledgements follow. The next two sends therefore fill
    // the window again: the first makes it 1, the second makes it 2 and is held.
    ASSERT_TRUE(waitUntil([&] { return m_link->framesInFlight() == 0; }));
    sendFrame(kDelta);
    const auto third = sendFrame(kDelta);
    EXPECT_FALSE(*third);
    // No event loop has run since the last two sends, so the page has still seen just the first
    // keyframe and delta.
    EXPECT_EQ(m_framesSeen, 2) << "frames still travelling";
}

TEST_F(BrowserLinkTest, APageThatGoesFreesTheWaitingFrame) {
    sendFrame(kKeyframe);
    const auto held = sendFrame(kDelta);
    EXPECT_FALSE(*held);
    // Closing takes a handshake through the event loop, so the held frame is released once the
    // link reports its end, not at this call.
    m_page.close();
    ASSERT_TRUE(waitUntil([&] { return m_ended; }));
    EXPECT_TRUE(*held);
    const auto after = sendFrame(kKeyframe);
    EXPECT_TRUE(*after) << "a send on an ended link completes at once";
}

TEST_F(BrowserLinkTest, TouchesAndSizesBecomeTheLinksMessagesAndJunkIsDropped) {
    m_page.sendTextMessage(QStringLiteral("not json"));
    m_page.sendTextMessage(QStringLiteral(R"({"type":"touch","kind":2,"x":1e999,"y":0.5})"));
    m_page.sendTextMessage(QStringLiteral(R"({"type":"touch","kind":2,"x":0.5,"y":0.25})"));
    m_page.sendTextMessage(QStringLiteral(R"({"type":"screen","width":640,"height":480})"));
    // A WebSocket keeps message order, so by the time the two valid messages are here the two junk
    // ones before them have been handled. A size of exactly 2 shows they produced nothing.
    ASSERT_TRUE(waitUntil([&] { return m_received.size() == 2; }));
    EXPECT_EQ(m_received[0].first, uint32_t(LinkMessageType::TouchEvent));
    const auto touch = LinkMessages::decodeTouchEvent(m_received[0].second);
    ASSERT_TRUE(touch);
    EXPECT_EQ(touch->kind, TouchEvent::kClick);
    EXPECT_FLOAT_EQ(touch->x, 0.5f);
    EXPECT_FLOAT_EQ(touch->y, 0.25f);
    EXPECT_EQ(m_received[1].first, uint32_t(LinkMessageType::ScreenInfo));
    const auto screen = LinkMessages::decodeScreenInfo(m_received[1].second);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 640);
    EXPECT_EQ(screen->height, 480);
    // The count is 1 after a touch and a screen message, and no frame was sent that could have
    // asked for one.
    EXPECT_EQ(m_keyframesWanted, 1) << "a new size needs a whole picture";
    EXPECT_FALSE(m_ended);
}

// What ends a page's link: each a page that is not behaving as ours does.
struct Misbehaviour {
    // Becomes part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    void (*send)(QWebSocket& page);
};

// Inherits the fixture's SetUp, so each misbehaviour gets a fresh connection and link.
class BrowserLinkEndTest : public BrowserLinkTest, public ::testing::WithParamInterface<Misbehaviour> {};

// Unlike malformed JSON, which is dropped while the link goes on, these cases must end the link
// and also bring the page's own socket to the unconnected state.
TEST_P(BrowserLinkEndTest, EndsTheLinkAndClosesTheSocket) {
    GetParam().send(m_page);
    EXPECT_TRUE(waitUntil([&] { return m_ended; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return m_page.state() == QAbstractSocket::UnconnectedState; }, 10000));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BrowserLinkEndTest,
    ::testing::Values(Misbehaviour{"Flood",
                                   [](QWebSocket& p) {
                                       // Sends one message more than a second allows, in one
                                       // burst. Each is a valid touch, so it is the rate and not
                                       // the content that ends the link.
                                       for (int i = 0; i <= BrowserLink::kMaxMessagesPerSecond; ++i)
                                           p.sendTextMessage(QStringLiteral(
                                               R"({"type":"touch","kind":1,"x":0.5,"y":0.5})"));
                                   }},
                      Misbehaviour{"Oversized",
                                   [](QWebSocket& p) {
                                       // One byte over the limit: x takes a single byte in UTF-8,
                                       // so the character count equals the size on the wire.
                                       p.sendTextMessage(
                                           QString(BrowserServer::kMaxIncomingBytes + 1, QLatin1Char('x')));
                                   }},
                      Misbehaviour{"Binary", [](QWebSocket& p) { p.sendBinaryMessage("frame?"); }}),
    [](const ::testing::TestParamInfo<Misbehaviour>& info) { return std::string(info.param.name); });

} // namespace

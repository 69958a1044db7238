#include "BrowserLink.h"

#include "link/LinkMessages.h"

#include <QWebSocket>

namespace velmora::browser {

bool isKeyframe(const QByteArray& annexB) {
    // Each unit follows 00 00 01 (a four-byte start code ends the same way); type 5 is an IDR slice.
    for (qsizetype i = annexB.indexOf(QByteArrayView("\0\0\1", 3)); i >= 0 && i + 3 < annexB.size();
         i = annexB.indexOf(QByteArrayView("\0\0\1", 3), i + 3))
        if ((annexB[i + 3] & 0x1f) == 5) return true;
    return false;
}

BrowserLink::BrowserLink(QWebSocket* socket, const QString& name, QObject* parent)
    : TabletLink(parent), m_socket(socket), m_name(name) {
    socket->setParent(this);
    connect(socket, &QWebSocket::textMessageReceived, this, &BrowserLink::onText);
    // The page never sends binary messages: one is a page that is not ours.
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this] {
        release();
        reportEnd(LinkEnd::Failed, QStringLiteral("the page sent a binary message"));
    });
    connect(socket, &QWebSocket::disconnected, this, [this] {
        releaseHeld();
        reportEnd(LinkEnd::Failed, m_socket ? m_socket->closeReason() : QString());
    });
    m_rateWindow.start();
}

BrowserLink::~BrowserLink() {
    releaseHeld();
}

void BrowserLink::release() {
    releaseHeld();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
}

void BrowserLink::releaseHeld() {
    if (auto done = std::exchange(m_held, nullptr)) done();
}

void BrowserLink::send(LinkMessageType type, uint32_t, const QByteArray& payload,
                       std::function<void()> done) {
    if (hasEnded() || !m_socket) {
        if (done) done();
        return;
    }
    switch (type) {
    case LinkMessageType::VideoFrame:
        sendFrame(payload, std::move(done));
        return;
    case LinkMessageType::Ping:
        m_socket->sendTextMessage(ServerMessage::ping());
        break;
    case LinkMessageType::MacPresence:
        m_socket->sendTextMessage(ServerMessage::presence(QString::fromUtf8(payload)));
        break;
    default:
        break; // nothing else goes to a tablet
    }
    if (done) done();
}

void BrowserLink::sendFrame(const QByteArray& payload, std::function<void()> done) {
    const bool key = isKeyframe(payload);
    if (!m_sentKeyframe && !key) {
        // A page that has no picture yet cannot start from a difference.
        if (done) done();
        emit keyframeWanted();
        return;
    }
    m_sentKeyframe = true;
    m_socket->sendBinaryMessage(payload);
    ++m_inFlight;
    if (m_inFlight < kMaxInFlight) {
        if (done) done();
    } else {
        m_held = std::move(done);
    }
}

void BrowserLink::introduce(const PageMessage::Hello& hello) {
    emit messageReceived(uint32_t(LinkMessageType::DeviceInfo), hello.name.toUtf8());
    deliver(PageMessage::Screen{hello.width, hello.height});
}

void BrowserLink::acknowledged() {
    if (m_inFlight > 0) --m_inFlight;
    if (m_inFlight < kMaxInFlight) releaseHeld();
}

bool BrowserLink::withinRate() {
    if (m_rateWindow.elapsed() >= 1000) {
        m_rateWindow.restart();
        m_messagesInWindow = 0;
    }
    return ++m_messagesInWindow <= kMaxMessagesPerSecond;
}

void BrowserLink::onText(const QString& text) {
    if (!withinRate()) {
        release();
        reportEnd(LinkEnd::Failed, QStringLiteral("the page sent too many messages"));
        return;
    }
    // A message of the wrong shape is dropped: one bad message from a page is no reason to end its link.
    if (const auto message = PageMessage::decode(text.toUtf8())) deliver(*message);
}

void BrowserLink::deliver(const PageMessage::Message& message) {
    if (std::holds_alternative<PageMessage::Ack>(message)) {
        acknowledged();
    } else if (const auto* touch = std::get_if<PageMessage::Touch>(&message)) {
        emit messageReceived(uint32_t(LinkMessageType::TouchEvent),
                             LinkMessages::encodeTouchEvent({uint8_t(touch->kind), touch->x, touch->y}));
    } else if (const auto* screen = std::get_if<PageMessage::Screen>(&message)) {
        emit messageReceived(uint32_t(LinkMessageType::ScreenInfo),
                             LinkMessages::encodeScreenInfo({screen->width, screen->height}));
        emit keyframeWanted();
    } else if (std::holds_alternative<PageMessage::Pong>(message)) {
        emit messageReceived(uint32_t(LinkMessageType::Pong), QByteArray(""));
    }
    // A hello or a pairing after the link is up says nothing new.
}

} // namespace velmora::browser

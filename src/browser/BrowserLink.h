#pragma once

#include "BrowserMessages.h"
#include "link/TabletLink.h"

#include <QElapsedTimer>
#include <QPointer>
#include <functional>

class QWebSocket;

namespace velmora::browser {

// A paired browser page over its WebSocket: the link's messages as JSON text, video frames as binary
// messages. The page acknowledges each decoded frame; with kMaxInFlight unacknowledged the link holds the
// send's completion, so the connection manager drops what comes meanwhile and asks for a keyframe.
class BrowserLink : public TabletLink {
    Q_OBJECT

  public:
    static constexpr int kMaxInFlight = 2;
    // Messages a page may send in a second before the link ends: pointer events come at display rate.
    static constexpr int kMaxMessagesPerSecond = 1000;

    // Takes the socket (a child from now on); `name` is what the page called itself.
    BrowserLink(QWebSocket* socket, const QString& name, QObject* parent = nullptr);
    ~BrowserLink() override;

    ConnectionType kind() const override { return ConnectionType::Browser; }
    QString peerName() const override { return m_name; }
    QString provisionalModel() const override { return m_name; }
    void send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
              std::function<void()> done) override;

    int framesInFlight() const { return m_inFlight; }
    // What the page said as it came, to the host that took the link: its name and its screen.
    void introduce(const PageMessage::Hello& hello);

  signals:
    // The page needs a picture that codes the whole display: it joined, resized or lost its chain.
    void keyframeWanted();

  protected:
    void release() override;

  private:
    void onText(const QString& text);
    void deliver(const PageMessage::Message& message);
    void sendFrame(const QByteArray& payload, std::function<void()> done);
    void acknowledged();
    bool withinRate();
    void releaseHeld();

    QPointer<QWebSocket> m_socket;
    QString m_name;
    int m_inFlight = 0;
    bool m_sentKeyframe = false;
    std::function<void()> m_held; // the completion of the frame that filled the window
    QElapsedTimer m_rateWindow;
    int m_messagesInWindow = 0;
};

// Whether an Annex-B access unit starts a picture the decoder can begin with (an IDR slice).
bool isKeyframe(const QByteArray& annexB);

} // namespace velmora::browser

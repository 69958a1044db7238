#pragma once

#include "ConnectionType.h"
#include "LinkMessages.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace velmora {

// Why a link ended.
enum class LinkEnd {
    Closed,        // we let it go (the tablet was unplugged, the application quits): nothing to retry
    Failed,        // the transport ended or failed by itself
    HeartbeatLost, // the tablet stayed silent past the heartbeat timeout
    Replaced,      // a link of a transport that takes precedence came up
};

// One live connection to a tablet, over whatever transport: it sends and receives typed messages and ends
// once. Lives on the main thread; every signal is emitted there.
class TabletLink : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    virtual ConnectionType kind() const = 0;
    // How the connection log names the tablet ("Device 5", a WiFi service name).
    virtual QString peerName() const = 0;
    // The model shown until the tablet reports its own; empty when the transport knows nothing.
    virtual QString provisionalModel() const { return {}; }
    bool hasEnded() const { return m_ended; }

    // One message. `tag` travels where the framing has room for it. `done` runs exactly once on the main
    // thread: when the bytes were handed to the transport or could not be, at once after the link ended.
    virtual void send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
                      std::function<void()> done) = 0;
    // Ends the link from this side; `ended` is emitted before this returns (nothing when it had ended).
    void close(LinkEnd why);

  signals:
    // payload is a null QByteArray when the message has none.
    void messageReceived(uint32_t type, const QByteArray& payload);
    // Exactly once. `error` says what failed, empty for a clean end.
    void ended(velmora::LinkEnd why, const QString& error);

  protected:
    // The transport's side of close(): release the connection without reporting back.
    virtual void release() = 0;
    // For the transport: the connection ended by itself. Does nothing once the link has ended.
    void reportEnd(LinkEnd why, const QString& error);

  private:
    bool m_ended = false;
};

} // namespace velmora

#pragma once

#include "Framing.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QIODevice;

namespace velmora::device {

// One connection from the Mac: owns its socket, cuts the incoming bytes into frames and writes
// outgoing ones. It knows nothing of what the messages mean. closed() is emitted exactly once,
// whoever ends the connection; the session is then deleted deferred by its owner.
class DeviceSession : public QObject {
    Q_OBJECT
  public:
    // Takes ownership of `socket` (a connected QTcpSocket or QLocalSocket).
    DeviceSession(int id, QIODevice* socket, std::shared_ptr<const Framing> framing, quint32 maxPayload,
                  QObject* parent = nullptr);
    ~DeviceSession() override;

    int id() const { return m_id; }
    bool isOpen() const { return !m_closed; }
    QString peer() const { return m_peer; }

    // False when the connection is already closed.
    bool send(quint32 type, const QByteArray& payload, quint32 tag = 0);

    // Ends the connection. `graceful` lets queued writes go out first; otherwise it is cut at once.
    void close(const QString& reason, bool graceful = true);

    // Starts reading; call once the owner has connected the signals.
    void start();

  signals:
    void frameReceived(const velmora::device::Frame& frame);
    void protocolError(const QString& message);
    void closed(const QString& reason);

  private:
    void readAvailable() { readPass(false); }
    // One pass over the buffered bytes; `drain` reads everything (the peer is gone).
    void readPass(bool drain);
    void onPeerGone();
    void onSocketError(const QString& text);

    int m_id;
    QPointer<QIODevice> m_socket;
    std::shared_ptr<const Framing> m_framing;
    FrameReader m_reader;
    QString m_peer;
    bool m_closed = false;
    bool m_reading = false;
};

} // namespace velmora::device

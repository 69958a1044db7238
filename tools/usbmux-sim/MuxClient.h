#pragma once

#include "Device.h"
#include "Plist.h"
#include "Wire.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QIODevice;
class QLocalSocket;

namespace usbmuxsim {

class MuxDaemon;
class Relay;

// One client of the daemon socket. It reads request packets until a "Connect" succeeds;
// from then on the socket is a byte pipe to the device port.
class MuxClient : public QObject {
    Q_OBJECT
  public:
    MuxClient(QLocalSocket* socket, quint64 id, MuxDaemon& daemon);
    ~MuxClient() override;

    quint64 id() const { return m_id; }
    bool isListening() const { return m_listening; }

    // Sends a packet with this property list as payload, in the daemon's current format.
    void sendMessage(quint32 tag, plist_t message);

    // The device went away: a relay or a pending connect to it ends.
    void deviceDetached(quint32 deviceId);

  signals:
    // The client socket is closed; the daemon forgets and deletes this object.
    void closed();

  private:
    enum class State { Requests, Connecting, Relaying, Closed };

    void readRequests();
    void handlePacket(const PacketHeader& header, const QByteArray& payload);
    void handleConnect(quint32 tag, plist_t request);
    void replyResult(quint32 tag, ResultCode code);
    void connectFinished(bool ok);
    void close(const QString& why);

    QLocalSocket* m_socket;
    quint64 m_id;
    MuxDaemon& m_daemon;
    State m_state = State::Requests;
    PacketReader m_reader; // bytes read from the client and not yet handled
    bool m_listening = false;

    // The connect in progress or the relay it became.
    quint32 m_connectTag = 0;
    quint32 m_deviceId = 0;
    quint16 m_port = 0;
    quint64 m_connectAttempt = 0;
    QPointer<QIODevice> m_endpoint;
    Relay* m_relay = nullptr;
};

} // namespace usbmuxsim

#include "DeviceSession.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QIODevice>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

namespace velmora::device {

namespace {
// Reads at most this much per pass, so one busy peer cannot starve the event loop and the
// reader's buffer stays near one frame.
constexpr qint64 kReadChunk = 256 * 1024;
// Bytes the socket may hold for us before it stops reading from the kernel.
constexpr qint64 kSocketBuffer = 1024 * 1024;
constexpr int kFlushTimeoutMs = 5000;
} // namespace

DeviceSession::DeviceSession(int id, QIODevice* socket, std::shared_ptr<const Framing> framing,
                             quint32 maxPayload, QObject* parent)
    : QObject(parent), m_id(id), m_socket(socket), m_framing(framing),
      m_reader(std::move(framing), maxPayload) {
    socket->setParent(this);
    if (auto* tcp = qobject_cast<QAbstractSocket*>(socket)) {
        tcp->setReadBufferSize(kSocketBuffer);
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, QVariant(1));
        m_peer = QStringLiteral("%1:%2").arg(tcp->peerAddress().toString()).arg(tcp->peerPort());
        connect(tcp, &QAbstractSocket::disconnected, this, &DeviceSession::onPeerGone);
        connect(tcp, &QAbstractSocket::errorOccurred, this, [this, tcp](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError) onSocketError(tcp->errorString());
        });
    } else if (auto* local = qobject_cast<QLocalSocket*>(socket)) {
        local->setReadBufferSize(kSocketBuffer);
        m_peer = QStringLiteral("local");
        connect(local, &QLocalSocket::disconnected, this, &DeviceSession::onPeerGone);
        connect(local, &QLocalSocket::errorOccurred, this, [this, local](QLocalSocket::LocalSocketError e) {
            if (e != QLocalSocket::PeerClosedError) onSocketError(local->errorString());
        });
    }
    connect(socket, &QIODevice::readyRead, this, &DeviceSession::readAvailable);
}

DeviceSession::~DeviceSession() {
    // Leaving without close() (process exit): cut the socket without emitting into a dying owner.
    m_closed = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
    }
}

void DeviceSession::start() {
    if (m_socket && m_socket->bytesAvailable() > 0) readAvailable();
}

bool DeviceSession::send(quint32 type, const QByteArray& payload, quint32 tag) {
    if (m_closed || !m_socket) return false;
    const QByteArray bytes = encodeFrame(*m_framing, type, tag, payload);
    return m_socket->write(bytes) == bytes.size();
}

void DeviceSession::readPass(bool drain) {
    // readyRead may re-enter through a nested event loop; one pass at a time keeps frames in order.
    if (m_reading || m_closed || !m_socket) return;
    m_reading = true;
    QPointer<DeviceSession> alive(this);
    char chunk[64 * 1024];
    qint64 readThisPass = 0;
    while (alive && !m_closed && m_socket && m_socket->bytesAvailable() > 0 &&
           (drain || readThisPass < kReadChunk)) {
        const qint64 n = m_socket->read(chunk, sizeof chunk);
        if (n <= 0) break;
        readThisPass += n;
        m_reader.append(chunk, n);
        Frame frame;
        for (;;) {
            const auto status = m_reader.next(frame);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Error) {
                const QString message = m_reader.error();
                emit protocolError(message);
                if (alive) close(QStringLiteral("protocol error"), false);
                break;
            }
            if (frame.type == 0 && m_framing->typeZeroEndsStream()) {
                close(QStringLiteral("end of stream"));
                break;
            }
            emit frameReceived(frame);
            if (!alive || m_closed) break;
        }
    }
    if (!alive) return;
    m_reading = false;
    // Yield to the event loop between bounded passes; come back for the rest.
    if (!m_closed && m_socket && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &DeviceSession::readAvailable, Qt::QueuedConnection);
}

void DeviceSession::onPeerGone() {
    if (m_closed) return;
    // Frames that arrived just before the close still count.
    readPass(true);
    if (!m_closed)
        close(m_reader.buffered() > 0 ? QStringLiteral("peer closed inside a frame")
                                      : QStringLiteral("peer closed"));
}

void DeviceSession::onSocketError(const QString& text) {
    if (!m_closed) close(QStringLiteral("socket error: %1").arg(text), false);
}

void DeviceSession::close(const QString& reason, bool graceful) {
    if (m_closed) return;
    m_closed = true;
    if (QIODevice* socket = m_socket.data()) {
        socket->disconnect(this);
        m_socket = nullptr;
        if (graceful) {
            // Let what is queued reach the peer: the socket outlives the session until it has
            // flushed and closed, or a few seconds have passed.
            socket->setParent(nullptr);
            QTimer::singleShot(kFlushTimeoutMs, socket, &QObject::deleteLater);
            if (auto* tcp = qobject_cast<QAbstractSocket*>(socket)) {
                connect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
                tcp->disconnectFromHost();
                if (tcp->state() == QAbstractSocket::UnconnectedState) tcp->deleteLater();
            } else if (auto* local = qobject_cast<QLocalSocket*>(socket)) {
                connect(local, &QLocalSocket::disconnected, local, &QObject::deleteLater);
                local->disconnectFromServer();
                if (local->state() == QLocalSocket::UnconnectedState) local->deleteLater();
            } else {
                socket->close();
                socket->deleteLater();
            }
        } else {
            if (auto* tcp = qobject_cast<QAbstractSocket*>(socket))
                tcp->abort();
            else if (auto* local = qobject_cast<QLocalSocket*>(socket))
                local->abort();
            else
                socket->close();
        }
    }
    emit closed(reason);
}

} // namespace velmora::device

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
    : QObject(parent), id_(id), socket_(socket), framing_(framing), reader_(std::move(framing), maxPayload) {
    socket->setParent(this);
    if (auto* tcp = qobject_cast<QAbstractSocket*>(socket)) {
        tcp->setReadBufferSize(kSocketBuffer);
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, QVariant(1));
        peer_ = QStringLiteral("%1:%2").arg(tcp->peerAddress().toString()).arg(tcp->peerPort());
        connect(tcp, &QAbstractSocket::disconnected, this, &DeviceSession::onPeerGone);
        connect(tcp, &QAbstractSocket::errorOccurred, this, [this, tcp](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError) onSocketError(tcp->errorString());
        });
    } else if (auto* local = qobject_cast<QLocalSocket*>(socket)) {
        local->setReadBufferSize(kSocketBuffer);
        peer_ = QStringLiteral("local");
        connect(local, &QLocalSocket::disconnected, this, &DeviceSession::onPeerGone);
        connect(local, &QLocalSocket::errorOccurred, this, [this, local](QLocalSocket::LocalSocketError e) {
            if (e != QLocalSocket::PeerClosedError) onSocketError(local->errorString());
        });
    }
    connect(socket, &QIODevice::readyRead, this, &DeviceSession::readAvailable);
}

DeviceSession::~DeviceSession() {
    // Leaving without close() (process exit): cut the socket without emitting into a dying owner.
    closed_ = true;
    if (socket_) {
        socket_->disconnect(this);
        socket_->close();
    }
}

void DeviceSession::start() {
    if (socket_ && socket_->bytesAvailable() > 0) readAvailable();
}

bool DeviceSession::send(quint32 type, const QByteArray& payload, quint32 tag) {
    if (closed_ || !socket_) return false;
    const QByteArray bytes = encodeFrame(*framing_, type, tag, payload);
    return socket_->write(bytes) == bytes.size();
}

void DeviceSession::readPass(bool drain) {
    // readyRead may re-enter through a nested event loop; one pass at a time keeps frames in order.
    if (reading_ || closed_ || !socket_) return;
    reading_ = true;
    QPointer<DeviceSession> alive(this);
    char chunk[64 * 1024];
    qint64 readThisPass = 0;
    while (alive && !closed_ && socket_ && socket_->bytesAvailable() > 0 &&
           (drain || readThisPass < kReadChunk)) {
        const qint64 n = socket_->read(chunk, sizeof chunk);
        if (n <= 0) break;
        readThisPass += n;
        reader_.append(chunk, n);
        Frame frame;
        for (;;) {
            const auto status = reader_.next(frame);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Error) {
                const QString message = reader_.error();
                emit protocolError(message);
                if (alive) close(QStringLiteral("protocol error"), false);
                break;
            }
            if (frame.type == 0 && framing_->typeZeroEndsStream()) {
                close(QStringLiteral("end of stream"));
                break;
            }
            emit frameReceived(frame);
            if (!alive || closed_) break;
        }
    }
    if (!alive) return;
    reading_ = false;
    // Yield to the event loop between bounded passes; come back for the rest.
    if (!closed_ && socket_ && socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &DeviceSession::readAvailable, Qt::QueuedConnection);
}

void DeviceSession::onPeerGone() {
    if (closed_) return;
    // Frames that arrived just before the close still count.
    readPass(true);
    if (!closed_)
        close(reader_.buffered() > 0 ? QStringLiteral("peer closed inside a frame")
                                     : QStringLiteral("peer closed"));
}

void DeviceSession::onSocketError(const QString& text) {
    if (!closed_) close(QStringLiteral("socket error: %1").arg(text), false);
}

void DeviceSession::close(const QString& reason, bool graceful) {
    if (closed_) return;
    closed_ = true;
    if (QIODevice* socket = socket_.data()) {
        socket->disconnect(this);
        socket_ = nullptr;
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

#include "Relay.h"

#include <QAbstractSocket>
#include <QLocalSocket>
#include <QTimer>

namespace usbmuxsim {

namespace {

constexpr qint64 kChunk = 64 * 1024;
// Reading stops while the other side has this much unwritten, so a slow reader slows the
// writer down instead of growing our buffers.
constexpr qint64 kHighWater = 1024 * 1024;
// Bytes the socket classes may buffer from the kernel before they stop reading.
constexpr qint64 kReadBuffer = 256 * 1024;
// How long the surviving side gets to take its last bytes after the other side closed.
constexpr int kLingerMs = 5000;

} // namespace

void onSocketClosed(QIODevice* socket, QObject* context, const std::function<void()>& handler) {
    if (auto* local = qobject_cast<QLocalSocket*>(socket))
        QObject::connect(local, &QLocalSocket::disconnected, context, handler);
    else if (auto* net = qobject_cast<QAbstractSocket*>(socket))
        QObject::connect(net, &QAbstractSocket::disconnected, context, handler);
}

bool isSocketOpen(const QIODevice* socket) {
    if (auto* local = qobject_cast<const QLocalSocket*>(socket))
        return local->state() != QLocalSocket::UnconnectedState;
    if (auto* net = qobject_cast<const QAbstractSocket*>(socket))
        return net->state() != QAbstractSocket::UnconnectedState;
    return false;
}

static void setReadBuffer(QIODevice* socket, qint64 size) {
    if (auto* local = qobject_cast<QLocalSocket*>(socket))
        local->setReadBufferSize(size);
    else if (auto* net = qobject_cast<QAbstractSocket*>(socket))
        net->setReadBufferSize(size);
}

void closeSocketGracefully(QIODevice* socket) {
    // Both calls write out what is pending before they close.
    if (auto* local = qobject_cast<QLocalSocket*>(socket))
        local->disconnectFromServer();
    else if (auto* net = qobject_cast<QAbstractSocket*>(socket))
        net->disconnectFromHost();
}

void abortSocket(QIODevice* socket) {
    if (auto* local = qobject_cast<QLocalSocket*>(socket))
        local->abort();
    else if (auto* net = qobject_cast<QAbstractSocket*>(socket))
        net->abort();
}

Relay::Relay(QIODevice* client, QIODevice* device, const QByteArray& toDeviceFirst, QObject* parent)
    : QObject(parent), m_client(client), m_device(device), m_lingerTimer(new QTimer(this)) {
    setReadBuffer(m_client, kReadBuffer);
    setReadBuffer(m_device, kReadBuffer);
    m_lingerTimer->setSingleShot(true);
    connect(m_lingerTimer, &QTimer::timeout, this, [this] {
        abortSocket(m_client);
        abortSocket(m_device);
        finish(m_closedBy);
    });

    connect(m_client, &QIODevice::readyRead, this, [this] { pump(m_client, m_device, m_toDevice); });
    connect(m_device, &QIODevice::readyRead, this, [this] { pump(m_device, m_client, m_toClient); });
    // Room freed on one side lets the other side's backlog move on.
    connect(m_device, &QIODevice::bytesWritten, this, [this] { pump(m_client, m_device, m_toDevice); });
    connect(m_client, &QIODevice::bytesWritten, this, [this] { pump(m_device, m_client, m_toClient); });
    onSocketClosed(m_client, this, [this] { sideClosed(m_client); });
    onSocketClosed(m_device, this, [this] { sideClosed(m_device); });

    if (!toDeviceFirst.isEmpty()) {
        m_device->write(toDeviceFirst);
        m_toDevice += toDeviceFirst.size();
    }
    // Bytes may have arrived on either side before we were listening for readyRead.
    pump(m_client, m_device, m_toDevice);
    pump(m_device, m_client, m_toClient);
    if (!isSocketOpen(m_client))
        sideClosed(m_client);
    else if (!isSocketOpen(m_device))
        sideClosed(m_device);
}

void Relay::pump(QIODevice* from, QIODevice* to, qint64& counter) {
    if (m_finished || !m_closedBy.isEmpty() || !from->isOpen() || !to->isOpen()) return;
    while (from->bytesAvailable() > 0 && to->bytesToWrite() < kHighWater) {
        const QByteArray chunk = from->read(kChunk);
        if (chunk.isEmpty()) break;
        to->write(chunk);
        counter += chunk.size();
    }
}

void Relay::sideClosed(QIODevice* side) {
    if (m_finished) return;
    if (!m_closedBy.isEmpty()) {
        // The second side is closed too (it took its last bytes, or gave up).
        finish(m_closedBy);
        return;
    }
    m_closedBy = side == m_client ? QStringLiteral("client") : QStringLiteral("device");
    QIODevice* other = side == m_client ? m_device : m_client;
    qint64& counter = side == m_client ? m_toDevice : m_toClient;
    // What the closed side sent before closing still belongs to the other side.
    const QByteArray rest = side->isOpen() ? side->readAll() : QByteArray();
    if (!rest.isEmpty() && isSocketOpen(other)) {
        other->write(rest);
        counter += rest.size();
    }
    if (!isSocketOpen(other)) {
        finish(m_closedBy);
        return;
    }
    m_lingerTimer->start(kLingerMs);
    closeSocketGracefully(other); // may report the close at once, re-entering here
}

void Relay::abort(const QString& reason) {
    if (m_finished) return;
    m_closedBy = reason;
    abortSocket(m_client);
    abortSocket(m_device);
    finish(reason);
}

void Relay::finish(const QString& closedBy) {
    if (m_finished) return;
    m_finished = true;
    m_lingerTimer->stop();
    // Queued, so the owner may delete the sockets without pulling them out from under a
    // signal emission in progress.
    const auto finish = [this, closedBy] { emit finished(closedBy); };
    QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
}

} // namespace usbmuxsim

/*
 * Lets a later launch reach the first one over a local socket with a one-line exchange: the launch
 * writes "show" and waits for "ok", and the listening side answers and emits showRequested. Both
 * sides take the path from socketPath, so they meet. notifyRunningInstance has to come before
 * listen, which takes a path it cannot bind for a leftover and removes it.
 */
#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <unistd.h>

namespace velmora {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() {
    QString dir = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
    // The uid keeps users apart in a shared temp directory: uid 1000 gives velmora-1000.socket.
    return dir + QStringLiteral("/velmora-%1.socket").arg(getuid());
}

bool SingleInstance::notifyRunningInstance(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Each of the three waits gets the full timeout, so at 2000 ms a call can block for about 6
    // seconds.
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write("show\n");
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The answer tells that the running instance took it (and not a dying one).
    return socket.waitForReadyRead(timeoutMs) && socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen(QString* why) {
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    if (!m_server->listen(path)) {
        // Nobody answered on it (checked before), so the socket is a leftover of a crashed run.
        QLocalServer::removeServer(path);
        if (!m_server->listen(path)) {
            if (why) *why = m_server->errorString();
            return false;
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // One readyRead can bring several lines or half of one; an unfinished line stays
                // buffered until its rest arrives.
                while (client->canReadLine()) {
                    if (client->readLine().trimmed() == "show") {
                        client->write("ok\n");
                        emit showRequested();
                    }
                }
            });
        }
    });
    return true;
}

} // namespace velmora

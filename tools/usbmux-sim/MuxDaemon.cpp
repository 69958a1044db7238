/*
 * Ties two local servers to one table of devices: an accepted client connection becomes a
 * MuxClient, while a line on the control socket goes through runCommand, whose reply is written
 * back on the same connection. Commands that change the table end in attach or detach, which
 * update m_devices first, then write an event to stdout, and tell the clients last. Clients in
 * turn read the table through device, deviceList and startListening. No connection can arrive
 * until listen has opened the sockets.
 */
#include "MuxDaemon.h"

#include "MuxClient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace usbmuxsim {

namespace {

// A control line longer than this is not a command; the sender is cut off.
constexpr qsizetype kMaxCommandLine = 64 * 1024;

// JSON object keys are strings, so port 62078 becomes the key "62078".
QJsonObject portsJson(const Device& device) {
    QJsonObject ports;
    for (auto it = device.ports.constBegin(); it != device.ports.constEnd(); ++it)
        ports.insert(QString::number(it.key()), it.value().text());
    return ports;
}

} // namespace

// The name goes through a one-element array to get JSON quoting: ["attach"] loses its first
// bracket here and its last one below, leaving {"event":"attach" still open for the fields.
void writeEvent(const QString& name, QJsonObject fields) {
    // "event" goes first so the lines read well; QJsonObject would sort it among the rest.
    QByteArray line = "{\"event\":" + QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).mid(1);
    line.chop(1); // the array's closing bracket
    const QByteArray rest = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    // An empty object prints as {}, two bytes, and only needs the closing brace. Otherwise
    // {"device":3} drops its opening brace and follows a comma, giving
    // {"event":"detach","device":3}.
    if (rest.size() > 2)
        line += ',' + rest.mid(1);
    else
        line += '}';
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushed per event, since stdout into a pipe is block buffered and a reader would otherwise
    // wait for its lines.
    std::fflush(stdout);
}

MuxDaemon::MuxDaemon(PlistFormat format, QObject* parent) : QObject(parent), m_format(format) {
    connect(&m_server, &QLocalServer::newConnection, this, &MuxDaemon::acceptClients);
    connect(&m_control, &QLocalServer::newConnection, this, &MuxDaemon::acceptControl);
}

MuxDaemon::~MuxDaemon() {
    shutdown();
}

// Decides whether a path may be bound, and clears a leftover socket file from it. lstat does not
// follow links, so a symlink is refused even when it points to a socket.
static bool takeOverPath(const QString& path, QString* why) {
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return true; // nothing there
    if (!S_ISSOCK(st.st_mode)) {
        *why = QStringLiteral("%1 exists and is not a socket").arg(path);
        return false;
    }
    // A socket file outlives a process that died, so only a connection attempt tells a live daemon
    // from a stale file. The attempt gets up to 500 ms.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500)) {
        *why = QStringLiteral("a daemon is already listening on %1").arg(path);
        return false;
    }
    QLocalServer::removeServer(path);
    return true;
}

bool MuxDaemon::listen(const QString& socketPath, const QString& controlPath, QString* why) {
    if (!takeOverPath(socketPath, why)) return false;
    // Like the real daemon's socket: any local user may connect.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(socketPath)) {
        *why = QStringLiteral("cannot listen on %1: %2").arg(socketPath, m_server.errorString());
        return false;
    }
    if (!controlPath.isEmpty()) {
        // A failure from here on returns with the client socket already listening; it stays open
        // until shutdown, which the destructor also calls.
        if (!takeOverPath(controlPath, why)) return false;
        // Narrower than the client socket: commands here can change devices and quit the daemon.
        // The option must be set before listen, which applies it to the new socket file.
        m_control.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_control.listen(controlPath)) {
            *why = QStringLiteral("cannot listen on %1: %2").arg(controlPath, m_control.errorString());
            return false;
        }
    }
    return true;
}

void MuxDaemon::shutdown() {
    // QLocalServer::close removes the socket file it created.
    m_server.close();
    m_control.close();
}

void MuxDaemon::acceptClients() {
    // One newConnection signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        auto* client = new MuxClient(socket, m_nextClientId++, *this);
        m_clients.insert(client);
        connect(client, &MuxClient::closed, this, [this, client] {
            m_clients.erase(client);
            // The client is still inside its own closed signal here, so deletion waits for the
            // event loop.
            client->deleteLater();
        });
    }
}

void MuxDaemon::acceptControl() {
    while (QLocalSocket* socket = m_control.nextPendingConnection()) {
        socket->setParent(this);
        // Holds the unfinished tail of the input between reads. The readyRead handler shares
        // ownership, so the buffer lasts as long as that connection.
        auto pending = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, pending] {
            pending->append(socket->readAll());
            qsizetype newline;
            // A read need not end at a line end: "list\nqu" runs list and keeps "qu" until the
            // rest arrives.
            while ((newline = pending->indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(pending->left(newline));
                pending->remove(0, newline + 1);
                if (line.trimmed().isEmpty()) continue;
                socket->write(runCommand(line, QStringLiteral("control")).toUtf8() + '\n');
                socket->flush();
            }
            // Complete lines have been taken out by now, so this measures only a line still
            // waiting for its newline.
            if (pending->size() > kMaxCommandLine) {
                socket->write("error: command line too long\n");
                socket->disconnectFromServer();
            }
        });
    }
}

QString MuxDaemon::runCommand(const QString& line, const QString& source) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList words = line.trimmed().split(spaces, Qt::SkipEmptyParts);
    QString reply;
    // value(0) gives an empty string when there are no words, so a blank line falls through to the
    // unknown command reply instead of indexing out of range.
    const QString verb = words.value(0);
    if (verb == QLatin1String("attach")) {
        QString why;
        const auto device = parseDevice(words.mid(1), &why);
        reply = device ? attach(*device) : QStringLiteral("error: ") + why;
    } else if (verb == QLatin1String("detach") && words.size() == 2) {
        bool ok = false;
        const quint32 id = words[1].toUInt(&ok);
        // toUInt also refuses negative and too large numbers, so "-1" is reported as a bad id.
        reply = ok ? detach(id) : QStringLiteral("error: bad device id \"%1\"").arg(words[1]);
    } else if (verb == QLatin1String("format") && words.size() == 2) {
        const auto format = plistFormatFromName(words[1]);
        if (format) {
            m_format = *format;
            reply = QStringLiteral("ok");
        } else {
            reply = QStringLiteral("error: format is xml or binary");
        }
    } else if (verb == QLatin1String("list") && words.size() == 1) {
        QJsonArray devices;
        // The map is ordered, so devices are listed by ascending id. qint64 holds the whole
        // quint32 range, which int would not.
        for (const auto& [id, device] : m_devices)
            devices.append(
                QJsonObject{{"device", qint64(id)}, {"serial", device.serial}, {"ports", portsJson(device)}});
        reply =
            QStringLiteral("ok ") + QString::fromUtf8(QJsonDocument(devices).toJson(QJsonDocument::Compact));
    } else if (verb == QLatin1String("quit") && words.size() == 1) {
        reply = QStringLiteral("ok");
        // Queued, so the reply is returned to the caller before anyone acts on the signal.
        QMetaObject::invokeMethod(this, &MuxDaemon::quitRequested, Qt::QueuedConnection);
    } else {
        reply = QStringLiteral("error: unknown command; use attach ID [PORT=ENDPOINT ...] [serial=TEXT], "
                               "detach ID, format xml|binary, list or quit");
    }
    // Logged after the command has run, so an attach event appears before the command event that
    // caused it.
    writeEvent(QStringLiteral("command"), {{"source", source}, {"line", line.trimmed()}, {"reply", reply}});
    return reply;
}

QString MuxDaemon::attach(const Device& device) {
    if (m_devices.count(device.id))
        return QStringLiteral("error: device %1 is already attached").arg(device.id);
    // Map nodes do not move, so this reference stays valid while other devices come and go.
    const Device& stored = m_devices.emplace(device.id, device).first->second;
    writeEvent(QStringLiteral("attach"),
               {{"device", qint64(stored.id)}, {"serial", stored.serial}, {"ports", portsJson(stored)}});
    broadcast(stored.attachedMessage().get());
    return QStringLiteral("ok");
}

QString MuxDaemon::detach(quint32 deviceId) {
    const auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return QStringLiteral("error: device %1 is not attached").arg(deviceId);
    // Built before the erase, which destroys the device it is made from.
    const Plist message = it->second.detachedMessage();
    // Erased before the clients are told, so a lookup through device() during their handling
    // already finds nothing.
    m_devices.erase(it);
    writeEvent(QStringLiteral("detach"), {{"device", qint64(deviceId)}});
    // The closed handler erases from m_clients, which would break a loop over the set itself.
    // Pointers in the copy stay valid because that handler only schedules deletion.
    const std::set<MuxClient*> clients = m_clients; // a client may close while told
    for (MuxClient* client : clients)
        client->deviceDetached(deviceId);
    // Sent last, after connections to the device have been told to end.
    broadcast(message.get());
    return QStringLiteral("ok");
}

// The pointer is borrowed and valid only until that device is detached; look it up again rather
// than storing it.
const Device* MuxDaemon::device(quint32 id) const {
    const auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : &it->second;
}

// The result carries the request's tag and goes out before any device message. Device messages use
// tag 0, as in broadcast.
void MuxDaemon::startListening(MuxClient* client, quint32 tag) {
    Plist reply = newDict();
    dictSetString(reply.get(), "MessageType", QStringLiteral("Result"));
    dictSetUInt(reply.get(), "Number", 0);
    client->sendMessage(tag, reply.get());
    // The devices already present, as if each had just been attached.
    for (const auto& [id, device] : m_devices)
        client->sendMessage(0, device.attachedMessage().get());
}

Plist MuxDaemon::deviceList() const {
    Plist list = newArray();
    for (const auto& [id, device] : m_devices)
        arrayAppend(list.get(), device.attachedMessage());
    return list;
}

// The message is only lent to each client; the caller still owns it and frees it afterwards.
void MuxDaemon::broadcast(plist_t message) {
    for (MuxClient* client : m_clients) {
        if (client->isListening()) client->sendMessage(0, message);
    }
}

} // namespace usbmuxsim

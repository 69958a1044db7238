#include "MuxClient.h"

#include "MuxDaemon.h"
#include "Relay.h"

#include <QHostAddress>
#include <QLocalSocket>
#include <QTcpSocket>
#include <cstdio>

namespace usbmuxsim {

// The client takes over the socket as its child and is itself a child of the daemon. The last call
// picks up bytes that arrived before readyRead was connected, for which no further signal need
// come.
MuxClient::MuxClient(QLocalSocket* socket, quint64 id, MuxDaemon& daemon)
    : QObject(&daemon), m_socket(socket), m_id(id), m_daemon(daemon) {
    m_socket->setParent(this);
    connect(m_socket, &QLocalSocket::readyRead, this, &MuxClient::readRequests);
    connect(m_socket, &QLocalSocket::disconnected, this, [this] {
        // Once relaying, the relay sees the close and reports it.
        if (m_state == State::Requests || m_state == State::Connecting)
            close(QStringLiteral("client closed"));
    });
    writeEvent(QStringLiteral("client-connected"), {{"client", qint64(m_id)}});
    readRequests();
}

MuxClient::~MuxClient() {
    // The relay goes first: the sockets, deleted after it, report closing as they go.
    delete m_relay;
}

void MuxClient::readRequests() {
    if (m_state != State::Requests) return; // while connecting the bytes wait in the socket for the relay
    m_reader.append(m_socket->readAll());
    // The state is tested again after each packet, because handling one can start a connect or
    // close the client. Bytes behind a Connect then stay in the reader until its result is known.
    while (m_state == State::Requests) {
        PacketHeader header;
        QByteArray payload;
        const PacketReader::Status status = m_reader.next(header, payload);
        if (status == PacketReader::Status::NeedMore) return;
        if (status == PacketReader::Status::Error) {
            // With the size refused, the start of the next packet is unknown, so the connection
            // ends here instead of going on as it does after a bad command.
            const quint32 size = m_reader.refusedSize();
            writeEvent(QStringLiteral("rejected"), {{"client", qint64(m_id)}, {"size", qint64(size)}});
            close(QStringLiteral("packet size %1 outside %2..%3")
                      .arg(size)
                      .arg(kHeaderSize)
                      .arg(kMaxPacketSize));
            return;
        }
        handlePacket(header, payload);
    }
}

void MuxClient::handlePacket(const PacketHeader& header, const QByteArray& payload) {
    // A packet of another protocol or type is still whole, so the stream stays in step: answer
    // it as a bad command and keep serving, as the real daemon keeps the connection too.
    if (header.protocol != kProtocolPlist || header.type != kTypePlist) {
        writeEvent(QStringLiteral("bad-request"),
                   {{"client", qint64(m_id)},
                    {"tag", qint64(header.tag)},
                    {"reason", QStringLiteral("protocol %1 type %2").arg(header.protocol).arg(header.type)}});
        replyResult(header.tag, ResultBadCommand);
        return;
    }
    const Plist request = parsePlist(payload);
    const auto messageType = dictString(request.get(), "MessageType");
    if (!messageType) {
        writeEvent(QStringLiteral("bad-request"), {{"client", qint64(m_id)},
                                                   {"tag", qint64(header.tag)},
                                                   {"reason", QStringLiteral("no MessageType")}});
        replyResult(header.tag, ResultBadCommand);
        return;
    }
    if (*messageType == QLatin1String("Listen")) {
        m_listening = true;
        writeEvent(QStringLiteral("listen"), {{"client", qint64(m_id)}, {"tag", qint64(header.tag)}});
        m_daemon.startListening(this, header.tag);
    } else if (*messageType == QLatin1String("Connect")) {
        handleConnect(header.tag, request.get());
    } else if (*messageType == QLatin1String("ListDevices")) {
        Plist reply = newDict();
        Plist list = m_daemon.deviceList();
        const quint32 count = plist_array_get_size(list.get());
        dictSetNode(reply.get(), "DeviceList", std::move(list));
        writeEvent(QStringLiteral("list-devices"),
                   {{"client", qint64(m_id)}, {"tag", qint64(header.tag)}, {"count", qint64(count)}});
        sendMessage(header.tag, reply.get());
    } else {
        writeEvent(QStringLiteral("bad-request"), {{"client", qint64(m_id)},
                                                   {"tag", qint64(header.tag)},
                                                   {"messageType", *messageType},
                                                   {"reason", QStringLiteral("unknown MessageType")}});
        replyResult(header.tag, ResultBadCommand);
    }
}

void MuxClient::handleConnect(quint32 tag, plist_t request) {
    const auto deviceId = dictUInt(request, "DeviceID");
    const auto wirePort = dictUInt(request, "PortNumber");
    if (!deviceId || !wirePort || *deviceId > 0xffffffffu || *wirePort > 0xffff) {
        writeEvent(QStringLiteral("bad-request"),
                   {{"client", qint64(m_id)},
                    {"tag", qint64(tag)},
                    {"messageType", QStringLiteral("Connect")},
                    {"reason", QStringLiteral("DeviceID or PortNumber missing or out of range")}});
        replyResult(tag, ResultBadCommand);
        return;
    }
    m_connectTag = tag;
    m_deviceId = quint32(*deviceId);
    m_port = portFromWire(quint16(*wirePort));
    const Device* device = m_daemon.device(m_deviceId);
    if (!device) {
        connectFinished(false);
        return;
    }
    const auto endpoint = device->ports.constFind(m_port);
    if (endpoint == device->ports.constEnd()) {
        connectFinished(false);
        return;
    }

    m_state = State::Connecting;
    // Results are handed on queued: a Unix connect can fail inside the connect call itself.
    // The attempt number drops a late result of an earlier attempt.
    const quint64 attempt = ++m_connectAttempt;
    auto finishLater = [this, attempt](bool ok) {
        QMetaObject::invokeMethod(
            this,
            [this, attempt, ok] {
                if (attempt == m_connectAttempt) connectFinished(ok);
            },
            Qt::QueuedConnection);
    };
    if (endpoint->kind == Endpoint::Kind::Tcp) {
        auto* socket = new QTcpSocket(this);
        m_endpoint = socket;
        connect(socket, &QTcpSocket::connected, this, [finishLater] { finishLater(true); });
        connect(socket, &QTcpSocket::errorOccurred, this, [finishLater] { finishLater(false); });
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), endpoint->tcpPort);
    } else {
        auto* socket = new QLocalSocket(this);
        m_endpoint = socket;
        connect(socket, &QLocalSocket::connected, this, [finishLater] { finishLater(true); });
        connect(socket, &QLocalSocket::errorOccurred, this, [finishLater] { finishLater(false); });
        socket->connectToServer(endpoint->unixPath);
    }
}

void MuxClient::connectFinished(bool ok) {
    if (m_state == State::Closed || m_state == State::Relaying)
        return; // a late signal from a connect already settled
    const Device* device = m_daemon.device(m_deviceId);
    // The device may have gone while the endpoint was answering.
    if (ok && (!device || !m_endpoint || !isSocketOpen(m_endpoint))) ok = false;
    const ResultCode result = ok ? ResultOk : (device ? ResultConnectionRefused : ResultBadDevice);
    writeEvent(QStringLiteral("connect"), {{"client", qint64(m_id)},
                                           {"tag", qint64(m_connectTag)},
                                           {"device", qint64(m_deviceId)},
                                           {"port", int(m_port)},
                                           {"result", int(result)}});
    replyResult(m_connectTag, result);
    if (!ok) {
        if (m_endpoint) {
            abortSocket(m_endpoint);
            m_endpoint->deleteLater();
            m_endpoint = nullptr;
        }
        ++m_connectAttempt;
        // A refused connect leaves the client free to ask again.
        if (m_state == State::Connecting) {
            m_state = State::Requests;
            QMetaObject::invokeMethod(this, &MuxClient::readRequests, Qt::QueuedConnection);
        }
        return;
    }

    m_state = State::Relaying;
    m_listening = false;
    m_relay = new Relay(m_socket, m_endpoint, m_reader.takeBuffered(), this);
    connect(m_relay, &Relay::finished, this, [this](const QString& closedBy) {
        writeEvent(QStringLiteral("relay-closed"), {{"client", qint64(m_id)},
                                                    {"device", qint64(m_deviceId)},
                                                    {"port", int(m_port)},
                                                    {"closedBy", closedBy},
                                                    {"toDevice", m_relay->bytesToDevice()},
                                                    {"toClient", m_relay->bytesToClient()}});
        close(QStringLiteral("relay closed by ") + closedBy);
    });
}

// m_deviceId keeps the last device asked for even after a refusal, so the state is checked as
// well: in Requests or Closed a matching id changes nothing.
void MuxClient::deviceDetached(quint32 deviceId) {
    if (deviceId != m_deviceId) return;
    if (m_state == State::Relaying)
        m_relay->abort(QStringLiteral("detach"));
    else if (m_state == State::Connecting)
        connectFinished(false);
}

void MuxClient::replyResult(quint32 tag, ResultCode code) {
    Plist reply = newDict();
    dictSetString(reply.get(), "MessageType", QStringLiteral("Result"));
    dictSetUInt(reply.get(), "Number", code);
    sendMessage(tag, reply.get());
}

void MuxClient::sendMessage(quint32 tag, plist_t message) {
    // Once relaying, every byte on this socket belongs to the device port.
    if (m_state == State::Relaying || m_state == State::Closed) return;
    m_socket->write(encodePacket(tag, serializePlist(message, m_daemon.format())));
}

// Runs once; later calls return at the first line. The state is set before the sockets are
// aborted, because the disconnected handler may run during the abort and must find the client
// already closed.
void MuxClient::close(const QString& why) {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    m_listening = false;
    if (m_endpoint) abortSocket(m_endpoint);
    // Ordinary endings are not printed, only written as events. They are recognised by their text,
    // so "client closed" and "relay closed by " must keep matching the callers' wording.
    if (why != QLatin1String("client closed") && !why.startsWith(QLatin1String("relay closed")))
        std::fprintf(stderr, "usbmux-sim: closing client %llu: %s\n", static_cast<unsigned long long>(m_id),
                     qPrintable(why));
    m_socket->abort();
    writeEvent(QStringLiteral("client-closed"), {{"client", qint64(m_id)}, {"why", why}});
    // Comes last, when the socket is down and the client-closed event is written, so a receiver
    // finds the shutdown complete.
    emit closed();
}

} // namespace usbmuxsim

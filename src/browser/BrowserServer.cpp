/*
 * Accepts TLS connections, reads one request head from each, and either answers it and closes or
 * passes the socket to a WebSocket server that does no listening itself. A connection goes from
 * accept() to readHead(), which peeks until the head is whole, then through forget() to route().
 * An upgrade parks its parsed head in m_upgrading under the peer's key, and takeWebSocket()
 * collects it after the handshake and emits it with the new socket. forget() has to run before an
 * answer or upgrade starts, since it removes the deadline that would abort the socket.
 */
#include "BrowserServer.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

namespace velmora::browser {

// The slash keeps the port apart from an IPv6 address's own colons: ::1 on port 50000 becomes
// ::1/50000.
QString peerKey(const QHostAddress& address, quint16 port) {
    return address.toString() + QLatin1Char('/') + QString::number(port);
}

namespace {

struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
// A request is matched against these whole paths and its path is never turned into a file name, so
// it cannot name any other resource.
constexpr PageFile kFiles[] = {
    {"/", ":/velmora/browser/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/velmora/browser/app.js", "text/javascript; charset=utf-8"},
    {"/decoder.js", ":/velmora/browser/decoder.js", "text/javascript; charset=utf-8"},
    {"/app.css", ":/velmora/browser/app.css", "text/css; charset=utf-8"},
};

// Nothing from elsewhere, nothing inline, no framing by another site.
constexpr const char* kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cross-Origin-Opener-Policy: same-origin\r\n"
    "Cache-Control: no-store\r\n";

// A status with no case here still goes out, with "Error" as its phrase.
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// One answer, then the connection closes: a page makes few requests, and none waits on a kept connection.
void respond(QTcpSocket* socket, int status, const QByteArray& extraHeaders = {}, const QByteArray& body = {},
             const QByteArray& type = "text/plain; charset=utf-8") {
    // extraHeaders has to end its own lines in CR LF, because the single CR LF added after it is
    // what closes the head.
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n" +
                        kSecurityHeaders + "Content-Type: " + type +
                        "\r\nContent-Length: " + QByteArray::number(body.size()) +
                        "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    socket->write(answer);
    // Closes only after the bytes queued by write() have gone out; abort() would drop them.
    socket->disconnectFromHost();
}

// Connection may be a list, such as "keep-alive, Upgrade", so it is searched; Upgrade has to be
// exactly the one word.
bool wantsWebSocket(const HttpHead& head) {
    return head.header("upgrade").toLower() == "websocket" &&
           head.header("connection").toLower().contains("upgrade");
}

} // namespace

BrowserServer::BrowserServer(QObject* parent)
    : QObject(parent), m_webSockets(QStringLiteral("Velmora"), QWebSocketServer::NonSecureMode) {
    // Comes after the TLS handshake, so accept() gets sockets that already deliver plain HTTP.
    // That is why the WebSocket server can be in NonSecureMode.
    connect(&m_tls, &QTcpServer::pendingConnectionAvailable, this, &BrowserServer::accept);
    connect(&m_webSockets, &QWebSocketServer::newConnection, this, &BrowserServer::takeWebSocket);
    m_webSockets.setHandshakeTimeout(kHeadTimeoutMs);
}

BrowserServer::~BrowserServer() = default;

bool BrowserServer::listen(quint16 port, const TlsIdentity& identity, QString* why) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.key);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_tls.setSslConfiguration(config);
    m_tls.setHandshakeTimeout(kHeadTimeoutMs);
    if (m_tls.listen(QHostAddress::Any, port)) return true;
    if (why) *why = m_tls.errorString();
    return false;
}

bool BrowserServer::originAllowed(const HttpHead& head) const {
    const QByteArray origin = head.header("origin");
    return m_origins.contains(origin) && origin == "https://" + head.header("host");
}

void BrowserServer::accept() {
    while (QTcpSocket* socket = m_tls.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Past the bound the connection that has waited longest goes: idle ones cannot lock a page out.
        if (m_reading.size() >= kMaxOpenRequests) m_reading.takeFirst()->abort();
        m_reading.append(socket);
        // Covers a connection that dies before its head is complete; the pointer is only compared
        // here, as the socket is already being destroyed.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_reading.removeOne(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
        // A child of the socket, so it goes with it; forget() finds it again by its object name.
        auto* deadline = new QTimer(socket);
        deadline->setObjectName(QStringLiteral("headDeadline"));
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline->start(kHeadTimeoutMs);
        // Bytes that arrived before readyRead was connected may bring no further signal, so they
        // are read now.
        if (socket->bytesAvailable() > 0) readHead(socket);
    }
}

void BrowserServer::forget(QTcpSocket* socket) {
    m_reading.removeOne(socket);
    // Drops the readyRead and destroyed handlers, whose receiver is this server. The link from
    // disconnected to deleteLater has the socket itself as receiver and stays, so an answered
    // connection still cleans itself up.
    socket->disconnect(this);
    delete socket->findChild<QTimer*>(QStringLiteral("headDeadline"));
}

void BrowserServer::readHead(QTcpSocket* socket) {
    // Being in m_reading means the head is still wanted; a connection that accept() has pushed out
    // is left alone.
    if (!m_reading.contains(socket)) return;
    // Peeking leaves the bytes in place for the next attempt and for the WebSocket server. The one
    // byte past the limit lets the parser tell a head that is too long from one that is still
    // coming.
    const HttpHeadParser::Result result = HttpHeadParser::parse(socket->peek(HttpHeadParser::kMaxBytes + 1));
    if (result.state == HttpHeadParser::State::Incomplete) return;
    forget(socket);
    if (result.state == HttpHeadParser::State::Refused) {
        respond(socket, result.status);
        return;
    }
    route(socket, result.head);
}

void BrowserServer::route(QTcpSocket* socket, const HttpHead& head) {
    if (head.path == "/link" && head.method == "GET") {
        upgrade(socket, head);
        return;
    }
    if (head.path == "/credential" && head.method == "POST") {
        issueCookie(socket, head);
        return;
    }
    for (const PageFile& file : kFiles) {
        if (head.path != file.path) continue;
        // Another method on a known path ends in the same 404 as an unknown path.
        if (head.method != "GET") break;
        QFile resource(QString::fromLatin1(file.resource));
        resource.open(QIODevice::ReadOnly);
        respond(socket, 200, {}, resource.readAll(), file.type);
        return;
    }
    respond(socket, 404);
}

void BrowserServer::upgrade(QTcpSocket* socket, const HttpHead& head) {
    if (!wantsWebSocket(head)) {
        respond(socket, 400);
        return;
    }
    if (!originAllowed(head)) {
        respond(socket, 403, {}, "This page's origin may not connect.\n");
        return;
    }
    // From here the WebSocket owns the socket and its end.
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_upgrading.insert(peerKey(socket->peerAddress(), socket->peerPort()), head);
    // The key is worked out now because a closed socket no longer reports its peer. This clears
    // the head of a handshake that fails and so never reaches takeWebSocket().
    connect(socket, &QObject::destroyed, this,
            [this, key = peerKey(socket->peerAddress(), socket->peerPort())] { m_upgrading.remove(key); });
    // The head is still unread in the socket: the WebSocket server reads it as its own.
    m_webSockets.handleConnection(socket);
}

void BrowserServer::issueCookie(QTcpSocket* socket, const HttpHead& head) {
    // The redeemer is not called for a wrong origin. An unset redeemer gives the same 403 as a
    // ticket it does not accept.
    const QByteArray credential =
        originAllowed(head) && m_redeem ? m_redeem(head.header("x-velmora-ticket")) : QByteArray();
    if (credential.isEmpty()) {
        respond(socket, 403);
        return;
    }
    // Two years; only this origin, only over TLS, never to scripts, never on a request another site starts.
    respond(socket, 204,
            QByteArray("Set-Cookie: ") + kCookieName + '=' + credential +
                "; Path=/; Max-Age=63072000; Secure; HttpOnly; SameSite=Strict\r\n");
}

void BrowserServer::takeWebSocket() {
    while (QWebSocket* socket = m_webSockets.nextPendingConnection()) {
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        const auto it = m_upgrading.find(peerKey(socket->peerAddress(), socket->peerPort()));
        if (it == m_upgrading.end()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Copied because erase() destroys the entry, and erased before the signal so that no
        // receiver finds it still pending.
        const HttpHead head = it.value();
        m_upgrading.erase(it);
        emit webSocketOpened(socket, head);
    }
}

} // namespace velmora::browser

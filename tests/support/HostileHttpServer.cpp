/*
 * Accepts connections on a free loopback port and gives one scripted answer on each. onData()
 * gathers bytes until the request is complete, answerFor() picks the answer by its target, and
 * respond() sends it at the chosen pace. Slow answers are driven by a timer through tick(), large
 * ones by the socket's bytesWritten signal through feed(). It all happens in signal handlers, so
 * the thread's event loop must run for anything to be served.
 */
#include "HostileHttpServer.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

namespace velmora::test {

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
// The stream writes only while the socket holds less than this, so the server itself stays small.
constexpr qint64 kMaxQueuedBytes = 256 * 1024;

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

// The state of one client. It takes over the socket as its child, so deleting it after the
// disconnect also removes the socket, any trickle timer and the signal handlers that hold a
// pointer to it.
struct HostileHttpServer::Connection : QObject {
    explicit Connection(QTcpSocket* s, QObject* parent) : QObject(parent), socket(s) { s->setParent(this); }
    QTcpSocket* socket;
    QByteArray received;
    bool answered = false;
    QByteArray trickle; // what the ticks send, then spaces
    qsizetype trickled = 0;
    qint64 streamLeft = 0;
    bool streaming = false;
};

HostileHttpServer::HostileHttpServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &HostileHttpServer::onConnection);
}

HostileHttpServer::~HostileHttpServer() = default;

bool HostileHttpServer::listen(QString* why) {
    // Port 0 lets the system choose a free port, which port() then reports.
    if (server_.listen(QHostAddress::LocalHost, 0)) return true;
    *why = QStringLiteral("cannot listen on 127.0.0.1: ") + server_.errorString();
    return false;
}

int HostileHttpServer::connections() const {
    // findChildren() searches recursively, which is needed because each socket is a child of its
    // Connection. Sockets that are closing or waiting for deletion are left out by their state.
    const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>();
    return int(std::count_if(sockets.begin(), sockets.end(), [](const QTcpSocket* s) {
        return s->state() == QAbstractSocket::ConnectedState;
    }));
}

// Routes are tried in the order they were added, so "/a" added first hides a later "/a/b". An
// empty pathPart replaces the fallback, which until then is a 200 with an empty body.
void HostileHttpServer::answer(const QByteArray& pathPart, Answer answer) {
    if (pathPart.isEmpty())
        fallback_ = std::move(answer);
    else
        routes_.append({pathPart, std::move(answer)});
}

const HostileHttpServer::Answer& HostileHttpServer::answerFor(const QByteArray& target) const {
    for (const auto& [part, a] : routes_)
        if (target.contains(part)) return a;
    return fallback_;
}

void HostileHttpServer::onConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto* c = new Connection(socket, this);
        connect(socket, &QTcpSocket::readyRead, c, [this, c] { onData(c); });
        connect(socket, &QTcpSocket::bytesWritten, c, [this, c] { feed(c); });
        connect(socket, &QTcpSocket::disconnected, c, &QObject::deleteLater);
    }
}

void HostileHttpServer::onData(Connection* c) {
    c->received += c->socket->readAll();
    // One answer per connection: whatever the client sends afterwards is read but not looked at.
    if (c->answered) return;
    if (c->received.startsWith('\x16')) {
        // A TLS client hello on this plain port: answered in plain HTTP, as such servers do.
        c->answered = true;
        requests_.append(QStringLiteral("TLS"));
        c->socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->socket->disconnectFromHost();
        return;
    }
    const qsizetype headEnd = c->received.indexOf("\r\n\r\n");
    // The head is not complete yet; the next readyRead comes back here with more bytes in
    // `received`.
    if (headEnd < 0) return;
    const QList<QByteArray> lines = c->received.left(headEnd).split('\n');
    qint64 bodyLength = 0;
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            bodyLength = line.mid(colon + 1).trimmed().toLongLong();
    }
    // Waits for the announced body too. With the head ending at 100 and a Content-Length of 20,
    // nothing is answered before 124 bytes are here, the 4 being the blank line.
    if (c->received.size() < headEnd + 4 + bodyLength) return;
    c->answered = true;
    // value() gives empty strings for a malformed request line; the empty target then matches no
    // route and gets the fallback.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray target = requestLine.value(1);
    requests_.append(QString::fromLatin1(requestLine.value(0) + ' ' + target));
    respond(c, answerFor(target));
}

void HostileHttpServer::respond(Connection* c, const Answer& a) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason(a.status) + "\r\n";
    if (!a.contentType.isEmpty()) head += "Content-Type: " + a.contentType + "\r\n";
    for (const auto& [name, value] : a.headers)
        head += name + ": " + value + "\r\n";
    switch (a.pace) {
    case Answer::Pace::whole: {
        // A body of 10 bytes announced as 1000 goes out as those 10 bytes on a connection that
        // stays open. A smaller announced length holds it open as well, because only an equal one
        // counts as complete.
        const qint64 length = a.announcedLength.value_or(a.body.size());
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        const bool complete = length == a.body.size();
        if (complete) head += "Connection: close\r\n";
        c->socket->write(head + "\r\n" + a.body);
        // An answer that announces more than it sends holds the connection, as a stalled service would.
        if (complete) c->socket->disconnectFromHost();
        return;
    }
    case Answer::Pace::trickle:
    case Answer::Pace::trickleBody: {
        // Without a Content-Length the body lasts until the connection closes, and the server does
        // not close it here, so the client never sees an end.
        head += "Connection: close\r\n\r\n";
        if (a.pace == Answer::Pace::trickle) {
            c->trickle = head + a.body;
        } else {
            c->socket->write(head);
            c->trickle = a.body;
        }
        auto* timer = new QTimer(c);
        connect(timer, &QTimer::timeout, c, [this, c] { tick(c); });
        timer->start(a.tickMs);
        return;
    }
    case Answer::Pace::stream:
        head += "Transfer-Encoding: chunked\r\n\r\n";
        c->socket->write(head);
        c->streamLeft = a.streamBytes;
        c->streaming = true;
        feed(c);
        return;
    }
}

void HostileHttpServer::tick(Connection* c) {
    // After the prepared bytes come spaces without end. They may follow a JSON text, so the body
    // stays well formed while it keeps growing.
    const char byte = c->trickled < c->trickle.size() ? c->trickle.at(c->trickled) : ' ';
    ++c->trickled;
    c->socket->write(&byte, 1);
}

void HostileHttpServer::feed(Connection* c) {
    if (!c->streaming) return;
    static const QByteArray filler(kChunkBytes, 'x');
    // The queue is checked before each chunk, so it can exceed the limit by one chunk and its
    // framing. When the loop stops here, the next bytesWritten calls feed() again.
    while (c->streamLeft > 0 && c->socket->bytesToWrite() < kMaxQueuedBytes &&
           c->socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 n = std::min(c->streamLeft, kChunkBytes);
        // Chunk sizes are hexadecimal: 150000 bytes go out as chunks of 10000, 10000 and 49f0,
        // that is 65536, 65536 and 18928 bytes.
        c->socket->write(QByteArray::number(n, 16) + "\r\n");
        c->socket->write(filler.constData(), n);
        c->socket->write("\r\n");
        c->streamLeft -= n;
        streamed_ += n;
    }
    if (c->streamLeft == 0) {
        // Cleared first, so later bytesWritten signals return at the top and the closing chunk is
        // sent once. disconnectFromHost() still lets the queued bytes go out.
        c->streaming = false;
        c->socket->write("0\r\n\r\n");
        c->socket->disconnectFromHost();
    }
}

} // namespace velmora::test

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <optional>
#include <utility>

class QTcpSocket;

namespace velmora::test {

// An HTTP/1.1 server on 127.0.0.1 that answers every request the way a broken or hostile service might:
// too slowly, too much, in the wrong shape, or somewhere else. It runs on the test's event loop and records
// the requests it got.
class HostileHttpServer : public QObject {
  public:
    struct Answer {
        enum class Pace {
            whole,       // the answer at once; the connection is held open when it announces more
            trickle,     // everything, status line included, one byte per tick, forever
            trickleBody, // the head at once, then the body one byte per tick, forever
            stream,      // the head, then streamBytes of chunked body as fast as the client takes it
        };
        Pace pace = Pace::whole;
        int status = 200;
        QByteArray contentType = "application/json; charset=UTF-8";
        QByteArray body = {};
        QList<std::pair<QByteArray, QByteArray>> headers = {}; // more header lines, e.g. Location
        std::optional<qint64> announcedLength = {};            // Content-Length other than the body's own
        qint64 streamBytes = 0;
        int tickMs = 100;
    };

    explicit HostileHttpServer(QObject* parent = nullptr);
    ~HostileHttpServer() override;

    bool listen(QString* why);
    quint16 port() const { return server_.serverPort(); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    // The answer to every request whose target contains pathPart (the first route that matches), or to
    // every other request (an empty pathPart).
    void answer(const QByteArray& pathPart, Answer answer);

    // "METHOD target" of each request, in order; "TLS" for a connection that opened with a TLS hello.
    QStringList requests() const { return requests_; }
    // Clients connected right now.
    int connections() const;
    // Body bytes the streams have sent so far.
    qint64 streamedBytes() const { return streamed_; }

  private:
    struct Connection;
    void onConnection();
    void onData(Connection* c);
    void respond(Connection* c, const Answer& a);
    void feed(Connection* c);
    void tick(Connection* c);
    const Answer& answerFor(const QByteArray& target) const;

    QTcpServer server_;
    QList<std::pair<QByteArray, Answer>> routes_;
    Answer fallback_;
    QStringList requests_;
    qint64 streamed_ = 0;
};

} // namespace velmora::test

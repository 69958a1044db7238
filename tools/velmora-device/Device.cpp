/*
 * Plays the tablet's end of the link: it listens on a TCP port or local socket, keeps one current
 * session with the computer, and reports what happens as JSON lines in the event log. An accepted
 * socket is wrapped in a DeviceSession, greeted with the model and the screen size, and then
 * started; its frames come back through onFrame, which answers pings, notes the presence name and
 * passes video to the decoder. Commands go the other way, through sendToComputer. The options, the
 * counters and the single decoder belong to the device and outlive a session, so the status line
 * covers all connections so far.
 */
#include "Device.h"

#include "LinkMessages.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QImageWriter>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>

namespace velmora::device {

namespace {
// CLOCK_MONOTONIC nanoseconds as a decimal string (a JSON number would lose digits): a host on the same
// machine shares the clock.
QString monotonicNow() {
    return QString::number(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}
} // namespace

// The framing is chosen from m_options, not from the parameter, which has been moved from by then;
// m_options must therefore stay declared before m_framing. USB framing is the default when the
// options name none.
Device::Device(DeviceOptions options, EventLog& log, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_log(log),
      m_framing(m_options.framing ? m_options.framing : std::make_shared<UsbFraming>()) {}

Device::~Device() {
    // The session is a child object that QObject would delete only after the members here are
    // gone. Closing it in the destructor body means a handler that runs in response still finds
    // them alive.
    if (m_session) m_session->close(QStringLiteral("quit"), false);
}

// Opens the endpoint named in the options. On failure it returns false with error set, and neither
// m_endpoint nor the "listening" event is produced.
bool Device::listen(QString& error) {
    const QString& requested = m_options.listen;
    if (requested.startsWith(QLatin1String("tcp:"))) {
        bool ok = false;
        const uint port = requested.mid(4).toUInt(&ok);
        // The range check comes before the cast to quint16: 65536 would otherwise wrap to 0, which
        // asks for any free port.
        if (!ok || port > 65535) {
            error = QStringLiteral("bad port in %1").arg(requested);
            return false;
        }
        m_tcpServer = new QTcpServer(this);
        // Binds to the loopback address, so other machines cannot connect directly.
        if (!m_tcpServer->listen(QHostAddress::LocalHost, quint16(port))) {
            error = QStringLiteral("cannot listen on %1: %2").arg(requested, m_tcpServer->errorString());
            return false;
        }
        connect(m_tcpServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_tcpServer->nextPendingConnection())
                accept(s);
        });
        // Uses the port actually bound: "tcp:0" lets the system pick one, and the endpoint then
        // shows that number.
        m_endpoint = QStringLiteral("tcp:%1").arg(m_tcpServer->serverPort());
    } else if (requested.startsWith(QLatin1String("unix:"))) {
        const QString path = requested.mid(5);
        if (path.isEmpty()) {
            error = QStringLiteral("no socket path in %1").arg(requested);
            return false;
        }
        m_localServer = new QLocalServer(this);
        // Access is limited to the current user; this must be set before listen(), which applies
        // it.
        m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
        // A socket file left by an earlier run would make the listen fail.
        QLocalServer::removeServer(path);
        if (!m_localServer->listen(path)) {
            error = QStringLiteral("cannot listen on %1: %2").arg(requested, m_localServer->errorString());
            return false;
        }
        connect(m_localServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = m_localServer->nextPendingConnection())
                accept(s);
        });
        m_endpoint = QStringLiteral("unix:%1").arg(m_localServer->fullServerName());
    } else {
        error = QStringLiteral("endpoint must be tcp:PORT or unix:PATH, not %1").arg(requested);
        return false;
    }
    m_log.emitEvent("listening", {{"endpoint", m_endpoint}, {"framing", m_framing->name()}});
    return true;
}

// Makes the socket the current session. The order matters: the old session is closed first, the
// handlers are connected before anything is sent, and the session is started last, after the
// greeting.
void Device::accept(QIODevice* socket) {
    const int id = m_nextConnectionId++;
    ++m_connections;
    // One Mac at a time: a new connection is the Mac (or another one) coming back, so the
    // old one is dropped.
    if (m_session && m_session->isOpen())
        m_session->close(QStringLiteral("replaced by connection %1").arg(id), false);

    auto* session = new DeviceSession(id, socket, m_framing, m_options.maxFrame, this);
    m_session = session;
    connect(session, &DeviceSession::frameReceived, this,
            [this, session](const Frame& frame) { onFrame(session, frame); });
    connect(session, &DeviceSession::protocolError, this, [this, session](const QString& message) {
        ++m_protocolErrors;
        m_log.emitEvent("error", {{"connection", session->id()}, {"message", message}});
    });
    connect(session, &DeviceSession::closed, this,
            [this, session](const QString& reason) { onSessionClosed(session, reason); });

    // The decoder is shared by successive sessions, so it is reset to keep the previous stream's
    // state from mixing with the new one.
    m_decoder.reset();
    m_log.emitEvent("connected", {{"connection", id}, {"peer", session->peer()}});

    session->send(toWire(MessageType::DeviceInfo), m_options.model.toUtf8());
    m_log.emitEvent("device-info-sent", {{"connection", id}, {"model", m_options.model}});
    // Taken before the send, so the logged time is never later than the moment the message went
    // out.
    const QString screenSentAt = monotonicNow();
    session->send(toWire(MessageType::ScreenInfo),
                  screenInfoPayload(m_options.screen.width(), m_options.screen.height()));
    m_log.emitEvent("screen-sent", {{"connection", id},
                                    {"width", m_options.screen.width()},
                                    {"height", m_options.screen.height()},
                                    {"at", screenSentAt}});

    emit connected(id);
    session->start();
}

// Logs the end of a session and releases it, whether it was the current one or one already
// replaced.
void Device::onSessionClosed(DeviceSession* session, const QString& reason) {
    m_log.emitEvent("disconnected", {{"connection", session->id()}, {"reason", reason}});
    const int id = session->id();
    // A replaced session may report its end after the new one is in place; the comparison keeps
    // that from clearing the new session.
    if (m_session == session) m_session = nullptr;
    // This runs in response to the session's own signal, so deleting it directly would destroy an
    // object still in use.
    session->deleteLater();
    emit disconnected(id);
}

void Device::onFrame(DeviceSession* session, const Frame& frame) {
    switch (static_cast<MessageType>(frame.type)) {
    case MessageType::Ping: {
        ++m_pings;
        // In silent mode a ping is still counted and logged, with answered false, but gets no
        // pong.
        const bool answer = !m_options.silent;
        if (answer && session->send(toWire(MessageType::Pong), {}, 0)) ++m_pongs;
        m_log.emitEvent("ping",
                        {{"connection", session->id()}, {"tag", qint64(frame.tag)}, {"answered", answer}});
        break;
    }
    case MessageType::MacPresence: {
        const auto name = decodeUtf8(frame.payload);
        // A name that is not valid UTF-8 is kept with replacement characters instead of being
        // dropped, and the event marks it as not valid.
        m_presence = name.value_or(QString::fromUtf8(frame.payload));
        m_presenceSeen = true;
        m_log.emitEvent("presence",
                        {{"connection", session->id()}, {"name", m_presence}, {"valid", name.has_value()}});
        break;
    }
    case MessageType::VideoFrame:
        onVideoFrame(session, frame);
        break;
    default:
        // The Mac may grow new messages; an old tablet keeps going.
        ++m_ignored;
        m_log.emitEvent("ignored", {{"connection", session->id()},
                                    {"type", qint64(frame.type)},
                                    {"tag", qint64(frame.tag)},
                                    {"bytes", qint64(frame.payload.size())}});
        break;
    }
}

// Decodes one frame, updates the counters and writes one "frame" line whether or not decoding
// worked. The totals in that line already include this frame.
void Device::onVideoFrame(DeviceSession* session, const Frame& frame) {
    // Read before decoding starts, so decodedAt minus receivedAt is the time the decoder took; the
    // probe and the logging come after both readings.
    const QString receivedAt = monotonicNow();
    const H264Decoder::Result r = m_decoder.decode(frame.payload);
    // On the steady clock (CLOCK_MONOTONIC), which a host on the same machine shares.
    const qint64 decodedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    ++m_frames;
    m_videoBytes += quint64(frame.payload.size());
    if (r.keyframe) ++m_keyframes;
    if (r.decoded) ++m_decoded;
    if (!r.error.isEmpty()) ++m_errors;
    JsonLine line{{"event", QStringLiteral("frame")},
                  {"connection", session->id()},
                  {"tag", qint64(frame.tag)},
                  {"bytes", qint64(frame.payload.size())},
                  {"receivedAt", receivedAt},
                  {"keyframe", r.keyframe},
                  {"width", r.width},
                  {"height", r.height},
                  {"decoded", r.decoded},
                  {"frames", qint64(m_frames)},
                  {"keyframes", qint64(m_keyframes)},
                  {"errors", qint64(m_errors)}};
    if (!r.error.isEmpty()) line.add("error", r.error);
    if (r.decoded) {
        line.add("decodedAt", QString::number(decodedAt)); // nanoseconds; a string keeps every digit
        if (!m_options.probe.isEmpty()) line.add("probe", probeColour());
    }
    m_log.writeLine(line.toJson());
    // Emitted after the log line is written, so whatever a listener logs in response follows this
    // frame's line.
    if (r.decoded) emit pictureDecoded();
}

// The mean colour of the probed region of the latest picture, "#rrggbb"; empty when it lies outside.
QString Device::probeColour() {
    const QImage image = m_decoder.latestImage();
    // A region partly outside the picture is clipped and averaged over what remains. The empty
    // check below also keeps the later division from dividing by zero.
    const QRect area = m_options.probe.intersected(image.rect());
    if (area.isEmpty()) return {};
    // The sums need 64 bits: at 255 per pixel, a 32-bit sum would overflow after about 16.8
    // million pixels.
    quint64 red = 0, green = 0, blue = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the
    // inclusive loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            red += quint64(qRed(p));
            green += quint64(qGreen(p));
            blue += quint64(qBlue(p));
        }
    const quint64 n = quint64(area.width()) * quint64(area.height());
    // The mean is rounded down and padded to two hex digits: reds of 10 and 21 sum to 31, give 15
    // and print as "0f".
    return QStringLiteral("#%1%2%3")
        .arg(red / n, 2, 16, QLatin1Char('0'))
        .arg(green / n, 2, 16, QLatin1Char('0'))
        .arg(blue / n, 2, 16, QLatin1Char('0'));
}

// Shared path for messages sent on command. An empty string means the session accepted the
// message; otherwise it holds the reason, which ends up in the command's error reply.
QString Device::sendToComputer(MessageType type, const QByteArray& payload) {
    if (!isConnected()) return QStringLiteral("not connected");
    if (!m_session->send(toWire(type), payload)) return QStringLiteral("write failed");
    return {};
}

// The counter and the event follow a successful send, so a failed touch leaves no trace in either.
// Widening to double shows the float's real value: 0.1 is logged as about 0.10000000149.
QString Device::sendTouch(quint8 kind, float x, float y) {
    const QString err = sendToComputer(MessageType::TouchEvent, touchEventPayload(kind, x, y));
    if (!err.isEmpty()) return err;
    ++m_touchesSent;
    m_log.emitEvent(
        "touch-sent",
        {{"connection", m_session->id()}, {"kind", int(kind)}, {"x", double(x)}, {"y", double(y)}});
    return {};
}

QString Device::sendText(const QString& text) {
    const QString err = sendToComputer(MessageType::Text, text.toUtf8());
    if (!err.isEmpty()) return err;
    ++m_textsSent;
    m_log.emitEvent("text-sent", {{"connection", m_session->id()}, {"text", text}});
    return {};
}

QString Device::setScreen(QSize size) {
    // Stored before the connection check, so the new size is kept for later greetings even when
    // there is no connection or the send fails.
    m_options.screen = size;
    if (!isConnected()) return {}; // sent with the next greeting
    const QString err =
        sendToComputer(MessageType::ScreenInfo, screenInfoPayload(size.width(), size.height()));
    if (err.isEmpty())
        m_log.emitEvent(
            "screen-sent",
            {{"connection", m_session->id()}, {"width", size.width()}, {"height", size.height()}});
    return err;
}

QString Device::setModel(const QString& model) {
    // As with the screen size, the model is remembered first and sent at once only if there is a
    // connection; otherwise the next greeting carries it.
    m_options.model = model;
    if (!isConnected()) return {};
    const QString err = sendToComputer(MessageType::DeviceInfo, model.toUtf8());
    if (err.isEmpty())
        m_log.emitEvent("device-info-sent", {{"connection", m_session->id()}, {"model", model}});
    return err;
}

void Device::setSilent(bool silent) {
    // Nothing is sent; the setting is read when the next ping arrives.
    m_options.silent = silent;
}

// Saves the decoder's latest picture and needs no open connection.
QString Device::snapshot(const QString& path) {
    const QImage image = m_decoder.latestImage();
    if (image.isNull()) return QStringLiteral("no picture decoded yet");
    // The format is named explicitly, so the file is a PNG whatever its extension.
    QImageWriter writer(path, "png");
    if (!writer.write(image)) return QStringLiteral("cannot write %1: %2").arg(path, writer.errorString());
    m_log.emitEvent(
        "snapshot",
        {{"path", QFileInfo(path).absoluteFilePath()}, {"width", image.width()}, {"height", image.height()}});
    return {};
}

// Ends the current session but leaves the server listening, so the computer can connect again.
QString Device::disconnectCurrent() {
    if (!isConnected()) return QStringLiteral("not connected");
    m_session->close(QStringLiteral("disconnect command"));
    return {};
}

// Builds the status from current state without changing it. With no connection, "connection" is 0;
// "presence" is null until a presence message has arrived, which sets it apart from an empty name.
QByteArray Device::statusLine() const {
    JsonLine line{{"event", QStringLiteral("status")},
                  {"endpoint", m_endpoint},
                  {"connected", isConnected()},
                  {"connection", isConnected() ? m_session->id() : 0},
                  {"connections", qint64(m_connections)},
                  {"model", m_options.model},
                  {"width", m_options.screen.width()},
                  {"height", m_options.screen.height()},
                  {"silent", m_options.silent},
                  {"presence", m_presenceSeen ? QJsonValue(m_presence) : QJsonValue()},
                  {"pings", qint64(m_pings)},
                  {"pongs", qint64(m_pongs)},
                  {"frames", qint64(m_frames)},
                  {"keyframes", qint64(m_keyframes)},
                  {"decoded", qint64(m_decoded)},
                  {"errors", qint64(m_errors)},
                  {"videoBytes", qint64(m_videoBytes)},
                  {"pictureWidth", m_decoder.pictureWidth()},
                  {"pictureHeight", m_decoder.pictureHeight()},
                  {"ignored", qint64(m_ignored)},
                  {"protocolErrors", qint64(m_protocolErrors)},
                  {"touchesSent", qint64(m_touchesSent)},
                  {"textsSent", qint64(m_textsSent)}};
    return line.toJson();
}

} // namespace velmora::device

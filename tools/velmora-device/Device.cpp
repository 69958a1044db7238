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

Device::Device(DeviceOptions options, EventLog& log, QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(log),
      framing_(options_.framing ? options_.framing : std::make_shared<UsbFraming>()) {}

Device::~Device() {
    if (session_) session_->close(QStringLiteral("quit"), false);
}

bool Device::listen(QString& error) {
    const QString& requested = options_.listen;
    if (requested.startsWith(QLatin1String("tcp:"))) {
        bool ok = false;
        const uint port = requested.mid(4).toUInt(&ok);
        if (!ok || port > 65535) {
            error = QStringLiteral("bad port in %1").arg(requested);
            return false;
        }
        tcpServer_ = new QTcpServer(this);
        if (!tcpServer_->listen(QHostAddress::LocalHost, quint16(port))) {
            error = QStringLiteral("cannot listen on %1: %2").arg(requested, tcpServer_->errorString());
            return false;
        }
        connect(tcpServer_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = tcpServer_->nextPendingConnection())
                accept(s);
        });
        endpoint_ = QStringLiteral("tcp:%1").arg(tcpServer_->serverPort());
    } else if (requested.startsWith(QLatin1String("unix:"))) {
        const QString path = requested.mid(5);
        if (path.isEmpty()) {
            error = QStringLiteral("no socket path in %1").arg(requested);
            return false;
        }
        localServer_ = new QLocalServer(this);
        localServer_->setSocketOptions(QLocalServer::UserAccessOption);
        // A socket file left by an earlier run would make the listen fail.
        QLocalServer::removeServer(path);
        if (!localServer_->listen(path)) {
            error = QStringLiteral("cannot listen on %1: %2").arg(requested, localServer_->errorString());
            return false;
        }
        connect(localServer_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = localServer_->nextPendingConnection())
                accept(s);
        });
        endpoint_ = QStringLiteral("unix:%1").arg(localServer_->fullServerName());
    } else {
        error = QStringLiteral("endpoint must be tcp:PORT or unix:PATH, not %1").arg(requested);
        return false;
    }
    log_.emitEvent("listening", {{"endpoint", endpoint_}, {"framing", framing_->name()}});
    return true;
}

void Device::accept(QIODevice* socket) {
    const int id = nextConnectionId_++;
    ++connections_;
    // One Mac at a time: a new connection is the Mac (or another one) coming back, so the
    // old one is dropped.
    if (session_ && session_->isOpen())
        session_->close(QStringLiteral("replaced by connection %1").arg(id), false);

    auto* session = new DeviceSession(id, socket, framing_, options_.maxFrame, this);
    session_ = session;
    connect(session, &DeviceSession::frameReceived, this,
            [this, session](const Frame& frame) { onFrame(session, frame); });
    connect(session, &DeviceSession::protocolError, this, [this, session](const QString& message) {
        ++protocolErrors_;
        log_.emitEvent("error", {{"connection", session->id()}, {"message", message}});
    });
    connect(session, &DeviceSession::closed, this,
            [this, session](const QString& reason) { onSessionClosed(session, reason); });

    decoder_.reset();
    log_.emitEvent("connected", {{"connection", id}, {"peer", session->peer()}});

    session->send(toWire(MessageType::DeviceInfo), options_.model.toUtf8());
    log_.emitEvent("device-info-sent", {{"connection", id}, {"model", options_.model}});
    const QString screenSentAt = monotonicNow();
    session->send(toWire(MessageType::ScreenInfo),
                  screenInfoPayload(options_.screen.width(), options_.screen.height()));
    log_.emitEvent("screen-sent", {{"connection", id},
                                   {"width", options_.screen.width()},
                                   {"height", options_.screen.height()},
                                   {"at", screenSentAt}});

    emit connected(id);
    session->start();
}

void Device::onSessionClosed(DeviceSession* session, const QString& reason) {
    log_.emitEvent("disconnected", {{"connection", session->id()}, {"reason", reason}});
    const int id = session->id();
    if (session_ == session) session_ = nullptr;
    session->deleteLater();
    emit disconnected(id);
}

void Device::onFrame(DeviceSession* session, const Frame& frame) {
    switch (static_cast<MessageType>(frame.type)) {
    case MessageType::Ping: {
        ++pings_;
        const bool answer = !options_.silent;
        if (answer && session->send(toWire(MessageType::Pong), {}, 0)) ++pongs_;
        log_.emitEvent("ping",
                       {{"connection", session->id()}, {"tag", qint64(frame.tag)}, {"answered", answer}});
        break;
    }
    case MessageType::MacPresence: {
        const auto name = decodeUtf8(frame.payload);
        presence_ = name.value_or(QString::fromUtf8(frame.payload));
        presenceSeen_ = true;
        log_.emitEvent("presence",
                       {{"connection", session->id()}, {"name", presence_}, {"valid", name.has_value()}});
        break;
    }
    case MessageType::VideoFrame:
        onVideoFrame(session, frame);
        break;
    default:
        // The Mac may grow new messages; an old tablet keeps going.
        ++ignored_;
        log_.emitEvent("ignored", {{"connection", session->id()},
                                   {"type", qint64(frame.type)},
                                   {"tag", qint64(frame.tag)},
                                   {"bytes", qint64(frame.payload.size())}});
        break;
    }
}

void Device::onVideoFrame(DeviceSession* session, const Frame& frame) {
    const QString receivedAt = monotonicNow();
    const H264Decoder::Result r = decoder_.decode(frame.payload);
    // On the steady clock (CLOCK_MONOTONIC), which a host on the same machine shares.
    const qint64 decodedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    ++frames_;
    videoBytes_ += quint64(frame.payload.size());
    if (r.keyframe) ++keyframes_;
    if (r.decoded) ++decoded_;
    if (!r.error.isEmpty()) ++errors_;
    JsonLine line{{"event", QStringLiteral("frame")},
                  {"connection", session->id()},
                  {"tag", qint64(frame.tag)},
                  {"bytes", qint64(frame.payload.size())},
                  {"receivedAt", receivedAt},
                  {"keyframe", r.keyframe},
                  {"width", r.width},
                  {"height", r.height},
                  {"decoded", r.decoded},
                  {"frames", qint64(frames_)},
                  {"keyframes", qint64(keyframes_)},
                  {"errors", qint64(errors_)}};
    if (!r.error.isEmpty()) line.add("error", r.error);
    if (r.decoded) {
        line.add("decodedAt", QString::number(decodedAt)); // nanoseconds; a string keeps every digit
        if (!options_.probe.isEmpty()) line.add("probe", probeColour());
    }
    log_.writeLine(line.toJson());
    if (r.decoded) emit pictureDecoded();
}

// The mean colour of the probed region of the latest picture, "#rrggbb"; empty when it lies outside.
QString Device::probeColour() {
    const QImage image = decoder_.latestImage();
    const QRect area = options_.probe.intersected(image.rect());
    if (area.isEmpty()) return {};
    quint64 red = 0, green = 0, blue = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            red += quint64(qRed(p));
            green += quint64(qGreen(p));
            blue += quint64(qBlue(p));
        }
    const quint64 n = quint64(area.width()) * quint64(area.height());
    return QStringLiteral("#%1%2%3")
        .arg(red / n, 2, 16, QLatin1Char('0'))
        .arg(green / n, 2, 16, QLatin1Char('0'))
        .arg(blue / n, 2, 16, QLatin1Char('0'));
}

QString Device::sendToComputer(MessageType type, const QByteArray& payload) {
    if (!isConnected()) return QStringLiteral("not connected");
    if (!session_->send(toWire(type), payload)) return QStringLiteral("write failed");
    return {};
}

QString Device::sendTouch(quint8 kind, float x, float y) {
    const QString err = sendToComputer(MessageType::TouchEvent, touchEventPayload(kind, x, y));
    if (!err.isEmpty()) return err;
    ++touchesSent_;
    log_.emitEvent("touch-sent",
                   {{"connection", session_->id()}, {"kind", int(kind)}, {"x", double(x)}, {"y", double(y)}});
    return {};
}

QString Device::sendText(const QString& text) {
    const QString err = sendToComputer(MessageType::Text, text.toUtf8());
    if (!err.isEmpty()) return err;
    ++textsSent_;
    log_.emitEvent("text-sent", {{"connection", session_->id()}, {"text", text}});
    return {};
}

QString Device::setScreen(QSize size) {
    options_.screen = size;
    if (!isConnected()) return {}; // sent with the next greeting
    const QString err =
        sendToComputer(MessageType::ScreenInfo, screenInfoPayload(size.width(), size.height()));
    if (err.isEmpty())
        log_.emitEvent("screen-sent",
                       {{"connection", session_->id()}, {"width", size.width()}, {"height", size.height()}});
    return err;
}

QString Device::setModel(const QString& model) {
    options_.model = model;
    if (!isConnected()) return {};
    const QString err = sendToComputer(MessageType::DeviceInfo, model.toUtf8());
    if (err.isEmpty()) log_.emitEvent("device-info-sent", {{"connection", session_->id()}, {"model", model}});
    return err;
}

void Device::setSilent(bool silent) {
    options_.silent = silent;
}

QString Device::snapshot(const QString& path) {
    const QImage image = decoder_.latestImage();
    if (image.isNull()) return QStringLiteral("no picture decoded yet");
    QImageWriter writer(path, "png");
    if (!writer.write(image)) return QStringLiteral("cannot write %1: %2").arg(path, writer.errorString());
    log_.emitEvent(
        "snapshot",
        {{"path", QFileInfo(path).absoluteFilePath()}, {"width", image.width()}, {"height", image.height()}});
    return {};
}

QString Device::disconnectCurrent() {
    if (!isConnected()) return QStringLiteral("not connected");
    session_->close(QStringLiteral("disconnect command"));
    return {};
}

QByteArray Device::statusLine() const {
    JsonLine line{{"event", QStringLiteral("status")},
                  {"endpoint", endpoint_},
                  {"connected", isConnected()},
                  {"connection", isConnected() ? session_->id() : 0},
                  {"connections", qint64(connections_)},
                  {"model", options_.model},
                  {"width", options_.screen.width()},
                  {"height", options_.screen.height()},
                  {"silent", options_.silent},
                  {"presence", presenceSeen_ ? QJsonValue(presence_) : QJsonValue()},
                  {"pings", qint64(pings_)},
                  {"pongs", qint64(pongs_)},
                  {"frames", qint64(frames_)},
                  {"keyframes", qint64(keyframes_)},
                  {"decoded", qint64(decoded_)},
                  {"errors", qint64(errors_)},
                  {"videoBytes", qint64(videoBytes_)},
                  {"pictureWidth", decoder_.pictureWidth()},
                  {"pictureHeight", decoder_.pictureHeight()},
                  {"ignored", qint64(ignored_)},
                  {"protocolErrors", qint64(protocolErrors_)},
                  {"touchesSent", qint64(touchesSent_)},
                  {"textsSent", qint64(textsSent_)}};
    return line.toJson();
}

} // namespace velmora::device

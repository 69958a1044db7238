#pragma once

#include "DeviceSession.h"
#include "EventLog.h"
#include "Framing.h"
#include "H264Decoder.h"
#include "LinkMessages.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>

class QLocalServer;
class QTcpServer;

namespace velmora::device {

struct DeviceOptions {
    QString listen; // "tcp:PORT" or "unix:/path"
    QString model = QStringLiteral("iPad Pro (simulated)");
    QSize screen{2048, 1536};
    bool silent = false;                    // leave pings unanswered
    quint32 maxFrame = 16u * 1024u * 1024u; // largest payload accepted from the Mac
    std::shared_ptr<const Framing> framing = std::make_shared<UsbFraming>(); // how messages are delimited
    // A region of the picture whose mean colour each decoded frame reports ("probe"); empty: none.
    QRect probe;
};

// The tablet: listens for the Mac, greets each connection with deviceInfo and screenInfo,
// answers pings, decodes the video and sends touches and text when told to. Every observation
// goes to the event log as one JSON line.
class Device : public QObject {
    Q_OBJECT
  public:
    Device(DeviceOptions options, EventLog& log, QObject* parent = nullptr);
    ~Device() override;

    // Starts listening; on failure returns false with the reason in `error`.
    bool listen(QString& error);
    QString endpoint() const { return m_endpoint; }

    bool isConnected() const { return m_session && m_session->isOpen(); }

    // Commands. Each returns an empty string on success, else the reason it failed.
    QString sendTouch(quint8 kind, float x, float y);
    QString sendText(const QString& text);
    QString setScreen(QSize size);
    QString setModel(const QString& model);
    QString snapshot(const QString& path);
    QString disconnectCurrent();
    void setSilent(bool silent);

    // Counters and state as one JSON line.
    QByteArray statusLine() const;

    // The latest decoded picture, for the window.
    QImage latestImage() { return m_decoder.latestImage(); }
    QSize screenSize() const { return m_options.screen; }

  signals:
    void connected(int connection);
    void disconnected(int connection);
    void pictureDecoded();

  private:
    void accept(QIODevice* socket);
    void onFrame(DeviceSession* session, const Frame& frame);
    void onVideoFrame(DeviceSession* session, const Frame& frame);
    QString probeColour();
    void onSessionClosed(DeviceSession* session, const QString& reason);
    QString sendToComputer(MessageType type, const QByteArray& payload);

    DeviceOptions m_options;
    EventLog& m_log;
    std::shared_ptr<const Framing> m_framing;
    QTcpServer* m_tcpServer = nullptr;
    QLocalServer* m_localServer = nullptr;
    QString m_endpoint;
    QPointer<DeviceSession> m_session;
    H264Decoder m_decoder;

    int m_nextConnectionId = 1;
    QString m_presence;
    bool m_presenceSeen = false;
    quint64 m_connections = 0;
    quint64 m_pings = 0;
    quint64 m_pongs = 0;
    quint64 m_frames = 0;
    quint64 m_keyframes = 0;
    quint64 m_decoded = 0;
    quint64 m_errors = 0;
    quint64 m_videoBytes = 0;
    quint64 m_ignored = 0;
    quint64 m_touchesSent = 0;
    quint64 m_textsSent = 0;
    quint64 m_protocolErrors = 0;
};

} // namespace velmora::device

#pragma once

#include "platform/mutter/MutterDesktop.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::mutter {

class PipeWireConsumer;

// Receives the session's signals on a thread of its own, so the caller may wait for them without
// running (and re-entering) its own event loop.
class CastSignals : public QObject {
    Q_OBJECT
  public:
    std::optional<uint> waitForNode(std::chrono::milliseconds timeout);
    bool closed() const;
    // Runs on the signal thread when the session closes; set before the session starts.
    std::function<void()> onClosed;

  public slots:
    void streamAdded(uint node);
    void sessionClosed();

  private:
    friend class CastSession;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<uint> m_node;
    bool m_closed = false;
};

// One screen cast held on Mutter, with its PipeWire consumer. A virtual cast is tied to a remote-desktop
// session (pointer events go to its stream) and makes a monitor of the size the consumer asks for; a
// monitor cast records an existing monitor. Destroying it stops the session, and with a virtual cast
// the monitor goes. If the process dies, its bus connection closes and Mutter ends the session itself.
class CastSession {
  public:
    static std::shared_ptr<CastSession> startVirtual(const MutterDesktop& desktop, QSize size, QString* why);
    static std::shared_ptr<CastSession> startMonitor(const MutterDesktop& desktop, const QString& connector,
                                                     QString* why);
    ~CastSession();
    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;

    // The monitor's connector ("Meta-1") and the identifier the display list knows it by.
    QString connector() const { return m_connector; }
    uint32_t displayID() const;
    QSize size() const { return m_size; }
    std::shared_ptr<PipeWireConsumer> consumer() const { return m_consumer; }
    bool isClosed() const;

    // Absolute pointer motion in the stream's pixels, and the left button (virtual casts only). Sent without
    // waiting for an answer: a compositor that stops answering holds no caller. False when not sent.
    bool movePointer(QPointF streamPosition);
    bool pressLeftButton(bool pressed);
    // Called on the signal thread when Mutter closes the session (GNOME's "stop sharing", the monitor
    // switched off); set right after the session started.
    void setOnClosed(std::function<void()> onClosed);

  private:
    CastSession() = default;
    bool begin(const MutterDesktop& desktop, bool withRemoteDesktop, QString* why);
    bool connectStream(const MutterDesktop& desktop, QSize size, QString* why);
    bool callSession(const QString& path, const QString& interface, const QString& method,
                     const QList<QVariant>& arguments, QString* why, QList<QVariant>* out = nullptr);
    bool sendToSession(const QString& method, const QList<QVariant>& arguments);
    void stopSession();

    QString m_connectionName;
    std::optional<QDBusConnection> m_bus;
    QThread m_signalThread;
    std::unique_ptr<CastSignals> m_signals;
    QString m_remoteDesktopPath; // empty for a monitor cast
    QString m_screenCastPath;
    QString m_streamPath;
    std::shared_ptr<PipeWireConsumer> m_consumer;
    QString m_connector;
    QSize m_size;
};

} // namespace velmora::mutter

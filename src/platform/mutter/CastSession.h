#pragma once

#include "platform/Desktop.h"
#include "platform/mutter/MutterConnection.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::pipewire {
class PipeWireConsumer;
}

namespace velmora::mutter {

// How long Mutter has for each step of making a cast (a call's answer, the stream, its format, the
// monitor): a compositor that takes longer is taken as hung.
constexpr int kAnswerTimeoutMs = 5000;

// Receives the session's Closed signal on a thread of its own, so a session's end is heard whatever the
// main thread does.
class CastSignals : public QObject {
    Q_OBJECT
  public:
    bool closed() const;
    // Runs on the signal thread when the session closes; set before the session starts.
    std::function<void()> onClosed;

  public slots:
    void sessionClosed();

  private:
    friend class CastSession;
    mutable std::mutex m_mutex;
    bool m_closed = false;
};

// One screen cast held on Mutter, with its PipeWire consumer. A virtual cast is tied to a remote-desktop
// session (pointer events go to its stream) and makes a monitor of the size the consumer asks for; a
// monitor cast records an existing monitor, and is tied to a remote-desktop session of its own when it
// moves the pointer too (a mirrored monitor). Destroying it stops the session without waiting for an
// answer and closes its bus connection, and with a virtual cast the monitor goes. If the process dies,
// its bus connection closes and Mutter ends the session itself.
class CastSession {
  public:
    // The cast with the layout that shows its monitor, or null with why not.
    using Started = std::function<void(std::shared_ptr<CastSession> cast, std::optional<DisplayState> state,
                                       const Desktop::Refusal& refusal)>;
    // Makes a virtual monitor of `size` without waiting for anything: each step is asked of Mutter
    // asynchronously and must be answered within kAnswerTimeoutMs (a step that is not is a retryable
    // refusal). `done` runs on context's thread, never before this returns and not once context is gone;
    // destroying context abandons the cast.
    static void startVirtual(const MutterConnection& desktop, QSize size, QObject* context, Started done);
    // Records an existing monitor (by its connector) the same way, with the same deadline for each step; the
    // cast's size is the stream's. No layout comes with the answer.
    static void startMonitor(const MutterConnection& desktop, const QString& connector, QObject* context,
                             Started done);
    // The same, tied to a remote-desktop session of its own (one more step, with the same deadline), so the
    // pointer can be moved over the monitor: a mirrored monitor's touches.
    static void startMonitorWithPointer(const MutterConnection& desktop, const QString& connector,
                                        QObject* context, Started done);
    ~CastSession();
    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;

    // The monitor's connector ("Meta-1") and the identifier the display list knows it by.
    QString connector() const { return m_connector; }
    uint32_t displayID() const;
    QSize size() const { return m_size; }
    // Its monitor was made for it (and goes with it), rather than recorded.
    bool isVirtual() const { return m_virtual; }
    std::shared_ptr<pipewire::PipeWireConsumer> consumer() const { return m_consumer; }
    bool isClosed() const;
    // The remote-desktop session's object path (empty for a monitor cast without the pointer), and the name
    // of the bus connection that owns the session (QDBusConnection(name)): Mutter takes a session's Stop only
    // from the connection that made it.
    QString remoteDesktopPath() const { return m_remoteDesktopPath; }
    QString connectionName() const { return m_connectionName; }

    // The left button (casts with a remote-desktop session only), sent without waiting for an answer: a
    // compositor that stops answering holds no caller. False when not sent.
    bool pressLeftButton(bool pressed);
    // Absolute pointer motion in the stream's pixels, as a call whose answer says Mutter has taken it (never
    // waited for here). None when not sent.
    std::optional<QDBusPendingCall> movePointerCall(QPointF streamPosition);
    // Called on the signal thread when Mutter closes the session (GNOME's "stop sharing", the monitor
    // switched off); set right after the session started.
    void setOnClosed(std::function<void()> onClosed);

  private:
    friend class CastStart;
    CastSession() = default;
    // The bus connection of its own and the signal thread.
    bool open(const MutterConnection& desktop, QString* why);
    bool sendToSession(const QString& method, const QList<QVariant>& arguments);
    // Has Mutter make the session's pointer device now rather than on the first touch. Where it is the
    // seat's only pointer (a headless session, a machine without a mouse), Mutter 48 tells clients there is
    // a pointer only once it is made, and a window whose client had not yet taken its wl_pointer when the
    // motion onto it was handled gets no enter and so no button: the first tap after a start was lost.
    // Made here, well before any touch, the clients have taken it by then.
    void preparePointer();
    // Listens for the session's Closed signal.
    void watchClosed(const QString& service, const QString& path, const QString& interface);

    QString m_connectionName;
    std::optional<QDBusConnection> m_bus;
    QThread m_signalThread;
    std::unique_ptr<CastSignals> m_signals;
    QString m_remoteDesktopPath; // empty for a monitor cast without the pointer
    QString m_screenCastPath;
    QString m_streamPath;
    std::shared_ptr<pipewire::PipeWireConsumer> m_consumer;
    QString m_connector;
    QSize m_size;
    bool m_virtual = false;
};

} // namespace velmora::mutter

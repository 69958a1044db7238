#include "platform/mutter/CastSession.h"

#include "platform/pipewire/PipeWireConsumer.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace velmora::mutter {

namespace {

const QString kScreenCastService = QStringLiteral("org.gnome.Mutter.ScreenCast");
const QString kScreenCastPath = QStringLiteral("/org/gnome/Mutter/ScreenCast");
const QString kScreenCastSession = QStringLiteral("org.gnome.Mutter.ScreenCast.Session");
const QString kScreenCastStream = QStringLiteral("org.gnome.Mutter.ScreenCast.Stream");
const QString kRemoteDesktopService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kRemoteDesktopPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kRemoteDesktopSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

// The pointer is drawn into the pictures by the compositor: the encoder takes plain pictures, and a
// cursor sent as metadata would have to be drawn in by us on every picture.
constexpr uint kCursorEmbedded = 1;
constexpr int kLeftButton = 0x110; // BTN_LEFT of linux/input-event-codes.h

// The service that owns an object of a session.
QString serviceOf(const QString& path) {
    return path.startsWith(kRemoteDesktopPath) ? kRemoteDesktopService : kScreenCastService;
}

} // namespace

bool CastSignals::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void CastSignals::sessionClosed() {
    std::function<void()> report;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        report = onClosed;
    }
    if (report) report();
}

void CastSession::setOnClosed(std::function<void()> onClosed) {
    if (!m_signals) return;
    bool closedAlready = false;
    {
        std::lock_guard lock(m_signals->m_mutex);
        m_signals->onClosed = onClosed;
        closedAlready = m_signals->m_closed;
    }
    if (closedAlready && onClosed) onClosed();
}

// Makes a cast step by step on the event loop of its parent's thread: every question to Mutter is asked
// without waiting and watched with a deadline, so a compositor that hangs holds nothing but this object.
// A virtual cast (no monitor named) makes a monitor of `size`; a monitor cast records the named one at
// whatever size it has, tied to a remote-desktop session of its own when it is to move the pointer. Deleted
// once it answered, or with its parent (which abandons the cast under way).
class CastStart : public QObject {
    Q_OBJECT

  public:
    CastStart(const MutterConnection& desktop, QSize size, QString monitor, bool withPointer,
              CastSession::Started done, QObject* parent)
        : QObject(parent), m_remote(desktop.endpoints().pipewireRemote), m_size(size),
          m_monitor(std::move(monitor)), m_done(std::move(done)), m_cast(new CastSession) {
        m_stepTimer.setSingleShot(true);
        m_stepTimer.callOnTimeout(this, [this] { fail({timedOut(m_waitingFor), true}); });
        QString why;
        if (!m_cast->open(desktop, &why)) {
            // Answered on the next turn all the same: never before startVirtual returns.
            const auto failLater = [this, why] { fail({why, false}); };
            QMetaObject::invokeMethod(this, failLater, Qt::QueuedConnection);
            return;
        }
        // A virtual monitor takes the pointer through its remote-desktop session too.
        const auto castAlone = [this] { createScreenCast({}); };
        if (m_monitor.isEmpty() || withPointer)
            QMetaObject::invokeMethod(this, &CastStart::createRemoteDesktop, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(this, castAlone, Qt::QueuedConnection);
    }
    ~CastStart() override {
        if (const auto consumer = m_cast ? m_cast->m_consumer : nullptr) consumer->whenNegotiated(nullptr);
    }

  public slots:
    void streamAdded(uint node) {
        if (!m_done || m_node) return;
        m_node = node;
        if (m_started) connectConsumer();
    }

  private:
    static QString timedOut(const QString& what) {
        return QStringLiteral("GNOME did not answer within %1 s (%2)").arg(kAnswerTimeoutMs / 1000).arg(what);
    }

    // Asks without waiting; `next` gets the answer's arguments. No answer within the deadline, an error,
    // or the session closed meanwhile ends the start.
    void call(const QString& path, const QString& interface, const QString& method,
              const QList<QVariant>& arguments, std::function<void(const QList<QVariant>&)> next) {
        if (!m_done) return; // answered already
        QDBusMessage message = QDBusMessage::createMethodCall(serviceOf(path), path, interface, method);
        message.setArguments(arguments);
        watch(m_cast->m_bus->asyncCall(message, kAnswerTimeoutMs), method,
              [next = std::move(next)](const QDBusMessage& answer) { next(answer.arguments()); });
    }
    void watch(const QDBusPendingCall& pending, const QString& method,
               std::function<void(const QDBusMessage&)> next) {
        auto* watcher = new QDBusPendingCallWatcher(pending, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, watcher, method, next = std::move(next)] {
                    watcher->deleteLater();
                    const QDBusMessage answer = watcher->reply();
                    if (answer.type() != QDBusMessage::ReplyMessage) {
                        const QString name = answer.errorName();
                        // Qt's own deadline and the bus's both read as no reply.
                        if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                            name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
                            fail({timedOut(method), true});
                        else
                            fail({QStringLiteral("%1 failed: %2").arg(method, answer.errorMessage()), false});
                        return;
                    }
                    if (m_cast->isClosed()) {
                        fail({QStringLiteral("GNOME closed its screen-cast session"), false});
                        return;
                    }
                    next(answer);
                });
    }
    // A step that waits for something other than a call's answer has the same deadline.
    void waitFor(const QString& what) {
        m_waitingFor = what;
        m_stepTimer.start(kAnswerTimeoutMs);
    }

    void createRemoteDesktop() {
        call(kRemoteDesktopPath, kRemoteDesktopService, QStringLiteral("CreateSession"), {},
             [this](const QList<QVariant>& out) {
                 m_cast->m_remoteDesktopPath = out.value(0).value<QDBusObjectPath>().path();
                 m_cast->watchClosed(kRemoteDesktopService, m_cast->m_remoteDesktopPath,
                                     kRemoteDesktopSession);
                 call(m_cast->m_remoteDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("Get"), {kRemoteDesktopSession, QStringLiteral("SessionId")},
                      [this](const QList<QVariant>& id) {
                          createScreenCast({{QStringLiteral("remote-desktop-session-id"),
                                             id.value(0).value<QDBusVariant>().variant().toString()}});
                      });
             });
    }
    // `properties` name the remote-desktop session the cast is tied to, if any.
    void createScreenCast(const QVariantMap& properties) {
        call(kScreenCastPath, kScreenCastService, QStringLiteral("CreateSession"), {properties},
             [this](const QList<QVariant>& out) {
                 m_cast->m_screenCastPath = out.value(0).value<QDBusObjectPath>().path();
                 const QVariantMap record{
                     {QStringLiteral("cursor-mode"), QVariant::fromValue(kCursorEmbedded)}};
                 if (m_monitor.isEmpty()) {
                     call(m_cast->m_screenCastPath, kScreenCastSession, QStringLiteral("RecordVirtual"),
                          {record}, [this](const QList<QVariant>& stream) {
                              m_cast->m_streamPath = stream.value(0).value<QDBusObjectPath>().path();
                              // The new monitor is the one that was not there before.
                              readState([this](const DisplayState& state) {
                                  m_before = connectorsOf(state);
                                  startSession();
                              });
                          });
                     return;
                 }
                 // A recorded monitor's cast can end by itself (the monitor unplugged or no longer shared).
                 m_cast->watchClosed(kScreenCastService, m_cast->m_screenCastPath, kScreenCastSession);
                 call(m_cast->m_screenCastPath, kScreenCastSession, QStringLiteral("RecordMonitor"),
                      {m_monitor, record}, [this](const QList<QVariant>& stream) {
                          m_cast->m_streamPath = stream.value(0).value<QDBusObjectPath>().path();
                          startSession();
                      });
             });
    }
    void listenForStream() {
        m_cast->m_bus->connect(kScreenCastService, m_cast->m_streamPath, kScreenCastStream,
                               QStringLiteral("PipeWireStreamAdded"), this, SLOT(streamAdded(uint)));
    }
    void started() {
        m_started = true;
        if (!m_cast->m_remoteDesktopPath.isEmpty()) m_cast->preparePointer();
        if (m_node)
            connectConsumer();
        else
            waitFor(QStringLiteral("no PipeWire stream"));
    }
    void startSession() {
        listenForStream();
        // A tied screen cast starts with its remote-desktop session.
        const bool tied = !m_cast->m_remoteDesktopPath.isEmpty();
        call(tied ? m_cast->m_remoteDesktopPath : m_cast->m_screenCastPath,
             tied ? kRemoteDesktopSession : kScreenCastSession, QStringLiteral("Start"), {},
             [this](const QList<QVariant>&) { started(); });
    }
    void connectConsumer() {
        m_stepTimer.stop();
        QString why;
        m_cast->m_consumer = pipewire::PipeWireConsumer::connect(*m_node, m_size, m_remote, &why);
        if (!m_cast->m_consumer) {
            fail({why, false});
            return;
        }
        // The format is agreed on PipeWire's thread; the application lives as long as any thread, so the
        // news goes through it to this object, if it is still there.
        waitFor(QStringLiteral("the stream's format was not agreed"));
        m_cast->m_consumer->whenNegotiated([self = QPointer<CastStart>(this)] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self) self->negotiated();
                },
                Qt::QueuedConnection);
        });
    }
    void negotiated() {
        m_stepTimer.stop();
        QString why;
        if (!m_cast->m_consumer->waitNegotiated(std::chrono::milliseconds(0), &why)) {
            fail({why, false});
            return;
        }
        if (!m_monitor.isEmpty()) {
            // A recorded monitor is there already, at the size its stream has.
            m_cast->m_connector = m_monitor;
            m_cast->m_size = m_cast->m_consumer->negotiatedSize();
            answer(std::exchange(m_cast, nullptr), std::nullopt, {});
            return;
        }
        // The monitor appears once the consumer has agreed the size.
        waitFor(QStringLiteral("the virtual monitor did not appear"));
        lookForMonitor();
    }
    void lookForMonitor() {
        if (!m_done) return;
        readState([this](const DisplayState& state) {
            for (const MonitorInfo& m : state.monitors) {
                const MonitorMode* mode = state.currentMode(m);
                if (!m_before.contains(m.id.connector) && mode &&
                    QSize(mode->width, mode->height) == m_size && state.logicalMonitorOf(m.id.connector)) {
                    m_cast->m_connector = m.id.connector;
                    m_cast->m_size = m_size;
                    m_cast->m_virtual = true;
                    answer(std::exchange(m_cast, nullptr), state, {});
                    return;
                }
            }
            QTimer::singleShot(20, this, &CastStart::lookForMonitor);
        });
    }
    void readState(std::function<void(const DisplayState&)> next) {
        if (!m_done) return;
        registerDisplayConfigTypes();
        const QDBusMessage message =
            QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                                           QStringLiteral("GetCurrentState"));
        watch(m_cast->m_bus->asyncCall(message, kAnswerTimeoutMs), QStringLiteral("GetCurrentState"),
              [this, next = std::move(next)](const QDBusMessage& answer) {
                  QString why;
                  const std::optional<DisplayState> state = DisplayState::fromAnswer(answer, &why);
                  if (!state)
                      fail({why, false});
                  else
                      next(*state);
              });
    }

    void fail(const Desktop::Refusal& refusal) { answer(nullptr, std::nullopt, refusal); }
    void answer(std::shared_ptr<CastSession> cast, std::optional<DisplayState> state,
                const Desktop::Refusal& refusal) {
        if (!m_done) return;
        m_stepTimer.stop();
        // Nothing more is asked: answers still under way are dropped with their watchers.
        for (QDBusPendingCallWatcher* watcher : findChildren<QDBusPendingCallWatcher*>())
            watcher->disconnect(this);
        const CastSession::Started done = std::exchange(m_done, nullptr);
        deleteLater();
        done(std::move(cast), std::move(state), refusal);
    }

    static QSet<QString> connectorsOf(const DisplayState& state) {
        QSet<QString> connectors;
        for (const MonitorInfo& m : state.monitors)
            connectors.insert(m.id.connector);
        return connectors;
    }

    const QString m_remote;
    const QSize m_size;
    const QString m_monitor; // empty: a virtual cast
    CastSession::Started m_done;
    std::shared_ptr<CastSession> m_cast; // until it is handed over
    QTimer m_stepTimer;
    QString m_waitingFor;
    QSet<QString> m_before;
    std::optional<uint> m_node;
    bool m_started = false;
};

void CastSession::startVirtual(const MutterConnection& desktop, QSize size, QObject* context, Started done) {
    new CastStart(desktop, size, QString(), false, std::move(done), context);
}

void CastSession::startMonitor(const MutterConnection& desktop, const QString& connector, QObject* context,
                               Started done) {
    new CastStart(desktop, QSize(), connector, false, std::move(done), context);
}

void CastSession::startMonitorWithPointer(const MutterConnection& desktop, const QString& connector,
                                          QObject* context, Started done) {
    new CastStart(desktop, QSize(), connector, true, std::move(done), context);
}

bool CastSession::open(const MutterConnection& desktop, QString* why) {
    m_bus = connectPrivateBus(desktop.endpoints().busAddress, &m_connectionName);
    if (!m_bus->isConnected()) {
        *why = QStringLiteral("the session bus does not answer: ") + m_bus->lastError().message();
        return false;
    }
    m_signals = std::make_unique<CastSignals>();
    m_signals->moveToThread(&m_signalThread);
    m_signalThread.setObjectName(QStringLiteral("velmora-cast-signals"));
    m_signalThread.start();
    return true;
}

void CastSession::watchClosed(const QString& service, const QString& path, const QString& interface) {
    m_bus->connect(service, path, interface, QStringLiteral("Closed"), m_signals.get(),
                   SLOT(sessionClosed()));
}

uint32_t CastSession::displayID() const {
    return displayIdOfConnector(m_connector);
}

bool CastSession::isClosed() const {
    return m_signals && m_signals->closed();
}

bool CastSession::sendToSession(const QString& method, const QList<QVariant>& arguments) {
    if (m_remoteDesktopPath.isEmpty() || isClosed() || !m_bus) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kRemoteDesktopService, m_remoteDesktopPath,
                                                       kRemoteDesktopSession, method);
    call.setArguments(arguments);
    // Queued on the bus in order; the answer is not awaited.
    return m_bus->send(call);
}

std::optional<QDBusPendingCall> CastSession::movePointerCall(QPointF streamPosition) {
    if (m_remoteDesktopPath.isEmpty() || isClosed() || !m_bus) return std::nullopt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kRemoteDesktopService, m_remoteDesktopPath, kRemoteDesktopSession,
                                       QStringLiteral("NotifyPointerMotionAbsolute"));
    call.setArguments({m_streamPath, streamPosition.x(), streamPosition.y()});
    return m_bus->asyncCall(call, kAnswerTimeoutMs);
}

void CastSession::preparePointer() {
    // A motion by nothing: the pointer stays where it is, but Mutter makes the session's pointer device.
    sendToSession(QStringLiteral("NotifyPointerMotionRelative"), {0.0, 0.0});
}

bool CastSession::pressLeftButton(bool pressed) {
    return sendToSession(QStringLiteral("NotifyPointerButton"), {kLeftButton, pressed});
}

CastSession::~CastSession() {
    // Stopping the remote-desktop session stops the screen cast tied to it. Sent without waiting: a
    // compositor that hangs must not hold the release, and closing the connection below ends the session
    // on Mutter's side all the same, whenever it looks again.
    if (m_bus && m_bus->isConnected() && !isClosed()) {
        const bool remote = !m_remoteDesktopPath.isEmpty();
        if (remote || !m_screenCastPath.isEmpty())
            m_bus->send(QDBusMessage::createMethodCall(remote ? kRemoteDesktopService : kScreenCastService,
                                                       remote ? m_remoteDesktopPath : m_screenCastPath,
                                                       remote ? kRemoteDesktopSession : kScreenCastSession,
                                                       QStringLiteral("Stop")));
    }
    m_consumer.reset();
    // The receiver of the Closed signals goes before its bus. Qt 6.4 closes a connection on its own
    // thread and reads each hook's receiver once per hook, so a receiver destroyed just after the bus
    // (it has two hooks when a pointer is tied) was read there after it was freed.
    m_signalThread.quit();
    m_signalThread.wait();
    m_signals.reset();
    if (m_bus) {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
}

} // namespace velmora::mutter

#include "CastSession.moc"

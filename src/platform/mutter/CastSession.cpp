#include "platform/mutter/CastSession.h"

#include "platform/mutter/PipeWireConsumer.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QSet>
#include <thread>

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
constexpr auto kStreamTimeout = std::chrono::seconds(10);
constexpr int kCallTimeoutMs = 5000;

QSet<QString> connectorsOf(const std::optional<DisplayState>& state) {
    QSet<QString> connectors;
    if (state)
        for (const MonitorInfo& m : state->monitors)
            connectors.insert(m.id.connector);
    return connectors;
}

} // namespace

std::optional<uint> CastSignals::waitForNode(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [this] { return m_node.has_value() || m_closed; });
    return m_node;
}

bool CastSignals::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void CastSignals::streamAdded(uint node) {
    std::lock_guard lock(m_mutex);
    m_node = node;
    m_changed.notify_all();
}

void CastSignals::sessionClosed() {
    std::function<void()> report;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        m_changed.notify_all();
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

std::shared_ptr<CastSession> CastSession::startVirtual(const MutterDesktop& desktop, QSize size,
                                                       QString* why) {
    std::shared_ptr<CastSession> cast(new CastSession);
    if (!cast->begin(desktop, true, why)) return nullptr;
    QList<QVariant> out;
    const QVariantMap properties{{QStringLiteral("cursor-mode"), QVariant::fromValue(kCursorEmbedded)}};
    if (!cast->callSession(cast->m_screenCastPath, kScreenCastSession, QStringLiteral("RecordVirtual"),
                           {properties}, why, &out))
        return nullptr;
    cast->m_streamPath = out.value(0).value<QDBusObjectPath>().path();
    const QSet<QString> before = connectorsOf(desktop.state());
    if (!cast->connectStream(desktop, size, why)) return nullptr;

    // The monitor appears once the consumer has agreed the size; it is the one that was not there before.
    const QDeadlineTimer deadline(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStreamTimeout).count());
    for (;;) {
        const auto state = desktop.state();
        if (state) {
            for (const MonitorInfo& m : state->monitors) {
                const MonitorMode* mode = state->currentMode(m);
                if (!before.contains(m.id.connector) && mode && QSize(mode->width, mode->height) == size &&
                    state->logicalMonitorOf(m.id.connector)) {
                    cast->m_connector = m.id.connector;
                    cast->m_size = size;
                    return cast;
                }
            }
        }
        if (deadline.hasExpired() || cast->isClosed()) {
            *why = QStringLiteral("the virtual monitor did not appear");
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::shared_ptr<CastSession> CastSession::startMonitor(const MutterDesktop& desktop, const QString& connector,
                                                       QString* why) {
    std::shared_ptr<CastSession> cast(new CastSession);
    if (!cast->begin(desktop, false, why)) return nullptr;
    QList<QVariant> out;
    const QVariantMap properties{{QStringLiteral("cursor-mode"), QVariant::fromValue(kCursorEmbedded)}};
    if (!cast->callSession(cast->m_screenCastPath, kScreenCastSession, QStringLiteral("RecordMonitor"),
                           {connector, properties}, why, &out))
        return nullptr;
    cast->m_streamPath = out.value(0).value<QDBusObjectPath>().path();
    if (!cast->connectStream(desktop, QSize(), why)) return nullptr;
    cast->m_connector = connector;
    cast->m_size = cast->m_consumer->negotiatedSize();
    return cast;
}

bool CastSession::begin(const MutterDesktop& desktop, bool withRemoteDesktop, QString* why) {
    m_bus = connectPrivateBus(desktop.endpoints().busAddress, &m_connectionName);
    if (!m_bus->isConnected()) {
        *why = QStringLiteral("the session bus does not answer: ") + m_bus->lastError().message();
        return false;
    }
    m_signals = std::make_unique<CastSignals>();
    m_signals->moveToThread(&m_signalThread);
    m_signalThread.setObjectName(QStringLiteral("velmora-cast-signals"));
    m_signalThread.start();

    QVariantMap screenCastProperties;
    if (withRemoteDesktop) {
        QList<QVariant> out;
        if (!callSession(kRemoteDesktopPath, kRemoteDesktopService, QStringLiteral("CreateSession"), {}, why,
                         &out))
            return false;
        m_remoteDesktopPath = out.value(0).value<QDBusObjectPath>().path();
        m_bus->connect(kRemoteDesktopService, m_remoteDesktopPath, kRemoteDesktopSession,
                       QStringLiteral("Closed"), m_signals.get(), SLOT(sessionClosed()));
        QList<QVariant> id;
        if (!callSession(m_remoteDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                         QStringLiteral("Get"), {kRemoteDesktopSession, QStringLiteral("SessionId")}, why,
                         &id))
            return false;
        screenCastProperties.insert(QStringLiteral("remote-desktop-session-id"),
                                    id.value(0).value<QDBusVariant>().variant().toString());
    }
    QList<QVariant> out;
    if (!callSession(kScreenCastPath, kScreenCastService, QStringLiteral("CreateSession"),
                     {screenCastProperties}, why, &out))
        return false;
    m_screenCastPath = out.value(0).value<QDBusObjectPath>().path();
    if (!withRemoteDesktop)
        m_bus->connect(kScreenCastService, m_screenCastPath, kScreenCastSession, QStringLiteral("Closed"),
                       m_signals.get(), SLOT(sessionClosed()));
    return true;
}

bool CastSession::connectStream(const MutterDesktop& desktop, QSize size, QString* why) {
    m_bus->connect(kScreenCastService, m_streamPath, kScreenCastStream, QStringLiteral("PipeWireStreamAdded"),
                   m_signals.get(), SLOT(streamAdded(uint)));
    // A tied screen cast starts with its remote-desktop session.
    const bool started =
        m_remoteDesktopPath.isEmpty()
            ? callSession(m_screenCastPath, kScreenCastSession, QStringLiteral("Start"), {}, why)
            : callSession(m_remoteDesktopPath, kRemoteDesktopSession, QStringLiteral("Start"), {}, why);
    if (!started) return false;
    const std::optional<uint> node = m_signals->waitForNode(kStreamTimeout);
    if (!node) {
        *why = QStringLiteral("Mutter gave no PipeWire stream");
        return false;
    }
    m_consumer = PipeWireConsumer::connect(*node, size, desktop.endpoints().pipewireRemote, why);
    return m_consumer && m_consumer->waitNegotiated(kStreamTimeout, why);
}

bool CastSession::callSession(const QString& path, const QString& interface, const QString& method,
                              const QList<QVariant>& arguments, QString* why, QList<QVariant>* out) {
    const QString service = path.startsWith(kRemoteDesktopPath) ? kRemoteDesktopService : kScreenCastService;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    const QDBusMessage answer = m_bus->call(call, QDBus::Block, kCallTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage) {
        if (why) *why = QStringLiteral("%1 failed: %2").arg(method, answer.errorMessage());
        return false;
    }
    if (out) *out = answer.arguments();
    return true;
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

bool CastSession::movePointer(QPointF streamPosition) {
    return sendToSession(QStringLiteral("NotifyPointerMotionAbsolute"),
                         {m_streamPath, streamPosition.x(), streamPosition.y()});
}

bool CastSession::pressLeftButton(bool pressed) {
    return sendToSession(QStringLiteral("NotifyPointerButton"), {kLeftButton, pressed});
}

void CastSession::stopSession() {
    // Stopping the remote-desktop session stops the screen cast tied to it.
    if (isClosed()) return;
    if (!m_remoteDesktopPath.isEmpty())
        callSession(m_remoteDesktopPath, kRemoteDesktopSession, QStringLiteral("Stop"), {}, nullptr);
    else if (!m_screenCastPath.isEmpty())
        callSession(m_screenCastPath, kScreenCastSession, QStringLiteral("Stop"), {}, nullptr);
}

CastSession::~CastSession() {
    if (m_bus && m_bus->isConnected()) stopSession();
    m_consumer.reset();
    if (m_bus) {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
    m_signalThread.quit();
    m_signalThread.wait();
}

} // namespace velmora::mutter

/*
 * Opens a bus connection under a name of its own, checks that the Mutter services needed are on
 * it, and keeps a registry of live casts. open() is the way in: it connects, tests the names and
 * only then constructs the object. The registry holds weak pointers under a mutex, so it keeps no
 * cast alive; lookups work on a copy with strong ones, outside the lock.
 */
#include "platform/mutter/MutterConnection.h"

#include "platform/mutter/CastSession.h"

#include <QDBusConnectionInterface>
#include <algorithm>
#include <atomic>

namespace velmora::mutter {

namespace {
const QStringList kRequiredNames{QStringLiteral("org.gnome.Mutter.DisplayConfig"),
                                 QStringLiteral("org.gnome.Mutter.ScreenCast"),
                                 QStringLiteral("org.gnome.Mutter.RemoteDesktop")};
} // namespace

QDBusConnection connectPrivateBus(const QString& busAddress, QString* connectionName) {
    // connectToBus hands back the existing connection when a name is already in use, so each call
    // takes a new number (the first is velmora-mutter-1); atomic, so calls from different threads
    // cannot get the same one.
    static std::atomic<int> counter{0};
    *connectionName = QStringLiteral("velmora-mutter-%1").arg(++counter);
    return busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, *connectionName)
                                : QDBusConnection::connectToBus(busAddress, *connectionName);
}

std::shared_ptr<MutterConnection> MutterConnection::open(const MutterEndpoints& endpoints, QString* why) {
    registerDisplayConfigTypes();
    QString name;
    QDBusConnection bus = connectPrivateBus(endpoints.busAddress, &name);
    if (!bus.isConnected()) {
        if (why) *why = QStringLiteral("the session bus does not answer: ") + bus.lastError().message();
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    for (const QString& required : kRequiredNames) {
        if (!bus.interface()->isServiceRegistered(required).value()) {
            if (why)
                *why =
                    QStringLiteral("%1 is not on the session bus (is this GNOME on Wayland?)").arg(required);
            QDBusConnection::disconnectFromBus(name);
            return nullptr;
        }
    }
    return std::shared_ptr<MutterConnection>(new MutterConnection(endpoints, bus, name));
}

MutterConnection::MutterConnection(MutterEndpoints endpoints, QDBusConnection bus, QString connectionName)
    : m_endpoints(std::move(endpoints)), m_bus(std::move(bus)), m_connectionName(std::move(connectionName)) {}

MutterConnection::~MutterConnection() {
    // QDBusConnection is a reference-counted handle: the member lets go first, otherwise removing
    // the name would not close the connection yet. Copies from bus() still held elsewhere keep it
    // open until they go.
    m_bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(m_connectionName);
}

std::optional<DisplayState> MutterConnection::state(QString* why, int timeoutMs) const {
    return DisplayState::read(m_bus, why, timeoutMs);
}

void MutterConnection::registerCast(const std::shared_ptr<CastSession>& cast) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_casts, [](const std::weak_ptr<CastSession>& c) { return c.expired(); });
    m_casts.push_back(cast);
}

void MutterConnection::unregisterCast(const CastSession* cast) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_casts, [cast](const std::weak_ptr<CastSession>& c) {
        const auto live = c.lock();
        // An entry whose cast can no longer be locked goes too, so this also works when called
        // while the cast is being destroyed.
        return !live || live.get() == cast;
    });
}

std::shared_ptr<CastSession> MutterConnection::castOf(uint32_t displayID) const {
    for (const auto& cast : casts())
        if (cast->displayID() == displayID) return cast;
    return nullptr;
}

std::vector<std::shared_ptr<CastSession>> MutterConnection::casts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<CastSession>> live;
    for (const auto& c : m_casts)
        if (auto cast = c.lock()) live.push_back(std::move(cast));
    return live;
}

} // namespace velmora::mutter

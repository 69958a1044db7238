#pragma once

#include "platform/mutter/MutterDisplayState.h"

#include <QDBusConnection>
#include <QPointF>
#include <QSize>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::mutter {

class CastSession;

// Where Mutter and PipeWire are reached. Empty fields: the session's defaults ($DBUS_SESSION_BUS_ADDRESS,
// $XDG_RUNTIME_DIR/pipewire-0), so tests can point at a private stand.
struct MutterEndpoints {
    QString busAddress;
    QString pipewireRemote;
};

// The connection to a running Mutter that GNOME's displays, capture and arrangement share: the session bus,
// the display state, and the casts this process holds, so capture and pointer find the stream of a virtual
// monitor.
class MutterConnection {
  public:
    // Null with the reason when the bus does not answer or Mutter's names are not on it.
    static std::shared_ptr<MutterConnection> open(const MutterEndpoints& endpoints, QString* why);
    ~MutterConnection();
    MutterConnection(const MutterConnection&) = delete;
    MutterConnection& operator=(const MutterConnection&) = delete;

    const MutterEndpoints& endpoints() const { return m_endpoints; }
    QDBusConnection bus() const { return m_bus; }
    // Waits for Mutter's answer, at most timeoutMs.
    std::optional<DisplayState> state(QString* why = nullptr, int timeoutMs = 5000) const;

    // The casts of virtual monitors live now; each registers itself while it lives.
    void registerCast(const std::shared_ptr<CastSession>& cast);
    void unregisterCast(const CastSession* cast);
    std::shared_ptr<CastSession> castOf(uint32_t displayID) const;
    std::vector<std::shared_ptr<CastSession>> casts() const;

  private:
    MutterConnection(MutterEndpoints endpoints, QDBusConnection bus, QString connectionName);

    MutterEndpoints m_endpoints;
    QDBusConnection m_bus;
    QString m_connectionName;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<CastSession>> m_casts;
};

// Opens a bus connection of its own: a Mutter session belongs to the connection that made it and ends
// when that connection closes. The name is unique in the process; disconnect it with
// QDBusConnection::disconnectFromBus.
QDBusConnection connectPrivateBus(const QString& busAddress, QString* connectionName);

} // namespace velmora::mutter

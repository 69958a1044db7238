#pragma once

#include "TabletLink.h"

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <memory>

namespace velmora {

// What a provider may ask of the policy it serves (the connection manager).
class LinkHost {
  public:
    virtual ~LinkHost() = default;
    // No link carries the traffic.
    virtual bool isIdle() const = 0;
    // A line for the connection log; callable from any thread.
    virtual void addLog(const QString& line) = 0;
    // A link to a tablet is up. The host takes a share of it and decides whether it carries the traffic.
    virtual void linkOpened(const std::shared_ptr<TabletLink>& link) = 0;
};

// One transport's way to tablets: it watches for them, opens links and brings its own tablets back after a
// loss in its transport's way. Which link carries the traffic, the heartbeat and the messages are the
// host's. Lives on the main thread.
class LinkProvider : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    virtual ConnectionType kind() const = 0;
    // Starts watching for tablets. Called once; the host outlives the provider's use of it.
    virtual void start(LinkHost& host) = 0;
    // The host is idle and its reconnect tick asks for a tablet this provider may link to without the user.
    // True when an attempt started or is under way (providers after this one then wait their turn).
    virtual bool relinkAutomatically() = 0;
    // One of this provider's links ended and the host let go of it; `carried` says it carried the traffic.
    virtual void linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool carried) = 0;

    // Tablets listed for the user to pick: maps with "id", "name" and whatever else the provider needs to
    // find the tablet again (WiFi: "type" and "domain"). The host adds "transport" for the views and
    // takes it off again before handing a pick back.
    virtual QVariantList listedDevices() const { return {}; }
    virtual bool isSearching() const { return false; }
    // The user picked a listed tablet. False when the entry is not one of this provider's.
    virtual bool connectListed(const QVariant& entry) {
        Q_UNUSED(entry);
        return false;
    }
    // Tablets present on this transport as the log names them ("Device 5").
    virtual QStringList presentDevices() const { return {}; }

  signals:
    void listedDevicesChanged();
    void isSearchingChanged();
    void presentDevicesChanged();
};

} // namespace velmora

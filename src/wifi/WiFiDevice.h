#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <QVariantMap>

namespace velmora {

// Where a browsed DNS-SD service lives; resolved to an address and port only when connecting.
struct ServiceEndpoint {
    int interfaceIndex = -1; // -1: any
    int protocol = -1;       // -1: any
    QString name;
    QString type;
    QString domain;
    bool operator==(const ServiceEndpoint&) const = default;
};

// One tablet found on the local network. Every value built gets a fresh id (lists tell rows apart by it);
// equality and hashing go by name alone.
struct WiFiDevice {
    QUuid id;
    QString name;
    QString type;
    QString domain;
    ServiceEndpoint endpoint;

    static WiFiDevice fromEndpoint(const ServiceEndpoint& endpoint);
    bool operator==(const WiFiDevice& other) const { return name == other.name; }
    // What the views read: "id", "name", "type", "domain".
    QVariantMap toVariant() const;
};

inline size_t qHash(const WiFiDevice& device, size_t seed = 0) {
    return qHash(device.name, seed);
}

} // namespace velmora

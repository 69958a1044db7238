/*
 * Turns a browsed endpoint into a device and a device into a map; the endpoint is kept whole for
 * resolving but left out of the map.
 */
#include "WiFiDevice.h"

namespace velmora {

WiFiDevice WiFiDevice::fromEndpoint(const ServiceEndpoint& endpoint) {
    return WiFiDevice{QUuid::createUuid(), endpoint.name, endpoint.type, endpoint.domain, endpoint};
}

QVariantMap WiFiDevice::toVariant() const {
    return {{QStringLiteral("id"), id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("name"), name},
            {QStringLiteral("type"), type},
            {QStringLiteral("domain"), domain}};
}

} // namespace velmora

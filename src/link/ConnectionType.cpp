/*
 * Maps transports to names and back; the reverse lookup compares against the forward one, so the
 * spellings live in one place.
 */
#include "ConnectionType.h"

namespace velmora {

QString connectionTypeName(ConnectionType type) {
    switch (type) {
    case ConnectionType::Usb:
        return QStringLiteral("USB");
    case ConnectionType::Wifi:
        return QStringLiteral("WiFi");
    case ConnectionType::Browser:
        return QStringLiteral("Browser");
    case ConnectionType::None:
        break;
    }
    return QStringLiteral("None");
}

std::optional<ConnectionType> connectionTypeFromName(const QString& name) {
    // A transport missing from this list is not found by name, even if the switch names it.
    for (ConnectionType t :
         {ConnectionType::Usb, ConnectionType::Wifi, ConnectionType::Browser, ConnectionType::None})
        if (connectionTypeName(t) == name) return t;
    return std::nullopt;
}

} // namespace velmora

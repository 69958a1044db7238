#include "ConnectionType.h"

namespace velmora {

QString connectionTypeName(ConnectionType type) {
    switch (type) {
    case ConnectionType::usb:
        return QStringLiteral("USB");
    case ConnectionType::wifi:
        return QStringLiteral("WiFi");
    case ConnectionType::browser:
        return QStringLiteral("Browser");
    case ConnectionType::none:
        break;
    }
    return QStringLiteral("None");
}

std::optional<ConnectionType> connectionTypeFromName(const QString& name) {
    for (ConnectionType t :
         {ConnectionType::usb, ConnectionType::wifi, ConnectionType::browser, ConnectionType::none})
        if (connectionTypeName(t) == name) return t;
    return std::nullopt;
}

} // namespace velmora

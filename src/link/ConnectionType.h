#pragma once

#include <QString>
#include <optional>

namespace velmora {

// The transport a link runs over, compared by its raw text.
enum class ConnectionType { Usb, Wifi, Browser, None };
QString connectionTypeName(ConnectionType type); // "USB", "WiFi", "Browser", "None"
std::optional<ConnectionType> connectionTypeFromName(const QString& name);

} // namespace velmora

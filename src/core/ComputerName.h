#pragma once

#include <QString>

namespace velmora {

// The name people gave this computer: PRETTY_HOSTNAME from /etc/machine-info, else the host name.
// machineInfoPath is a seam for tests.
QString localizedComputerName(const QString& machineInfoPath = QStringLiteral("/etc/machine-info"));

} // namespace velmora

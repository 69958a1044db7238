#pragma once

#include <QString>

namespace velmora::account {

// What the device document says about this computer.
// The hardware model: the firmware's product name (DMI), else the device tree's model (boards without
// DMI), else the CPU architecture, so "model" is never empty. The paths are seams for tests.
QString machineModel(const QString& dmiProductName = QStringLiteral("/sys/class/dmi/id/product_name"),
                     const QString& deviceTreeModel = QStringLiteral("/sys/firmware/devicetree/base/model"));
// The computer's name as the link announces it, or "Mac" when there is none.
QString computerName();
// The operating system's human-readable version, e.g. "Debian GNU/Linux 12 (bookworm)".
QString systemVersion();

} // namespace velmora::account

/*
 * Describes this computer in three strings, each taken from the system when it is called.
 */
#include "DeviceInfo.h"

#include "core/ComputerName.h"

#include <QFile>
#include <QSysInfo>

namespace velmora::account {

namespace {
// Firmware strings may end in a newline (DMI) or a zero byte (device tree).
QString firstLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    // 256 bytes are enough for a name and bound the read. "Board\0x" becomes "Board"; a file that
    // can't be opened gives an empty string.
    QByteArray bytes = file.read(256);
    if (const qsizetype zero = bytes.indexOf('\0'); zero >= 0) bytes.truncate(zero);
    return QString::fromUtf8(bytes).section(u'\n', 0, 0).trimmed();
}
} // namespace

QString machineModel(const QString& dmiProductName, const QString& deviceTreeModel) {
    // A missing file and a blank one are treated alike: the next source is tried.
    for (const QString& path : {dmiProductName, deviceTreeModel})
        if (const QString model = firstLine(path); !model.isEmpty()) return model;
    return QSysInfo::currentCpuArchitecture();
}

QString computerName() {
    const QString name = localizedComputerName().trimmed();
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

QString systemVersion() {
    return QSysInfo::prettyProductName();
}

} // namespace velmora::account

/*
 * Scans the file for the first pretty name that isn't empty once unquoted, and falls back to the
 * host name when the file can't be opened or gives none.
 */
#include "ComputerName.h"

#include <QFile>
#include <QSysInfo>

namespace velmora {

namespace {
// Values in machine-info follow shell quoting: optionally quoted, with backslash escapes.
QString unquote(QString value) {
    value = value.trimmed();
    // At least two characters, so that a lone quote isn't taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Drops the backslash and keeps the next character as it is: a\\b becomes a\b. A backslash
        // at the very end stays.
        if (value[i] == u'\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}
} // namespace

QString localizedComputerName(const QString& machineInfoPath) {
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) {
                const QString name = unquote(line.mid(16));
                if (!name.isEmpty()) return name;
            }
        }
    }
    return QSysInfo::machineHostName();
}

} // namespace velmora

#pragma once

#include <QStandardPaths>
#include <QString>

namespace velmora::test {

// A tool built by this project, e.g. toolPath("usbmux-sim").
inline QString toolPath(const QString& name) {
    return QStringLiteral(VELMORA_BINARY_DIR "/tools/") + name + QLatin1Char('/') + name;
}

// A system program, also where a test's PATH often lacks it (the sbin folders); empty when absent.
inline QString systemProgram(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                     QStringLiteral("/usr/local/sbin"),
                                                     QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return path;
}

} // namespace velmora::test

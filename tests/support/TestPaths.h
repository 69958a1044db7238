#pragma once

#include <QString>

namespace velmora::test {

// A tool built by this project, e.g. toolPath("usbmux-sim").
inline QString toolPath(const QString& name) {
    return QStringLiteral(VELMORA_BINARY_DIR "/tools/") + name + QLatin1Char('/') + name;
}

} // namespace velmora::test

#pragma once

#include "core/Log.h"

#include <QString>

namespace velmora {

// A line of the display pipeline's log (the manager, its encoder and the desktops), under its tag.
inline void writeVirtualDisplayLine(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

} // namespace velmora

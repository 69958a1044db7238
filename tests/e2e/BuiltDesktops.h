#pragma once

// The desktops the built velmora has, as its start line and --version name them: the build's registry,
// which a test including this links (velmora_desktops).

#include "platform/DesktopChoice.h"

#include <QString>

namespace velmora::test {

inline QString desktopsBuiltIn() {
    return builtDesktopsText(desktopRegistry());
}

} // namespace velmora::test

#pragma once

#include "platform/DesktopBackend.h"

namespace velmora::mutter {

// GNOME as the build's list of backends registers it: a Wayland session, or one with no X display, whose
// session bus has Mutter's names (a headless GNOME session has no session type).
DesktopBackend gnomeBackend();

} // namespace velmora::mutter

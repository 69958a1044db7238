#pragma once

#include "platform/DesktopBackend.h"

namespace velmora::x11 {

// The X11 desktop as the build's list of backends registers it: an X session, or any session with an X
// display but a Wayland one.
DesktopBackend x11Backend();

} // namespace velmora::x11

#pragma once

#include "platform/DesktopBackend.h"

namespace velmora::wlroots {

// The Sway desktop for the registry: it serves a session whose Sway IPC socket answers.
DesktopBackend swayBackend();

} // namespace velmora::wlroots

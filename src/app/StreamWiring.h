#pragma once

#include "display/VirtualDisplayManager.h"

#include <functional>

namespace velmora {

class ConnectionManager;

// How the link and the display pipeline work together without knowing each other. The application runs
// exactly this, and so does the streaming test, so a fault in the wiring fails that test.

// Encoded frames go to the link while a transport is up; while a frame is on its way no picture is encoded.
FrameSink linkFrameSink(ConnectionManager& link);

// The tablet's screen size sizes the display, and creates it when autoCreateDisplay answers true; a dropped
// frame or a tablet that (re)connects asks for a keyframe. Call once, right after both exist.
void wireStream(ConnectionManager& link, VirtualDisplayManager& display,
                std::function<bool()> autoCreateDisplay);

} // namespace velmora

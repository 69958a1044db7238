#pragma once

#include <QPointF>

namespace velmora {

// Posts pointer events into the desktop's input stream as if they came from hardware.
// Positions are in global desktop coordinates (origin at the top-left of the main display).
class PointerInjector {
  public:
    enum class Event { Moved, LeftDown, LeftUp };

    virtual ~PointerInjector() = default;

    // Returns false when the event could not be made or posted; the caller goes on with the next one.
    virtual bool post(Event event, QPointF globalPosition) = 0;
};

} // namespace velmora

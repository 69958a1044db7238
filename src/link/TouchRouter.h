#pragma once

#include "LinkMessages.h"

namespace velmora {

class PointerInjector;
class VirtualDisplayBounds;

// Turns the tablet's touches into pointer events on the virtual display. The fractions are of the
// tablet's screen, which shows the virtual display, so they map onto the display's current place on the
// desktop; without a virtual display (or a pointer) there is nowhere to point.
class TouchRouter {
  public:
    TouchRouter(PointerInjector* pointer, const VirtualDisplayBounds* bounds)
        : pointer_(pointer), bounds_(bounds) {}

    // False when the touch went nowhere: no display, no pointer, or coordinates that are not finite.
    bool route(const TouchEvent& touch) const;

  private:
    PointerInjector* pointer_;
    const VirtualDisplayBounds* bounds_;
};

} // namespace velmora

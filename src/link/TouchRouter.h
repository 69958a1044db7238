#pragma once

#include "LinkMessages.h"

namespace velmora {

class TouchSurface;

// Turns the tablet's touches into pointer events on the display the tablet shows. The fractions are of the
// tablet's screen, which shows that display, so they are handed on as they are; the display maps them onto
// itself. Without a display (or a surface) there is nowhere to point.
class TouchRouter {
  public:
    explicit TouchRouter(TouchSurface* surface) : m_surface(surface) {}

    // False when the touch went nowhere: no display, or coordinates that are not finite.
    bool route(const TouchEvent& touch) const;

  private:
    TouchSurface* m_surface;
};

} // namespace velmora

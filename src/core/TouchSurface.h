#pragma once

#include <QPointF>

namespace velmora {

// What the tablet's touches act on: the display the tablet shows. Main thread.
class TouchSurface {
  public:
    virtual ~TouchSurface() = default;

    // The pointer to a point of that display, as fractions of its width and height (finite, 0 to 1; 1 is
    // the last pixel). False when there is no display to point at.
    virtual bool pointAt(QPointF fraction) = 0;
    // The left button pressed and released where the pointer is.
    virtual bool click() = 0;
};

} // namespace velmora

#pragma once

#include <QRect>
#include <optional>

namespace velmora {

// Where the virtual display lies right now, in global desktop coordinates.
// Touches from the tablet are fractions of this rectangle.
class VirtualDisplayBounds {
  public:
    virtual ~VirtualDisplayBounds() = default;

    // Empty while no virtual display exists.
    virtual std::optional<QRect> virtualDisplayBounds() const = 0;
};

} // namespace velmora

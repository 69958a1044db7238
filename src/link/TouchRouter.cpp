#include "TouchRouter.h"

#include "platform/PointerInjector.h"
#include "platform/VirtualDisplayBounds.h"

#include <algorithm>
#include <cmath>

namespace velmora {

bool TouchRouter::route(const TouchEvent& touch) const {
    // NaN slips through clamp and infinities do not map to a point: such a touch means nothing.
    if (!std::isfinite(touch.x) || !std::isfinite(touch.y) || !pointer_) return false;
    const std::optional<QRect> bounds = bounds_ ? bounds_->virtualDisplayBounds() : std::nullopt;
    if (!bounds) return false;
    // The far edge (a fraction of 1.0) is the display's last pixel, not its neighbour's first.
    const QPointF point(std::clamp(bounds->x() + double(touch.x) * bounds->width(), double(bounds->left()),
                                   double(bounds->right())),
                        std::clamp(bounds->y() + double(touch.y) * bounds->height(), double(bounds->top()),
                                   double(bounds->bottom())));
    pointer_->post(PointerInjector::Event::Moved, point);
    if (touch.kind == TouchEvent::kClick) {
        pointer_->post(PointerInjector::Event::LeftDown, point);
        pointer_->post(PointerInjector::Event::LeftUp, point);
    }
    return true;
}

} // namespace velmora

#include "TouchRouter.h"

#include "core/TouchSurface.h"

#include <algorithm>
#include <cmath>

namespace velmora {

bool TouchRouter::route(const TouchEvent& touch) const {
    // NaN slips through clamp and infinities do not map to a point: such a touch means nothing.
    if (!std::isfinite(touch.x) || !std::isfinite(touch.y) || !m_surface) return false;
    const QPointF fraction(std::clamp(double(touch.x), 0.0, 1.0), std::clamp(double(touch.y), 0.0, 1.0));
    if (!m_surface->pointAt(fraction)) return false;
    if (touch.kind == TouchEvent::kClick) m_surface->click();
    return true;
}

} // namespace velmora

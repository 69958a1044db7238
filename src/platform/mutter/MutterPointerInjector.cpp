#include "platform/mutter/MutterPointerInjector.h"

#include "platform/mutter/CastSession.h"

#include <algorithm>

namespace velmora::mutter {

MutterPointerInjector::MutterPointerInjector(std::shared_ptr<MutterDesktop> desktop) : m_desktop(std::move(desktop)) {}

bool MutterPointerInjector::post(Event event, QPointF globalPosition) {
    const auto state = m_desktop->state();
    if (!state)
        return false;
    for (const auto& cast : m_desktop->casts()) {
        const QRect rect = state->globalRectOf(cast->connector());
        if (rect.isEmpty())
            continue;
        // The right and bottom edges (a touch at 1.0) still belong to this monitor.
        const QRectF area(rect);
        if (globalPosition.x() < area.left() || globalPosition.x() > area.right() ||
            globalPosition.y() < area.top() || globalPosition.y() > area.bottom())
            continue;
        // Stream coordinates are the stream's pixels; the layout may be scaled.
        const QSize pixels = cast->size();
        const double x = std::clamp((globalPosition.x() - area.left()) * pixels.width() / area.width(), 0.0,
                                    double(pixels.width() - 1));
        const double y = std::clamp((globalPosition.y() - area.top()) * pixels.height() / area.height(), 0.0,
                                    double(pixels.height() - 1));
        if (!cast->movePointer(QPointF(x, y)))
            return false;
        if (event == Event::Moved)
            return true;
        return cast->pressLeftButton(event == Event::LeftDown);
    }
    return false;
}

} // namespace velmora::mutter

#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <vector>

namespace velmora::arrangement {

// The map is laid out in a fixed box; the displays are fitted into a smaller box centred in it,
// so a margin always stays around them.
inline constexpr double kMapWidth = 350;
inline constexpr double kMapHeight = 180;
inline constexpr double kFitWidth = 310;
inline constexpr double kFitHeight = 140;

// The union of all display bounds; with no displays the rectangle at (0, 0) of areaSize.
QRectF calculateFrame(const std::vector<QRectF>& displayBounds, QSizeF areaSize);

// Map points per display point for that fitting frame.
double mapScale(const QRectF& frame);

// Where a display with these global bounds is drawn on the map.
QRectF scaledRect(const QRectF& bounds, const QRectF& frame);

// The origin a drag by `translation` map points asks for: the distance in display points, each axis
// truncated toward zero, added to the current origin (itself truncated). No snapping or clamping.
QPoint originAfterDrag(const QRectF& currentBounds, QSizeF translation, const QRectF& frame);

// The origin nearest to dropped's (straight-line distance) at which dropped shares a border segment of
// positive length with at least one of `others` and overlaps none of them. A corner alone is not
// contact. Empty rectangles are ignored; with nothing to touch, or an empty dropped rectangle, the
// dropped origin is returned. Among equally near origins the first found wins: others in their order,
// then their right, left, bottom and top edges.
QPoint nearestTouchingOrigin(const std::vector<QRect>& others, const QRect& dropped);

} // namespace velmora::arrangement

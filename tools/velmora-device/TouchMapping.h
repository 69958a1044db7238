#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace velmora::device {

// Where a picture of `picture` size sits when scaled to fit `area` with its aspect kept, centred.
QRectF fitRect(const QSizeF& picture, const QRectF& area);

// A widget position as fractions of the shown picture (0,0 top-left, 1,1 bottom-right).
// Outside the picture: nullopt, unless `clamp` pins it to the nearest edge (a drag that leaves
// the picture keeps moving the pointer along the edge).
std::optional<QPointF> touchFraction(const QRectF& pictureRect, const QPointF& pos, bool clamp);

} // namespace velmora::device

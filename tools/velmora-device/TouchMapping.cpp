/*
 * Plain geometry without state: one function places a picture in an area, the other turns a
 * position into fractions of such a rectangle.
 */
#include "TouchMapping.h"

#include <algorithm>

namespace velmora::device {

QRectF fitRect(const QSizeF& picture, const QRectF& area) {
    if (picture.isEmpty() || area.isEmpty()) return area;
    const QSizeF scaled = picture.scaled(area.size(), Qt::KeepAspectRatio);
    // Half the spare space goes on each side: 1600x900 in an 800x600 area becomes 800x450,
    // starting 75 below the top.
    return QRectF(area.x() + (area.width() - scaled.width()) / 2,
                  area.y() + (area.height() - scaled.height()) / 2, scaled.width(), scaled.height());
}

std::optional<QPointF> touchFraction(const QRectF& pictureRect, const QPointF& pos, bool clamp) {
    // Guards the divisions below.
    if (pictureRect.width() <= 0 || pictureRect.height() <= 0) return std::nullopt;
    double x = (pos.x() - pictureRect.x()) / pictureRect.width();
    double y = (pos.y() - pictureRect.y()) / pictureRect.height();
    const bool inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
    if (!inside && !clamp) return std::nullopt;
    return QPointF(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

} // namespace velmora::device

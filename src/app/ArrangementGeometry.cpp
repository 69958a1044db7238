#include "ArrangementGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::arrangement {

QRectF calculateFrame(const std::vector<QRectF>& displayBounds, QSizeF areaSize) {
    if (displayBounds.empty()) return QRectF(QPointF(0, 0), areaSize);
    double left = displayBounds.front().left();
    double top = displayBounds.front().top();
    double right = displayBounds.front().right();
    double bottom = displayBounds.front().bottom();
    for (const QRectF& b : displayBounds) {
        left = std::min(left, b.left());
        top = std::min(top, b.top());
        right = std::max(right, b.right());
        bottom = std::max(bottom, b.bottom());
    }
    return QRectF(left, top, right - left, bottom - top);
}

double mapScale(const QRectF& frame) {
    // A degenerate frame (zero width or height) must not turn into an infinite or NaN scale.
    const double byHeight =
        frame.height() > 0 ? kFitHeight / frame.height() : std::numeric_limits<double>::infinity();
    const double byWidth =
        frame.width() > 0 ? kFitWidth / frame.width() : std::numeric_limits<double>::infinity();
    const double s = std::min(byHeight, byWidth);
    return std::isfinite(s) ? s : 1.0;
}

QRectF scaledRect(const QRectF& bounds, const QRectF& frame) {
    const double s = mapScale(frame);
    const double x = (kMapWidth - frame.width() * s) * 0.5 - frame.x() * s + bounds.x() * s;
    const double y = (kMapHeight - frame.height() * s) * 0.5 - frame.y() * s + bounds.y() * s;
    return QRectF(x, y, bounds.width() * s, bounds.height() * s);
}

namespace {
// Truncation toward zero into the signed 32-bit range; out-of-range values saturate instead of being
// undefined.
int32_t toInt32(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (t >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(t);
}
} // namespace

QPoint originAfterDrag(const QRectF& currentBounds, QSizeF translation, const QRectF& frame) {
    const double s = mapScale(frame);
    const int64_t dx = toInt32(translation.width() / s);
    const int64_t dy = toInt32(translation.height() / s);
    const int64_t x = int64_t(toInt32(currentBounds.x())) + dx;
    const int64_t y = int64_t(toInt32(currentBounds.y())) + dy;
    return QPoint(toInt32(double(x)), toInt32(double(y)));
}

} // namespace velmora::arrangement

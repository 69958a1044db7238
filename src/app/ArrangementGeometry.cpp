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

namespace {
// Integer rectangle with exclusive right and bottom edges, wide enough that no sum overflows.
struct Box {
    int64_t left, top, width, height;
    int64_t right() const { return left + width; }
    int64_t bottom() const { return top + height; }
};

Box boxOf(const QRect& r) {
    return Box{r.x(), r.y(), r.width(), r.height()};
}

bool overlaps(const Box& a, const Box& b) {
    return a.left < b.right() && b.left < a.right() && a.top < b.bottom() && b.top < a.bottom();
}
} // namespace

QPoint nearestTouchingOrigin(const std::vector<QRect>& others, const QRect& dropped) {
    if (dropped.isEmpty()) return dropped.topLeft();
    std::vector<Box> boxes;
    boxes.reserve(others.size());
    for (const QRect& r : others)
        if (!r.isEmpty()) boxes.push_back(boxOf(r));
    const Box d = boxOf(dropped);

    bool found = false;
    double bestDistance = 0;
    int64_t bestX = d.left, bestY = d.top;
    auto consider = [&](int64_t x, int64_t y) {
        const Box at{x, y, d.width, d.height};
        for (const Box& b : boxes)
            if (overlaps(at, b)) return;
        const double dx = double(x - d.left), dy = double(y - d.top);
        const double distance = dx * dx + dy * dy;
        if (found && distance >= bestDistance) return;
        found = true;
        bestDistance = distance;
        bestX = x;
        bestY = y;
    };
    // Along one edge the free places form intervals of the sliding coordinate; the nearest one is the
    // dropped coordinate itself or an end of such an interval: an end of the edge's contact range or a
    // place just clear of another display.
    auto slideAlong = [&](bool vertical, int64_t fixed, int64_t low, int64_t high) {
        const int64_t start = vertical ? d.top : d.left;
        const int64_t size = vertical ? d.height : d.width;
        std::vector<int64_t> candidates{std::clamp(start, low, high), low, high};
        for (const Box& b : boxes) {
            candidates.push_back((vertical ? b.top : b.left) - size);
            candidates.push_back(vertical ? b.bottom() : b.right());
        }
        for (int64_t c : candidates) {
            if (c < low || c > high) continue;
            if (vertical)
                consider(fixed, c);
            else
                consider(c, fixed);
        }
    };
    for (const Box& o : boxes) {
        // Contact of positive length: the ranges along the shared edge overlap by at least one point.
        const int64_t yLow = o.top - d.height + 1, yHigh = o.bottom() - 1;
        const int64_t xLow = o.left - d.width + 1, xHigh = o.right() - 1;
        slideAlong(true, o.right(), yLow, yHigh);
        slideAlong(true, o.left - d.width, yLow, yHigh);
        slideAlong(false, o.bottom(), xLow, xHigh);
        slideAlong(false, o.top - d.height, xLow, xHigh);
    }
    return QPoint(toInt32(double(bestX)), toInt32(double(bestY)));
}

} // namespace velmora::arrangement

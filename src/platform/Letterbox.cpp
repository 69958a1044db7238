/*
 * Computes where a scaled picture lies inside a target and maps target points back to the source.
 * Letterbox::fit finds the rectangle, LetterboxScaler::scale keeps it with a pixel buffer across
 * calls, and sourceFraction inverts the same geometry.
 */
#include "platform/Letterbox.h"

#include <algorithm>
#include <cmath>
#include <libyuv/scale_argb.h>

namespace velmora {

Letterbox Letterbox::fit(QSize source, QSize target) {
    Letterbox box{source, target, QRect()};
    if (source.isEmpty() || target.isEmpty()) return box;
    // The smaller ratio wins, so neither side overflows: 1920x1080 into 1200x1000 gives min(0.625,
    // 0.926), a 1200x675 picture.
    const double scale =
        std::min(double(target.width()) / source.width(), double(target.height()) / source.height());
    // A very thin source could round to nothing: 4000x1 into 100x100 gives a height of 0.025,
    // raised to 1.
    const int width = std::clamp(int(std::lround(source.width() * scale)), 1, target.width());
    const int height = std::clamp(int(std::lround(source.height() * scale)), 1, target.height());
    // Integer halving puts an odd spare pixel right or below: 325 spare rows become 162 above and
    // 163 below.
    box.picture = QRect((target.width() - width) / 2, (target.height() - height) / 2, width, height);
    return box;
}

std::optional<QPointF> Letterbox::sourceFraction(QPointF targetFraction) const {
    if (picture.isEmpty() || !std::isfinite(targetFraction.x()) || !std::isfinite(targetFraction.y()))
        return std::nullopt;
    // In continuous coordinates, where pixel i covers [i, i + 1): the fraction names a pixel's centre.
    auto along = [](double fraction, int targetSide, int start, int length,
                    int sourceSide) -> std::optional<double> {
        const double position = std::clamp(fraction, 0.0, 1.0) * (targetSide - 1) + 0.5;
        if (position < start || position > start + length) return std::nullopt;
        // A single source pixel has no span to divide by.
        if (sourceSide <= 1) return 0.0;
        // Enlarging can put this outside the pixel centres, hence the clamp: 2 pixels drawn as 4
        // give -0.25 at the first.
        const double sourcePixel = (position - start) / length * sourceSide - 0.5;
        return std::clamp(sourcePixel / (sourceSide - 1), 0.0, 1.0);
    };
    const auto x = along(targetFraction.x(), target.width(), picture.left(), picture.width(), source.width());
    const auto y =
        along(targetFraction.y(), target.height(), picture.top(), picture.height(), source.height());
    if (!x || !y) return std::nullopt;
    return QPointF(*x, *y);
}

QPointF pointOnRect(const QRect& rect, QPointF fraction) {
    // The far edge (a fraction of 1.0) is the rectangle's last pixel, not its neighbour's first.
    return QPointF(rect.left() + std::clamp(fraction.x(), 0.0, 1.0) * (rect.width() - 1),
                   rect.top() + std::clamp(fraction.y(), 0.0, 1.0) * (rect.height() - 1));
}

CapturedPicture LetterboxScaler::scale(const CapturedPicture& source) {
    CapturedPicture out;
    out.timestamp = source.timestamp;
    if (!source.bgra || m_target.isEmpty()) return out;
    const QSize size(source.width, source.height);
    const int stride = m_target.width() * 4;
    // A new source size moves the bars, so the whole buffer is reset; otherwise old picture pixels
    // would remain in them.
    if (size != m_box.source || m_pixels.empty()) {
        m_box = Letterbox::fit(size, m_target);
        // Black, opaque bars; the picture between them is written over with every call.
        m_pixels.assign(size_t(stride) * size_t(m_target.height()), 0);
        for (size_t i = 3; i < m_pixels.size(); i += 4)
            m_pixels[i] = 0xff;
    }
    if (m_box.picture.isEmpty()) return out;
    uint8_t* into = m_pixels.data() + size_t(m_box.picture.top()) * stride + size_t(m_box.picture.left()) * 4;
    // libyuv's ARGB is blue, green, red, alpha in memory, matching the bgra bytes.
    libyuv::ARGBScale(source.bgra, source.stride, source.width, source.height, into, stride,
                      m_box.picture.width(), m_box.picture.height(), libyuv::kFilterBilinear);
    out.bgra = m_pixels.data();
    out.stride = stride;
    out.width = m_target.width();
    out.height = m_target.height();
    return out;
}

} // namespace velmora

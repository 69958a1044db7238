#pragma once

#include "platform/ScreenCapture.h"

#include <QPointF>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// A picture of one size shown whole on a screen of another, its aspect kept: scaled as large as fits and
// centred, with black bars on the two sides it does not fill.
struct Letterbox {
    QSize source;
    QSize target;
    QRect picture; // where the scaled picture lies on the target, in target pixels

    // Empty sizes give an empty picture (everything is bar).
    static Letterbox fit(QSize source, QSize target);

    // A point of the target (fractions of its width and height, 1.0 being its last pixel) as fractions of
    // the source the same way; none when it lies on a bar.
    std::optional<QPointF> sourceFraction(QPointF targetFraction) const;
};

// A point given as fractions of a rectangle (1.0 being its last pixel), clamped to it.
QPointF pointOnRect(const QRect& rect, QPointF fraction);

// Pictures of any size made into pictures of the target's size, letterboxed (libyuv's bilinear scaler).
// Used from one capture thread at a time.
class LetterboxScaler {
  public:
    explicit LetterboxScaler(QSize target) : m_target(target) {}
    // The scaled picture; its bytes are the scaler's and valid until the next call. Every row counts as
    // changed. An empty source gives a picture with no bytes.
    CapturedPicture scale(const CapturedPicture& source);

  private:
    QSize m_target;
    Letterbox m_box;
    std::vector<uint8_t> m_pixels;
};

} // namespace velmora

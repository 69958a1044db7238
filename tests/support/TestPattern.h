#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <utility>

namespace velmora::test {

// The picture the test client shows: a smooth gradient (what video compresses well, like a desktop)
// with one block of a known colour at the centre.
inline QRect patternBlock(QSize size) {
    return QRect(size.width() / 2 - size.width() / 8, size.height() / 2 - size.height() / 8, size.width() / 4,
                 size.height() / 4);
}
inline QColor patternBlockColor() {
    return QColor(32, 200, 240);
}

// The animated client's small mark: a few rows, away from its moving block and band while they rest.
inline QRect markRect(QSize size) {
    return QRect(size.width() / 2, size.height() / 2 + size.height() / 8 + 16, 24, 24);
}
inline QColor markColor() {
    return QColor(250, 250, 250);
}

inline QImage testPattern(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(200, 40, 60));
    gradient.setColorAt(1, QColor(30, 90, 210));
    painter.fillRect(QRect(QPoint(), size), gradient);
    painter.fillRect(patternBlock(size), patternBlockColor());
    return image;
}

// The animated client's moving block and band at a step of its animation.
inline std::pair<QRect, QRect> animatedRects(QSize size, int step) {
    const int block = 256;
    const int x = (step * 16) % std::max(1, size.width() - block),
              y = (step * 9) % std::max(1, size.height() - block);
    return {QRect(x, y, block, block),
            QRect((step * 8) % std::max(1, size.width()), size.height() - 200, 64, 200)};
}

// What the animated client draws over the test pattern at a step of its animation (0 as it first shows).
inline void paintAnimated(QPainter& painter, QSize size, int step, bool marked) {
    const auto [block, band] = animatedRects(size, step);
    painter.fillRect(block, QColor::fromRgb(QRgb(0xf0c020 ^ (step * 0x010203))));
    painter.fillRect(band, QColor::fromRgb(QRgb(step * 0x030507)));
    if (marked) painter.fillRect(markRect(size), markColor());
}

inline QImage animatedPicture(QSize size, int step, bool marked) {
    QImage image = testPattern(size);
    QPainter painter(&image);
    paintAnimated(painter, size, step, marked);
    return image;
}

} // namespace velmora::test

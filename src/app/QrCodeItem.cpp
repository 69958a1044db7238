#include "QrCodeItem.h"

#include <QPainter>
#include <QQuickWindow>
#include <cmath>

namespace velmora {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // Sharp module edges: a scaled, smoothed symbol blurs into grey that cameras misread.
    setAntialiasing(false);
}

void QrCodeItem::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    symbol_ = QrSymbol::encode(text.toUtf8());
    emit textChanged();
    update();
}

void QrCodeItem::paint(QPainter* painter) {
    if (symbol_.image.isNull()) return;
    const int side = symbol_.image.width();
    const qreal available = std::min(width(), height());
    // Whole device pixels per module where there is room for one.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const qreal perModule = std::max(1.0, std::floor(available * dpr / side)) / dpr;
    const qreal drawn = perModule * side;
    const QRectF target((width() - drawn) / 2, (height() - drawn) / 2, drawn, drawn);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(target, symbol_.image);
}

} // namespace velmora

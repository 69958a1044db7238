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
    if (text == m_text) return;
    m_text = text;
    m_symbol = QrSymbol::encode(text.toUtf8());
    emit textChanged();
    update();
}

void QrCodeItem::paint(QPainter* painter) {
    if (m_symbol.image.isNull()) return;
    const int side = m_symbol.image.width();
    const qreal available = std::min(width(), height());
    // Whole device pixels per module where there is room for one.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const qreal perModule = std::max(1.0, std::floor(available * dpr / side)) / dpr;
    const qreal drawn = perModule * side;
    const QRectF target((width() - drawn) / 2, (height() - drawn) / 2, drawn, drawn);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(target, m_symbol.image);
}

} // namespace velmora

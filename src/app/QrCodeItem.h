#pragma once

#include "QrSymbol.h"

#include <QQuickPaintedItem>
#include <qqmlintegration.h>

namespace velmora {

// Draws `text` as a QR code (QrSymbol), its modules whole pixels wide and centred in the item, the quiet
// zone included; nothing while the text is empty.
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(QrCode)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // The symbol's version (1 to 40), 0 without one.
    Q_PROPERTY(int version READ version NOTIFY textChanged)
    // Modules per side, the quiet zone included: the item is readable from about 2 pixels each.
    Q_PROPERTY(int sideModules READ sideModules NOTIFY textChanged)

  public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    int version() const { return m_symbol.version; }
    int sideModules() const { return m_symbol.image.width(); }
    // The picture the item paints: the symbol with its quiet zone, one pixel per module.
    Q_INVOKABLE QImage image() const { return m_symbol.image; }

    void paint(QPainter* painter) override;

  signals:
    void textChanged();

  private:
    QString m_text;
    QrSymbol m_symbol;
};

} // namespace velmora

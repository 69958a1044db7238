#include "QrSymbol.h"

#include <memory>
#include <qrencode.h>

namespace velmora {

QrSymbol QrSymbol::encode(const QByteArray& text) {
    if (text.isEmpty()) return {};
    // Version 0: the smallest version the text fits in.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return {};
    QrSymbol symbol;
    symbol.version = code->version;
    symbol.modules = code->width;
    const int side = code->width + 2 * kQuietZone;
    symbol.image = QImage(side, side, QImage::Format_Grayscale8);
    symbol.image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        uchar* row = symbol.image.scanLine(y + kQuietZone) + kQuietZone;
        // Bit 0 of each module's byte says dark; the others are libqrencode's own bookkeeping.
        const unsigned char* modules = code->data + qsizetype(y) * code->width;
        for (int x = 0; x < code->width; ++x)
            row[x] = (modules[x] & 1) ? 0 : 255;
    }
    return symbol;
}

} // namespace velmora

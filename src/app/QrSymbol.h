#pragma once

#include <QByteArray>
#include <QImage>

namespace velmora {

// A QR code of some text (libqrencode, byte mode, error correction M), one pixel per module, black on
// white, with a white quiet zone around it.
struct QrSymbol {
    // ISO/IEC 18004 asks for four modules of quiet zone; readers lose the symbol against a dark frame
    // without.
    static constexpr int kQuietZone = 4;

    int version = 0; // 1 to 40; 0 when the text could not be encoded (empty, or too long for version 40)
    int modules = 0; // modules per side, without the quiet zone
    QImage image;    // (modules + 2 * kQuietZone) pixels per side; null when version is 0

    static QrSymbol encode(const QByteArray& text);
};

} // namespace velmora

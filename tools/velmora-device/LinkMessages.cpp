/*
 * Builds the fixed-size payloads byte by byte, so neither struct padding nor host byte order
 * reaches the wire, and checks received text.
 */
#include "LinkMessages.h"

#include <QStringDecoder>
#include <QtEndian>
#include <bit>
#include <cstdint>
#include <limits>

namespace velmora::device {

QByteArray screenInfoPayload(qint32 width, qint32 height) {
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian<qint32>(width, out.data());
    qToBigEndian<qint32>(height, out.data() + 4);
    return out;
}

QByteArray touchEventPayload(quint8 kind, float x, float y) {
    static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
    QByteArray out(9, Qt::Uninitialized);
    out[0] = char(kind);
    // The float's bits move unchanged into an integer that can be byte-swapped: 0.5 is 0x3F000000
    // and goes out as 00 00 00 3F.
    qToLittleEndian<quint32>(std::bit_cast<quint32>(x), out.data() + 1);
    qToLittleEndian<quint32>(std::bit_cast<quint32>(y), out.data() + 5);
    return out;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error instead of input held for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

} // namespace velmora::device

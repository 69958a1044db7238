/*
 * Converts message payloads between raw bytes and values, keeping no state between calls. Screen
 * sizes travel as big-endian integers but touches as little-endian floats, so each encoder has to
 * mirror its own decoder. Decoders return nullopt for input they cannot read and leave the range
 * of the values to the caller.
 */
#include "LinkMessages.h"

#include <QStringDecoder>
#include <QtEndian>
#include <cstring>

namespace velmora {

std::optional<ScreenInfo> LinkMessages::decodeScreenInfo(const QByteArray& payload) {
    if (payload.size() < 8) return std::nullopt;
    return ScreenInfo{qFromBigEndian<int32_t>(payload.constData()),
                      qFromBigEndian<int32_t>(payload.constData() + 4)};
}

QByteArray LinkMessages::encodeScreenInfo(const ScreenInfo& info) {
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian<int32_t>(info.width, out.data());
    qToBigEndian<int32_t>(info.height, out.data() + 4);
    return out;
}

std::optional<TouchEvent> LinkMessages::decodeTouchEvent(const QByteArray& payload) {
    if (payload.size() < 9) return std::nullopt;
    TouchEvent touch;
    touch.kind = uint8_t(payload[0]);
    const uint32_t xBits = qFromLittleEndian<uint32_t>(payload.constData() + 1);
    const uint32_t yBits = qFromLittleEndian<uint32_t>(payload.constData() + 5);
    // Copies the bit pattern unchanged, so NaN and infinities come through as sent.
    std::memcpy(&touch.x, &xBits, sizeof touch.x);
    std::memcpy(&touch.y, &yBits, sizeof touch.y);
    return touch;
}

QByteArray LinkMessages::encodeTouchEvent(const TouchEvent& touch) {
    QByteArray out(9, Qt::Uninitialized);
    out[0] = char(touch.kind);
    uint32_t xBits, yBits;
    std::memcpy(&xBits, &touch.x, sizeof xBits);
    std::memcpy(&yBits, &touch.y, sizeof yBits);
    qToLittleEndian<uint32_t>(xBits, out.data() + 1);
    qToLittleEndian<uint32_t>(yBits, out.data() + 5);
    return out;
}

std::optional<QString> LinkMessages::decodeText(const QByteArray& payload) {
    // Stateless makes a sequence cut off at the payload's end an error instead of holding it for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(payload);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QString> LinkMessages::decodeTextStart(const QByteArray& payload, qsizetype length) {
    // A sequence of up to three bytes gives one UTF-16 unit, one of four bytes two; after stepping back to a
    // sequence's start (at most three bytes), what is left still gives more than `length`.
    const qsizetype enough = 3 * (std::max<qsizetype>(length, 0) + 2);
    if (payload.size() <= enough) return decodeText(payload);
    // Checked before cutting, so the step back below meets a lead byte within three bytes.
    if (!payload.isValidUtf8()) return std::nullopt;
    // For length 200 this is 606; stepping back to 603 at worst still leaves 201 units at three
    // bytes each.
    qsizetype end = enough;
    while (end > 0 && (uchar(payload.at(end)) & 0xC0) == 0x80) // a continuation byte
        --end;
    return decodeText(payload.first(end));
}

QByteArray LinkMessages::encodePresence(const QString& computerName) {
    return (computerName.isEmpty() ? QStringLiteral("Mac") : computerName).toUtf8();
}

} // namespace velmora

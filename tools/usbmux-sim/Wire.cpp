#include "Wire.h"

namespace usbmuxsim {

quint32 readLE32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

static void appendLE32(QByteArray& out, quint32 v) {
    const char bytes[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                           char((v >> 24) & 0xff)};
    out.append(bytes, 4);
}

PacketHeader decodeHeader(const QByteArray& data) {
    Q_ASSERT(data.size() >= qsizetype(kHeaderSize));
    const char* p = data.constData();
    return PacketHeader{readLE32(p), readLE32(p + 4), readLE32(p + 8), readLE32(p + 12)};
}

QByteArray encodePacket(quint32 tag, const QByteArray& payload) {
    QByteArray out;
    out.reserve(kHeaderSize + payload.size());
    appendLE32(out, quint32(kHeaderSize + payload.size()));
    appendLE32(out, kProtocolPlist);
    appendLE32(out, kTypePlist);
    appendLE32(out, tag);
    out.append(payload);
    return out;
}

quint16 portFromWire(quint16 wireValue) {
    return quint16((wireValue >> 8) | (wireValue << 8));
}

} // namespace usbmuxsim

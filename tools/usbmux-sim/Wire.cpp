/*
 * Turns a client's byte stream into packets and builds the packets sent back. Received bytes go
 * into PacketReader::append(), and next() is then called until it stops returning Packet, since
 * one read may bring several packets or only part of one. Of the header only the size is checked;
 * judging protocol and type is left to the caller.
 */
#include "Wire.h"

#include <utility>

namespace usbmuxsim {

quint32 readLE32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // Bytes are widened as unsigned before the shift, so values from 0x80 up neither sign-extend
    // nor overflow an int.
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

void PacketReader::append(const QByteArray& bytes) {
    if (!m_failed) m_buffer.append(bytes);
}

PacketReader::Status PacketReader::next(PacketHeader& header, QByteArray& payload) {
    if (m_failed) return Status::Error;
    if (m_buffer.size() < 4) return Status::NeedMore;
    const quint32 size = readLE32(m_buffer.constData());
    if (size < kHeaderSize || size > kMaxPacketSize) {
        m_failed = true;
        // Kept for refusedSize(), because the buffer it was read from is dropped next.
        m_refusedSize = size;
        m_buffer.clear();
        return Status::Error;
    }
    if (m_buffer.size() < qsizetype(size)) return Status::NeedMore;
    header = decodeHeader(m_buffer);
    payload = m_buffer.mid(kHeaderSize, size - kHeaderSize);
    m_buffer.remove(0, size);
    // What a big packet took goes back once the rest is much smaller: only the packet in progress is held.
    if (m_buffer.isEmpty())
        m_buffer = QByteArray();
    else if (m_buffer.capacity() > 2 * m_buffer.size() + 4096)
        m_buffer.squeeze();
    return Status::Packet;
}

QByteArray PacketReader::takeBuffered() {
    return std::exchange(m_buffer, QByteArray());
}

quint16 portFromWire(quint16 wireValue) {
    // 10505 is 0x2909: the shifts give 0x29 and 0x290900, and the cast cuts their OR, 0x290929,
    // down to 0x0929, which is 2345.
    return quint16((wireValue >> 8) | (wireValue << 8));
}

} // namespace usbmuxsim

/*
 * Builds and parses frames made of an 8-byte header and a payload. append() collects received
 * bytes, and next() is called repeatedly to take frames out until it asks for more or fails.
 * Consumed bytes stay at the front of m_buffer, counted by m_offset, until it pays to remove them.
 */
#include "WiFiFrameReader.h"

#include <QtEndian>
#include <cstring>
#include <limits>

namespace velmora {

QByteArray encodeWiFiFrame(uint32_t type, const QByteArray& payload) {
    if (payload.size() > qsizetype(std::numeric_limits<uint32_t>::max())) {
        qFatal("WiFi frame payload of %lld bytes does not fit the 32-bit length",
               static_cast<long long>(payload.size()));
    }
    QByteArray frame(kWiFiHeaderSize + payload.size(), Qt::Uninitialized);
    qToBigEndian<uint32_t>(type, frame.data());
    qToBigEndian<uint32_t>(uint32_t(payload.size()), frame.data() + 4);
    if (!payload.isEmpty())
        std::memcpy(frame.data() + kWiFiHeaderSize, payload.constData(), size_t(payload.size()));
    return frame;
}

void WiFiFrameReader::append(QByteArrayView bytes) {
    if (!m_error.isEmpty() || bytes.isEmpty()) return;
    // Dropping the consumed front only when it outweighs the rest keeps appends linear overall.
    if (m_offset > 0 && m_offset >= m_buffer.size() - m_offset) {
        // With 100 bytes buffered and 60 consumed, the 40 left are moved to the front; with 30
        // consumed, nothing moves yet.
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

WiFiFrameReader::Status WiFiFrameReader::next(Frame& out) {
    if (!m_error.isEmpty()) return Status::Error;
    const qsizetype available = m_buffer.size() - m_offset;
    if (available < kWiFiHeaderSize) return Status::NeedMore;
    const char* header = m_buffer.constData() + m_offset;
    const uint32_t type = qFromBigEndian<uint32_t>(header);
    const uint32_t length = qFromBigEndian<uint32_t>(header + 4);
    // Tested before the completeness check below, so an oversized frame fails as soon as its
    // header is in.
    if (length > m_maxPayload) {
        m_error =
            QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes").arg(length).arg(m_maxPayload);
        m_buffer.clear();
        m_offset = 0;
        return Status::Error;
    }
    // For a length of 5, 12 available bytes leave 4 after the header and must wait; 13 are enough,
    // and m_offset then advances by 13.
    if (available - kWiFiHeaderSize < qsizetype(length)) return Status::NeedMore;
    out.type = type;
    // The payload is a copy, so it stays valid when m_buffer changes.
    out.payload = length > 0 ? QByteArray(header + kWiFiHeaderSize, qsizetype(length)) : QByteArray();
    m_offset += kWiFiHeaderSize + qsizetype(length);
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return Status::Frame;
}

// Also lifts the error state, which append() and next() never leave by themselves.
void WiFiFrameReader::clear() {
    m_buffer.clear();
    m_offset = 0;
    m_error.clear();
}

} // namespace velmora

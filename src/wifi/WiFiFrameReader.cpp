/*
 * Builds and parses frames of an 8-byte header and a payload. append() collects raw bytes and
 * next() is called until it asks for more, moving offset_ past each frame instead of shifting the
 * buffer. An oversized header sets error_, after which append() ignores input and next() keeps
 * answering error until clear().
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
    if (!error_.isEmpty() || bytes.isEmpty()) return;
    // Dropping the consumed front only when it outweighs the rest keeps appends linear overall.
    if (offset_ > 0 && offset_ >= buffer_.size() - offset_) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

WiFiFrameReader::Status WiFiFrameReader::next(Frame& out) {
    if (!error_.isEmpty()) return Status::error;
    const qsizetype available = buffer_.size() - offset_;
    if (available < kWiFiHeaderSize) return Status::needMore;
    const char* header = buffer_.constData() + offset_;
    const uint32_t type = qFromBigEndian<uint32_t>(header);
    const uint32_t length = qFromBigEndian<uint32_t>(header + 4);
    // The announced length is checked before waiting for the payload; a length equal to the cap
    // still passes.
    if (length > maxPayload_) {
        error_ =
            QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes").arg(length).arg(maxPayload_);
        buffer_.clear();
        offset_ = 0;
        return Status::error;
    }
    // Nothing is consumed yet: with 10 bytes available and a length of 5, only 2 payload bytes are
    // there, so the same header is read again next time.
    if (available - kWiFiHeaderSize < qsizetype(length)) return Status::needMore;
    out.type = type;
    // A deep copy, since the buffer may be shifted or cleared while the caller still holds the
    // payload.
    out.payload = length > 0 ? QByteArray(header + kWiFiHeaderSize, qsizetype(length)) : QByteArray();
    offset_ += kWiFiHeaderSize + qsizetype(length);
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return Status::frame;
}

void WiFiFrameReader::clear() {
    buffer_.clear();
    offset_ = 0;
    error_.clear();
}

} // namespace velmora

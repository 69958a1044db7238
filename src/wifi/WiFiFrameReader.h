#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>

namespace velmora {

// WiFi frame, as sent and as received; the next frame starts right after the payload:
//   0  type    uint32 big-endian: the link message type
//   4  length  uint32 big-endian: payload bytes that follow
//   8  payload
// No version, tag or checksum.
inline constexpr qsizetype kWiFiHeaderSize = 8;

// One header and payload, as one buffer for a single write. A payload larger than 32 bits can express is a
// programming error and stops the process.
QByteArray encodeWiFiFrame(uint32_t type, const QByteArray& payload);

// Cuts received bytes into frames. Bytes may arrive split anywhere; a frame comes out only once complete,
// in arrival order. A length of 0 gives a null payload. A header announcing more than the cap is an error
// before any of its payload is buffered, so a peer cannot make us allocate what it announces; after an error
// the reader stays in error. Pure: no I/O, no Qt event loop, so a fuzzer can drive it.
class WiFiFrameReader {
  public:
    static constexpr uint32_t kDefaultMaxPayload = 16u * 1024u * 1024u;

    struct Frame {
        uint32_t type = 0;
        QByteArray payload; // null when the length was 0
    };
    enum class Status { NeedMore, Frame, Error };

    explicit WiFiFrameReader(uint32_t maxPayload = kDefaultMaxPayload) : m_maxPayload(maxPayload) {}

    void append(QByteArrayView bytes);
    // Takes the next complete frame out of the buffer.
    Status next(Frame& out);
    const QString& error() const { return m_error; }
    qsizetype buffered() const { return m_buffer.size() - m_offset; }
    void clear();

  private:
    uint32_t m_maxPayload;
    QByteArray m_buffer;
    qsizetype m_offset = 0; // consumed bytes at the front, dropped in bulk
    QString m_error;
};

} // namespace velmora

#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

namespace velmora::device {

// One link message as it travels: a type number, a tag (USB only; 0 elsewhere) and the payload.
struct Frame {
    quint32 type = 0;
    quint32 tag = 0;
    QByteArray payload;
};

// A parsed frame header. `error` is set when the bytes cannot start a frame at all
// (the connection must end: everything after it is out of step).
struct FrameHeader {
    quint32 type = 0;
    quint32 tag = 0;
    quint32 payloadSize = 0;
    QString error;
};

// How messages are delimited on one transport. The USB link uses a 16-byte header; the WiFi
// link an 8-byte one. Everything above this interface (reader, writer, session) is shared.
class Framing {
  public:
    virtual ~Framing() = default;
    virtual QString name() const = 0;
    virtual int headerSize() const = 0;
    // `bytes` holds at least headerSize() bytes.
    virtual FrameHeader parseHeader(const char* bytes) const = 0;
    virtual QByteArray encodeHeader(quint32 type, quint32 tag, quint32 payloadSize) const = 0;
    // Whether a frame of type 0 means the peer has finished (USB); elsewhere it is just a type.
    virtual bool typeZeroEndsStream() const = 0;
};

// USB frame header, four big-endian uint32:
//   0  version      always 1; anything else means the stream is not ours or out of step
//   4  type         0 is reserved and means end of stream
//   8  tag          chosen by the sender, passed through
//   12 payloadSize  bytes that follow the header
class UsbFraming final : public Framing {
  public:
    static constexpr int kHeaderSize = 16;
    static constexpr quint32 kVersion = 1;

    QString name() const override { return QStringLiteral("usb"); }
    int headerSize() const override { return kHeaderSize; }
    FrameHeader parseHeader(const char* bytes) const override;
    QByteArray encodeHeader(quint32 type, quint32 tag, quint32 payloadSize) const override;
    bool typeZeroEndsStream() const override { return true; }
};

// WiFi frame header, two big-endian uint32, no version and no tag (tags read as 0):
//   0 type    the link message type
//   4 length  bytes that follow the header
class WifiFraming final : public Framing {
  public:
    static constexpr int kHeaderSize = 8;

    QString name() const override { return QStringLiteral("wifi"); }
    int headerSize() const override { return kHeaderSize; }
    FrameHeader parseHeader(const char* bytes) const override;
    QByteArray encodeHeader(quint32 type, quint32 tag, quint32 payloadSize) const override;
    bool typeZeroEndsStream() const override { return false; }
};

// "usb" or "wifi"; null for anything else.
std::shared_ptr<const Framing> framingByName(const QString& name);

// Cuts a byte stream into frames. Bytes arrive in any split; a frame is handed out only when it
// is complete. A header announcing more than `maxPayload` bytes is an error before anything of
// that payload is buffered, so a hostile peer cannot make us allocate what it announces.
class FrameReader {
  public:
    enum class Status { NeedMore, Frame, Error };

    FrameReader(std::shared_ptr<const Framing> framing, quint32 maxPayload);

    void append(const char* data, qsizetype size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }

    // Takes the next complete frame out of the buffer. After Error the reader stays in error.
    Status next(Frame& out);
    const QString& error() const { return m_error; }

    // Bytes still wanted before the frame in progress is complete; lets the caller read in
    // bounded pieces instead of draining the socket into memory.
    qsizetype bytesWanted() const;
    qsizetype buffered() const { return m_buffer.size() - m_offset; }

  private:
    void compact();

    std::shared_ptr<const Framing> m_framing;
    quint32 m_maxPayload;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    bool m_haveHeader = false;
    FrameHeader m_header;
    QString m_error;
};

// Encodes one frame: header then payload, as one buffer ready for a single write.
QByteArray encodeFrame(const Framing& framing, quint32 type, quint32 tag, const QByteArray& payload);

} // namespace velmora::device

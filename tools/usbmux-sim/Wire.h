#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace usbmuxsim {

// The daemon's packet header: four little-endian unsigned 32-bit words, then the payload.
struct PacketHeader {
    quint32 size = 0;     // length of the whole packet, header included
    quint32 protocol = 0; // 1 = property-list protocol (0, the old binary protocol, is not served)
    quint32 type = 0;     // 8 = the payload is a property list
    quint32 tag = 0;      // request: the sender's tag; reply: the tag it answers; broadcast: 0
};

inline constexpr quint32 kHeaderSize = 16;
// Packets are small dictionaries; a larger size field is a broken or hostile client, and
// the bound keeps us from buffering gigabytes on its word.
inline constexpr quint32 kMaxPacketSize = 1024 * 1024;
inline constexpr quint32 kProtocolPlist = 1;
inline constexpr quint32 kTypePlist = 8;
inline constexpr quint32 kBroadcastTag = 0;

// "Number" of a {"MessageType":"Result"} reply.
enum ResultCode : quint32 {
    ResultOk = 0,
    ResultBadCommand = 1,
    ResultBadDevice = 2,
    ResultConnectionRefused = 3,
};

// Reads a little-endian word at p (at least 4 bytes must be readable).
quint32 readLE32(const char* p);

// Decodes the header from the first kHeaderSize bytes of data (which must hold them).
PacketHeader decodeHeader(const QByteArray& data);

// A whole packet: protocol 1, type 8, the given tag and payload.
QByteArray encodePacket(quint32 tag, const QByteArray& payload);

// Cuts a client's byte stream into packets. The size field is checked as soon as it has arrived,
// before the rest of the packet is waited for (and buffered); a size outside kHeaderSize..kMaxPacketSize
// puts the reader in error for good, since nothing after it can be found again.
class PacketReader {
  public:
    enum class Status { NeedMore, Packet, Error };

    void append(const QByteArray& bytes);
    // Takes the next whole packet out of the buffer.
    Status next(PacketHeader& header, QByteArray& payload);
    // The size field that was refused, once next() returned Error.
    quint32 refusedSize() const { return m_refusedSize; }
    // The bytes received and not yet handed out; the reader is empty afterwards.
    QByteArray takeBuffered();

  private:
    QByteArray m_buffer;
    bool m_failed = false;
    quint32 m_refusedSize = 0;
};

// The port a client means by "PortNumber": the value carries the 16-bit port with its two
// bytes swapped (network order read as little-endian), so 10505 means port 2345.
quint16 portFromWire(quint16 wireValue);

} // namespace usbmuxsim

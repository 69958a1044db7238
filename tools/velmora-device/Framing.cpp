#include "Framing.h"

#include <QtEndian>
#include <algorithm>

namespace velmora::device {

namespace {

constexpr qsizetype kReadAhead = 64 * 1024; // the session's read chunk

} // namespace

FrameHeader UsbFraming::parseHeader(const char* bytes) const {
    FrameHeader h;
    const quint32 version = qFromBigEndian<quint32>(bytes);
    h.type = qFromBigEndian<quint32>(bytes + 4);
    h.tag = qFromBigEndian<quint32>(bytes + 8);
    h.payloadSize = qFromBigEndian<quint32>(bytes + 12);
    if (version != kVersion) h.error = QStringLiteral("unsupported frame version %1").arg(version);
    return h;
}

QByteArray UsbFraming::encodeHeader(quint32 type, quint32 tag, quint32 payloadSize) const {
    QByteArray out(kHeaderSize, Qt::Uninitialized);
    char* p = out.data();
    qToBigEndian<quint32>(kVersion, p);
    qToBigEndian<quint32>(type, p + 4);
    qToBigEndian<quint32>(tag, p + 8);
    qToBigEndian<quint32>(payloadSize, p + 12);
    return out;
}

FrameHeader WifiFraming::parseHeader(const char* bytes) const {
    FrameHeader h;
    h.type = qFromBigEndian<quint32>(bytes);
    h.payloadSize = qFromBigEndian<quint32>(bytes + 4);
    return h;
}

QByteArray WifiFraming::encodeHeader(quint32 type, quint32, quint32 payloadSize) const {
    QByteArray out(kHeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(type, out.data());
    qToBigEndian<quint32>(payloadSize, out.data() + 4);
    return out;
}

std::shared_ptr<const Framing> framingByName(const QString& name) {
    if (name == QLatin1String("usb")) return std::make_shared<UsbFraming>();
    if (name == QLatin1String("wifi")) return std::make_shared<WifiFraming>();
    return nullptr;
}

FrameReader::FrameReader(std::shared_ptr<const Framing> framing, quint32 maxPayload)
    : m_framing(std::move(framing)), m_maxPayload(maxPayload) {}

void FrameReader::append(const char* data, qsizetype size) {
    if (!m_error.isEmpty() || size <= 0) return;
    compact();
    m_buffer.append(data, size);
}

void FrameReader::compact() {
    // Drop consumed bytes only once they outweigh the rest, so a run of small frames does not
    // move the tail of a large one again and again.
    if (m_offset > 0 && m_offset >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
}

qsizetype FrameReader::bytesWanted() const {
    if (!m_error.isEmpty()) return 0;
    const qsizetype have = buffered();
    if (!m_haveHeader) return m_framing->headerSize() - have;
    return qsizetype(m_header.payloadSize) - have;
}

FrameReader::Status FrameReader::next(Frame& out) {
    if (!m_error.isEmpty()) return Status::Error;
    if (!m_haveHeader) {
        if (buffered() < m_framing->headerSize()) return Status::NeedMore;
        m_header = m_framing->parseHeader(m_buffer.constData() + m_offset);
        m_offset += m_framing->headerSize();
        if (!m_header.error.isEmpty()) {
            m_error = m_header.error;
            return Status::Error;
        }
        if (m_header.payloadSize > m_maxPayload) {
            m_error = QStringLiteral("frame of type %1 announces %2 bytes, more than the limit of %3")
                          .arg(m_header.type)
                          .arg(m_header.payloadSize)
                          .arg(m_maxPayload);
            return Status::Error;
        }
        m_haveHeader = true;
        // Room for the payload up to one socket read beyond what is here, which a frame of that size or
        // smaller never has to regrow. Not all of it: a peer announcing a large payload and sending little
        // makes the reader hold little; a large payload grows the buffer geometrically as it arrives.
        const qsizetype room =
            std::min(m_offset + qsizetype(m_header.payloadSize), m_buffer.size() + kReadAhead);
        if (m_buffer.capacity() < room) m_buffer.reserve(room);
    }
    if (buffered() < qsizetype(m_header.payloadSize)) return Status::NeedMore;
    out.type = m_header.type;
    out.tag = m_header.tag;
    out.payload = m_buffer.mid(m_offset, m_header.payloadSize);
    m_offset += m_header.payloadSize;
    m_haveHeader = false;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return Status::Frame;
}

QByteArray encodeFrame(const Framing& framing, quint32 type, quint32 tag, const QByteArray& payload) {
    QByteArray out = framing.encodeHeader(type, tag, quint32(payload.size()));
    out.append(payload);
    return out;
}

} // namespace velmora::device

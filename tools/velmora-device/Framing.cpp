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
    : framing_(std::move(framing)), maxPayload_(maxPayload) {}

void FrameReader::append(const char* data, qsizetype size) {
    if (!error_.isEmpty() || size <= 0) return;
    compact();
    buffer_.append(data, size);
}

void FrameReader::compact() {
    // Drop consumed bytes only once they outweigh the rest, so a run of small frames does not
    // move the tail of a large one again and again.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
}

qsizetype FrameReader::bytesWanted() const {
    if (!error_.isEmpty()) return 0;
    const qsizetype have = buffered();
    if (!haveHeader_) return framing_->headerSize() - have;
    return qsizetype(header_.payloadSize) - have;
}

FrameReader::Status FrameReader::next(Frame& out) {
    if (!error_.isEmpty()) return Status::Error;
    if (!haveHeader_) {
        if (buffered() < framing_->headerSize()) return Status::NeedMore;
        header_ = framing_->parseHeader(buffer_.constData() + offset_);
        offset_ += framing_->headerSize();
        if (!header_.error.isEmpty()) {
            error_ = header_.error;
            return Status::Error;
        }
        if (header_.payloadSize > maxPayload_) {
            error_ = QStringLiteral("frame of type %1 announces %2 bytes, more than the limit of %3")
                         .arg(header_.type)
                         .arg(header_.payloadSize)
                         .arg(maxPayload_);
            return Status::Error;
        }
        haveHeader_ = true;
        // Room for the payload up to one socket read beyond what is here, which a frame of that size or
        // smaller never has to regrow. Not all of it: a peer announcing a large payload and sending little
        // makes the reader hold little; a large payload grows the buffer geometrically as it arrives.
        const qsizetype room =
            std::min(offset_ + qsizetype(header_.payloadSize), buffer_.size() + kReadAhead);
        if (buffer_.capacity() < room) buffer_.reserve(room);
    }
    if (buffered() < qsizetype(header_.payloadSize)) return Status::NeedMore;
    out.type = header_.type;
    out.tag = header_.tag;
    out.payload = buffer_.mid(offset_, header_.payloadSize);
    offset_ += header_.payloadSize;
    haveHeader_ = false;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return Status::Frame;
}

QByteArray encodeFrame(const Framing& framing, quint32 type, quint32 tag, const QByteArray& payload) {
    QByteArray out = framing.encodeHeader(type, tag, quint32(payload.size()));
    out.append(payload);
    return out;
}

} // namespace velmora::device

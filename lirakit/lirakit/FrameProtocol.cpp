/*
 * Puts frames on an IoChannel and cuts them out of it again. A frame is a header of four
 * big-endian 32-bit fields (version, type, tag, payload size) followed by the payload. The read
 * loop parses one header, hands it to the callback with a resume function, and reads no further by
 * itself: the callback must consume exactly the announced payload before resuming, or the next
 * header is read from the wrong place.
 */
#include "FrameProtocol.h"

#include <QtEndian>
#include <cerrno>
#include <limits>

namespace lirakit {

Data FrameProtocol::encodeFrame(uint32_t type, uint32_t tag, const Data& payload) const {
    LIRAKIT_ASSERT(uint64_t(payload.size()) <= UINT32_MAX,
                   "frame payload too large for the 32-bit size field");
    QByteArray header(kHeaderSize, Qt::Uninitialized);
    uchar* h = reinterpret_cast<uchar*>(header.data());
    qToBigEndian<uint32_t>(kVersion, h);
    qToBigEndian<uint32_t>(type, h + 4);
    qToBigEndian<uint32_t>(tag, h + 8);
    qToBigEndian<uint32_t>(uint32_t(payload.size()), h + 12);
    // Only the header is newly allocated; the payload's pieces are shared. For type 5, tag 7 and
    // 300 payload bytes, the last field is 00 00 01 2C.
    return Data::concat(Data(std::move(header)), payload);
}

void FrameProtocol::sendFrame(uint32_t type, uint32_t tag, const Data& payload,
                              const std::shared_ptr<IoChannel>& channel, SendCallback callback) const {
    channel->write(encodeFrame(type, tag, payload), [callback = std::move(callback)](bool done, int error) {
        // The write handler may run before the write is done; only the final call is passed on.
        if (!done || !callback) return;
        callback(error ? errnoCode(error) : std::error_code());
    });
}

void FrameProtocol::readPayload(uint64_t size, const std::shared_ptr<IoChannel>& channel,
                                PayloadCallback callback) const {
    // Sizes beyond what a QByteArray can index are refused before the narrowing cast, which
    // matters where qsizetype has 32 bits.
    if (size > uint64_t(std::numeric_limits<qsizetype>::max()))
        return callback(errnoCode(ENOMEM), QByteArray());
    channel->readExactly(size_t(size), [callback = std::move(callback)](const QByteArray& data, int error) {
        if (error) return callback(errnoCode(error), QByteArray());
        callback({}, data.isEmpty() ? QByteArray() : data);
    });
}

void FrameProtocol::readAndDiscardData(uint64_t size, const std::shared_ptr<IoChannel>& channel,
                                       DiscardCallback callback) const {
    // Pieces are dropped as they arrive. An empty piece in the final call is passed on as end of
    // stream.
    channel->read(size, [callback = std::move(callback)](bool done, const QByteArray& piece, int error) {
        if (!done || !callback) return;
        callback(error ? errnoCode(error) : std::error_code(), piece.isEmpty());
    });
}

void FrameProtocol::readFrames(const std::shared_ptr<IoChannel>& channel, FrameCallback onFrame) const {
    // Shared, so each round of the loop copies a pointer instead of the callback and its captures.
    readFramesFrom(channel, std::make_shared<const FrameCallback>(std::move(onFrame)));
}

void FrameProtocol::readFramesFrom(const std::shared_ptr<IoChannel>& channel,
                                   std::shared_ptr<const FrameCallback> onFrame) {
    // The loop keeps no reference to a protocol object, so it may outlive the one that started it. The header
    // is parsed in the read's own handler: a frame costs few allocations, and the loop runs once per frame.
    channel->readExactly(
        kHeaderSize, [channel, onFrame = std::move(onFrame)](const QByteArray& bytes, int error) {
            // These stay 0 on an error, at end of stream and for a bad version, so the callback
            // sees type 0 in all three cases.
            uint32_t type = 0, tag = 0, size = 0;
            std::error_code failure;
            if (error) {
                failure = errnoCode(error);
            } else if (!bytes.isEmpty()) { // empty: end of stream, even after part of a header
                const uchar* h = reinterpret_cast<const uchar*>(bytes.constData());
                if (qFromBigEndian<uint32_t>(h) != kVersion) {
                    failure = Errc::BadFrameVersion;
                } else {
                    type = qFromBigEndian<uint32_t>(h + 4);
                    tag = qFromBigEndian<uint32_t>(h + 8);
                    size = qFromBigEndian<uint32_t>(h + 12);
                }
            }
            // Owns the channel and the callback, so the loop lives as long as someone holds
            // resume, and dropping it uncalled ends the loop. With type 0 it does nothing.
            std::function<void()> resume = [channel, onFrame, type] {
                if (type != 0) readFramesFrom(channel, onFrame);
            };
            (*onFrame)(failure, type, tag, size, std::move(resume));
        });
}

} // namespace lirakit

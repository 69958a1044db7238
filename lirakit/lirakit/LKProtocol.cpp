#include "LKProtocol.h"

#include <QCoreApplication>
#include <QThread>
#include <QtEndian>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

namespace {

std::mutex registryMutex;
std::map<QThread*, std::shared_ptr<QueueLocalFrameProtocol>>& registry() {
    static std::map<QThread*, std::shared_ptr<QueueLocalFrameProtocol>> r;
    return r;
}

LKQueue mainQueue() {
    return QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
}

} // namespace

std::shared_ptr<LKProtocol> LKProtocol::sharedProtocolForQueue(LKQueue queue) {
    std::lock_guard lock(registryMutex);
    auto& entry = registry()[queue];
    if (!entry) {
        entry = std::make_shared<QueueLocalFrameProtocol>(nullptr);
        entry->bindQueue(queue);
        if (queue && queue != mainQueue()) {
            // The queue drops its instance when its thread ends.
            QObject::connect(
                queue, &QThread::finished, queue,
                [queue] {
                    std::lock_guard lock(registryMutex);
                    auto it = registry().find(queue);
                    if (it != registry().end()) {
                        it->second->bindQueue(nullptr);
                        registry().erase(it);
                    }
                },
                Qt::DirectConnection);
        }
    }
    return entry;
}

LKProtocol::LKProtocol(LKQueue queue) : queue_(queue) {}

LKProtocol::LKProtocol() : queue_(mainQueue()) {}

LKData LKProtocol::createDispatchDataWithFrame(uint32_t type, uint32_t tag, const LKData& payload) const {
    LK_ASSERT(uint64_t(payload.size()) <= UINT32_MAX, "payloadSize <= UINT32_MAX");
    QByteArray header(kHeaderSize, Qt::Uninitialized);
    uchar* h = reinterpret_cast<uchar*>(header.data());
    qToBigEndian<uint32_t>(kVersion, h);
    qToBigEndian<uint32_t>(type, h + 4);
    qToBigEndian<uint32_t>(tag, h + 8);
    qToBigEndian<uint32_t>(uint32_t(payload.size()), h + 12);
    return LKData::concat(LKData(std::move(header)), payload);
}

void LKProtocol::sendFrame(uint32_t type, uint32_t tag, const LKData& payload,
                           const std::shared_ptr<LKIOChannel>& channel, SendCallback callback) {
    channel->write(createDispatchDataWithFrame(type, tag, payload),
                   [callback = std::move(callback)](bool done, int error) {
                       if (!done || !callback) return;
                       callback(error ? LKError::posix(error) : LKError{});
                   });
}

void LKProtocol::readFrame(const std::shared_ptr<LKIOChannel>& channel, HeaderCallback callback) {
    readHeader(channel, std::move(callback));
}

void LKProtocol::readHeader(const std::shared_ptr<LKIOChannel>& channel, HeaderCallback callback) {
    channel->readExactly(kHeaderSize, [callback = std::move(callback)](const QByteArray& bytes, int error) {
        if (error) return callback(LKError::posix(error), 0, 0, 0);
        if (bytes.isEmpty()) // end of stream, even after part of a header
            return callback({}, 0, 0, 0);
        const uchar* h = reinterpret_cast<const uchar*>(bytes.constData());
        if (qFromBigEndian<uint32_t>(h) != kVersion)
            return callback(LKError::make(LKProtocolErrorDomain, 0), 0, 0, 0);
        callback({}, qFromBigEndian<uint32_t>(h + 4), qFromBigEndian<uint32_t>(h + 8),
                 qFromBigEndian<uint32_t>(h + 12));
    });
}

void LKProtocol::readPayload(uint64_t size, const std::shared_ptr<LKIOChannel>& channel,
                             PayloadCallback callback) {
    if (size > uint64_t(std::numeric_limits<qsizetype>::max()))
        return callback(LKError::posix(ENOMEM), QByteArray());
    channel->readExactly(size_t(size), [callback = std::move(callback)](const QByteArray& data, int error) {
        if (error) return callback(LKError::posix(error), QByteArray());
        callback({}, data.isEmpty() ? QByteArray() : data);
    });
}

void LKProtocol::readAndDiscardData(uint64_t size, const std::shared_ptr<LKIOChannel>& channel,
                                    DiscardCallback callback) {
    channel->read(size, [callback = std::move(callback)](bool done, const QByteArray& piece, int error) {
        if (!done || !callback) return;
        callback(error ? LKError::posix(error) : LKError{}, piece.isEmpty());
    });
}

void LKProtocol::readFrames(const std::shared_ptr<LKIOChannel>& channel, FrameCallback onFrame) {
    readFramesStatic(channel, std::move(onFrame));
}

void LKProtocol::readFramesStatic(const std::shared_ptr<LKIOChannel>& channel, FrameCallback onFrame) {
    // The loop keeps no reference to this object, so it may outlive it.
    readHeader(channel, [channel, onFrame](const LKError& error, uint32_t type, uint32_t tag, uint32_t size) {
        std::function<void()> resume = [channel, onFrame, type] {
            if (type != 0) readFramesStatic(channel, onFrame);
        };
        onFrame(error, type, tag, size, std::move(resume));
    });
}

#pragma once

#include "LKData.h"
#include "LKError.h"
#include "LKIOChannel.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>

class QThread;

// The event loop that runs a protocol's completions: the thread that created the I/O channels it works on.
using LKQueue = QThread*;

// Frames a connected byte stream: a 16-byte header of four big-endian uint32 followed by the payload.
//   offset 0  version      always 1
//   offset 4  type         0 is reserved and means end of stream
//   offset 8  tag          chosen by the sender, delivered unchanged
//   offset 12 payloadSize  bytes after the header; 0 means none
// The object owns no socket and keeps no state but the tag counter, so channels may share one.
class LKProtocol {
  public:
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kHeaderSize = 16;

    using SendCallback = std::function<void(const LKError&)>;
    using HeaderCallback =
        std::function<void(const LKError&, uint32_t type, uint32_t tag, uint32_t payloadSize)>;
    // data is null at end of stream and on errors; otherwise it holds exactly the bytes read.
    using PayloadCallback = std::function<void(const LKError&, const QByteArray& data)>;
    using DiscardCallback = std::function<void(const LKError&, bool endOfStream)>;
    using FrameCallback = std::function<void(const LKError&, uint32_t type, uint32_t tag,
                                             uint32_t payloadSize, std::function<void()> resume)>;

    // The one instance bound to a queue, created on first use.
    static std::shared_ptr<LKProtocol> sharedProtocolForQueue(LKQueue queue);

    explicit LKProtocol(LKQueue queue);
    LKProtocol(); // bound to the main thread
    virtual ~LKProtocol() = default;

    LKQueue queue() const { return queue_; }
    virtual void setQueue(LKQueue queue) { queue_ = queue; }

    uint32_t newTag() { return ++nextFrameTag_; }

    // Header and payload as one LKData; the payload is referenced, not copied.
    LKData createDispatchDataWithFrame(uint32_t type, uint32_t tag, const LKData& payload) const;

    void sendFrame(uint32_t type, uint32_t tag, const LKData& payload,
                   const std::shared_ptr<LKIOChannel>& channel, SendCallback callback);
    void readFrame(const std::shared_ptr<LKIOChannel>& channel, HeaderCallback callback);
    void readPayload(uint64_t size, const std::shared_ptr<LKIOChannel>& channel, PayloadCallback callback);
    void readAndDiscardData(uint64_t size, const std::shared_ptr<LKIOChannel>& channel,
                            DiscardCallback callback);
    // Reads one header and hands it over with a resume function; nothing more is read until resume is called,
    // and resume does nothing after a header of type 0 (end of stream, any error, or a received type 0).
    void readFrames(const std::shared_ptr<LKIOChannel>& channel, FrameCallback onFrame);

  protected:
    static void readHeader(const std::shared_ptr<LKIOChannel>& channel, HeaderCallback callback);
    static void readFramesStatic(const std::shared_ptr<LKIOChannel>& channel, FrameCallback onFrame);

    uint32_t nextFrameTag_ = 0;
    LKQueue queue_;
};

// The shared instance of a queue: stays bound to the queue it was made for.
class QueueLocalFrameProtocol : public LKProtocol {
  public:
    using LKProtocol::LKProtocol;
    void setQueue(LKQueue) override {}

  private:
    friend class LKProtocol;
    void bindQueue(LKQueue queue) { queue_ = queue; }
};

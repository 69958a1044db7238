#pragma once

#include "Data.h"
#include "Error.h"
#include "IoChannel.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace lirakit {

// Frames a connected byte stream: a 16-byte header of four big-endian uint32 followed by the payload.
//   offset 0  version      always 1; any other value is a broken stream (Errc::badFrameVersion)
//   offset 4  type         0 is reserved and means end of stream
//   offset 8  tag          chosen by the sender, delivered unchanged
//   offset 12 payloadSize  bytes after the header; 0 means none
// The object keeps no state: each channel has its own, and completions run on the event loop of the
// thread that created the I/O channel.
// Errors handed to the callbacks: the socket's errno value (ECANCELED when the I/O channel was closed
// with stop = true), or Errc::badFrameVersion for a header of another version.
class FrameProtocol {
  public:
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kHeaderSize = 16;

    using SendCallback = std::function<void(std::error_code error)>;
    // data is null at end of stream and on errors; otherwise it holds exactly the bytes read.
    using PayloadCallback = std::function<void(std::error_code error, const QByteArray& data)>;
    using DiscardCallback = std::function<void(std::error_code error, bool endOfStream)>;
    // At end of stream (even inside a header) and on errors, type, tag and payloadSize are 0.
    using FrameCallback = std::function<void(std::error_code error, uint32_t type, uint32_t tag,
                                             uint32_t payloadSize, std::function<void()> resume)>;

    // Header and payload as one Data; the payload is referenced, not copied.
    Data encodeFrame(uint32_t type, uint32_t tag, const Data& payload) const;

    void sendFrame(uint32_t type, uint32_t tag, const Data& payload,
                   const std::shared_ptr<IoChannel>& channel, SendCallback callback) const;
    // A size beyond what one buffer can hold fails with ENOMEM before anything is read.
    void readPayload(uint64_t size, const std::shared_ptr<IoChannel>& channel,
                     PayloadCallback callback) const;
    void readAndDiscardData(uint64_t size, const std::shared_ptr<IoChannel>& channel,
                            DiscardCallback callback) const;
    // Reads one header and hands it over with a resume function; nothing more is read until resume is called,
    // and resume does nothing after a header of type 0 (end of stream, any error, or a received type 0).
    void readFrames(const std::shared_ptr<IoChannel>& channel, FrameCallback onFrame) const;

  private:
    // The callback is shared by every turn of the loop rather than copied into each.
    static void readFramesFrom(const std::shared_ptr<IoChannel>& channel,
                               std::shared_ptr<const FrameCallback> onFrame);
};

} // namespace lirakit

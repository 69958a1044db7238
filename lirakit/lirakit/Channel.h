#pragma once

#include "Error.h"
#include "FrameProtocol.h"
#include "IoChannel.h"

#include <QByteArray>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace lirakit {

class Channel;
class UsbHub;

// What a channel tells its owner. Frame delivery must be implemented; the other two have defaults.
class ChannelListener {
  public:
    virtual ~ChannelListener() = default;
    // payload is a null QByteArray when the frame has none.
    virtual void frameReceived(const std::shared_ptr<Channel>& channel, uint32_t type, uint32_t tag,
                               const QByteArray& payload) = 0;
    // Asked for each frame once its header arrived. false: the payload is drained unread and the frame never
    // delivered. The default wants every frame.
    virtual bool acceptsFrame(const std::shared_ptr<Channel>& /*channel*/, uint32_t /*type*/,
                              uint32_t /*tag*/, uint32_t /*payloadSize*/) {
        return true;
    }
    // Once per link that came up, when it is over. error is zero for a clean end: end of stream, a frame of
    // type 0, or the owner's close() or cancel(). Otherwise it is the socket's errno value, or
    // Errc::badFrameVersion or Errc::frameTooLarge when the peer broke the framing.
    virtual void channelEnded(const std::shared_ptr<Channel>& /*channel*/, std::error_code /*error*/) {}
};

// One end of a framed link: connected through usbmuxd to a device port, or over a socket handed to it.
// Reads frames in order, one at a time, and hands the wanted ones to its listener. All callbacks and
// listener calls run on the event loop of the thread that connected the channel.
class Channel : public std::enable_shared_from_this<Channel> {
  public:
    // A peer announcing a larger frame is cut off instead of being buffered.
    static constexpr uint32_t kDefaultMaxPayloadSize = 16 * 1024 * 1024;

    using Callback = std::function<void(std::error_code error)>;

    static std::shared_ptr<Channel> create(std::shared_ptr<ChannelListener> listener = nullptr);
    ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True from connectToPort (or adoptSocket) until the link ends or is closed.
    bool isConnected() const {
        return m_connState == ConnState::Connecting || m_connState == ConnState::Connected;
    }
    void setMaxPayloadSize(uint32_t bytes) { m_maxPayloadSize = bytes; }

    // Asks the hub's daemon for a connection to `port` on the device and reads frames from it. The callback
    // runs once: with zero when the link is up; otherwise with EPERM (this channel is connecting or
    // connected already), the daemon's result (UsbmuxResult), or an errno value (the daemon unreachable,
    // ECONNRESET when it hung up, ETIMEDOUT when it did not answer). A failed attempt never was a link:
    // no end is reported for it, and the channel may try again.
    void connectToPort(int port, UsbHub* hub, const QVariant& deviceID, Callback callback);
    // Reads frames from a stream socket that is already connected, taking ownership of it; its end is
    // reported like that of a link made by connectToPort.
    void adoptSocket(int fd);
    // The same for a stream of another kind (one in memory, say).
    void adoptStream(std::unique_ptr<ByteStream> stream);

    // The payload is shared, not copied; the caller may go on using its buffer. The callback gets zero once
    // the frame is written, EPERM when the channel is not connected, ENOTCONN while it is still connecting,
    // or the socket's errno value (ECANCELED when close() came first).
    void sendFrame(uint32_t type, uint32_t tag, const QByteArray& payload, Callback callback);

    void close();  // interrupts reads and writes in progress
    void cancel(); // lets queued reads and writes finish

  private:
    enum class ConnState : uint8_t { None, Connecting, Connected };

    explicit Channel(std::shared_ptr<ChannelListener> listener);
    void startReading(const std::shared_ptr<IoChannel>& io);
    IoChannel::CleanupHandler endOnCleanup();
    void setIO(std::shared_ptr<IoChannel> io);
    void closeWithStop(bool stop);
    // The end rule of the read loop: true when reading must stop.
    bool endIfNeeded(std::error_code error, bool endOfStream);
    void handleFrame(const std::shared_ptr<IoChannel>& io, std::error_code error, uint32_t type, uint32_t tag,
                     uint32_t payloadSize, std::function<void()> resume);
    // Reports the end once the socket is released: the socket's own error, else a read failure of ours.
    void reportEnd(std::error_code socketError);

    std::shared_ptr<IoChannel> m_io;
    // A socket let go with cancel() may still be writing to a peer that no longer reads; a later close()
    // must still reach it so its writes complete and it is released.
    std::weak_ptr<IoChannel> m_endingIO;
    // Why reading stopped (a bad header, an oversized frame), reported when the socket is released.
    std::error_code m_endError;
    std::shared_ptr<ChannelListener> m_listener;
    ConnState m_connState = ConnState::None;
    FrameProtocol m_protocol;
    uint32_t m_maxPayloadSize = kDefaultMaxPayloadSize;
};

} // namespace lirakit

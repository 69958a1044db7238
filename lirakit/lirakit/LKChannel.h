#pragma once

#include "LKError.h"
#include "LKIOChannel.h"
#include "LKProtocol.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/socket.h>

class LKChannel;
class LKUSBHub;
class QSocketNotifier;

// The peer address of an IPv4 (or IPv6) connection.
class LKAddress {
  public:
    LKAddress() = default;                    // empty
    explicit LKAddress(const sockaddr* addr); // copied; null is a programming error

    std::optional<QString> name() const; // numeric text form; none for an empty address
    int64_t port() const;                // host order; 0 for an empty address
    QString description() const;         // "name:port", or "(?)" when empty

  private:
    sockaddr_storage sockaddr_{};
    bool empty_ = true;
};

// What a channel tells its owner. Only frame delivery is required; the optional operations below are
// separate interfaces a delegate may also implement, and the channel notices which ones it does.
class LKChannelDelegate {
  public:
    virtual ~LKChannelDelegate() = default;
    // payload is a null QByteArray when the frame has none.
    virtual void ioFrameChannelDidReceiveFrame(const std::shared_ptr<LKChannel>& channel, uint32_t type,
                                               uint32_t tag, const QByteArray& payload) = 0;
};

class LKChannelFrameFilter {
  public:
    virtual ~LKChannelFrameFilter() = default;
    // false: the payload is drained unread and the frame never delivered.
    virtual bool ioFrameChannelShouldAcceptFrame(const std::shared_ptr<LKChannel>& channel, uint32_t type,
                                                 uint32_t tag, uint32_t payloadSize) = 0;
};

class LKChannelEndObserver {
  public:
    virtual ~LKChannelEndObserver() = default;
    // error is null for a clean end (end of stream, or a frame of type 0).
    virtual void ioFrameChannelDidEnd(const std::shared_ptr<LKChannel>& channel, const LKError& error) = 0;
};

class LKChannelAcceptor {
  public:
    virtual ~LKChannelAcceptor() = default;
    virtual void ioFrameChannelDidAcceptConnection(const std::shared_ptr<LKChannel>& listener,
                                                   const std::shared_ptr<LKChannel>& channel,
                                                   const LKAddress& address) = 0;
};

// One end of a framed link: connected through usbmuxd to a device port, by TCP, or accepted by a listener.
// Reads frames in order, one at a time, and hands the wanted ones to its delegate. All handlers and delegate
// calls run on the protocol's queue (the event loop of the thread that connected the channel).
class LKChannel : public std::enable_shared_from_this<LKChannel> {
  public:
    enum ConnState : uint8_t {
        kConnStateNone = 0,
        kConnStateConnecting = 1,
        kConnStateConnected = 2,
        kConnStateListening = 3,
    };
    enum DelegateFlag : uint8_t {
        kDelegateShouldAccept = 1,
        kDelegateDidEnd = 2,
        kDelegateDidAccept = 4,
    };
    // A peer announcing a larger frame is cut off instead of being buffered.
    static constexpr uint32_t kDefaultMaxPayloadSize = 16 * 1024 * 1024;

    using Callback = std::function<void(const LKError&)>;
    using ConnectCallback = std::function<void(const LKError&, const std::optional<LKAddress>&)>;

    static std::shared_ptr<LKChannel> channelWithDelegate(std::shared_ptr<LKChannelDelegate> delegate);
    // A null protocol means the shared protocol of the main thread.
    static std::shared_ptr<LKChannel> create(std::shared_ptr<LKProtocol> protocol = nullptr,
                                             std::shared_ptr<LKChannelDelegate> delegate = nullptr);
    ~LKChannel();

    std::shared_ptr<LKChannelDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<LKChannelDelegate> delegate);
    uint8_t delegateFlags() const { return delegateFlags_; }

    std::shared_ptr<LKProtocol> protocol() const;
    void setProtocol(std::shared_ptr<LKProtocol> protocol);

    QVariant userInfo() const { return userInfo_; }
    void setUserInfo(const QVariant& userInfo) { userInfo_ = userInfo; }

    bool isConnected() const {
        return connState_ == kConnStateConnecting || connState_ == kConnStateConnected;
    }
    bool isListening() const { return connState_ == kConnStateListening; }
    ConnState connState() const { return ConnState(connState_); }

    uint32_t maxPayloadSize() const { return maxPayloadSize_; }
    void setMaxPayloadSize(uint32_t bytes) { maxPayloadSize_ = bytes; }

    void connectToPort(int port, LKUSBHub* hub, const QVariant& deviceID, Callback callback);
    // Blocks the calling thread in connect(); calls back before returning.
    void connectToPort(uint16_t port, uint32_t ipv4Address, ConnectCallback callback);
    void listenOnPort(uint16_t port, uint32_t ipv4Address, Callback callback);

    // The payload is shared, not copied; the caller may go on using its buffer.
    void sendFrame(uint32_t type, uint32_t tag, const QByteArray& payload, Callback callback);

    void close();  // interrupts reads and writes in progress
    void cancel(); // lets queued reads and writes finish
    QString description() const;

    bool startReadingFromConnectedChannel(const std::shared_ptr<LKIOChannel>& channel, LKError* error);
    bool acceptIncomingConnection(int serverSocket);
    void setDispatchChannel(std::shared_ptr<LKIOChannel> channel);
    void setConnState(uint8_t state) { connState_ = state; }

  private:
    struct ListenSource;

    LKChannel(std::shared_ptr<LKProtocol> protocol, std::shared_ptr<LKChannelDelegate> delegate);
    void setDispatchSource(std::shared_ptr<ListenSource> source);
    void closeWithStop(bool stop);
    // The end rule of the read loop: true when reading must stop.
    bool endIfNeeded(const LKError& error, bool endOfStream);
    void handleFrame(const std::shared_ptr<LKIOChannel>& channel, const LKError& error, uint32_t type,
                     uint32_t tag, uint32_t payloadSize, std::function<void()> resume);
    void reportEnd(const LKError& error);
    void cancelSource();

    std::shared_ptr<LKIOChannel> dispatchObj_channel_;
    // A channel let go with cancel() may still be writing to a peer that no longer reads; a later close()
    // must still reach it so its writes complete and its socket is released.
    std::weak_ptr<LKIOChannel> endingChannel_;
    std::shared_ptr<ListenSource> dispatchObj_source_;
    LKError endError_;
    std::shared_ptr<LKChannelDelegate> delegate_;
    uint8_t delegateFlags_ = 0;
    uint8_t connState_ = kConnStateNone;
    std::shared_ptr<LKProtocol> protocol_;
    mutable std::mutex protocolMutex_;
    QVariant userInfo_;
    uint32_t maxPayloadSize_ = kDefaultMaxPayloadSize;
};

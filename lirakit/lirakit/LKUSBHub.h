#pragma once

#include "LKData.h"
#include "LKError.h"
#include "LKIOChannel.h"
#include "LKProtocol.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// usbmuxd packet: a 16-byte header of four little-endian uint32, then a property list.
//   offset 0  size      whole packet, header included
//   offset 4  protocol  1 = property lists, the only one spoken
//   offset 8  type      8 = property-list payload, the only one spoken
//   offset 12 tag       requests: the sender's tag; replies: the request's tag; 0 = broadcast
// Requests are XML property lists; replies and broadcasts may come in any property-list format.
constexpr uint32_t kUsbmuxPacketHeaderSize = 16;
constexpr uint32_t kUsbmuxPacketMaxPayloadSize = UINT32_MAX - kUsbmuxPacketHeaderSize;
// Packets from the daemon are small (the largest is a device list). A larger size field is refused
// before anything is allocated, and that connection reads no further.
constexpr uint32_t kUsbmuxPacketMaxReceiveSize = 1024 * 1024;
constexpr uint32_t kUsbmuxProtocolPlist = 1;
constexpr uint32_t kUsbmuxTypePlist = 8;

// A zeroed packet buffer of payloadSize + 16 bytes whose size field is filled in.
QByteArray usbmux_packet_alloc(uint32_t payloadSize);

// Where the daemon listens: USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port") or /var/run/usbmuxd.
QString LKUSBMuxDaemonAddress();

// One connection to the usbmuxd daemon: requests matched to replies by tag, broadcasts to a handler.
// After a successful "Connect" its socket carries the raw bytes of the device port instead.
class LKUSBChannel : public std::enable_shared_from_this<LKUSBChannel> {
  public:
    using Callback = std::function<void(const LKError&)>;
    using ReplyCallback = std::function<void(const LKError&, const QVariant& reply)>;
    using PacketCallback = std::function<void(const LKError&, const QVariant& plist, uint32_t tag)>;
    using BroadcastHandler = std::function<void(const QVariant& plist)>;
    using DataCallback = std::function<void(const LKError&, const QByteArray& data)>;

    static std::shared_ptr<LKUSBChannel> create() { return std::shared_ptr<LKUSBChannel>(new LKUSBChannel); }

    static QVariantMap packetDictionaryWithPacketType(const QString& messageType,
                                                      const QVariantMap& payload = {});

    // Connects to the daemon without blocking; onOpen runs on a later turn of the event loop, with the
    // error when the daemon could not be reached. I/O runs on the calling thread's event loop, which must
    // be `queue`. onEnd runs once when a connection that opened ends.
    void openOnQueue(LKQueue queue, Callback onOpen, Callback onEnd);
    void listenWithBroadcastHandler(BroadcastHandler handler, Callback callback);
    void sendRequest(const QVariantMap& request, ReplyCallback callback);
    void sendPacket(const QVariantMap& dictionary, uint32_t tag, Callback callback);
    void sendPacketOfType(uint32_t type, uint32_t protocol, uint32_t tag, const QByteArray& payload,
                          Callback callback);
    void sendDispatchData(const LKData& data, Callback callback);
    void sendData(const QByteArray& data, Callback callback);
    void readFromOffset(int64_t offset, uint64_t length, DataCallback callback);
    void scheduleReadPacketWithCallback(PacketCallback callback);
    void scheduleReadPacketWithBroadcastHandler(BroadcastHandler handler);
    void setNeedsReadingPacket();
    // false when the reply carries a failure; error is then set (kept as it is when already set).
    static bool errorFromPlistResponse(const QVariant& reply, LKError* error);
    uint32_t nextPacketTag() { return ++nextPacketTag_; }

    // A request whose reply has not come within this time fails with ETIMEDOUT (a daemon that never
    // answers a Connect must not pin its device). Once a packet's size field has arrived, the rest must
    // arrive within the packet timeout, or the connection ends: the listening connection has no heartbeat.
    static constexpr int kDefaultRequestTimeoutMs = 10000;
    static constexpr int kDefaultPacketTimeoutMs = 10000;
    static void setTimeouts(int requestMs, int packetMs);

    void cancel(); // lets queued reads and writes finish
    void stop();   // interrupts them
    bool valid() const { return channel_ != nullptr; }
    std::shared_ptr<LKIOChannel> dispatchChannel() const { return channel_; }
    int32_t fileDescriptor() const { return channel_ ? channel_->fileDescriptor() : -1; }

  private:
    struct PendingReply {
        ReplyCallback callback;
        std::unique_ptr<QTimer> timeout;
    };

    LKUSBChannel() = default;
    void failPendingReplies(const LKError& error);
    ReplyCallback takeReply(uint32_t tag);

    std::shared_ptr<LKIOChannel> channel_;
    LKQueue queue_ = nullptr;
    uint32_t nextPacketTag_ = 0;
    std::unique_ptr<std::map<uint32_t, PendingReply>> responseQueue_;
    std::unique_ptr<QTimer> packetTimeout_;
    bool packetTimedOut_ = false;
    bool autoReadPackets_ = false;
    bool isReadingPackets_ = false;
    bool streamBroken_ = false;
};

inline const QString LKUSBDeviceDidAttachNotification = QStringLiteral("LKUSBDeviceDidAttachNotification");
inline const QString LKUSBDeviceDidDetachNotification = QStringLiteral("LKUSBDeviceDidDetachNotification");
inline const QString LKUSBHubNotificationKeyDeviceID = QStringLiteral("DeviceID");
inline const QString LKUSBHubNotificationKeyMessageType = QStringLiteral("MessageType");
inline const QString LKUSBHubNotificationKeyProperties = QStringLiteral("Properties");

// The usbmuxd client: a listening connection that turns "Attached"/"Detached" broadcasts into signals, and
// a fresh connection per "Connect" whose socket becomes the caller's byte pipe to the device port.
class LKUSBHub : public QObject {
    Q_OBJECT
  public:
    using StartCallback = std::function<void(const LKError&)>;
    using EndCallback = std::function<void(const LKError&)>;
    using ConnectStartCallback = std::function<void(const LKError&, const std::shared_ptr<LKIOChannel>&)>;

    // The one hub of the process, listening on the main thread from its creation. It listens again after
    // the daemon goes away (usbmuxd is commonly started on demand), reporting the devices it knew as
    // detached.
    static LKUSBHub* sharedHub();

    explicit LKUSBHub(QObject* parent = nullptr);
    ~LKUSBHub() override;

    void listenOnQueue(LKQueue queue, StartCallback onStart, EndCallback onEnd);
    void connectToDevice(const QVariant& deviceID, int port, ConnectStartCallback onStart, EndCallback onEnd);
    void handleBroadcastPacket(const QVariant& packet);

    bool isListening() const {
        return channel_ && channel_->valid() && !channel_->dispatchChannel()->isClosed();
    }

  signals:
    // The broadcast as received; "DeviceID" holds the device identifier.
    void deviceDidAttach(const QVariantMap& userInfo);
    void deviceDidDetach(const QVariantMap& userInfo);

  private:
    void keepListening();
    void listenAgainLater();

    std::shared_ptr<LKUSBChannel> channel_;
    QSet<qint64> knownDevices_;
    bool loggedListenFailure_ = false;
};

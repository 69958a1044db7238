#pragma once

#include "Data.h"
#include "Error.h"
#include "IoChannel.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

namespace lirakit {

// usbmuxd packet: a 16-byte header of four little-endian uint32, then a property list.
//   offset 0  size      whole packet, header included
//   offset 4  protocol  1 = property lists, the only one spoken (else Errc::unexpectedPacketProtocol)
//   offset 8  type      8 = property-list payload, the only one spoken (else Errc::unexpectedPacketType)
//   offset 12 tag       requests: the sender's, counting from 1; replies: the request's; 0 = broadcast
// Requests are XML property lists; replies and broadcasts may come in any property-list format.
constexpr uint32_t kUsbmuxPacketHeaderSize = 16;
constexpr uint32_t kUsbmuxPacketMaxPayloadSize = UINT32_MAX - kUsbmuxPacketHeaderSize;
// Packets from the daemon are small (the largest is a device list). A size field outside
// [kUsbmuxPacketHeaderSize, kUsbmuxPacketMaxReceiveSize] is refused (Errc::packetTooSmall, packetTooLarge)
// before anything is allocated, and that connection reads no further.
constexpr uint32_t kUsbmuxPacketMaxReceiveSize = 1024 * 1024;
constexpr uint32_t kUsbmuxProtocolPlist = 1;
constexpr uint32_t kUsbmuxTypePlist = 8;

// A zeroed packet buffer of payloadSize + 16 bytes whose size field is filled in. A payloadSize above
// kUsbmuxPacketMaxPayloadSize is a programming error.
QByteArray allocUsbmuxPacket(uint32_t payloadSize);

// A packet from the daemon for a log line: one line of bounded length, whatever the daemon sent.
QString describePacket(const QVariant& packet);

// One connection to the usbmuxd daemon: requests matched to replies by tag, broadcasts to a handler.
// After a successful "Connect" its socket carries the raw bytes of the device port instead. All callbacks
// run on the event loop of the thread that opened it. The daemon is reached at USBMUXD_SOCKET_ADDRESS
// ("UNIX:/path" or "host:port"), else at /var/run/usbmuxd.
// Errors: errno values for the socket (ETIMEDOUT for a request without a reply within the request timeout,
// or a packet not complete within the packet timeout; ECONNRESET when the daemon closed the connection;
// ENOTCONN when it is not open), Errc values for malformed packets and property lists, and
// UsbmuxResult values for the daemon's answers.
class UsbChannel : public std::enable_shared_from_this<UsbChannel> {
  public:
    using Callback = std::function<void(std::error_code error)>;
    // reply is null when error is set by the connection (not by the daemon's answer).
    using ReplyCallback = std::function<void(std::error_code error, const QVariant& reply)>;
    // tag is 0 when the packet's header was not read; plist is null on errors and for an empty payload.
    using PacketCallback = std::function<void(std::error_code error, const QVariant& plist, uint32_t tag)>;
    using BroadcastHandler = std::function<void(const QVariant& plist)>;

    static std::shared_ptr<UsbChannel> create() { return std::shared_ptr<UsbChannel>(new UsbChannel); }

    // The request dictionary: the payload's keys, "MessageType", and the application's name and version
    // ("ProgName", "ClientVersionString") when set.
    static QVariantMap packetOfType(const QString& messageType, const QVariantMap& payload = {});

    // Connects to the daemon without blocking; onOpen runs on a later turn of the event loop, with the
    // errno value when the daemon could not be reached (ETIMEDOUT for a TCP address that did not answer
    // in the request timeout). I/O then runs on the calling thread's event loop. onEnd runs once when a
    // connection that opened ends, with the socket's errno value or zero.
    void open(Callback onOpen, Callback onEnd);
    // The same over a stream already connected to the daemon (one in memory, say): open at once.
    void openOn(std::unique_ptr<ByteStream> stream, Callback onEnd);
    // Sends "Listen" and reads packets from then on: broadcasts go to the handler, the callback gets the
    // answer to "Listen" (zero, or why the daemon refused).
    void listenForBroadcasts(BroadcastHandler handler, Callback callback);
    // Sends the request with the next tag; the callback gets the reply with that tag, or an error.
    void sendRequest(const QVariantMap& request, ReplyCallback callback);
    // Reads one packet. A failure to read the packet itself (the socket's error, a size field out of
    // bounds, a timeout) leaves the stream unusable; a wrong protocol or type field, or a payload that is
    // no property list, does not.
    void readPacket(PacketCallback callback);
    // false when the reply carries a failure: *error is then the daemon's result (UsbmuxResult), or
    // Errc::replyWithoutResult when it has no integer "Number". An error already set is kept (and
    // counts as a failure).
    static bool errorFromReply(const QVariant& reply, std::error_code* error);

    // A request whose reply has not come within this time fails with ETIMEDOUT (a daemon that never
    // answers a Connect must not pin its device). Once a packet's size field has arrived, the rest must
    // arrive within the packet timeout, or the connection ends: the listening connection has no heartbeat.
    static constexpr int kDefaultRequestTimeoutMs = 10000;
    static constexpr int kDefaultPacketTimeoutMs = 10000;
    static void setTimeouts(int requestMs, int packetMs);

    void cancel(); // lets queued reads and writes finish
    void stop();   // interrupts them
    bool valid() const { return m_channel != nullptr; }
    // The socket, once open; after a successful "Connect" it is the byte pipe to the device port.
    std::shared_ptr<IoChannel> io() const { return m_channel; }

  private:
    struct PendingReply {
        ReplyCallback callback;
        std::chrono::steady_clock::time_point deadline;
    };
    // A timer may be let go from inside its own timeout: it goes on a later turn of the event loop.
    struct DeleteTimerLater {
        void operator()(QTimer* timer) const {
            timer->stop();
            timer->deleteLater();
        }
    };

    UsbChannel() = default;
    void sendPacket(const QVariantMap& dictionary, uint32_t tag, Callback callback);
    // The handler is shared by every packet read rather than copied into each.
    void readBroadcasts(std::shared_ptr<const BroadcastHandler> handler);
    void readNextPacket();
    void failPendingReplies(std::error_code error);
    ReplyCallback takeReply(uint32_t tag);
    // One timer for every waiting request, due at the earliest deadline.
    void armRequestTimeout();
    void expireRequests();

    std::shared_ptr<IoChannel> m_channel;
    uint32_t m_nextPacketTag = 0;
    std::unique_ptr<std::map<uint32_t, PendingReply>> m_responseQueue;
    std::unique_ptr<QTimer, DeleteTimerLater> m_requestTimeout;
    std::unique_ptr<QTimer> m_packetTimeout;
    bool m_packetTimedOut = false;
    bool m_autoReadPackets = false;
    bool m_isReadingPackets = false;
    bool m_streamBroken = false;
};

} // namespace lirakit

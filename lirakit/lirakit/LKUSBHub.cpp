/*
 * Speaks the usbmuxd protocol: it connects to the daemon without blocking, sends property-list
 * requests, matches replies to them and turns device broadcasts into Qt signals. DaemonConnector
 * yields a connected descriptor, which LKUSBChannel wraps in an LKIOChannel; requests wait in a
 * queue keyed by tag while a read loop hands out replies, and packets with tag 0 go to the
 * broadcast handler. A channel must be open before it can listen or send. LKUSBHub keeps one
 * channel for listening, reconnecting when it ends if started through keepListening, and opens a
 * separate channel for each device connection.
 */
#include "LKUSBHub.h"

#include "LKPlist.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Pause before another listen attempt, both after a failed start and after a connection that
// ended.
constexpr int kRelistenIntervalMs = 2000;

const QString kDefaultDaemonPath = QStringLiteral("/var/run/usbmuxd");

// Shared by all channels in the process, and atomic so that setTimeouts may run on a different
// thread from the readers. Deadlines and timers already set keep their old length.
std::atomic<int> requestTimeoutMs{LKUSBChannel::kDefaultRequestTimeoutMs};
std::atomic<int> packetTimeoutMs{LKUSBChannel::kDefaultPacketTimeoutMs};

// Where the daemon listens: USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port") or /var/run/usbmuxd.
QString daemonAddress() {
    const QString env = qEnvironmentVariable("USBMUXD_SOCKET_ADDRESS");
    return env.isEmpty() ? QStringLiteral("UNIX:") + kDefaultDaemonPath : env;
}

// Connects a non-blocking stream socket to the daemon without ever waiting in the event loop's thread:
// a UNIX socket connects or fails at once (a full backlog is a failure, retried like any other); a TCP
// address is resolved and tried one address after another as each attempt finishes, within a time limit.
class DaemonConnector : public QObject {
  public:
    using Done = std::function<void(int fd, int error)>;

    // The connector owns itself: finish hands over the result and schedules the deletion. Failures
    // found at once also go through the event loop, so done does not run inside start, but the
    // calling thread needs a running loop.
    static void start(Done done) { (new DaemonConnector(std::move(done)))->begin(); }

  private:
    explicit DaemonConnector(Done done) : done_(std::move(done)) {
        timeout_.setSingleShot(true);
        connect(&timeout_, &QTimer::timeout, this, [this] { finish(-1, ETIMEDOUT); });
    }
    // The notifier goes first because it must not watch a closed descriptor. A descriptor still
    // held here was not handed over, for example after a timeout in the middle of a connection
    // attempt.
    ~DaemonConnector() override {
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    void begin() {
        const QString address = daemonAddress();
        // "UNIX:/tmp/mux" loses its five-character prefix and "/tmp/mux" is used as it stands;
        // other values are read as host:port.
        if (address.startsWith(QLatin1String("UNIX:")) || address.startsWith(QLatin1Char('/')))
            return connectUnix(
                (address.startsWith(QLatin1Char('/')) ? address : address.mid(5)).toLocal8Bit());
        // The last colon separates the port, so "[::1]:4000" gives the host "[::1]", whose
        // brackets are removed below, and port 4000.
        const int colon = address.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        port_ = address.mid(colon + 1).toUShort(&portOk);
        // colon is -1 when there is none and 0 when the host is empty. toUShort also refuses a
        // port above 65535.
        if (colon <= 0 || !portOk) return finishLater(EINVAL);
        QString host = address.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        // One limit covers the name lookup and the attempts on all addresses together; it does not
        // start again for each address.
        timeout_.start(requestTimeoutMs.load());
        QHostAddress literal;
        if (literal.setAddress(host)) {
            addresses_ = {literal};
            // Deferred so that a literal address, like a looked-up one, reports its result from
            // the event loop.
            return QTimer::singleShot(0, this, [this] { tryNext(); });
        }
        QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
            addresses_ = info.addresses();
            if (addresses_.isEmpty()) return finish(-1, EHOSTUNREACH);
            tryNext();
        });
    }

    void connectUnix(const QByteArray& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path that fills sun_path completely is refused too, because the zeroed structure must
        // keep one byte as the terminating NUL.
        if (size_t(path.size()) >= sizeof addr.sun_path) return finishLater(ENAMETOOLONG);
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return finishLater(errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return finishLater(error);
        }
        fd_ = fd;
        finishLater(0);
    }

    // Runs for the first address and again after each attempt that fails later. next_ survives
    // between calls, so with two addresses a refusal by the first leads to the second, and if that
    // fails too its error is the one reported.
    void tryNext() {
        notifier_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        while (next_ < addresses_.size()) {
            const QHostAddress& host = addresses_[next_++];
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (host.protocol() == QAbstractSocket::IPv4Protocol) {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(port_);
                // toIPv4Address returns host byte order and needs htonl, whereas the IPv6 bytes
                // below are already in network order.
                in->sin_addr.s_addr = htonl(host.toIPv4Address());
                length = sizeof(sockaddr_in);
            } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(port_);
                const Q_IPV6ADDR bytes = host.toIPv6Address();
                std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
                length = sizeof(sockaddr_in6);
            } else {
                continue;
            }
            const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastError_ = errno;
                continue;
            }
            // A non-blocking connect may succeed at once; then no notifier is needed.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
                fd_ = fd;
                return finish(fd_, 0);
            }
            // EINPROGRESS means the attempt is under way. Any other error settles this address and
            // the loop moves on.
            if (errno != EINPROGRESS) {
                lastError_ = errno;
                ::close(fd);
                continue;
            }
            fd_ = fd;
            notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
                int error = 0;
                socklen_t size = sizeof error;
                // The socket becomes writable when the attempt ends, whether it succeeded or
                // failed; SO_ERROR tells which.
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                if (error == 0) return finish(fd_, 0);
                lastError_ = error;
                tryNext();
            });
            // The loop is left with the attempt pending; the notifier or the timeout continues
            // from here.
            return;
        }
        finish(-1, lastError_);
    }

    void finishLater(int error) {
        // fd_ is read when the timer fires, so it must already be set when success is announced.
        QTimer::singleShot(0, this, [this, error] { finish(error ? -1 : fd_, error); });
    }

    // The single exit. finished_ lets the first result win when, say, a lookup answers after the
    // timeout but before the object is deleted.
    void finish(int fd, int error) {
        if (finished_) return;
        finished_ = true;
        notifier_.reset();
        timeout_.stop();
        // Ownership passes to done, so the destructor must not close this descriptor. On a timeout
        // fd is -1, fd_ stays set and the destructor closes it.
        if (fd >= 0 && fd == fd_) fd_ = -1; // handed over
        // Moved to a local so that it runs with no dependence on the connector, whose deletion is
        // already queued.
        Done done = std::move(done_);
        deleteLater();
        done(fd, error);
    }

    Done done_;
    QTimer timeout_;
    QList<QHostAddress> addresses_;
    qsizetype next_ = 0;
    quint16 port_ = 0;
    int fd_ = -1;
    // Reported unchanged when no address got as far as an error of its own, such as when none was
    // IPv4 or IPv6.
    int lastError_ = ECONNREFUSED;
    bool finished_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Adapts an errno-style close code to a channel callback: 0 becomes an empty error, and an empty
// onEnd is allowed.
LKIOChannel::CleanupHandler endOnCleanup(LKUSBChannel::Callback onEnd) {
    return [onEnd = std::move(onEnd)](int code) {
        if (onEnd) onEnd(code ? LKErrnoCode(code) : std::error_code());
    };
}

QString describe(const QVariant& plist) {
    if (!plist.isValid()) return QStringLiteral("(null)");
    // A value that cannot be written as a property list falls back to its plain string form, which
    // may be empty.
    const QByteArray xml = LKPlist::toData(plist, LKPlist::Format::XML);
    return xml.isEmpty() ? plist.toString() : QString::fromUtf8(xml).trimmed();
}

} // namespace

QByteArray usbmux_packet_alloc(uint32_t payloadSize) {
    LK_ASSERT(payloadSize <= kUsbmuxPacketMaxPayloadSize,
              "usbmuxd packet payload too large for the size field");
    QByteArray packet(qsizetype(payloadSize) + kUsbmuxPacketHeaderSize, '\0');
    // The size field counts the header as well: a 100-byte payload stores 100 plus
    // kUsbmuxPacketHeaderSize. The other header fields stay zero until sendPacket fills them.
    qToLittleEndian<uint32_t>(payloadSize + kUsbmuxPacketHeaderSize, packet.data());
    return packet;
}

// --- LKUSBChannel ----------------------------------------------------------------------------------------

QVariantMap LKUSBChannel::packetDictionaryWithPacketType(const QString& messageType,
                                                         const QVariantMap& payload) {
    QVariantMap packet = payload;
    packet.insert(QStringLiteral("MessageType"), messageType);
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) {
        packet.insert(QStringLiteral("ProgName"), name);
        const QString version = QCoreApplication::applicationVersion();
        if (!version.isEmpty()) packet.insert(QStringLiteral("ClientVersionString"), version);
    }
    return packet;
}

// requestMs limits both the wait for a reply and a TCP connection to the daemon; packetMs limits
// the rest of a packet once its size is known.
void LKUSBChannel::setTimeouts(int requestMs, int packetMs) {
    requestTimeoutMs = requestMs;
    packetTimeoutMs = packetMs;
}

// The pending connection holds a reference to this channel. If connecting fails, only onOpen is
// told; onEnd is attached to the I/O channel and so applies only after a successful connection.
void LKUSBChannel::open(Callback onOpen, Callback onEnd) {
    LK_ASSERT(channel_ == nullptr, "LKUSBChannel opened a second time");
    auto self = shared_from_this();
    DaemonConnector::start([self, onOpen = std::move(onOpen), onEnd = std::move(onEnd)](int fd, int error) {
        if (error) {
            if (onOpen) onOpen(LKErrnoCode(error));
            return;
        }
        self->channel_ = LKIOChannel::create(fd, endOnCleanup(onEnd));
        if (onOpen) onOpen({});
    });
}

// Takes a stream that is already connected, so the channel can be used on return and there is no
// open callback.
void LKUSBChannel::openOn(std::unique_ptr<LKByteStream> stream, Callback onEnd) {
    LK_ASSERT(channel_ == nullptr, "LKUSBChannel opened a second time");
    channel_ = LKIOChannel::create(std::move(stream), endOnCleanup(std::move(onEnd)));
}

// The read loop must start before the request is sent. sendRequest starts a loop without a
// broadcast handler when none is running, and device announcements would then be lost.
void LKUSBChannel::listenWithBroadcastHandler(BroadcastHandler handler, Callback callback) {
    autoReadPackets_ = true;
    scheduleReadPacketWithBroadcastHandler(std::make_shared<const BroadcastHandler>(std::move(handler)));
    sendRequest(packetDictionaryWithPacketType(QStringLiteral("Listen")),
                [callback = std::move(callback)](std::error_code error, const QVariant& reply) {
                    if (!callback) return;
                    std::error_code result = error;
                    // A transport error already in result is kept; otherwise the daemon's own
                    // result code decides.
                    errorFromPlistResponse(reply, &result);
                    callback(result);
                });
}

void LKUSBChannel::sendRequest(const QVariantMap& request, ReplyCallback callback) {
    // The tag is what ties a reply to its request; the reader treats tag 0 as a broadcast.
    const uint32_t tag = ++nextPacketTag_;
    if (!responseQueue_) responseQueue_ = std::make_unique<std::map<uint32_t, PendingReply>>();
    // Registered before the write, so neither a quick reply nor a write that never completes is missed.
    std::weak_ptr<LKUSBChannel> weak = weak_from_this();
    (*responseQueue_)[tag] =
        PendingReply{std::move(callback),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs.load())};
    if (!requestTimeout_) {
        // One timer serves the whole queue. It captures a weak pointer because the channel owns
        // it, and a strong one would keep the channel alive in a cycle.
        requestTimeout_.reset(new QTimer);
        requestTimeout_->setSingleShot(true);
        QObject::connect(requestTimeout_.get(), &QTimer::timeout, [weak] {
            if (auto self = weak.lock()) self->expireRequests();
        });
    }
    armRequestTimeout();
    sendPacket(request, tag, [weak, tag](std::error_code error) {
        if (!error) return;
        // A failed write answers the request now instead of at its deadline. If it was already
        // answered, takeReply finds nothing and the callback is not run twice.
        if (auto self = weak.lock())
            if (ReplyCallback reply = self->takeReply(tag)) reply(error, QVariant());
    });
    // If a read is already under way, its loop goes on as long as this request waits, so none is
    // started here.
    setNeedsReadingPacket();
}

// The entry is removed before the caller runs the callback, so reply, write failure and timeout
// cannot answer the same request twice. An unknown tag gives an empty function.
LKUSBChannel::ReplyCallback LKUSBChannel::takeReply(uint32_t tag) {
    if (!responseQueue_) return nullptr;
    auto it = responseQueue_->find(tag);
    if (it == responseQueue_->end()) return nullptr;
    ReplyCallback reply = std::move(it->second.callback);
    responseQueue_->erase(it);
    if (responseQueue_->empty() && requestTimeout_) requestTimeout_->stop();
    return reply;
}

void LKUSBChannel::armRequestTimeout() {
    if (!requestTimeout_) return;
    if (!responseQueue_ || responseQueue_->empty()) {
        requestTimeout_->stop();
        return;
    }
    // All entries are compared because tag order need not be deadline order. After setTimeouts
    // shortens the limit, tag 2 may be due in 1000 ms while tag 1 still has 4000 ms; the timer
    // must take 1000.
    auto earliest = responseQueue_->begin()->second.deadline;
    for (const auto& [tag, pending] : *responseQueue_)
        earliest = std::min(earliest, pending.deadline);
    // Rounded up, so 12.3 ms left becomes 13. Rounding down would fire before the deadline, find
    // nothing due and arm the timer again. A deadline already past gives 0 and fires on the next
    // turn of the loop.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
    requestTimeout_->start(std::max<qint64>(0, left.count()));
}

void LKUSBChannel::expireRequests() {
    // A callback may drop the last outside reference, so the channel is held until the loop ends.
    auto self = shared_from_this();
    for (;;) {
        // A reply callback may send, answer or fail requests: the queue is looked at afresh each time.
        if (!responseQueue_) return;
        const auto now = std::chrono::steady_clock::now();
        const auto due = std::find_if(responseQueue_->begin(), responseQueue_->end(),
                                      [now](const auto& entry) { return entry.second.deadline <= now; });
        if (due == responseQueue_->end()) break;
        // Only the request fails; the connection stays open. A reply arriving later finds no entry
        // and is logged as ignored.
        if (ReplyCallback reply = takeReply(due->first)) reply(LKErrnoCode(ETIMEDOUT), QVariant());
    }
    armRequestTimeout();
}

void LKUSBChannel::sendPacket(const QVariantMap& dictionary, uint32_t tag, Callback callback) {
    std::error_code error;
    const QByteArray xml = LKPlist::toData(dictionary, LKPlist::Format::XML, &error);
    // Both failures are reported before sendPacket returns, and an encoding error takes precedence
    // over a missing connection.
    if (error || !channel_) {
        if (callback) callback(error ? error : LKErrnoCode(ENOTCONN));
        return;
    }
    LK_ASSERT(uint64_t(xml.size()) <= kUsbmuxPacketMaxPayloadSize,
              "usbmuxd request too large for the size field");
    QByteArray packet = usbmux_packet_alloc(uint32_t(xml.size()));
    uchar* header = reinterpret_cast<uchar*>(packet.data());
    // usbmux_packet_alloc has already written the size at offset 0; protocol, type and tag follow
    // at 4, 8 and 12.
    qToLittleEndian<uint32_t>(kUsbmuxProtocolPlist, header + 4);
    qToLittleEndian<uint32_t>(kUsbmuxTypePlist, header + 8);
    qToLittleEndian<uint32_t>(tag, header + 12);
    std::memcpy(packet.data() + kUsbmuxPacketHeaderSize, xml.constData(), size_t(xml.size()));
    channel_->write(LKData(std::move(packet)), [callback = std::move(callback)](bool done, int error) {
        if (done && callback) callback(error ? LKErrnoCode(error) : std::error_code());
    });
}

// Reads one packet in two steps: the 4-byte size, then the remaining size - 4 bytes. Failures that
// lose the packet boundary set streamBroken_ and report tag 0. A wrong protocol, wrong type or
// unreadable property list is found after the whole packet was consumed, so the stream is still in
// step and the real tag is passed on.
void LKUSBChannel::scheduleReadPacketWithCallback(PacketCallback callback) {
    isReadingPackets_ = true;
    auto self = shared_from_this();
    if (!channel_ || channel_->isClosed()) {
        isReadingPackets_ = false;
        streamBroken_ = true;
        callback(LKErrnoCode(ENOTCONN), QVariant(), 0);
        return;
    }
    // The callback is shared by the packet's two reads rather than copied into each.
    auto shared = std::make_shared<const PacketCallback>(std::move(callback));
    // The flags change before the callback runs, because the broadcast reader decides by
    // streamBroken_ whether to go on.
    auto fail = [self, callback = shared](std::error_code e) {
        self->isReadingPackets_ = false;
        self->streamBroken_ = true;
        (*callback)(e, QVariant(), 0);
    };
    // No time limit applies here: waiting long for the next packet to begin is normal on a
    // listening connection.
    channel_->readExactly(4, [self, shared, fail](const QByteArray& sizeField, int error) {
        if (error) return fail(LKErrnoCode(error));
        if (sizeField.isEmpty()) // the daemon closed the connection
            return fail(LKErrnoCode(ECONNRESET));
        const uint32_t size = qFromLittleEndian<uint32_t>(sizeField.constData());
        // Checked before the subtraction below: a size of 3 would make the unsigned size - 4 wrap
        // to 4294967295.
        if (size < kUsbmuxPacketHeaderSize) return fail(LKErrc::packetTooSmall);
        // Bounds how much the second read may ask for on the word of the size field.
        if (size > kUsbmuxPacketMaxReceiveSize) return fail(LKErrc::packetTooLarge);

        if (!self->packetTimeout_) {
            self->packetTimeout_ = std::make_unique<QTimer>();
            self->packetTimeout_->setSingleShot(true);
            std::weak_ptr<LKUSBChannel> weak = self;
            QObject::connect(self->packetTimeout_.get(), &QTimer::timeout, [weak] {
                if (auto channel = weak.lock()) {
                    // Set before stop, because closing makes the pending read fail as cancelled;
                    // the flag lets its handler report ETIMEDOUT instead.
                    channel->packetTimedOut_ = true;
                    channel->stop();
                }
            });
        }
        self->packetTimeout_->start(packetTimeoutMs.load());
        self->channel_->readExactly(size - 4, [self, shared, fail](const QByteArray& bytes, int error) {
            self->packetTimeout_->stop();
            if (self->packetTimedOut_) return fail(LKErrnoCode(ETIMEDOUT));
            if (error) return fail(LKErrnoCode(error));
            if (bytes.isEmpty()) return fail(LKErrnoCode(ECONNRESET));
            // Cleared before the callback, which may start the next read itself.
            self->isReadingPackets_ = false;
            // The size field is already consumed, so offsets are 4 lower than in the packet:
            // protocol at 0, type at 4, tag at 8.
            const uchar* h = reinterpret_cast<const uchar*>(bytes.constData());
            const uint32_t protocol = qFromLittleEndian<uint32_t>(h);
            const uint32_t type = qFromLittleEndian<uint32_t>(h + 4);
            const uint32_t tag = qFromLittleEndian<uint32_t>(h + 8);
            const PacketCallback& callback = *shared;
            if (protocol != kUsbmuxProtocolPlist)
                return callback(LKErrc::unexpectedPacketProtocol, QVariant(), tag);
            if (type != kUsbmuxTypePlist) return callback(LKErrc::unexpectedPacketType, QVariant(), tag);
            const QByteArray payload = bytes.sliced(kUsbmuxPacketHeaderSize - 4);
            // A packet with only a header is valid and yields a null QVariant without an error.
            if (payload.isEmpty()) return callback({}, QVariant(), tag);
            std::error_code parseError;
            const QVariant plist = LKPlist::fromData(payload, &parseError);
            callback(parseError, plist, tag);
        });
    });
}

void LKUSBChannel::scheduleReadPacketWithBroadcastHandler(std::shared_ptr<const BroadcastHandler> handler) {
    // Two reads at once would split the byte stream between them and lose the packet boundaries.
    LK_ASSERT(!isReadingPackets_, "a usbmuxd packet read is already under way");
    // The pending read holds the channel, so a listening channel lives until its stream ends or it
    // is closed.
    auto self = shared_from_this();
    scheduleReadPacketWithCallback(
        [self, handler](std::error_code error, const QVariant& plist, uint32_t tag) {
            if (self->streamBroken_) {
                // Nothing more will arrive here: answer every waiting request, read no further, and let the
                // connection end so its owner hears of it.
                self->failPendingReplies(error);
                self->cancel();
                return;
            }
            if (tag == 0) {
                if (handler && *handler) (*handler)(plist);
            } else {
                if (ReplyCallback reply = self->takeReply(tag))
                    reply(error, plist);
                else
                    qCWarning(lcLirakit).noquote()
                        << QStringLiteral("Warning: Ignoring reply packet for which there is no registered "
                                          "callback. Packet => %1")
                               .arg(describe(plist));
            }
            // Keep reading while requests still wait for their replies, not only when listening.
            const bool awaitingReplies = self->responseQueue_ && !self->responseQueue_->empty();
            // A reply callback that sent another request may already have started the next read;
            // starting one more would trip the assertion above.
            if ((self->autoReadPackets_ || awaitingReplies) && !self->isReadingPackets_)
                self->scheduleReadPacketWithBroadcastHandler(handler);
        });
}

void LKUSBChannel::setNeedsReadingPacket() {
    if (!isReadingPackets_) scheduleReadPacketWithBroadcastHandler(nullptr);
}

void LKUSBChannel::failPendingReplies(std::error_code error) {
    if (!responseQueue_) return;
    // The queue is emptied before any callback runs, so a request sent from a callback goes into a
    // fresh queue and does not disturb this iteration.
    auto pending = std::move(*responseQueue_);
    responseQueue_->clear();
    if (requestTimeout_) requestTimeout_->stop();
    for (auto& [tag, reply] : pending)
        reply.callback(error, QVariant());
}

// The outcome is left in *error, and an error already there is kept with true returned. An integer
// Number of 0 leaves *error clear, 3 becomes usbmuxd error 3, and the string "0" is
// replyWithoutResult.
bool LKUSBChannel::errorFromPlistResponse(const QVariant& reply, std::error_code* error) {
    if (error && *error) return true;
    const QVariantMap map = reply.toMap();
    const auto number = map.find(QStringLiteral("Number"));
    // Only an integer is a result; a string or real that merely converts to 0 is not a success.
    if (number == map.end() ||
        (number->typeId() != QMetaType::LongLong && number->typeId() != QMetaType::Int &&
         number->typeId() != QMetaType::ULongLong && number->typeId() != QMetaType::UInt)) {
        if (error) *error = LKErrc::replyWithoutResult;
        return false;
    }
    const qint64 code = number->toLongLong();
    if (code == 0) return true;
    if (error) *error = std::error_code(int(code), usbmuxdCategory());
    return false;
}

void LKUSBChannel::cancel() {
    if (channel_) channel_->close(false);
}

// Unlike cancel, this breaks off pending operations, which end with ECANCELED.
void LKUSBChannel::stop() {
    if (channel_) channel_->close(true);
}

// --- LKUSBHub --------------------------------------------------------------------------------------------

LKUSBHub::LKUSBHub(QObject* parent) : QObject(parent) {}

// Stopping ends the outstanding read, whose handlers would otherwise keep the channel alive after
// the hub is gone.
LKUSBHub::~LKUSBHub() {
    if (channel_) channel_->stop();
}

// A failed start and a later end of the connection both lead to listenAgainLater, so the hub keeps
// trying for as long as it exists.
void LKUSBHub::keepListening() {
    QPointer<LKUSBHub> self(this);
    listen(
        [self](std::error_code error) {
            if (!self) return;
            if (!error) {
                self->loggedListenFailure_ = false;
                return;
            }
            // Only the first failure in a row is logged, and a successful start resets this. A
            // daemon absent for a minute gives one warning, not about thirty.
            if (!self->loggedListenFailure_)
                qCWarning(lcLirakit).noquote()
                    << QStringLiteral("LKUSBHub failed to initialize: %1").arg(LKErrorMessage(error));
            self->loggedListenFailure_ = true;
            self->listenAgainLater();
        },
        [self](std::error_code) {
            if (self) self->listenAgainLater();
        });
}

// May run twice for one lost connection, once for the failed start and once for its end. The
// second run finds no channel and no devices.
void LKUSBHub::listenAgainLater() {
    if (channel_) {
        channel_->stop();
        channel_.reset();
    }
    // The daemon is gone, and with it every device it announced.
    const QSet<qint64> devices = std::exchange(knownDevices_, {});
    // The set was emptied before these signals, so a slot that leads back here does not announce
    // the same devices again.
    for (qint64 id : devices)
        emit deviceDidDetach({{QStringLiteral("MessageType"), QStringLiteral("Detached")},
                              {LKUSBHubNotificationKeyDeviceID, id}});
    QPointer<LKUSBHub> self(this);
    QTimer::singleShot(kRelistenIntervalMs, this, [self] {
        // A listen begun in the meantime, by a caller or an earlier timer, has set channel_, and
        // this timer then does nothing.
        if (self && !self->channel_) self->keepListening();
    });
}

void LKUSBHub::listen(StartCallback onStart, EndCallback onEnd) {
    // Success is reported even if the existing channel is still connecting, and the new onEnd is
    // not used.
    if (channel_) {
        if (onStart) onStart({});
        return;
    }
    auto channel = LKUSBChannel::create();
    // Stored before connecting, so another listen call made meanwhile does not open a second
    // connection.
    channel_ = channel;
    QPointer<LKUSBHub> self(this);
    channel->open(
        [self, channel, onStart = std::move(onStart)](std::error_code error) mutable {
            // In this case onStart is not called at all.
            if (!self || self->channel_ != channel) // stopped or replaced while connecting
                return;
            if (error) {
                // Cleared so that a later listen can try again. A refused Listen request, in
                // contrast, reaches onStart with channel_ still set, and listenAgainLater drops
                // it.
                self->channel_.reset();
                if (onStart) onStart(error);
                return;
            }
            channel->listenWithBroadcastHandler(
                [self](const QVariant& packet) {
                    if (self) self->handleBroadcastPacket(packet);
                },
                std::move(onStart));
        },
        std::move(onEnd));
}

// The ids are remembered so that a lost daemon connection can be announced as a detach of each
// device. A message without an id is still signalled but leaves the set unchanged.
void LKUSBHub::handleBroadcastPacket(const QVariant& packet) {
    const QVariantMap map = packet.toMap();
    const QString type = map.value(QStringLiteral("MessageType")).toString();
    const QVariant id = map.value(LKUSBHubNotificationKeyDeviceID);
    if (type == QLatin1String("Attached")) {
        if (id.isValid()) knownDevices_.insert(id.toLongLong());
        emit deviceDidAttach(map);
    } else if (type == QLatin1String("Detached")) {
        if (id.isValid()) knownDevices_.remove(id.toLongLong());
        emit deviceDidDetach(map);
    } else {
        qCWarning(lcLirakit).noquote()
            << QStringLiteral("Warning: Unhandled broadcast message: %1").arg(describe(packet));
    }
}

// Each device needs its own connection, because after a successful Connect the same socket carries
// the device's data. onStart is called without a check and must not be empty.
void LKUSBHub::connectToDevice(const QVariant& deviceID, int port, ConnectStartCallback onStart,
                               EndCallback onEnd) {
    auto connection = LKUSBChannel::create();
    connection->open(
        [connection, deviceID, port, onStart = std::move(onStart)](std::error_code error) {
            if (error) {
                onStart(error, nullptr);
                return;
            }
            // The daemon expects the port in network byte order inside a little-endian field.
            const uint16_t swapped = uint16_t(((port & 0xff) << 8) | ((port >> 8) & 0xff));
            // Port 2345 is 0x0929 and is sent as 0x2909, or 10505. Only the low 16 bits of port
            // are used.
            const QVariantMap request = LKUSBChannel::packetDictionaryWithPacketType(
                QStringLiteral("Connect"),
                {{QStringLiteral("DeviceID"), deviceID}, {QStringLiteral("PortNumber"), int(swapped)}});
            connection->sendRequest(request, [connection, onStart](std::error_code e, const QVariant& reply) {
                std::error_code result = e;
                LKUSBChannel::errorFromPlistResponse(reply, &result);
                if (result) {
                    // No one else will use this socket: close it so the daemon drops the attempt.
                    connection->stop();
                    onStart(result, nullptr);
                    return;
                }
                // With no request waiting and no listening, the packet reader stops after this
                // reply, so the bytes that follow are left for the new owner of the I/O channel.
                onStart({}, connection->io());
            });
        },
        std::move(onEnd));
}

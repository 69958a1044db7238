/*
 * Speaks to the usbmuxd daemon over a socket, framing property lists as packets and matching
 * replies to requests by tag. A connection is made first, by open through a DaemonConnector or by
 * openOn from a ready stream, and it sets m_channel, which the sends and reads go through.
 * sendRequest files its callback under a new tag, writes the packet and makes sure a read is under
 * way. Each packet read then goes to the broadcast handler if its tag is 0, or else to the
 * callback filed under its tag. A reply, a failed write, a deadline or a broken stream may each
 * settle a request, and whichever takes the callback out of the queue first wins.
 */
#include "UsbChannel.h"

#include "Plist.h"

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

namespace lirakit {

namespace {

// Counted in UTF-16 code units. describeInto treats it as the point to stop adding, while
// describePacket enforces it exactly.
constexpr qsizetype kDescribedLength = 300;

// Appends a readable form of the value and may overshoot the limit, which describePacket trims
// afterwards. Each nested container adds its opening bracket before recursing, so the length test
// also bounds the recursion: after 301 brackets the next call returns at once.
void describeInto(const QVariant& value, QString& out) {
    if (out.size() > kDescribedLength) return;
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        out += QLatin1Char('{');
        for (auto it = map.begin(); it != map.end() && out.size() <= kDescribedLength; ++it) {
            if (it != map.begin()) out += QStringLiteral(", ");
            out += it.key() + QStringLiteral(": ");
            describeInto(it.value(), out);
        }
        out += QLatin1Char('}');
        return;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        out += QLatin1Char('[');
        for (qsizetype i = 0; i < list.size() && out.size() <= kDescribedLength; ++i) {
            if (i) out += QStringLiteral(", ");
            describeInto(list.at(i), out);
        }
        out += QLatin1Char(']');
        return;
    }
    case QMetaType::QByteArray:
        // Only the size is shown, so binary data neither fills the text nor puts raw bytes in it.
        out += QStringLiteral("<%1 bytes>").arg(value.toByteArray().size());
        return;
    case QMetaType::QString:
        // Cut before it is appended, so that a huge string adds at most 302 characters, quotes
        // included.
        out += QLatin1Char('"') + value.toString().left(kDescribedLength) + QLatin1Char('"');
        return;
    default:
        out += value.toString().left(kDescribedLength);
    }
}

const QString kDefaultDaemonPath = QStringLiteral("/var/run/usbmuxd");

// Shared by all channels in the process. The values are read when a deadline is set or a timer
// started, so a change leaves waits already under way as they were.
std::atomic<int> requestTimeoutMs{UsbChannel::kDefaultRequestTimeoutMs};
std::atomic<int> packetTimeoutMs{UsbChannel::kDefaultPacketTimeoutMs};

// Where the daemon listens: USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port") or /var/run/usbmuxd.
QString daemonAddress() {
    // A variable that is set but empty counts as unset and gives the default path.
    const QString env = qEnvironmentVariable("USBMUXD_SOCKET_ADDRESS");
    return env.isEmpty() ? QStringLiteral("UNIX:") + kDefaultDaemonPath : env;
}

// Connects a non-blocking stream socket to the daemon without ever waiting in the event loop's thread:
// a UNIX socket connects or fails at once (a full backlog is a failure, retried like any other); a TCP
// address is resolved and tried one address after another as each attempt finishes, within a time limit.
class DaemonConnector : public QObject {
  public:
    using Done = std::function<void(int fd, int error)>;

    // The connector owns itself: finish schedules its deletion, so the calling thread needs a
    // running event loop. On success the descriptor passes to the callback, which must close it;
    // on failure the callback gets -1 and an errno value.
    static void start(Done done) { (new DaemonConnector(std::move(done)))->begin(); }

  private:
    explicit DaemonConnector(Done done) : m_done(std::move(done)) {
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, [this] { finish(-1, ETIMEDOUT); });
    }
    // The notifier goes before the descriptor it watches is closed. m_fd is still set here when an
    // attempt was cut short by the timeout, and is -1 once the socket has been handed over.
    ~DaemonConnector() override {
        m_notifier.reset();
        if (m_fd >= 0) ::close(m_fd);
    }

    void begin() {
        const QString address = daemonAddress();
        // A bare absolute path is accepted as well as the prefixed form; mid(5) drops the five
        // characters of "UNIX:".
        if (address.startsWith(QLatin1String("UNIX:")) || address.startsWith(QLatin1Char('/')))
            return connectUnix(
                (address.startsWith(QLatin1Char('/')) ? address : address.mid(5)).toLocal8Bit());
        // Split at the last colon, because an IPv6 host contains colons of its own.
        // "localhost:5000" gives colon 9, port 5000 and host "localhost".
        const int colon = address.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        m_port = address.mid(colon + 1).toUShort(&portOk);
        // A colon at -1 means there is none and at 0 means an empty host. The first case needs
        // this test: for "5000" alone, mid(0) is the whole text and parses as a valid port.
        if (colon <= 0 || !portOk) return finishLater(EINVAL);
        QString host = address.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        // Started before the lookup, so one limit covers name resolution and all connection
        // attempts together, not each of them.
        m_timeout.start(requestTimeoutMs.load());
        QHostAddress literal;
        if (literal.setAddress(host)) {
            m_addresses = {literal};
            // Deferred because tryNext can finish at once, and the callback must not run while
            // start is still on the stack.
            return QTimer::singleShot(0, this, [this] { tryNext(); });
        }
        QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
            m_addresses = info.addresses();
            if (m_addresses.isEmpty()) return finish(-1, EHOSTUNREACH);
            tryNext();
        });
    }

    void connectUnix(const QByteArray& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path exactly as long as sun_path is refused too, since one byte must remain for the
        // terminating NUL that the zeroed structure supplies.
        if (size_t(path.size()) >= sizeof addr.sun_path) return finishLater(ENAMETOOLONG);
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return finishLater(errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved before the close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return finishLater(error);
        }
        m_fd = fd;
        finishLater(0);
    }

    // Drops the previous attempt, if any, and starts on the next address. m_next survives between
    // calls, so each address is tried at most once. It returns with a notifier armed when a
    // connection is pending, and otherwise ends in finish.
    void tryNext() {
        m_notifier.reset();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        while (m_next < m_addresses.size()) {
            const QHostAddress& host = m_addresses[m_next++];
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (host.protocol() == QAbstractSocket::IPv4Protocol) {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(m_port);
                // toIPv4Address returns host byte order, hence the conversion; the IPv6 bytes
                // below are already in network order and are copied as they are.
                in->sin_addr.s_addr = htonl(host.toIPv4Address());
                length = sizeof(sockaddr_in);
            } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(m_port);
                const Q_IPV6ADDR bytes = host.toIPv6Address();
                std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
                length = sizeof(sockaddr_in6);
            } else {
                continue;
            }
            const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                m_lastError = errno;
                continue;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
                m_fd = fd;
                return finish(m_fd, 0);
            }
            // EINPROGRESS means the attempt is still running; other errors settle it, so the loop
            // moves on to the next address.
            if (errno != EINPROGRESS) {
                m_lastError = errno;
                ::close(fd);
                continue;
            }
            m_fd = fd;
            m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
                // A socket becomes writable when the attempt ends, whether it worked or not.
                // SO_ERROR tells which, with 0 for a connection.
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                if (error == 0) return finish(m_fd, 0);
                m_lastError = error;
                tryNext();
            });
            return;
        }
        // The last failure stands for them all. It is still the initial ECONNREFUSED if no address
        // was of a usable family.
        finish(-1, m_lastError);
    }

    // Reports from the event loop an outcome that is already known, so that the caller of start
    // has returned before its callback runs. Zero means success and passes on m_fd.
    void finishLater(int error) {
        QTimer::singleShot(0, this, [this, error] { finish(error ? -1 : m_fd, error); });
    }

    // The timeout and an attempt can both arrive here, and only the first counts. The callback is
    // moved to a local and runs last, when the connector has nothing left to do; deleteLater keeps
    // the object alive until control is back in the event loop.
    void finish(int fd, int error) {
        if (m_finished) return;
        m_finished = true;
        m_notifier.reset();
        m_timeout.stop();
        if (fd >= 0 && fd == m_fd) m_fd = -1; // handed over
        Done done = std::move(m_done);
        deleteLater();
        done(fd, error);
    }

    Done m_done;
    QTimer m_timeout;
    QList<QHostAddress> m_addresses;
    qsizetype m_next = 0;
    quint16 m_port = 0;
    int m_fd = -1;
    int m_lastError = ECONNREFUSED;
    bool m_finished = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Turns the cleanup code into the caller's form: 0 becomes an empty error_code, other values an
// errno error.
IoChannel::CleanupHandler endOnCleanup(UsbChannel::Callback onEnd) {
    return [onEnd = std::move(onEnd)](int code) {
        if (onEnd) onEnd(code ? errnoCode(code) : std::error_code());
    };
}

} // namespace

QString describePacket(const QVariant& plist) {
    if (!plist.isValid()) return QStringLiteral("(null)");
    QString out;
    describeInto(plist, out);
    // Control characters and line or paragraph separators become spaces, so a string sent by the
    // peer cannot break the description over several log lines.
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    // A text of 450 characters becomes its first 299 plus an ellipsis, exactly 300.
    if (out.size() > kDescribedLength) out = out.left(kDescribedLength - 1) + QChar(0x2026);
    return out;
}

// Returns a zeroed packet with only the size field filled in; sendPacket writes the other header
// fields and the payload. The size counts the header as well, which readPacket relies on when it
// works out how much is left to read.
QByteArray allocUsbmuxPacket(uint32_t payloadSize) {
    LIRAKIT_ASSERT(payloadSize <= kUsbmuxPacketMaxPayloadSize,
                   "usbmuxd packet payload too large for the size field");
    QByteArray packet(qsizetype(payloadSize) + kUsbmuxPacketHeaderSize, '\0');
    qToLittleEndian<uint32_t>(payloadSize + kUsbmuxPacketHeaderSize, packet.data());
    return packet;
}

// --- UsbChannel ----------------------------------------------------------------------------------------

QVariantMap UsbChannel::packetOfType(const QString& messageType, const QVariantMap& payload) {
    // The keys inserted below replace any of the same name in the caller's payload.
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

void UsbChannel::setTimeouts(int requestMs, int packetMs) {
    requestTimeoutMs = requestMs;
    packetTimeoutMs = packetMs;
}

// The captured self keeps the channel alive until the connection attempt ends. If it fails, only
// onOpen hears of it and onEnd is never called. On success m_channel is set before onOpen runs, so
// onOpen may send requests straight away.
void UsbChannel::open(Callback onOpen, Callback onEnd) {
    LIRAKIT_ASSERT(m_channel == nullptr, "UsbChannel opened a second time");
    auto self = shared_from_this();
    DaemonConnector::start([self, onOpen = std::move(onOpen), onEnd = std::move(onEnd)](int fd, int error) {
        if (error) {
            if (onOpen) onOpen(errnoCode(error));
            return;
        }
        self->m_channel = IoChannel::create(fd, endOnCleanup(onEnd));
        if (onOpen) onOpen({});
    });
}

void UsbChannel::openOn(std::unique_ptr<ByteStream> stream, Callback onEnd) {
    LIRAKIT_ASSERT(m_channel == nullptr, "UsbChannel opened a second time");
    m_channel = IoChannel::create(std::move(stream), endOnCleanup(std::move(onEnd)));
}

void UsbChannel::listenForBroadcasts(BroadcastHandler handler, Callback callback) {
    m_autoReadPackets = true;
    // The read starts before the request is sent. In the other order sendRequest would start a
    // read with no broadcast handler, and this call would then trip the assertion in
    // readBroadcasts. For the same reason no read may be under way when listening begins.
    readBroadcasts(std::make_shared<const BroadcastHandler>(std::move(handler)));
    sendRequest(packetOfType(QStringLiteral("Listen")),
                [callback = std::move(callback)](std::error_code error, const QVariant& reply) {
                    if (!callback) return;
                    std::error_code result = error;
                    errorFromReply(reply, &result);
                    callback(result);
                });
}

// The callback runs at most once, with a reply or an error. If the request cannot be serialised or
// there is no connection, it runs before this method returns.
void UsbChannel::sendRequest(const QVariantMap& request, ReplyCallback callback) {
    // Raised before use, so a counter at 0 hands out 1: readBroadcasts takes tag 0 for a
    // broadcast.
    const uint32_t tag = ++m_nextPacketTag;
    if (!m_responseQueue) m_responseQueue = std::make_unique<std::map<uint32_t, PendingReply>>();
    // Registered before the write, so neither a quick reply nor a write that never completes is missed.
    std::weak_ptr<UsbChannel> weak = weak_from_this();
    (*m_responseQueue)[tag] =
        PendingReply{std::move(callback),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs.load())};
    if (!m_requestTimeout) {
        m_requestTimeout.reset(new QTimer);
        m_requestTimeout->setSingleShot(true);
        // Only a weak reference, since the channel owns the timer and the timer should not keep
        // the channel alive.
        QObject::connect(m_requestTimeout.get(), &QTimer::timeout, [weak] {
            if (auto self = weak.lock()) self->expireRequests();
        });
    }
    armRequestTimeout();
    // If a timeout or a reply has already taken the callback, takeReply returns null and the write
    // error is dropped.
    sendPacket(request, tag, [weak, tag](std::error_code error) {
        if (!error) return;
        if (auto self = weak.lock())
            if (ReplyCallback reply = self->takeReply(tag)) reply(error, QVariant());
    });
    readNextPacket();
}

// Removes the entry before handing its callback over, which is what limits each request to one
// answer. Null for a tag no longer waiting, such as that of a reply arriving after its deadline.
UsbChannel::ReplyCallback UsbChannel::takeReply(uint32_t tag) {
    if (!m_responseQueue) return nullptr;
    auto it = m_responseQueue->find(tag);
    if (it == m_responseQueue->end()) return nullptr;
    ReplyCallback reply = std::move(it->second.callback);
    m_responseQueue->erase(it);
    if (m_responseQueue->empty() && m_requestTimeout) m_requestTimeout->stop();
    return reply;
}

// One timer serves all requests and is aimed at the earliest deadline. The map is ordered by tag,
// and setTimeouts can give a later request a shorter limit, so all entries are searched.
void UsbChannel::armRequestTimeout() {
    if (!m_requestTimeout) return;
    if (!m_responseQueue || m_responseQueue->empty()) {
        m_requestTimeout->stop();
        return;
    }
    auto earliest = m_responseQueue->begin()->second.deadline;
    for (const auto& [tag, pending] : *m_responseQueue)
        earliest = std::min(earliest, pending.deadline);
    // Rounded up so the timer does not aim short of the deadline: with 1.2 ms left it waits 2 ms,
    // where 1 ms could fire with nothing due. A deadline already past gives a negative number,
    // raised to 0 below.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
    m_requestTimeout->start(std::max<qint64>(0, left.count()));
}

void UsbChannel::expireRequests() {
    // A reply callback may release the last outside reference, so the channel holds itself until
    // the loop is done.
    auto self = shared_from_this();
    for (;;) {
        // A reply callback may send, answer or fail requests: the queue is looked at afresh each time.
        if (!m_responseQueue) return;
        const auto now = std::chrono::steady_clock::now();
        const auto due = std::find_if(m_responseQueue->begin(), m_responseQueue->end(),
                                      [now](const auto& entry) { return entry.second.deadline <= now; });
        if (due == m_responseQueue->end()) break;
        // takeReply erases the entry, so the iterator is not used again and the next pass finds
        // another request. The connection stays open: a late reply is merely logged and ignored.
        if (ReplyCallback reply = takeReply(due->first)) reply(errnoCode(ETIMEDOUT), QVariant());
    }
    armRequestTimeout();
}

void UsbChannel::sendPacket(const QVariantMap& dictionary, uint32_t tag, Callback callback) {
    std::error_code error;
    const QByteArray xml = plist::toData(dictionary, plist::Format::XML, &error);
    // Nothing has been written yet at this point. A serialisation error is reported ahead of a
    // missing connection.
    if (error || !m_channel) {
        if (callback) callback(error ? error : errnoCode(ENOTCONN));
        return;
    }
    LIRAKIT_ASSERT(uint64_t(xml.size()) <= kUsbmuxPacketMaxPayloadSize,
                   "usbmuxd request too large for the size field");
    QByteArray packet = allocUsbmuxPacket(uint32_t(xml.size()));
    uchar* header = reinterpret_cast<uchar*>(packet.data());
    // The header is four little-endian 32-bit fields: the size at 0, already set, then protocol at
    // 4, type at 8 and tag at 12.
    qToLittleEndian<uint32_t>(kUsbmuxProtocolPlist, header + 4);
    qToLittleEndian<uint32_t>(kUsbmuxTypePlist, header + 8);
    qToLittleEndian<uint32_t>(tag, header + 12);
    std::memcpy(packet.data() + kUsbmuxPacketHeaderSize, xml.constData(), size_t(xml.size()));
    m_channel->write(Data(std::move(packet)), [callback = std::move(callback)](bool done, int error) {
        if (done && callback) callback(error ? errnoCode(error) : std::error_code());
    });
}

// Reads the 4-byte size, then the rest of the packet. A failure while reading or a bad size marks
// the stream as broken, as the start of the next packet is then unknown. A wrong protocol, wrong
// type or unreadable payload does not, because the packet was consumed whole. m_isReadingPackets
// is cleared before the callback, which may therefore start the next read.
void UsbChannel::readPacket(PacketCallback callback) {
    m_isReadingPackets = true;
    auto self = shared_from_this();
    if (!m_channel || m_channel->isClosed()) {
        m_isReadingPackets = false;
        m_streamBroken = true;
        callback(errnoCode(ENOTCONN), QVariant(), 0);
        return;
    }
    // The callback is shared by the packet's two reads rather than copied into each.
    auto shared = std::make_shared<const PacketCallback>(std::move(callback));
    auto fail = [self, callback = shared](std::error_code e) {
        self->m_isReadingPackets = false;
        self->m_streamBroken = true;
        (*callback)(e, QVariant(), 0);
    };
    // No time limit applies here, since a quiet connection may wait indefinitely for its next
    // packet; the limit starts once a size has arrived.
    m_channel->readExactly(4, [self, shared, fail](const QByteArray& sizeField, int error) {
        if (error) return fail(errnoCode(error));
        if (sizeField.isEmpty()) // the daemon closed the connection
            return fail(errnoCode(ECONNRESET));
        const uint32_t size = qFromLittleEndian<uint32_t>(sizeField.constData());
        // Also keeps the subtraction of 4 below from wrapping round, and guarantees that the
        // header fields are present when they are decoded.
        if (size < kUsbmuxPacketHeaderSize) return fail(Errc::PacketTooSmall);
        // Bounds how much the channel will wait for and buffer on the strength of the peer's size
        // field.
        if (size > kUsbmuxPacketMaxReceiveSize) return fail(Errc::PacketTooLarge);

        if (!self->m_packetTimeout) {
            self->m_packetTimeout = std::make_unique<QTimer>();
            self->m_packetTimeout->setSingleShot(true);
            std::weak_ptr<UsbChannel> weak = self;
            QObject::connect(self->m_packetTimeout.get(), &QTimer::timeout, [weak] {
                if (auto channel = weak.lock()) {
                    // Set before stop, so that the read it ends reports ETIMEDOUT rather than the
                    // error of the closing.
                    channel->m_packetTimedOut = true;
                    channel->stop();
                }
            });
        }
        self->m_packetTimeout->start(packetTimeoutMs.load());
        // The size field counts itself and has been read already: a size of 500 leaves 496 bytes.
        self->m_channel->readExactly(size - 4, [self, shared, fail](const QByteArray& bytes, int error) {
            self->m_packetTimeout->stop();
            if (self->m_packetTimedOut) return fail(errnoCode(ETIMEDOUT));
            if (error) return fail(errnoCode(error));
            if (bytes.isEmpty()) return fail(errnoCode(ECONNRESET));
            self->m_isReadingPackets = false;
            // These bytes begin after the size field, so each offset is 4 less than in sendPacket,
            // and so is the start of the payload.
            const uchar* h = reinterpret_cast<const uchar*>(bytes.constData());
            const uint32_t protocol = qFromLittleEndian<uint32_t>(h);
            const uint32_t type = qFromLittleEndian<uint32_t>(h + 4);
            const uint32_t tag = qFromLittleEndian<uint32_t>(h + 8);
            const PacketCallback& callback = *shared;
            // The tag is passed on with the error, so the request it belongs to fails at once
            // instead of waiting for its deadline.
            if (protocol != kUsbmuxProtocolPlist)
                return callback(Errc::UnexpectedPacketProtocol, QVariant(), tag);
            if (type != kUsbmuxTypePlist) return callback(Errc::UnexpectedPacketType, QVariant(), tag);
            const QByteArray payload = bytes.sliced(kUsbmuxPacketHeaderSize - 4);
            // An empty payload is not an error here; the callback gets a null QVariant, which
            // errorFromReply turns into ReplyWithoutResult.
            if (payload.isEmpty()) return callback({}, QVariant(), tag);
            std::error_code parseError;
            const QVariant plist = plist::fromData(payload, &parseError);
            callback(parseError, plist, tag);
        });
    });
}

// Handles one packet and then calls itself for the next, passing the same handler along. The
// pending read holds a reference to the channel, so a listening channel lives until its stream
// ends.
void UsbChannel::readBroadcasts(std::shared_ptr<const BroadcastHandler> handler) {
    LIRAKIT_ASSERT(!m_isReadingPackets, "a usbmuxd packet read is already under way");
    auto self = shared_from_this();
    readPacket([self, handler](std::error_code error, const QVariant& plist, uint32_t tag) {
        // The flag decides, not the error: a packet that was merely malformed fails its own
        // request and reading goes on.
        if (self->m_streamBroken) {
            // Nothing more will arrive here: answer every waiting request, read no further, and let the
            // connection end so its owner hears of it.
            self->failPendingReplies(error);
            self->cancel();
            return;
        }
        if (tag == 0) {
            // The error is not passed on, so a handler must accept a null QVariant for a broadcast
            // that could not be parsed.
            if (handler && *handler) (*handler)(plist);
        } else {
            if (ReplyCallback reply = self->takeReply(tag))
                reply(error, plist);
            else
                qCWarning(lcLirakit).noquote()
                    << QStringLiteral("Warning: Ignoring reply packet for which there is no registered "
                                      "callback. Packet => %1")
                           .arg(describePacket(plist));
        }
        // Keep reading while requests still wait for their replies, not only when listening.
        const bool awaitingReplies = self->m_responseQueue && !self->m_responseQueue->empty();
        // A callback above may have sent a request and so started the next read already; a second
        // one would trip the assertion.
        if ((self->m_autoReadPackets || awaitingReplies) && !self->m_isReadingPackets)
            self->readBroadcasts(handler);
    });
}

void UsbChannel::readNextPacket() {
    // Without a handler, packets with tag 0 are dropped. A read already under way is enough, as
    // its loop continues while requests wait.
    if (!m_isReadingPackets) readBroadcasts(nullptr);
}

void UsbChannel::failPendingReplies(std::error_code error) {
    if (!m_responseQueue) return;
    // Moved out first, because a callback may send a new request, which must neither disturb this
    // loop nor be failed by it. The clear that follows gives the moved-from map a definite empty
    // state.
    auto pending = std::move(*m_responseQueue);
    m_responseQueue->clear();
    if (m_requestTimeout) m_requestTimeout->stop();
    for (auto& [tag, reply] : pending)
        reply.callback(error, QVariant());
}

// True means *error was left as it was, either because it already held an error or because Number
// is 0. False means the reply itself gave an error, stored in *error if given. A null reply
// converts to an empty map and so has no result.
bool UsbChannel::errorFromReply(const QVariant& reply, std::error_code* error) {
    if (error && *error) return true;
    const QVariantMap map = reply.toMap();
    const auto number = map.find(QStringLiteral("Number"));
    // Only an integer is a result; a string or real that merely converts to 0 is not a success.
    if (number == map.end() ||
        (number->typeId() != QMetaType::LongLong && number->typeId() != QMetaType::Int &&
         number->typeId() != QMetaType::ULongLong && number->typeId() != QMetaType::UInt)) {
        if (error) *error = Errc::ReplyWithoutResult;
        return false;
    }
    const qint64 code = number->toLongLong();
    if (code == 0) return true;
    if (error) *error = std::error_code(int(code), usbmuxdCategory());
    return false;
}

void UsbChannel::cancel() {
    if (m_channel) m_channel->close(false);
}

// Does nothing without a connection. The packet timer relies on this ending the pending read,
// whose handler then reports the timeout.
void UsbChannel::stop() {
    if (m_channel) m_channel->close(true);
}

} // namespace lirakit

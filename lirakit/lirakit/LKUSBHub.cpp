#include "LKUSBHub.h"

#include "LKPlist.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kRelistenIntervalMs = 2000;

const QString kDefaultDaemonPath = QStringLiteral("/var/run/usbmuxd");

// Connects a blocking stream socket to the daemon; returns the descriptor or -errno.
int connectToDaemon() {
    const QString address = LKUSBMuxDaemonAddress();
    if (address.startsWith(QLatin1String("UNIX:")) || address.startsWith(QLatin1Char('/'))) {
        const QByteArray path = (address.startsWith(QLatin1Char('/')) ? address : address.mid(5)).toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof addr.sun_path)
            return -ENAMETOOLONG;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -errno;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = errno;
            ::close(fd);
            return -error;
        }
        return fd;
    }
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return -EINVAL;
    const QByteArray host = address.left(colon).toLatin1();
    const QByteArray port = address.mid(colon + 1).toLatin1();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &result) != 0 || !result)
        return -EHOSTUNREACH;
    int error = ECONNREFUSED;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ::freeaddrinfo(result);
            return fd;
        }
        error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(result);
    return -error;
}

LKError hubError(int code, const QString& description = {}) {
    return LKError::make(LKUSBHubErrorDomain, code, description);
}

QString resultCodeDescription(qint64 code) {
    switch (code) {
    case 1:
        return QStringLiteral("illegal command");
    case 2:
        return QStringLiteral("unknown device");
    case 3:
        return QStringLiteral("connection refused");
    case 6:
        return QStringLiteral("invalid version");
    default:
        return QStringLiteral("Unspecified error");
    }
}

QString describe(const QVariant& plist) {
    if (!plist.isValid())
        return QStringLiteral("(null)");
    const QByteArray xml = LKPlist::toData(plist, LKPlist::Format::XML);
    return xml.isEmpty() ? plist.toString() : QString::fromUtf8(xml).trimmed();
}

} // namespace

QString LKUSBMuxDaemonAddress() {
    const QString env = qEnvironmentVariable("USBMUXD_SOCKET_ADDRESS");
    return env.isEmpty() ? QStringLiteral("UNIX:") + kDefaultDaemonPath : env;
}

QByteArray usbmux_packet_alloc(uint32_t payloadSize) {
    LK_ASSERT(payloadSize <= kUsbmuxPacketMaxPayloadSize, "payloadSize <= kUsbmuxPacketMaxPayloadSize");
    QByteArray packet(qsizetype(payloadSize) + kUsbmuxPacketHeaderSize, '\0');
    qToLittleEndian<uint32_t>(payloadSize + kUsbmuxPacketHeaderSize, packet.data());
    return packet;
}

// --- LKUSBChannel ----------------------------------------------------------------------------------------

QVariantMap LKUSBChannel::packetDictionaryWithPacketType(const QString& messageType, const QVariantMap& payload) {
    QVariantMap packet = payload;
    packet.insert(QStringLiteral("MessageType"), messageType);
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) {
        packet.insert(QStringLiteral("ProgName"), name);
        const QString version = QCoreApplication::applicationVersion();
        if (!version.isEmpty())
            packet.insert(QStringLiteral("ClientVersionString"), version);
    }
    return packet;
}

bool LKUSBChannel::openOnQueue(LKQueue queue, LKError* error, Callback onEnd) {
    LK_ASSERT(queue != nullptr, "queue != nil");
    LK_ASSERT(channel_ == nullptr, "channel_ == nil");
    queue_ = queue;
    const int fd = connectToDaemon();
    if (fd < 0) {
        if (error)
            *error = LKError::posix(-fd);
        return false;
    }
    channel_ = LKIOChannel::create(fd, [onEnd = std::move(onEnd)](int code) {
        if (onEnd)
            onEnd(code ? LKError::posix(code) : LKError{});
    });
    return true;
}

void LKUSBChannel::listenWithBroadcastHandler(BroadcastHandler handler, Callback callback) {
    autoReadPackets_ = true;
    scheduleReadPacketWithBroadcastHandler(std::move(handler));
    sendRequest(packetDictionaryWithPacketType(QStringLiteral("Listen")),
                [callback = std::move(callback)](const LKError& error, const QVariant& reply) {
                    if (!callback)
                        return;
                    LKError result = error;
                    errorFromPlistResponse(reply, &result);
                    callback(result);
                });
}

void LKUSBChannel::sendRequest(const QVariantMap& request, ReplyCallback callback) {
    const uint32_t tag = nextPacketTag();
    auto self = shared_from_this();
    sendPacket(request, tag, [self, tag, callback = std::move(callback)](const LKError& error) {
        if (error) {
            callback(error, QVariant());
            return;
        }
        if (!self->responseQueue_)
            self->responseQueue_ = std::make_unique<std::map<uint32_t, ReplyCallback>>();
        (*self->responseQueue_)[tag] = callback;
    });
    setNeedsReadingPacket();
}

void LKUSBChannel::sendPacket(const QVariantMap& dictionary, uint32_t tag, Callback callback) {
    LKError error;
    const QByteArray xml = LKPlist::toData(dictionary, LKPlist::Format::XML, &error);
    if (error) {
        if (callback)
            callback(error);
        return;
    }
    sendPacketOfType(kUsbmuxTypePlist, kUsbmuxProtocolPlist, tag, xml, std::move(callback));
}

void LKUSBChannel::sendPacketOfType(uint32_t type, uint32_t protocol, uint32_t tag, const QByteArray& payload,
                                    Callback callback) {
    LK_ASSERT(uint64_t(payload.size()) <= kUsbmuxPacketMaxPayloadSize,
              "payload.length <= kUsbmuxPacketMaxPayloadSize");
    QByteArray packet = usbmux_packet_alloc(uint32_t(payload.size()));
    uchar* header = reinterpret_cast<uchar*>(packet.data());
    qToLittleEndian<uint32_t>(protocol, header + 4);
    qToLittleEndian<uint32_t>(type, header + 8);
    qToLittleEndian<uint32_t>(tag, header + 12);
    std::memcpy(packet.data() + kUsbmuxPacketHeaderSize, payload.constData(), size_t(payload.size()));
    sendDispatchData(LKData(std::move(packet)), std::move(callback));
}

void LKUSBChannel::sendDispatchData(const LKData& data, Callback callback) {
    if (!channel_) {
        if (callback)
            callback(LKError::posix(ENOTCONN));
        return;
    }
    channel_->write(data, [callback = std::move(callback)](bool done, int error) {
        if (done && callback)
            callback(error ? LKError::posix(error) : LKError{});
    });
}

void LKUSBChannel::sendData(const QByteArray& data, Callback callback) { sendDispatchData(LKData(data), std::move(callback)); }

void LKUSBChannel::readFromOffset(int64_t, uint64_t length, DataCallback callback) {
    auto acc = std::make_shared<LKData>();
    channel_->read(length, [acc, callback = std::move(callback)](bool done, const QByteArray& piece, int error) {
        acc->append(piece);
        if (done)
            callback(error ? LKError::posix(error) : LKError{}, acc->contiguous());
    });
}

void LKUSBChannel::scheduleReadPacketWithCallback(PacketCallback callback) {
    isReadingPackets_ = true;
    auto self = shared_from_this();
    if (!channel_ || channel_->isClosed()) {
        isReadingPackets_ = false;
        streamBroken_ = true;
        callback(LKError::posix(ENOTCONN), QVariant(), 0);
        return;
    }
    auto sizeField = std::make_shared<LKData>();
    channel_->read(4, [self, sizeField, callback](bool done, const QByteArray& piece, int error) {
        sizeField->append(piece);
        if (!done)
            return;
        auto fail = [&](const LKError& e) {
            self->isReadingPackets_ = false;
            self->streamBroken_ = true;
            callback(e, QVariant(), 0);
        };
        if (error)
            return fail(LKError::posix(error));
        if (piece.isEmpty() || sizeField->size() < 4) // the daemon closed the connection
            return fail(LKError::posix(ECONNRESET));
        const uint32_t size = qFromLittleEndian<uint32_t>(sizeField->contiguous().constData());
        if (size < kUsbmuxPacketHeaderSize)
            return fail(hubError(0, QStringLiteral("Received a packet that is too small")));
        if (size > kUsbmuxPacketMaxReceiveSize)
            return fail(hubError(1, QStringLiteral("Received a packet that is too large")));

        auto rest = std::make_shared<LKData>();
        self->channel_->read(size - 4, [self, rest, size, callback](bool done, const QByteArray& piece, int error) {
            rest->append(piece);
            if (!done)
                return;
            self->isReadingPackets_ = false;
            if (error || rest->size() < qsizetype(size - 4)) {
                self->streamBroken_ = true;
                return callback(LKError::posix(error ? error : ECONNRESET), QVariant(), 0);
            }
            const QByteArray bytes = rest->contiguous();
            const uchar* h = reinterpret_cast<const uchar*>(bytes.constData());
            const uint32_t protocol = qFromLittleEndian<uint32_t>(h);
            const uint32_t type = qFromLittleEndian<uint32_t>(h + 4);
            const uint32_t tag = qFromLittleEndian<uint32_t>(h + 8);
            if (protocol != kUsbmuxProtocolPlist)
                return callback(hubError(0, QStringLiteral("Unexpected package protocol")), QVariant(), tag);
            if (type != kUsbmuxTypePlist)
                return callback(hubError(0, QStringLiteral("Unexpected package type")), QVariant(), tag);
            const QByteArray payload = bytes.sliced(kUsbmuxPacketHeaderSize - 4);
            if (payload.isEmpty())
                return callback({}, QVariant(), tag);
            LKError parseError;
            const QVariant plist = LKPlist::fromData(payload, &parseError);
            callback(parseError, plist, tag);
        });
    });
}

void LKUSBChannel::scheduleReadPacketWithBroadcastHandler(BroadcastHandler handler) {
    LK_ASSERT(!isReadingPackets_, "isReadingPackets_ == NO");
    auto self = shared_from_this();
    scheduleReadPacketWithCallback([self, handler](const LKError& error, const QVariant& plist, uint32_t tag) {
        if (self->streamBroken_) {
            // Nothing more will arrive here: answer every waiting request, read no further, and let the
            // connection end so its owner hears of it.
            self->failPendingReplies(error);
            self->cancel();
            return;
        }
        if (tag == 0) {
            if (handler)
                handler(plist);
        } else {
            ReplyCallback reply;
            if (self->responseQueue_) {
                auto it = self->responseQueue_->find(tag);
                if (it != self->responseQueue_->end()) {
                    reply = std::move(it->second);
                    self->responseQueue_->erase(it);
                }
            }
            if (reply)
                reply(error, plist);
            else
                LKLog(QStringLiteral("Warning: Ignoring reply packet for which there is no registered callback. "
                                     "Packet => %1")
                          .arg(describe(plist)));
        }
        // Keep reading while requests still wait for their replies, not only when listening.
        const bool awaitingReplies = self->responseQueue_ && !self->responseQueue_->empty();
        if ((self->autoReadPackets_ || awaitingReplies) && !self->isReadingPackets_)
            self->scheduleReadPacketWithBroadcastHandler(handler);
    });
}

void LKUSBChannel::setNeedsReadingPacket() {
    if (!isReadingPackets_)
        scheduleReadPacketWithBroadcastHandler(nullptr);
}

void LKUSBChannel::failPendingReplies(const LKError& error) {
    if (!responseQueue_)
        return;
    auto pending = std::move(*responseQueue_);
    responseQueue_->clear();
    for (auto& [tag, reply] : pending)
        reply(error, QVariant());
}

bool LKUSBChannel::errorFromPlistResponse(const QVariant& reply, LKError* error) {
    if (error && *error)
        return true;
    const QVariantMap map = reply.toMap();
    const auto number = map.find(QStringLiteral("Number"));
    if (number == map.end() || !number->canConvert<qint64>()) {
        if (error)
            *error = hubError(0);
        return false;
    }
    const qint64 code = number->toLongLong();
    if (code == 0)
        return true;
    if (error)
        *error = hubError(int(code), resultCodeDescription(code));
    return false;
}

void LKUSBChannel::cancel() {
    if (channel_)
        channel_->close(false);
}

void LKUSBChannel::stop() {
    if (channel_)
        channel_->close(true);
}

// --- LKUSBHub --------------------------------------------------------------------------------------------

LKUSBHub::LKUSBHub(QObject* parent) : QObject(parent) {}

LKUSBHub::~LKUSBHub() {
    if (channel_)
        channel_->stop();
}

LKUSBHub* LKUSBHub::sharedHub() {
    static LKUSBHub* hub = [] {
        auto* h = new LKUSBHub(QCoreApplication::instance());
        h->keepListening();
        return h;
    }();
    return hub;
}

void LKUSBHub::keepListening() {
    QPointer<LKUSBHub> self(this);
    listenOnQueue(
        QThread::currentThread(),
        [self](const LKError& error) {
            if (!self)
                return;
            if (!error) {
                self->loggedListenFailure_ = false;
                return;
            }
            if (!self->loggedListenFailure_)
                LKLog(QStringLiteral("LKUSBHub failed to initialize: %1").arg(error.toString()));
            self->loggedListenFailure_ = true;
            self->listenAgainLater();
        },
        [self](const LKError&) {
            if (self)
                self->listenAgainLater();
        });
}

void LKUSBHub::listenAgainLater() {
    if (channel_) {
        channel_->stop();
        channel_.reset();
    }
    // The daemon is gone, and with it every device it announced.
    const QSet<qint64> devices = std::exchange(knownDevices_, {});
    for (qint64 id : devices)
        emit deviceDidDetach({{QStringLiteral("MessageType"), QStringLiteral("Detached")},
                              {LKUSBHubNotificationKeyDeviceID, id}});
    QPointer<LKUSBHub> self(this);
    QTimer::singleShot(kRelistenIntervalMs, this, [self] {
        if (self && !self->channel_)
            self->keepListening();
    });
}

void LKUSBHub::listenOnQueue(LKQueue queue, StartCallback onStart, EndCallback onEnd) {
    if (channel_) {
        if (onStart)
            onStart({});
        return;
    }
    channel_ = LKUSBChannel::create();
    LKError error;
    if (!channel_->openOnQueue(queue, &error, std::move(onEnd))) {
        if (onStart)
            onStart(error);
        return;
    }
    QPointer<LKUSBHub> self(this);
    channel_->listenWithBroadcastHandler(
        [self](const QVariant& packet) {
            if (self)
                self->handleBroadcastPacket(packet);
        },
        std::move(onStart));
}

void LKUSBHub::handleBroadcastPacket(const QVariant& packet) {
    const QVariantMap map = packet.toMap();
    const QString type = map.value(LKUSBHubNotificationKeyMessageType).toString();
    const QVariant id = map.value(LKUSBHubNotificationKeyDeviceID);
    if (type == QLatin1String("Attached")) {
        if (id.isValid())
            knownDevices_.insert(id.toLongLong());
        emit deviceDidAttach(map);
    } else if (type == QLatin1String("Detached")) {
        if (id.isValid())
            knownDevices_.remove(id.toLongLong());
        emit deviceDidDetach(map);
    } else {
        LKLog(QStringLiteral("Warning: Unhandled broadcast message: %1").arg(describe(packet)));
    }
}

void LKUSBHub::connectToDevice(const QVariant& deviceID, int port, ConnectStartCallback onStart, EndCallback onEnd) {
    auto connection = LKUSBChannel::create();
    LKError error;
    if (!connection->openOnQueue(QThread::currentThread(), &error, std::move(onEnd))) {
        onStart(error, nullptr);
        return;
    }
    // The daemon expects the port in network byte order inside a little-endian field.
    const uint16_t swapped = uint16_t(((port & 0xff) << 8) | ((port >> 8) & 0xff));
    const QVariantMap request = LKUSBChannel::packetDictionaryWithPacketType(
        QStringLiteral("Connect"),
        {{QStringLiteral("DeviceID"), deviceID}, {QStringLiteral("PortNumber"), int(swapped)}});
    connection->sendRequest(request, [connection, onStart = std::move(onStart)](const LKError& e, const QVariant& reply) {
        LKError result = e;
        LKUSBChannel::errorFromPlistResponse(reply, &result);
        if (result) {
            // No one else will use this socket: close it so the daemon drops the attempt.
            connection->stop();
            onStart(result, nullptr);
            return;
        }
        onStart({}, connection->dispatchChannel());
    });
}

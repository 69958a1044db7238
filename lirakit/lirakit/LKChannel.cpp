#include "LKChannel.h"

#include "LKUSBHub.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {
constexpr int kListenBacklog = 512;

sockaddr_in ipv4SocketAddress(uint16_t port, uint32_t address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    return addr;
}
} // namespace

// --- LKAddress -------------------------------------------------------------------------------------------

LKAddress::LKAddress(const sockaddr* addr) {
    LK_ASSERT(addr != nullptr, "addr");
    const size_t length = addr->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                          : addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                       : sizeof(sockaddr);
    std::memcpy(&sockaddr_, addr, length);
    empty_ = false;
}

std::optional<QString> LKAddress::name() const {
    if (empty_) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    const char* text = nullptr;
    if (sockaddr_.ss_family == AF_INET6)
        text = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sockaddr_)->sin6_addr, buffer,
                         sizeof buffer);
    else
        text = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sockaddr_)->sin_addr, buffer,
                         sizeof buffer);
    if (!text) return std::nullopt;
    return QString::fromLatin1(text);
}

int64_t LKAddress::port() const {
    if (empty_) return 0;
    if (sockaddr_.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&sockaddr_)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&sockaddr_)->sin_port);
}

QString LKAddress::description() const {
    if (empty_) return QStringLiteral("(?)");
    return QStringLiteral("%1:%2").arg(name().value_or(QString())).arg(port());
}

// --- LKChannel -------------------------------------------------------------------------------------------

// The listening socket and its read notifier: the channel's "source".
struct LKChannel::ListenSource {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    ~ListenSource() {
        notifier.reset();
        if (fd >= 0) ::close(fd);
    }
};

std::shared_ptr<LKChannel> LKChannel::channelWithDelegate(std::shared_ptr<LKChannelDelegate> delegate) {
    return create(nullptr, std::move(delegate));
}

std::shared_ptr<LKChannel> LKChannel::create(std::shared_ptr<LKProtocol> protocol,
                                             std::shared_ptr<LKChannelDelegate> delegate) {
    if (!protocol) protocol = LKProtocol::sharedProtocolForQueue(QCoreApplication::instance()->thread());
    return std::shared_ptr<LKChannel>(new LKChannel(std::move(protocol), std::move(delegate)));
}

LKChannel::LKChannel(std::shared_ptr<LKProtocol> protocol, std::shared_ptr<LKChannelDelegate> delegate)
    : protocol_(std::move(protocol)) {
    setDelegate(std::move(delegate));
}

LKChannel::~LKChannel() = default;

void LKChannel::setDelegate(std::shared_ptr<LKChannelDelegate> delegate) {
    delegate_ = std::move(delegate);
    delegateFlags_ = 0;
    if (!delegate_) return;
    if (dynamic_cast<LKChannelFrameFilter*>(delegate_.get())) delegateFlags_ |= kDelegateShouldAccept;
    if (dynamic_cast<LKChannelEndObserver*>(delegate_.get())) delegateFlags_ |= kDelegateDidEnd;
    if (dynamic_cast<LKChannelAcceptor*>(delegate_.get())) delegateFlags_ |= kDelegateDidAccept;
}

std::shared_ptr<LKProtocol> LKChannel::protocol() const {
    std::lock_guard lock(protocolMutex_);
    return protocol_;
}

void LKChannel::setProtocol(std::shared_ptr<LKProtocol> protocol) {
    std::lock_guard lock(protocolMutex_);
    protocol_ = std::move(protocol);
}

void LKChannel::reportEnd(const LKError& error) {
    if ((delegateFlags_ & kDelegateDidEnd) && delegate_)
        dynamic_cast<LKChannelEndObserver*>(delegate_.get())->ioFrameChannelDidEnd(shared_from_this(), error);
}

void LKChannel::connectToPort(int port, LKUSBHub* hub, const QVariant& deviceID, Callback callback) {
    LK_ASSERT(protocol() != nullptr, "protocol_ != NULL");
    if (connState_ != kConnStateNone) {
        if (callback) callback(LKError::posix(EPERM));
        return;
    }
    connState_ = kConnStateConnecting;
    auto self = shared_from_this();
    // An attempt that failed was reported through the callback; it never was a link, so no end follows.
    auto failed = std::make_shared<bool>(false);
    hub->connectToDevice(
        deviceID, port,
        [self, callback, failed](const LKError& error, const std::shared_ptr<LKIOChannel>& channel) {
            if (error) {
                *failed = true;
                self->connState_ = kConnStateNone;
                if (callback) callback(error);
                return;
            }
            LKError readError;
            self->startReadingFromConnectedChannel(channel, &readError);
            if (callback) callback(readError);
        },
        [self, failed](const LKError& error) {
            if (*failed) return;
            // A read failure of our own (a bad header, an oversized frame) is reported when the daemon's
            // socket itself ended cleanly, so the owner learns why the link went down.
            self->reportEnd(error ? error : self->endError_);
            self->endError_ = {};
        });
}

void LKChannel::connectToPort(uint16_t port, uint32_t ipv4Address, ConnectCallback callback) {
    LK_ASSERT(protocol() != nullptr, "protocol_ != NULL");
    if (connState_ != kConnStateNone) {
        if (callback) callback(LKError::posix(EPERM), std::nullopt);
        return;
    }
    connState_ = kConnStateConnecting;
    auto fail = [&](const LKError& error) {
        connState_ = kConnStateNone;
        if (callback) callback(error, std::nullopt);
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        std::perror("socket(AF_INET, SOCK_STREAM, 0) failed");
        return fail(LKError::posix(error));
    }
    sockaddr_in addr = ipv4SocketAddress(port, ipv4Address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(LKError::posix(error));
    }
    // Writes use MSG_NOSIGNAL, so a closed peer gives EPIPE instead of a signal.
    auto self = shared_from_this();
    auto io = LKIOChannel::create(fd, [self](int error) {
        self->reportEnd(error ? LKError::posix(error) : self->endError_);
        self->endError_ = {};
    });
    LKError readError;
    startReadingFromConnectedChannel(io, &readError);
    if (callback) callback(readError, LKAddress(reinterpret_cast<sockaddr*>(&addr)));
}

void LKChannel::listenOnPort(uint16_t port, uint32_t ipv4Address, Callback callback) {
    LK_ASSERT(dispatchObj_source_ == nullptr, "dispatchObj_source_ == nil");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto fail = [&](int error) {
        if (fd >= 0) ::close(fd);
        if (callback) callback(LKError::posix(error));
    };
    if (fd < 0) return fail(errno);
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail(errno);
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return fail(errno);
    sockaddr_in addr = ipv4SocketAddress(port, ipv4Address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    if (::listen(fd, kListenBacklog) != 0) return fail(errno);

    auto source = std::make_shared<ListenSource>();
    source->fd = fd;
    source->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    auto self = shared_from_this(); // the source holds the listener until it is cancelled
    QObject::connect(source->notifier.get(), &QSocketNotifier::activated, [self, fd] {
        while (self->dispatchObj_source_ && self->acceptIncomingConnection(fd)) {
        }
    });
    setDispatchSource(source);
    connState_ = kConnStateListening;
    if (callback) callback({});
}

bool LKChannel::acceptIncomingConnection(int serverSocket) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    const int fd = ::accept4(serverSocket, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("accept()");
        return false;
    }
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        std::perror("fcntl(.. O_NONBLOCK)");
        ::close(fd);
        return false;
    }
    if (!(delegateFlags_ & kDelegateDidAccept)) {
        ::close(fd);
        return true;
    }
    auto channel = create(protocol(), delegate_);
    auto listener = shared_from_this();
    auto io = LKIOChannel::create(fd, [listener, channel](int error) mutable {
        listener.reset();
        channel->reportEnd(error ? LKError::posix(error) : channel->endError_);
        channel->endError_ = {};
    });
    channel->setConnState(kConnStateConnected);
    channel->setDispatchChannel(io);
    dynamic_cast<LKChannelAcceptor*>(delegate_.get())
        ->ioFrameChannelDidAcceptConnection(listener, channel, LKAddress(reinterpret_cast<sockaddr*>(&addr)));
    LKError error;
    if (!channel->startReadingFromConnectedChannel(io, &error))
        LKLog(QStringLiteral("startReadingFromConnectedChannel failed in accept: %1").arg(error.toString()));
    return true;
}

bool LKChannel::startReadingFromConnectedChannel(const std::shared_ptr<LKIOChannel>& channel,
                                                 LKError* error) {
    if (connState_ == kConnStateListening) {
        if (error) *error = LKError::posix(EPERM);
        return false;
    }
    if (channel != dispatchObj_channel_) {
        close();
        setDispatchChannel(channel);
    }
    connState_ = kConnStateConnected;
    std::weak_ptr<LKChannel> weak = weak_from_this();
    protocol()->readFrames(channel, [weak, channel](const LKError& e, uint32_t type, uint32_t tag,
                                                    uint32_t payloadSize, std::function<void()> resume) {
        if (auto self = weak.lock()) self->handleFrame(channel, e, type, tag, payloadSize, std::move(resume));
    });
    return true;
}

bool LKChannel::endIfNeeded(const LKError& error, bool endOfStream) {
    if (error) {
        // ECANCELED only comes from our own close(): the owner ended the link, which is a clean end.
        if (!(error.domain == LKPOSIXErrorDomain && error.code == ECANCELED)) endError_ = error;
        close();
        return true;
    }
    if (endOfStream) {
        cancel();
        return true;
    }
    return false;
}

void LKChannel::handleFrame(const std::shared_ptr<LKIOChannel>& channel, const LKError& error, uint32_t type,
                            uint32_t tag, uint32_t payloadSize, std::function<void()> resume) {
    auto self = shared_from_this();
    if (endIfNeeded(error, type == 0)) return;
    if (payloadSize > maxPayloadSize_) {
        endIfNeeded(LKError::make(LKProtocolErrorDomain, 0,
                                  QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes")
                                      .arg(payloadSize)
                                      .arg(maxPayloadSize_)),
                    false);
        return;
    }
    bool wanted = channel == dispatchObj_channel_;
    if (wanted && (delegateFlags_ & kDelegateShouldAccept))
        wanted = dynamic_cast<LKChannelFrameFilter*>(delegate_.get())
                     ->ioFrameChannelShouldAcceptFrame(self, type, tag, payloadSize);
    if (payloadSize == 0) {
        if (wanted && delegate_) delegate_->ioFrameChannelDidReceiveFrame(self, type, tag, QByteArray());
        resume();
        return;
    }
    if (!wanted) {
        protocol()->readAndDiscardData(payloadSize, channel,
                                       [self, resume](const LKError& e, bool endOfStream) {
                                           if (!self->endIfNeeded(e, endOfStream)) resume();
                                       });
        return;
    }
    protocol()->readPayload(payloadSize, channel,
                            [self, type, tag, resume](const LKError& e, const QByteArray& data) {
                                if (self->endIfNeeded(e, data.isEmpty())) return;
                                if (self->delegate_)
                                    self->delegate_->ioFrameChannelDidReceiveFrame(self, type, tag, data);
                                resume();
                            });
}

void LKChannel::sendFrame(uint32_t type, uint32_t tag, const QByteArray& payload, Callback callback) {
    if (!isConnected()) {
        if (callback) callback(LKError::posix(EPERM));
        return;
    }
    if (!dispatchObj_channel_) {
        // Still connecting: there is no socket to write to yet.
        if (callback) callback(LKError::posix(ENOTCONN));
        return;
    }
    protocol()->sendFrame(type, tag, LKData(payload), dispatchObj_channel_, std::move(callback));
}

void LKChannel::close() {
    closeWithStop(true);
}

void LKChannel::cancel() {
    closeWithStop(false);
}

void LKChannel::closeWithStop(bool stop) {
    if (isConnected() && dispatchObj_channel_) {
        auto channel = dispatchObj_channel_;
        setDispatchChannel(nullptr);
        if (!stop) endingChannel_ = channel;
        channel->close(stop);
    } else if (connState_ == kConnStateListening && dispatchObj_source_) {
        cancelSource();
    } else if (stop) {
        if (auto ending = endingChannel_.lock()) ending->close(true);
    }
}

void LKChannel::cancelSource() {
    auto source = dispatchObj_source_;
    source->notifier->setEnabled(false);
    auto self = shared_from_this();
    // Like a cancelled read source: the cancel handler runs later, once, on the event loop.
    QTimer::singleShot(0, [self, source] {
        // Cleared without the setter: the state stays listening.
        if (self->dispatchObj_source_ == source) self->dispatchObj_source_.reset();
        QObject::disconnect(source->notifier.get(), nullptr, nullptr, nullptr);
        self->reportEnd(self->endError_);
        self->endError_ = {};
    });
}

void LKChannel::setDispatchChannel(std::shared_ptr<LKIOChannel> channel) {
    LK_ASSERT(connState_ == kConnStateConnecting || connState_ == kConnStateConnected ||
                  connState_ == kConnStateNone,
              "connState_ == kConnStateConnecting || connState_ == kConnStateConnected || connState_ == "
              "kConnStateNone");
    if (channel != dispatchObj_channel_) dispatchObj_channel_ = std::move(channel);
    if (!dispatchObj_channel_ && !dispatchObj_source_) connState_ = kConnStateNone;
}

void LKChannel::setDispatchSource(std::shared_ptr<ListenSource> source) {
    LK_ASSERT(connState_ == kConnStateListening || connState_ == kConnStateNone,
              "connState_ == kConnStateListening || connState_ == kConnStateNone");
    if (source != dispatchObj_source_) dispatchObj_source_ = std::move(source);
    if (!dispatchObj_channel_ && !dispatchObj_source_) connState_ = kConnStateNone;
}

QString LKChannel::description() const {
    const char* word = "closed";
    switch (connState_) {
    case kConnStateConnecting:
        word = "connecting";
        break;
    case kConnStateConnected:
        word = "connected";
        break;
    case kConnStateListening:
        word = "listening";
        break;
    default:
        break;
    }
    QString text = QStringLiteral("<LKChannel: %1 (%2)")
                       .arg(QString::asprintf("%p", static_cast<const void*>(this)), QLatin1String(word));
    if (userInfo_.isValid()) text += QLatin1Char(' ') + userInfo_.toString();
    return text + QLatin1Char('>');
}

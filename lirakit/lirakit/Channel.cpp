/*
 * Runs one framed link over a socket from the hub or one handed in. Each path leads to
 * startReading, which makes the socket current in m_io and starts the frame loop; handleFrame then
 * consults the listener, reads or drains the payload, and calls resume to get the next header.
 * Ending takes two steps: endIfNeeded notes the reason in m_endError and lets the socket go, and
 * reportEnd tells the listener once the socket's cleanup handler runs.
 */
#include "Channel.h"

#include "UsbHub.h"

#include <cerrno>

namespace lirakit {

std::shared_ptr<Channel> Channel::create(std::shared_ptr<ChannelListener> listener) {
    return std::shared_ptr<Channel>(new Channel(std::move(listener)));
}

Channel::Channel(std::shared_ptr<ChannelListener> listener) : m_listener(std::move(listener)) {}

Channel::~Channel() = default;

// The socket's own error wins over m_endError. After a bad header on a socket that ends with 0,
// the listener gets BadFrameVersion. m_endError is cleared before the listener runs, so a link
// started from channelEnded does not inherit it.
void Channel::reportEnd(std::error_code socketError) {
    const std::error_code error = socketError ? socketError : m_endError;
    m_endError = {};
    if (m_listener) m_listener->channelEnded(shared_from_this(), error);
}

void Channel::connectToPort(int port, UsbHub* hub, const QVariant& deviceID, Callback callback) {
    if (m_connState != ConnState::None) {
        if (callback) callback(errnoCode(EPERM));
        return;
    }
    // Set before the hub is called, so a second connectToPort during the attempt gets EPERM.
    m_connState = ConnState::Connecting;
    auto self = shared_from_this();
    // An attempt that failed was reported through the callback; it never was a link, so no end follows.
    auto failed = std::make_shared<bool>(false);
    hub->connectToDevice(
        deviceID, port,
        [self, callback, failed](std::error_code error, const std::shared_ptr<IoChannel>& io) {
            if (error) {
                *failed = true;
                // Back to None before the callback runs, which may therefore call connectToPort
                // again.
                self->m_connState = ConnState::None;
                if (callback) callback(error);
                return;
            }
            self->startReading(io);
            if (callback) callback({});
        },
        [self, failed](std::error_code error) {
            // A read failure of our own (a bad header, an oversized frame) is reported when the daemon's
            // socket itself ended cleanly, so the owner learns why the link went down.
            if (!*failed) self->reportEnd(error);
        });
}

void Channel::adoptSocket(int fd) {
    startReading(IoChannel::create(fd, endOnCleanup()));
}

void Channel::adoptStream(std::unique_ptr<ByteStream> stream) {
    startReading(IoChannel::create(std::move(stream), endOnCleanup()));
}

IoChannel::CleanupHandler Channel::endOnCleanup() {
    // Holding the channel strongly keeps it alive until the socket has reported its end, even if
    // the owner has dropped it.
    return [self = shared_from_this()](int error) {
        self->reportEnd(error ? errnoCode(error) : std::error_code());
    };
}

void Channel::startReading(const std::shared_ptr<IoChannel>& io) {
    // A different socket replaces the current one, which is closed first.
    if (io != m_io) {
        close();
        setIO(io);
    }
    m_connState = ConnState::Connected;
    // The frame loop holds the channel only weakly. If the channel is gone, resume is never called
    // and the loop stops.
    std::weak_ptr<Channel> weak = weak_from_this();
    m_protocol.readFrames(io, [weak, io](std::error_code e, uint32_t type, uint32_t tag, uint32_t payloadSize,
                                         std::function<void()> resume) {
        if (auto self = weak.lock()) self->handleFrame(io, e, type, tag, payloadSize, std::move(resume));
    });
}

// An error closes at once; end of stream cancels, so queued writes can still finish. After true
// the caller must not resume.
bool Channel::endIfNeeded(std::error_code error, bool endOfStream) {
    if (error) {
        // ECANCELED only comes from our own close(): the owner ended the link, which is a clean end.
        if (error != std::errc::operation_canceled) m_endError = error;
        close();
        return true;
    }
    if (endOfStream) {
        cancel();
        return true;
    }
    return false;
}

void Channel::handleFrame(const std::shared_ptr<IoChannel>& io, std::error_code error, uint32_t type,
                          uint32_t tag, uint32_t payloadSize, std::function<void()> resume) {
    auto self = shared_from_this();
    // The frame loop leaves type at 0 when the stream ends, so that case and a received frame of
    // type 0 share this path.
    if (endIfNeeded(error, type == 0)) return;
    // Checked before any payload is read. A frame of exactly the limit passes: by default 16777216
    // bytes are accepted, 16777217 are not.
    if (payloadSize > m_maxPayloadSize) {
        qCWarning(lcLirakit).noquote() << QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes")
                                              .arg(payloadSize)
                                              .arg(m_maxPayloadSize);
        endIfNeeded(Errc::FrameTooLarge, false);
        return;
    }
    // Frames from a socket that is no longer current are drained without asking the listener.
    bool wanted = io == m_io;
    if (wanted && m_listener) wanted = m_listener->acceptsFrame(self, type, tag, payloadSize);
    // Handled without a read, because the payload reads below take an empty result as end of
    // stream.
    if (payloadSize == 0) {
        if (wanted && m_listener) m_listener->frameReceived(self, type, tag, QByteArray());
        resume();
        return;
    }
    if (!wanted) {
        m_protocol.readAndDiscardData(
            payloadSize, io, [self, resume = std::move(resume)](std::error_code e, bool endOfStream) {
                if (!self->endIfNeeded(e, endOfStream)) resume();
            });
        return;
    }
    m_protocol.readPayload(
        payloadSize, io,
        [self, type, tag, resume = std::move(resume)](std::error_code e, const QByteArray& data) {
            if (self->endIfNeeded(e, data.isEmpty())) return;
            if (self->m_listener) self->m_listener->frameReceived(self, type, tag, data);
            resume();
        });
}

void Channel::sendFrame(uint32_t type, uint32_t tag, const QByteArray& payload, Callback callback) {
    if (!isConnected()) {
        if (callback) callback(errnoCode(EPERM));
        return;
    }
    if (!m_io) {
        // Still connecting: there is no socket to write to yet.
        if (callback) callback(errnoCode(ENOTCONN));
        return;
    }
    m_protocol.sendFrame(type, tag, Data(payload), m_io, std::move(callback));
}

void Channel::close() {
    closeWithStop(true);
}

void Channel::cancel() {
    closeWithStop(false);
}

void Channel::closeWithStop(bool stop) {
    if (isConnected() && m_io) {
        auto io = m_io;
        // Clears m_io and the state before closing, so calls made back into the channel during
        // close() find it unconnected. The local io keeps the socket alive meanwhile.
        setIO(nullptr);
        if (!stop) m_endingIO = io;
        io->close(stop);
    } else if (stop) {
        // Reached by close() after cancel(), when m_io is already null.
        if (auto ending = m_endingIO.lock()) ending->close(true);
    }
}

void Channel::setIO(std::shared_ptr<IoChannel> io) {
    m_io = std::move(io);
    if (!m_io) m_connState = ConnState::None;
}

} // namespace lirakit

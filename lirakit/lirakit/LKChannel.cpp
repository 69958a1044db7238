/*
 * Runs a framed link over a stream, from connecting to the report of its end. connectToPort,
 * adoptSocket and adoptStream all lead to startReading, whose read loop passes what it reads to
 * handleFrame; that ends the link, or drains or delivers the payload and calls resume for the next
 * frame. Ending takes two steps: closeWithStop lets go of the stream, and the delegate hears of it
 * once the stream's cleanup handler calls reportEnd. endError_ carries the reason from the first
 * step to the second.
 */
#include "LKChannel.h"

#include "LKUSBHub.h"

#include <cerrno>

std::shared_ptr<LKChannel> LKChannel::create(std::shared_ptr<LKChannelDelegate> delegate) {
    return std::shared_ptr<LKChannel>(new LKChannel(std::move(delegate)));
}

LKChannel::LKChannel(std::shared_ptr<LKChannelDelegate> delegate) : delegate_(std::move(delegate)) {}

LKChannel::~LKChannel() = default;

// The stored reason is cleared so that the channel's next link does not inherit it. After an
// oversized frame, a socket that ends with 0 reports frameTooLarge, one that ends with EPIPE
// reports EPIPE.
void LKChannel::reportEnd(std::error_code socketError) {
    const std::error_code error = socketError ? socketError : endError_;
    endError_ = {};
    if (delegate_) delegate_->ioFrameChannelDidEnd(shared_from_this(), error);
}

void LKChannel::connectToPort(int port, LKUSBHub* hub, const QVariant& deviceID, Callback callback) {
    if (connState_ != ConnState::none) {
        if (callback) callback(LKErrnoCode(EPERM));
        return;
    }
    connState_ = ConnState::connecting;
    auto self = shared_from_this();
    // An attempt that failed was reported through the callback; it never was a link, so no end follows.
    auto failed = std::make_shared<bool>(false);
    hub->connectToDevice(
        deviceID, port,
        [self, callback, failed](std::error_code error, const std::shared_ptr<LKIOChannel>& io) {
            if (error) {
                *failed = true;
                // Reset before the callback, which may call connectToPort again: in the connecting
                // state that call would get EPERM.
                self->connState_ = ConnState::none;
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

void LKChannel::adoptSocket(int fd) {
    startReading(LKIOChannel::create(fd, endOnCleanup()));
}

void LKChannel::adoptStream(std::unique_ptr<LKByteStream> stream) {
    startReading(LKIOChannel::create(std::move(stream), endOnCleanup()));
}

// The handler owns a reference to the channel, so the channel lives until the handler is dropped
// and shared_from_this() in reportEnd still works.
LKIOChannel::CleanupHandler LKChannel::endOnCleanup() {
    return [self = shared_from_this()](int error) {
        self->reportEnd(error ? LKErrnoCode(error) : std::error_code());
    };
}

void LKChannel::startReading(const std::shared_ptr<LKIOChannel>& io) {
    if (io != io_) {
        close();
        setIO(io);
    }
    // Set after the switch above, because dropping an old stream goes through setIO(nullptr),
    // which puts the state back to none.
    connState_ = ConnState::connected;
    std::weak_ptr<LKChannel> weak = weak_from_this();
    protocol_.readFrames(io, [weak, io](std::error_code e, uint32_t type, uint32_t tag, uint32_t payloadSize,
                                        std::function<void()> resume) {
        if (auto self = weak.lock()) self->handleFrame(io, e, type, tag, payloadSize, std::move(resume));
    });
}

bool LKChannel::endIfNeeded(std::error_code error, bool endOfStream) {
    if (error) {
        // ECANCELED only comes from our own close(): the owner ended the link, which is a clean end.
        if (error != std::errc::operation_canceled) endError_ = error;
        close();
        return true;
    }
    if (endOfStream) {
        cancel();
        return true;
    }
    return false;
}

void LKChannel::handleFrame(const std::shared_ptr<LKIOChannel>& io, std::error_code error, uint32_t type,
                            uint32_t tag, uint32_t payloadSize, std::function<void()> resume) {
    auto self = shared_from_this();
    if (endIfNeeded(error, type == 0)) return;
    // The limit itself is allowed: with the default, 16777216 bytes pass and 16777217 end the
    // link.
    if (payloadSize > maxPayloadSize_) {
        qCWarning(lcLirakit).noquote() << QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes")
                                              .arg(payloadSize)
                                              .arg(maxPayloadSize_);
        endIfNeeded(LKErrc::frameTooLarge, false);
        return;
    }
    // A frame can still come from a stream already let go, when io_ is null or a newer one. Its
    // payload is drained, but the delegate is neither asked nor told.
    bool wanted = io == io_;
    if (wanted && delegate_)
        wanted = delegate_->ioFrameChannelShouldAcceptFrame(self, type, tag, payloadSize);
    // Handled apart because the readPayload callback below takes empty data for the end of the
    // stream and would end the link.
    if (payloadSize == 0) {
        if (wanted && delegate_) delegate_->ioFrameChannelDidReceiveFrame(self, type, tag, QByteArray());
        resume();
        return;
    }
    if (!wanted) {
        protocol_.readAndDiscardData(payloadSize, io,
                                     [self, resume = std::move(resume)](std::error_code e, bool endOfStream) {
                                         if (!self->endIfNeeded(e, endOfStream)) resume();
                                     });
        return;
    }
    protocol_.readPayload(
        payloadSize, io,
        [self, type, tag, resume = std::move(resume)](std::error_code e, const QByteArray& data) {
            if (self->endIfNeeded(e, data.isEmpty())) return;
            if (self->delegate_) self->delegate_->ioFrameChannelDidReceiveFrame(self, type, tag, data);
            resume();
        });
}

void LKChannel::sendFrame(uint32_t type, uint32_t tag, const QByteArray& payload, Callback callback) {
    if (!isConnected()) {
        if (callback) callback(LKErrnoCode(EPERM));
        return;
    }
    if (!io_) {
        // Still connecting: there is no socket to write to yet.
        if (callback) callback(LKErrnoCode(ENOTCONN));
        return;
    }
    protocol_.sendFrame(type, tag, LKData(payload), io_, std::move(callback));
}

void LKChannel::close() {
    closeWithStop(true);
}

void LKChannel::cancel() {
    closeWithStop(false);
}

void LKChannel::closeWithStop(bool stop) {
    if (isConnected() && io_) {
        // The local reference keeps the stream alive once setIO drops the member's; the state is
        // already none when the stream's close() runs.
        auto io = io_;
        setIO(nullptr);
        if (!stop) endingIO_ = io;
        io->close(stop);
    } else if (stop) {
        if (auto ending = endingIO_.lock()) ending->close(true);
    }
}

// Only letting go changes the state here; startReading sets connected itself.
void LKChannel::setIO(std::shared_ptr<LKIOChannel> io) {
    io_ = std::move(io);
    if (!io_) connState_ = ConnState::none;
}

#include "LKIOChannel.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// One reusable buffer for piecewise reads; exact reads go straight into their own buffer.
constexpr size_t kScratchSize = 64 * 1024;
} // namespace

void LKIOChannel::ReadOp::finish(const QByteArray& piece, int error) {
    if (exact)
        exact(piece, error);
    else
        handler(true, piece, error);
}

std::shared_ptr<LKIOChannel> LKIOChannel::create(int fd, CleanupHandler cleanup) {
    return std::shared_ptr<LKIOChannel>(new LKIOChannel(fd, std::move(cleanup)));
}

LKIOChannel::LKIOChannel(int fd, CleanupHandler cleanup) : fd_(fd), cleanup_(std::move(cleanup)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { onWritable(); });
}

LKIOChannel::~LKIOChannel() {
    if (fd_ >= 0) ::close(fd_);
}

void LKIOChannel::read(size_t length, ReadHandler handler) {
    if (closing_ || length == 0) {
        const int error = closing_ ? ECANCELED : 0;
        QTimer::singleShot(0, [handler = std::move(handler), error] { handler(true, {}, error); });
        return;
    }
    reads_.push_back({length, std::move(handler), nullptr, {}, 0});
    updateNotifiers();
}

void LKIOChannel::readExactly(size_t length, ExactReadHandler handler) {
    int error = closing_ ? ECANCELED : 0;
    QByteArray buffer;
    if (!error && length > 0) {
        try {
            buffer = QByteArray(qsizetype(length), Qt::Uninitialized);
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
    }
    if (error || length == 0) {
        QTimer::singleShot(0, [handler = std::move(handler), error] { handler({}, error); });
        return;
    }
    reads_.push_back({length, nullptr, std::move(handler), std::move(buffer), 0});
    updateNotifiers();
}

void LKIOChannel::write(LKData data, WriteHandler handler) {
    if (closing_) {
        QTimer::singleShot(0, [handler = std::move(handler)] {
            if (handler) handler(true, ECANCELED);
        });
        return;
    }
    writes_.push_back({std::move(data), 0, std::move(handler)});
    if (writes_.size() == 1)
        drainWrites(/*fromCaller=*/true); // most writes fit the socket buffer: no wait for writability
    updateNotifiers();
}

void LKIOChannel::close(bool stop) {
    if (cleanedUp_) return;
    if (!closing_) {
        closing_ = true;
        selfWhileClosing_ = shared_from_this();
    }
    if (stop) failAll(ECANCELED);
    finishIfDrained();
}

void LKIOChannel::onReadable() {
    auto self = shared_from_this();
    while (!reads_.empty() && fd_ >= 0) {
        if (atEnd_ || readError_) {
            ReadOp op = std::move(reads_.front());
            reads_.pop_front();
            op.finish({}, readError_);
            continue;
        }
        ReadOp& op = reads_.front();
        char* into = nullptr;
        size_t want = op.remaining;
        if (op.exact) {
            into = op.buffer.data() + op.filled;
        } else {
            if (scratch_.isEmpty()) scratch_ = QByteArray(qsizetype(kScratchSize), Qt::Uninitialized);
            into = scratch_.data();
            want = std::min(want, kScratchSize);
        }
        const ssize_t n = ::read(fd_, into, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            readError_ = errno;
            continue;
        }
        if (n == 0) {
            atEnd_ = true;
            continue;
        }
        op.remaining -= size_t(n);
        if (op.exact) {
            op.filled += n;
            if (op.remaining == 0) {
                ReadOp done = std::move(op);
                reads_.pop_front();
                done.exact(done.buffer, 0);
            }
            continue;
        }
        const QByteArray piece(scratch_.constData(), qsizetype(n));
        if (op.remaining == 0) {
            ReadHandler handler = std::move(op.handler);
            reads_.pop_front();
            handler(true, piece, 0);
        } else {
            op.handler(false, piece, 0);
        }
    }
    updateNotifiers();
    finishIfDrained();
}

void LKIOChannel::onWritable() {
    auto self = shared_from_this();
    drainWrites(/*fromCaller=*/false);
    updateNotifiers();
    finishIfDrained();
}

void LKIOChannel::complete(WriteHandler handler, int error, bool deferred) {
    if (!handler) return;
    if (!deferred) {
        handler(true, error);
        return;
    }
    // Completions never run inside the caller's write(); a posted event is cheaper than a timer.
    QMetaObject::invokeMethod(
        writeNotifier_.get(),
        [self = shared_from_this(), handler = std::move(handler), error] { handler(true, error); },
        Qt::QueuedConnection);
}

void LKIOChannel::drainWrites(bool fromCaller) {
    while (!writes_.empty() && fd_ >= 0) {
        WriteOp& op = writes_.front();
        iovec iov[IOV_MAX];
        int count = 0;
        qsizetype skip = op.offset;
        for (const QByteArray& piece : op.data.pieces()) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            iov[count].iov_base = const_cast<char*>(piece.constData() + skip);
            iov[count].iov_len = size_t(piece.size() - skip);
            skip = 0;
            if (++count == IOV_MAX) break;
        }
        ssize_t n = 0;
        if (count > 0) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = size_t(count);
            n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::writev(fd_, iov, count);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int error = errno;
            WriteHandler handler = std::move(op.handler);
            writes_.pop_front();
            complete(std::move(handler), error, fromCaller);
            continue;
        }
        op.offset += n;
        if (op.offset >= op.data.size()) {
            WriteHandler handler = std::move(op.handler);
            writes_.pop_front();
            complete(std::move(handler), 0, fromCaller);
        }
    }
}

void LKIOChannel::updateNotifiers() {
    if (fd_ < 0) return;
    readNotifier_->setEnabled(!reads_.empty());
    writeNotifier_->setEnabled(!writes_.empty());
}

void LKIOChannel::failAll(int error) {
    while (!reads_.empty()) {
        ReadOp op = std::move(reads_.front());
        reads_.pop_front();
        op.finish({}, error);
    }
    while (!writes_.empty()) {
        WriteOp op = std::move(writes_.front());
        writes_.pop_front();
        if (op.handler) op.handler(true, error);
    }
}

void LKIOChannel::finishIfDrained() {
    if (!closing_ || cleanedUp_ || !reads_.empty() || !writes_.empty()) return;
    cleanedUp_ = true;
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
    // The cleanup handler runs on a later turn of the event loop, like every other completion.
    QTimer::singleShot(0, [self = std::move(selfWhileClosing_)] {
        CleanupHandler cleanup = std::move(self->cleanup_);
        self->cleanup_ = nullptr;
        if (cleanup) cleanup(0);
    });
}

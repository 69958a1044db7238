/*
 * Turns a readiness-driven byte stream into queued reads and writes with completion handlers.
 * Requests wait in two queues, and the stream's readable and writable callbacks work on the front
 * entry of each until the stream has nothing more to give or take. A write that finds its queue
 * empty is tried immediately, with its completion posted for later. close() stops new requests,
 * and the stream is released when both queues have run empty. The object must be owned by a
 * shared_ptr, since callbacks and pending completions take references to it.
 */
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
// Caps what an exact read allocates before its first byte arrives; grow() raises the size only
// when the buffer is full.
constexpr size_t kFirstExactBuffer = 64 * 1024;

// A connected non-blocking socket, ready when the event loop says so.
class SocketStream : public LKByteStream {
  public:
    explicit SocketStream(int fd) : fd_(fd) {
        const int flags = ::fcntl(fd_, F_GETFL);
        // The read and write loops of the channel run until EAGAIN, which only a non-blocking
        // descriptor returns.
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        readNotifier_->setEnabled(false);
        writeNotifier_->setEnabled(false);
        // The lambdas look up readable and writable when the signal fires, so the channel can set
        // these members after the stream is built.
        QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
        QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { writable(); });
    }
    ~SocketStream() override { close(); }

    ssize_t read(char* into, size_t length) override { return ::read(fd_, into, length); }
    ssize_t writev(const iovec* pieces, int count) override {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(pieces);
        msg.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        // sendmsg() works on sockets only; other descriptors, such as a pipe, are written with
        // writev(). For sockets MSG_NOSIGNAL turns a broken connection into EPIPE rather than a
        // signal.
        if (n < 0 && errno == ENOTSOCK) return ::writev(fd_, pieces, count);
        return n;
    }
    void watch(bool readable, bool writable) override {
        if (fd_ < 0) return;
        readNotifier_->setEnabled(readable);
        writeNotifier_->setEnabled(writable);
    }
    // The notifiers stay until the stream goes: close() may run inside one's own signal.
    void close() override {
        if (fd_ < 0) return;
        readNotifier_->setEnabled(false);
        writeNotifier_->setEnabled(false);
        ::close(fd_);
        // Marks the stream as closed, so the destructor's own close() returns early and watch()
        // leaves the notifiers alone.
        fd_ = -1;
    }
    int fileDescriptor() const override { return fd_; }

  private:
    int fd_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};
} // namespace

// Ends a read of either kind. For a piecewise read this is the last call, with done = true.
void LKIOChannel::ReadOp::finish(const QByteArray& piece, int error) {
    if (exact)
        exact(piece, error);
    else
        handler(true, piece, error);
}

std::shared_ptr<LKIOChannel> LKIOChannel::create(int fd, CleanupHandler cleanup) {
    return create(std::make_unique<SocketStream>(fd), std::move(cleanup));
}

std::shared_ptr<LKIOChannel> LKIOChannel::create(std::unique_ptr<LKByteStream> stream,
                                                 CleanupHandler cleanup) {
    // The constructor is private, so make_shared cannot be used here.
    return std::shared_ptr<LKIOChannel>(new LKIOChannel(std::move(stream), std::move(cleanup)));
}

LKIOChannel::LKIOChannel(std::unique_ptr<LKByteStream> stream, CleanupHandler cleanup)
    : stream_(std::move(stream)), cleanup_(std::move(cleanup)) {
    stream_->readable = [this] { onReadable(); };
    stream_->writable = [this] { onWritable(); };
}

// Covers a channel released without close(): the stream is closed, but neither queued handlers nor
// the cleanup handler are called.
LKIOChannel::~LKIOChannel() {
    stream_->close();
}

bool LKIOChannel::ReadOp::grow() {
    const size_t length = size_t(filled) + remaining;
    try {
        // Doubling keeps the number of reallocations small, and the minimum stops at the length
        // asked for: 300 KiB goes through 64, 128, 256 and 300 KiB.
        buffer.resize(qsizetype(std::min(length, size_t(buffer.size()) * 2)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void LKIOChannel::read(size_t length, ReadHandler handler) {
    // A closing channel answers ECANCELED and an empty read answers success, both from the event
    // loop and without entering the queue.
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
        // The buffer grows as bytes arrive: a peer that announces a large payload and sends little costs
        // little.
        try {
            // Left uninitialized because the handler sees the buffer only after stream bytes have
            // filled all of it.
            buffer = QByteArray(qsizetype(std::min(length, kFirstExactBuffer)), Qt::Uninitialized);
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
    // With more than one entry, an earlier write is still waiting for writability and this one
    // must stay behind it.
    if (writes_.size() == 1)
        drainWrites(/*fromCaller=*/true); // most writes fit the socket buffer: no wait for writability
    updateNotifiers();
}

void LKIOChannel::close(bool stop) {
    if (cleanedUp_) return;
    if (!closing_) {
        closing_ = true;
        // Keeps the channel alive while queued operations finish, even if its owner lets go right
        // after close(). finishIfDrained() passes this reference on to the cleanup timer.
        selfWhileClosing_ = shared_from_this();
    }
    if (stop) failAll(ECANCELED);
    finishIfDrained();
}

void LKIOChannel::onReadable() {
    // A handler may drop the last reference to the channel: it is kept alive from the first handler on. Most
    // calls only add bytes to a read in progress and run none.
    std::shared_ptr<LKIOChannel> self;
    auto keepAlive = [&] {
        if (!self) self = shared_from_this();
    };
    while (!reads_.empty() && !cleanedUp_) {
        // End of stream and errors are noted further down and delivered here, one read per turn.
        // Since neither is reset, reads queued afterwards end the same way.
        if (atEnd_ || readError_) {
            keepAlive();
            ReadOp op = std::move(reads_.front());
            reads_.pop_front();
            op.finish({}, readError_);
            continue;
        }
        // push_back on a deque leaves references to its elements valid, so op survives a handler
        // that queues another read.
        ReadOp& op = reads_.front();
        char* into = nullptr;
        size_t want = op.remaining;
        if (op.exact) {
            // A full buffer with bytes still missing must grow first; otherwise want would be 0,
            // and a read of 0 bytes would look like end of stream.
            if (op.filled == op.buffer.size() && !op.grow()) {
                readError_ = ENOMEM;
                continue;
            }
            into = op.buffer.data() + op.filled;
            want = std::min(want, size_t(op.buffer.size() - op.filled));
        } else {
            if (scratch_.isEmpty()) scratch_ = QByteArray(qsizetype(kScratchSize), Qt::Uninitialized);
            into = scratch_.data();
            want = std::min(want, kScratchSize);
        }
        const ssize_t n = stream_->read(into, want);
        if (n < 0) {
            // A signal interrupted the call before any byte moved, so the same read is tried
            // again.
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
        // Less than asked for: the stream has nothing more now (its readiness is level-triggered, so more
        // bytes arriving meanwhile call again), and another read would only find that out.
        const bool drained = size_t(n) < want;
        if (op.exact) {
            op.filled += n;
            if (op.remaining == 0) {
                keepAlive();
                // The entry leaves the queue before its handler runs, so a handler that calls
                // close(true) does not have this finished read cancelled as well.
                ReadOp done = std::move(op);
                reads_.pop_front();
                done.exact(done.buffer, 0);
            }
            if (drained) break;
            continue;
        }
        keepAlive();
        // Copies just the n bytes that arrived, which frees the scratch buffer for the next read.
        const QByteArray piece(scratch_.constData(), qsizetype(n));
        if (drained && op.remaining > 0) {
            op.handler(false, piece, 0);
            break;
        }
        if (op.remaining == 0) {
            // The handler is moved to a local because pop_front() destroys the entry that held it.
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
    // Completions run synchronously below, and the two calls after them still need the channel.
    auto self = shared_from_this();
    drainWrites(/*fromCaller=*/false);
    updateNotifiers();
    finishIfDrained();
}

// deferred is true when the write was tried inside write() itself. The posted call holds a
// reference, so the channel lives until the handler has run.
void LKIOChannel::complete(WriteHandler handler, int error, bool deferred) {
    if (!handler) return;
    if (!deferred) {
        handler(true, error);
        return;
    }
    // Completions never run inside the caller's write(); a posted event is cheaper than a timer.
    QMetaObject::invokeMethod(
        &context_, [self = shared_from_this(), handler = std::move(handler), error] { handler(true, error); },
        Qt::QueuedConnection);
}

void LKIOChannel::drainWrites(bool fromCaller) {
    while (!writes_.empty() && !cleanedUp_) {
        WriteOp& op = writes_.front();
        iovec iov[IOV_MAX];
        int count = 0;
        // offset counts bytes across all pieces. With pieces of 16 and 100 bytes and offset 50,
        // skip drops to 34 and the second piece supplies its last 66 bytes.
        qsizetype skip = op.offset;
        for (const QByteArray& piece : op.data.pieces()) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            iov[count].iov_base = const_cast<char*>(piece.constData() + skip);
            iov[count].iov_len = size_t(piece.size() - skip);
            skip = 0;
            // One call takes at most IOV_MAX pieces. The rest follow on later turns, since offset
            // has not reached the data's size yet.
            if (++count == IOV_MAX) break;
        }
        const ssize_t n = count > 0 ? stream_->writev(iov, count) : 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int error = errno;
            WriteHandler handler = std::move(op.handler);
            writes_.pop_front();
            complete(std::move(handler), error, fromCaller);
            continue;
        }
        // After a short write the entry stays at the front, and the loop sends the remainder until
        // the stream reports EAGAIN.
        op.offset += n;
        if (op.offset >= op.data.size()) {
            WriteHandler handler = std::move(op.handler);
            writes_.pop_front();
            complete(std::move(handler), 0, fromCaller);
        }
    }
}

void LKIOChannel::updateNotifiers() {
    // Readiness is level-triggered, so watching a side with no queued work would wake the event
    // loop again and again.
    if (!cleanedUp_) stream_->watch(!reads_.empty(), !writes_.empty());
}

// Runs the handlers directly, reads before writes. Each entry is popped first because a handler
// may call back into the channel.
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
    // After close(false) this returns early until the last queued operation is done; after
    // close(true) failAll() has already emptied both queues.
    if (!closing_ || cleanedUp_ || !reads_.empty() || !writes_.empty()) return;
    cleanedUp_ = true;
    stream_->close();
    // The cleanup handler runs on a later turn of the event loop, like every other completion.
    QTimer::singleShot(0, [self = std::move(selfWhileClosing_)] {
        CleanupHandler cleanup = std::move(self->cleanup_);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly.
        self->cleanup_ = nullptr;
        if (cleanup) cleanup(0);
    });
}

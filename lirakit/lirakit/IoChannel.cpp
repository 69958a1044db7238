/*
 * Queues reads and writes on a byte stream and carries them out, first in, first out in each
 * direction, as the event loop reports readiness. onReadable() moves bytes into the front read and
 * runs its handler; write() tries the stream at once when no other write is queued and leaves the
 * rest to onWritable(). Both of these callbacks end with updateNotifiers() and finishIfDrained(),
 * which closes the stream once close() was called and both queues are empty. Channels must be made
 * through create(), because the code relies on shared_from_this().
 */
#include "IoChannel.h"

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

namespace lirakit {

namespace {
// One reusable buffer for piecewise reads; exact reads go straight into their own buffer.
constexpr size_t kScratchSize = 64 * 1024;
// The first allocation of an exact read. A shorter read allocates just its own length; a longer
// one continues through ReadOp::grow().
constexpr size_t kFirstExactBuffer = 64 * 1024;

// A connected non-blocking socket, ready when the event loop says so.
class SocketStream : public ByteStream {
  public:
    // Non-blocking mode matters because the channel reads and writes in loops that stop on EAGAIN;
    // a blocking descriptor would stall the event loop there.
    explicit SocketStream(int fd) : m_fd(fd) {
        const int flags = ::fcntl(m_fd, F_GETFL);
        if (flags >= 0) ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
        m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        // Qt enables a new notifier, so both are switched off until watch() asks for them. An idle
        // socket is usually writable and would otherwise signal over and over.
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, [this] { readable(); });
        QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, [this] { writable(); });
    }
    ~SocketStream() override { close(); }

    ssize_t read(char* into, size_t length) override { return ::read(m_fd, into, length); }
    // sendmsg() is used for MSG_NOSIGNAL: writing to a peer that has gone gives EPIPE instead of
    // raising SIGPIPE. A descriptor that is no socket gives ENOTSOCK and takes plain writev().
    ssize_t writev(const iovec* pieces, int count) override {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(pieces);
        msg.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) return ::writev(m_fd, pieces, count);
        return n;
    }
    void watch(bool readable, bool writable) override {
        if (m_fd < 0) return;
        m_readNotifier->setEnabled(readable);
        m_writeNotifier->setEnabled(writable);
    }
    // The notifiers stay until the stream goes: close() may run inside one's own signal.
    void close() override {
        if (m_fd < 0) return;
        // Switched off before the descriptor is closed, so the event loop stops watching a number
        // the system may reuse.
        m_readNotifier->setEnabled(false);
        m_writeNotifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }
    int fileDescriptor() const override { return m_fd; }

  private:
    int m_fd;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
};
} // namespace

// An operation carries just one of the two handlers, set by read() or readExactly(), so testing
// exact tells them apart.
void IoChannel::ReadOp::finish(const QByteArray& piece, int error) {
    if (exact)
        exact(piece, error);
    else
        handler(true, piece, error);
}

std::shared_ptr<IoChannel> IoChannel::create(int fd, CleanupHandler cleanup) {
    return create(std::make_unique<SocketStream>(fd), std::move(cleanup));
}

std::shared_ptr<IoChannel> IoChannel::create(std::unique_ptr<ByteStream> stream, CleanupHandler cleanup) {
    return std::shared_ptr<IoChannel>(new IoChannel(std::move(stream), std::move(cleanup)));
}

IoChannel::IoChannel(std::unique_ptr<ByteStream> stream, CleanupHandler cleanup)
    : m_stream(std::move(stream)), m_cleanup(std::move(cleanup)) {
    // A raw this is enough because the channel owns the stream. A shared_ptr would form a cycle,
    // and shared_from_this() does not work yet inside a constructor.
    m_stream->readable = [this] { onReadable(); };
    m_stream->writable = [this] { onWritable(); };
}

// Queued operations hold no reference to the channel. If it is dropped without close(), the
// descriptor is released here and the pending handlers are destroyed without being called.
IoChannel::~IoChannel() {
    m_stream->close();
}

bool IoChannel::ReadOp::grow() {
    // filled + remaining is the full length asked for. A read of 200 KiB uses buffers of 64, 128
    // and then 200 KiB.
    const size_t length = size_t(filled) + remaining;
    try {
        buffer.resize(qsizetype(std::min(length, size_t(buffer.size()) * 2)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void IoChannel::read(size_t length, ReadHandler handler) {
    // Nothing to wait for, yet the handler runs from a zero timer so that it does not run inside
    // read().
    if (m_closing || length == 0) {
        const int error = m_closing ? ECANCELED : 0;
        QTimer::singleShot(0, [handler = std::move(handler), error] { handler(true, {}, error); });
        return;
    }
    m_reads.push_back({length, std::move(handler), nullptr, {}, 0});
    updateNotifiers();
}

void IoChannel::readExactly(size_t length, ExactReadHandler handler) {
    int error = m_closing ? ECANCELED : 0;
    QByteArray buffer;
    if (!error && length > 0) {
        // The buffer grows as bytes arrive: a peer that announces a large payload and sends little costs
        // little.
        try {
            buffer = QByteArray(qsizetype(std::min(length, kFirstExactBuffer)), Qt::Uninitialized);
        } catch (const std::bad_alloc&) {
            // Only this read fails: it is not queued and has taken no bytes from the stream, so
            // other reads go on.
            error = ENOMEM;
        }
    }
    if (error || length == 0) {
        QTimer::singleShot(0, [handler = std::move(handler), error] { handler({}, error); });
        return;
    }
    m_reads.push_back({length, nullptr, std::move(handler), std::move(buffer), 0});
    updateNotifiers();
}

void IoChannel::write(Data data, WriteHandler handler) {
    if (m_closing) {
        QTimer::singleShot(0, [handler = std::move(handler)] {
            if (handler) handler(true, ECANCELED);
        });
        return;
    }
    m_writes.push_back({std::move(data), 0, std::move(handler)});
    // A size of 1 means no earlier write is waiting, so sending now keeps the order.
    if (m_writes.size() == 1)
        drainWrites(/*fromCaller=*/true); // most writes fit the socket buffer: no wait for writability
    updateNotifiers();
}

void IoChannel::close(bool stop) {
    if (m_cleanedUp) return;
    // close(false) may be followed by close(true), which cancels what is still queued. m_closing
    // is set before failAll() runs handlers, so anything they try to queue is refused and its
    // loops end.
    if (!m_closing) {
        m_closing = true;
        m_selfWhileClosing = shared_from_this();
    }
    if (stop) failAll(ECANCELED);
    finishIfDrained();
}

void IoChannel::onReadable() {
    // A handler may drop the last reference to the channel: it is kept alive from the first handler on. Most
    // calls only add bytes to a read in progress and run none.
    std::shared_ptr<IoChannel> self;
    auto keepAlive = [&] {
        if (!self) self = shared_from_this();
    };
    while (!m_reads.empty() && !m_cleanedUp) {
        // Both states last: queued and later reads end here without touching the stream. An exact
        // read that was partly filled hands over an empty array, not its partial bytes.
        if (m_atEnd || m_readError) {
            keepAlive();
            ReadOp op = std::move(m_reads.front());
            m_reads.pop_front();
            op.finish({}, m_readError);
            continue;
        }
        ReadOp& op = m_reads.front();
        char* into = nullptr;
        size_t want = op.remaining;
        if (op.exact) {
            if (op.filled == op.buffer.size() && !op.grow()) {
                // Recorded for the whole channel, unlike a failed first allocation: part of this
                // payload may already be consumed, so a later read would start in the middle of
                // it.
                m_readError = ENOMEM;
                continue;
            }
            into = op.buffer.data() + op.filled;
            want = std::min(want, size_t(op.buffer.size() - op.filled));
        } else {
            if (m_scratch.isEmpty()) m_scratch = QByteArray(qsizetype(kScratchSize), Qt::Uninitialized);
            into = m_scratch.data();
            want = std::min(want, kScratchSize);
        }
        const ssize_t n = m_stream->read(into, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing to read now. The operation stays at the front with its progress, and
            // updateNotifiers() below keeps the read side watched.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            m_readError = errno;
            continue;
        }
        if (n == 0) {
            m_atEnd = true;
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
                // Moved out before the pop so that the handler and buffer outlive the queue entry
                // while the handler runs, even if it queues more reads or closes the channel.
                ReadOp done = std::move(op);
                m_reads.pop_front();
                done.exact(done.buffer, 0);
            }
            if (drained) break;
            continue;
        }
        keepAlive();
        // A real copy: the next read overwrites the scratch buffer, while a handler may keep its
        // piece.
        const QByteArray piece(m_scratch.constData(), qsizetype(n));
        if (drained && op.remaining > 0) {
            op.handler(false, piece, 0);
            break;
        }
        if (op.remaining == 0) {
            ReadHandler handler = std::move(op.handler);
            m_reads.pop_front();
            handler(true, piece, 0);
        } else {
            op.handler(false, piece, 0);
        }
    }
    updateNotifiers();
    finishIfDrained();
}

void IoChannel::onWritable() {
    // Write handlers run directly from this path and may drop the last outside reference.
    auto self = shared_from_this();
    drainWrites(/*fromCaller=*/false);
    updateNotifiers();
    finishIfDrained();
}

void IoChannel::complete(WriteHandler handler, int error, bool deferred) {
    if (!handler) return;
    if (!deferred) {
        handler(true, error);
        return;
    }
    // Completions never run inside the caller's write(); a posted event is cheaper than a timer.
    QMetaObject::invokeMethod(
        &m_context,
        [self = shared_from_this(), handler = std::move(handler), error] { handler(true, error); },
        Qt::QueuedConnection);
}

void IoChannel::drainWrites(bool fromCaller) {
    while (!m_writes.empty() && !m_cleanedUp) {
        WriteOp& op = m_writes.front();
        iovec iov[IOV_MAX];
        int count = 0;
        // Skips what earlier turns sent. With pieces of 16 and 1000 bytes and offset 20, the first
        // is passed over, skip becomes 4, and the second contributes 996 bytes.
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
        // Empty data yields no pieces, so it completes below without a call to the stream.
        const ssize_t n = count > 0 ? m_stream->writev(iov, count) : 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int error = errno;
            // An error ends this write only; the loop goes on to the next one. The entry is popped
            // before completion because the handler may call write() again.
            WriteHandler handler = std::move(op.handler);
            m_writes.pop_front();
            complete(std::move(handler), error, fromCaller);
            continue;
        }
        op.offset += n;
        if (op.offset >= op.data.size()) {
            WriteHandler handler = std::move(op.handler);
            m_writes.pop_front();
            complete(std::move(handler), 0, fromCaller);
        }
    }
}

void IoChannel::updateNotifiers() {
    // A side with an empty queue is not watched. Unread input then stays in the socket, and an
    // idle writable socket causes no wakeups.
    if (!m_cleanedUp) m_stream->watch(!m_reads.empty(), !m_writes.empty());
}

void IoChannel::failAll(int error) {
    while (!m_reads.empty()) {
        ReadOp op = std::move(m_reads.front());
        m_reads.pop_front();
        op.finish({}, error);
    }
    while (!m_writes.empty()) {
        WriteOp op = std::move(m_writes.front());
        m_writes.pop_front();
        if (op.handler) op.handler(true, error);
    }
}

void IoChannel::finishIfDrained() {
    // Called after each step that may empty a queue. m_cleanedUp lets the closing happen once and
    // turns later updateNotifiers() calls into no-ops.
    if (!m_closing || m_cleanedUp || !m_reads.empty() || !m_writes.empty()) return;
    m_cleanedUp = true;
    m_stream->close();
    // The cleanup handler runs on a later turn of the event loop, like every other completion.
    QTimer::singleShot(0, [self = std::move(m_selfWhileClosing)] {
        // Taken out of the channel first, so whatever the handler captured is released when it
        // returns, even if others still hold the channel.
        CleanupHandler cleanup = std::move(self->m_cleanup);
        self->m_cleanup = nullptr;
        if (cleanup) cleanup(0);
    });
}

} // namespace lirakit

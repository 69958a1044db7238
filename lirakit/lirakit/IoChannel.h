#pragma once

#include "Data.h"

#include <QByteArray>
#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <sys/uio.h>

namespace lirakit {

// The bytes under an I/O channel. The usual one is a socket watched by the event loop (what
// IoChannel::create(fd) makes); one in memory lets a test or a fuzz target hand the channel its input
// directly, each piece read as it comes, with no socket and no wait in the event loop.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // As read(2) and writev(2): a count (0 from read: end of stream), or -1 with errno set (EAGAIN when
    // nothing can move now).
    virtual ssize_t read(char* into, size_t length) = 0;
    virtual ssize_t writev(const iovec* pieces, int count) = 0;
    // What the channel waits for. The stream calls readable() or writable() when that is ready, and again
    // while it stays ready (a read that got less than it asked for is the channel's last until then), from
    // the event loop of the channel's thread (or from its owner's own call, never from inside read or
    // writev).
    virtual void watch(bool readable, bool writable) = 0;
    // Releases what is under it; nothing is read or written after.
    virtual void close() = 0;
    virtual int fileDescriptor() const { return -1; }

    std::function<void()> readable;
    std::function<void()> writable;
};

// A stream I/O channel over a connected non-blocking socket, served by the event loop of the thread that
// created it. Its contract is the one the frame code relies on:
// - reads and writes run in the order they were queued, and their handlers run on that event loop;
// - a read hands over its bytes in one or more pieces; the last call has done = true and carries the error;
//   end of stream is a last call with an empty piece and error 0;
// - errors are errno values, 0 for none (readExactly gets ENOMEM when its buffer cannot be allocated);
// - close(stop = true) interrupts queued operations (their handlers get ECANCELED), close(stop = false) lets
//   them finish; either way the socket is then closed and the cleanup handler runs once, on a later turn of
//   the event loop, with 0 (failures have reached the operations' handlers already).
class IoChannel : public std::enable_shared_from_this<IoChannel> {
  public:
    using ReadHandler = std::function<void(bool done, const QByteArray& piece, int error)>;
    // data holds exactly the length asked for; it is empty at end of stream (error 0) or on an error.
    using ExactReadHandler = std::function<void(const QByteArray& data, int error)>;
    using WriteHandler = std::function<void(bool done, int error)>;
    using CleanupHandler = std::function<void(int error)>;

    // Takes ownership of fd and makes it non-blocking.
    static std::shared_ptr<IoChannel> create(int fd, CleanupHandler cleanup);
    static std::shared_ptr<IoChannel> create(std::unique_ptr<ByteStream> stream, CleanupHandler cleanup);
    ~IoChannel();

    IoChannel(const IoChannel&) = delete;
    IoChannel& operator=(const IoChannel&) = delete;

    void read(size_t length, ReadHandler handler);
    // Reads exactly length bytes into one buffer that doubles as they arrive (from 64 KiB): the caller caps
    // length, and a peer that announces much but sends little costs only what it sent.
    void readExactly(size_t length, ExactReadHandler handler);
    void write(Data data, WriteHandler handler);
    void close(bool stop);

    // -1 once closed, and for a stream that is no socket.
    int fileDescriptor() const { return m_stream->fileDescriptor(); }
    bool isClosed() const { return m_closing; }

  private:
    struct ReadOp {
        size_t remaining;
        ReadHandler handler;    // piecewise reads
        ExactReadHandler exact; // readExactly: fills buffer
        QByteArray buffer;
        qsizetype filled = 0;
        void finish(const QByteArray& piece, int error);
        bool grow(); // doubles buffer, up to the length asked for; false when memory runs out
    };
    struct WriteOp {
        Data data;
        qsizetype offset = 0;
        WriteHandler handler;
    };

    IoChannel(std::unique_ptr<ByteStream> stream, CleanupHandler cleanup);
    void onReadable();
    void onWritable();
    void drainWrites(bool fromCaller);
    void complete(WriteHandler handler, int error, bool deferred);
    void updateNotifiers();
    void finishIfDrained();
    void failAll(int error);

    std::unique_ptr<ByteStream> m_stream;
    CleanupHandler m_cleanup;
    std::deque<ReadOp> m_reads;
    // Piecewise reads land here first, so a piece costs only the bytes that arrived.
    QByteArray m_scratch;
    std::deque<WriteOp> m_writes;
    // Deferred write completions are posted to it.
    QObject m_context;
    bool m_atEnd = false;
    int m_readError = 0;
    bool m_closing = false;
    bool m_cleanedUp = false;
    // Held from close() until the cleanup handler ran, so the channel outlives its owners' references.
    std::shared_ptr<IoChannel> m_selfWhileClosing;
};

} // namespace lirakit

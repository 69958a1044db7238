#pragma once

#include "LKData.h"

#include <QByteArray>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;

// A stream I/O channel over a connected non-blocking socket, served by the event loop of the thread that
// created it. Its contract is the one the frame code relies on:
// - reads and writes run in the order they were queued, and their handlers run on that event loop;
// - a read hands over its bytes in one or more pieces; the last call has done = true and carries the error;
//   end of stream is a last call with an empty piece and error 0;
// - errors are errno values, 0 for none (readExactly gets ENOMEM when its buffer cannot be allocated);
// - close(stop = true) interrupts queued operations (their handlers get ECANCELED), close(stop = false) lets
//   them finish; either way the socket is then closed and the cleanup handler runs once, on a later turn of
//   the event loop, with 0 (failures have reached the operations' handlers already).
class LKIOChannel : public std::enable_shared_from_this<LKIOChannel> {
  public:
    using ReadHandler = std::function<void(bool done, const QByteArray& piece, int error)>;
    // data holds exactly the length asked for; it is empty at end of stream (error 0) or on an error.
    using ExactReadHandler = std::function<void(const QByteArray& data, int error)>;
    using WriteHandler = std::function<void(bool done, int error)>;
    using CleanupHandler = std::function<void(int error)>;

    // Takes ownership of fd and makes it non-blocking.
    static std::shared_ptr<LKIOChannel> create(int fd, CleanupHandler cleanup);
    ~LKIOChannel();

    LKIOChannel(const LKIOChannel&) = delete;
    LKIOChannel& operator=(const LKIOChannel&) = delete;

    void read(size_t length, ReadHandler handler);
    // Reads exactly length bytes into one buffer allocated once, up front: the caller caps length, and
    // memory then grows with what was asked for, never with how many pieces it arrives in.
    void readExactly(size_t length, ExactReadHandler handler);
    void write(LKData data, WriteHandler handler);
    void close(bool stop);

    int fileDescriptor() const { return fd_; }
    bool isClosed() const { return closing_; }

  private:
    struct ReadOp {
        size_t remaining;
        ReadHandler handler;    // piecewise reads
        ExactReadHandler exact; // readExactly: fills buffer
        QByteArray buffer;
        qsizetype filled = 0;
        void finish(const QByteArray& piece, int error);
    };
    struct WriteOp {
        LKData data;
        qsizetype offset = 0;
        WriteHandler handler;
    };

    LKIOChannel(int fd, CleanupHandler cleanup);
    void onReadable();
    void onWritable();
    void drainWrites(bool fromCaller);
    void complete(WriteHandler handler, int error, bool deferred);
    void updateNotifiers();
    void finishIfDrained();
    void failAll(int error);

    int fd_;
    CleanupHandler cleanup_;
    std::deque<ReadOp> reads_;
    // Piecewise reads land here first, so a piece costs only the bytes that arrived.
    QByteArray scratch_;
    std::deque<WriteOp> writes_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    bool atEnd_ = false;
    int readError_ = 0;
    bool closing_ = false;
    bool cleanedUp_ = false;
    // Held from close() until the cleanup handler ran, so the channel outlives its owners' references.
    std::shared_ptr<LKIOChannel> selfWhileClosing_;
};

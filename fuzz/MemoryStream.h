#pragma once

// A byte stream in memory between a lirakit I/O channel and a fuzz target playing its peer, so an input
// reaches the channel's reader with no socket and no wait in the event loop. The peer's bytes are the
// target's input (shared, not copied: the heap the channel holds is measured without them); what the
// channel writes is only counted.

#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <cerrno>
#include <lirakit/IoChannel.h>
#include <memory>
#include <vector>

// The peer is the fuzz target's own machinery.
#define VELMORA_FUZZ_PEER VELMORA_FUZZ_HARNESS

namespace velmora::fuzz {

// How much of the input the peer sends next. A piece that would start and end well inside a message's body
// (more than kEdge bytes from where it starts and where it ends) runs on to kEdge bytes before its end: every
// header, and the first and last bytes of each body, still come in the input's own pieces (1-byte ones among
// them), while the middle of a long body, which the channel only appends to the same buffer (or hands on as
// discarded pieces), costs one read instead of one per byte. The target's checks after each piece still run.
struct PieceCutter {
    static constexpr qsizetype kEdge = 16;
    struct Body {
        qsizetype start, end; // stream offsets; end is the stream's for a message cut off
    };
    std::vector<Body> bodies; // in stream order
    size_t current = 0;       // the first body that does not end before what was sent

    VELMORA_FUZZ_HARNESS qsizetype next(qsizetype sent, qsizetype asked, qsizetype streamSize) {
        while (current < bodies.size() && bodies[current].end <= sent)
            ++current;
        if (current < bodies.size()) {
            const Body& body = bodies[current];
            if (sent >= body.start + kEdge && sent + asked < body.end - kEdge) return body.end - kEdge - sent;
        }
        return std::min(asked, streamSize - sent);
    }
};

class MemoryPeer {
    class Stream;

  public:
    // bytes: what the peer sends, in order; capacity: how much of the channel's writes its end holds before
    // it must read (a socket's buffer).
    explicit MemoryPeer(const char* bytes, qsizetype capacity = 208 * 1024)
        : bytes_(bytes), capacity_(capacity) {}
    ~MemoryPeer() {
        if (stream_) stream_->peer_ = nullptr;
    }
    MemoryPeer(const MemoryPeer&) = delete;
    MemoryPeer& operator=(const MemoryPeer&) = delete;

    // The channel's end, once.
    std::unique_ptr<lirakit::ByteStream> stream() {
        auto stream = std::make_unique<Stream>(this);
        stream_ = stream.get();
        return stream;
    }

    // The next count bytes of the input become readable.
    void send(qsizetype count) { sent_ += count; }
    // Everything sent was read by the channel.
    bool allRead() const { return read_ == sent_; }
    qsizetype read() const { return read_; }
    // The peer reads (and drops) what the channel wrote; a peer that does not, fills up at its capacity.
    void setReading(bool reading) { reading_ = reading; }
    // Half-close: the channel reads the end of the stream once it has read what was sent.
    void shutdownWrite() { endSent_ = true; }
    // The peer goes: the channel's reads end (reset when its own writes lay unread, as on a socket), its
    // writes fail.
    void close() {
        closed_ = true;
        endSent_ = true;
        if (unread_ > 0) reset_ = true;
    }

    // Runs posted events and the channel's ready handlers until nothing moves any more or done() holds;
    // returns done(). No event loop turn, no system call.
    template <typename Done> VELMORA_FUZZ_PEER bool pump(Done done) {
        for (int round = 0; round < 10000 && !done(); ++round) {
            const quint64 before = moves_ + delivered();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (done()) break;
            if (stream_ && stream_->watchRead_ && (read_ < sent_ || endSent_)) stream_->readable();
            if (stream_ && stream_->watchWrite_ && (reading_ || unread_ < capacity_ || closed_))
                stream_->writable();
            // Done by the handlers themselves (the piece was read): what they posted runs first thing in the
            // next pump, before the channel reads again, rather than in another round now.
            if (done()) break;
            if (moves_ + delivered() == before) break;
        }
        return done();
    }
    bool pump() {
        return pump([] { return false; });
    }

  private:
    class Stream : public lirakit::ByteStream {
      public:
        explicit Stream(MemoryPeer* peer) : peer_(peer) {}
        ~Stream() override {
            if (peer_) {
                peer_->stream_ = nullptr;
                ++peer_->moves_;
            }
        }
        VELMORA_FUZZ_PEER ssize_t read(char* into, size_t length) override {
            if (!peer_) return fail(EBADF);
            return peer_->takeInput(into, length);
        }
        VELMORA_FUZZ_PEER ssize_t writev(const iovec* pieces, int count) override {
            if (!peer_) return fail(EBADF);
            qsizetype total = 0;
            for (int i = 0; i < count; ++i)
                total += qsizetype(pieces[i].iov_len);
            return peer_->takeOutput(total);
        }
        VELMORA_FUZZ_PEER void watch(bool readable, bool writable) override {
            if (peer_ && (readable != watchRead_ || writable != watchWrite_)) ++peer_->moves_;
            watchRead_ = readable;
            watchWrite_ = writable;
        }
        void close() override { watchRead_ = watchWrite_ = false; }

        static ssize_t fail(int error) {
            errno = error;
            return -1;
        }

        MemoryPeer* peer_;
        bool watchRead_ = false;
        bool watchWrite_ = false;
    };

    // Events delivered so far, counted by a filter on the application (it sees every object's events).
    VELMORA_FUZZ_PEER static quint64 delivered() {
        struct Counter : QObject {
            quint64 count = 0;
            bool eventFilter(QObject*, QEvent*) override {
                ++count;
                return false;
            }
        };
        static Counter* counter = [] {
            auto* c = new Counter;
            QCoreApplication::instance()->installEventFilter(c);
            return c;
        }();
        return counter->count;
    }
    VELMORA_FUZZ_PEER ssize_t takeInput(char* into, size_t length) {
        const qsizetype n = std::min<qsizetype>(qsizetype(length), sent_ - read_);
        if (n == 0) {
            if (!endSent_) return Stream::fail(EAGAIN);
            endRead_ = true;
            ++moves_;
            if (reset_) {
                reset_ = false; // a socket reports the reset once, after what was sent, then the end
                return Stream::fail(ECONNRESET);
            }
            return 0;
        }
        std::copy_n(bytes_ + read_, n, into);
        ++moves_;
        read_ += n;
        return ssize_t(n);
    }
    VELMORA_FUZZ_PEER ssize_t takeOutput(qsizetype count) {
        if (closed_) return Stream::fail(EPIPE);
        const qsizetype n = reading_ ? count : std::min(count, capacity_ - unread_);
        if (n == 0) return Stream::fail(EAGAIN);
        if (!reading_) unread_ += n;
        ++moves_;
        return ssize_t(n);
    }

    const char* bytes_;
    const qsizetype capacity_;
    Stream* stream_ = nullptr;
    qsizetype sent_ = 0, read_ = 0;
    qsizetype unread_ = 0;
    bool reading_ = false;
    bool endSent_ = false, endRead_ = false, reset_ = false, closed_ = false;
    quint64 moves_ = 0; // bytes or readiness that changed hands: while it grows, the pump goes on
};

} // namespace velmora::fuzz

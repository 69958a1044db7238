#pragma once

#include <QSize>
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace velmora::pipewire {

// Owners of the PipeWire handles: each one is released by its own destroy call.
struct PwThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const;
};
struct PwContextDeleter {
    void operator()(pw_context* context) const;
};
struct PwCoreDeleter {
    void operator()(pw_core* core) const;
};
struct PwStreamDeleter {
    void operator()(pw_stream* stream) const;
};
using PwThreadLoopPtr = std::unique_ptr<pw_thread_loop, PwThreadLoopDeleter>;
using PwContextPtr = std::unique_ptr<pw_context, PwContextDeleter>;
using PwCorePtr = std::unique_ptr<pw_core, PwCoreDeleter>;
using PwStreamPtr = std::unique_ptr<pw_stream, PwStreamDeleter>;

// One picture as the compositor sent it, copied out of the shared buffer.
struct Frame {
    std::vector<uint8_t> bgrx; // rows of width * 4 bytes, no padding
    int width = 0;
    int height = 0;
    uint64_t serial = 0; // 0: no picture yet
    std::chrono::steady_clock::time_point arrived;
};

// Rows [top, bottom) of a picture; empty when top >= bottom.
struct RowSpan {
    int top = 0;
    int bottom = 0;
};

// Consumes one PipeWire video node with shared-memory buffers (memfd or plain memory, never DMA-BUF, so
// the bytes can be read without a GPU). The size offered is fixed: for a compositor's virtual stream
// this negotiation is what sizes the monitor. Every picture is kept, so a capture that attaches later,
// or is forced while the screen is still, has the current picture.
//
// Three frames take turns: PipeWire's thread fills one (only the rows that changed, found by comparing
// with the newest picture: a compositor's damage is not taken), then swaps it with the
// handed-over one under a short lock; the capture swaps the handed-over one with its own when it is
// newer, and reads it with no lock held. Neither side ever waits for the other's copying or encoding.
class PipeWireConsumer {
  public:
    // remote: the PipeWire socket's path, empty for the default one. size: the only size accepted (empty:
    // whatever the producer offers). Null with the reason when PipeWire cannot be reached.
    static std::unique_ptr<PipeWireConsumer> connect(uint32_t nodeId, QSize size, const QString& remote,
                                                     QString* why);
    ~PipeWireConsumer();
    PipeWireConsumer(const PipeWireConsumer&) = delete;
    PipeWireConsumer& operator=(const PipeWireConsumer&) = delete;

    // Waits until the format is agreed; false when the stream failed or the time ran out.
    bool waitNegotiated(std::chrono::milliseconds timeout, QString* why);
    // Runs once, on PipeWire's thread (or here, if it is so already), when the format is agreed or the
    // stream failed; waitNegotiated(0) then tells which. Null drops a callback not run yet.
    void whenNegotiated(std::function<void()> settled);
    QSize negotiatedSize() const;
    // Runs once, on PipeWire's thread (or here, if it failed already), when the stream fails or is
    // disconnected (PipeWire or the producer went); failureReason() then tells why. Null drops it.
    void whenFailed(std::function<void()> failed);
    QString failureReason() const;

    // Waits until a picture newer than afterSerial is there (or any picture, when force is set), the
    // stream failed, or stop is requested; then clears force and runs visit(frame, changed) with no lock
    // PipeWire's thread takes (visit may call wake(); pictures keep arriving meanwhile). changed: the
    // rows that may differ from the picture of serial afterSerial (all of them when that is not the one
    // visited last). Visits are one at a time. False when nothing was visited.
    template <typename Visit>
    bool visitFrameAfter(uint64_t afterSerial, std::atomic<bool>& force, std::stop_token stop, Visit visit) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, stop, [&] {
            return m_failed || (m_latestSerial != 0 && (force.load() || m_latestSerial > afterSerial));
        });
        if (stop.stop_requested() || m_failed || m_latestSerial == 0) return false;
        force.store(false);
        // Not held while waiting: another capture of this stream waiting for a still screen would keep a
        // stopping one from ending.
        lock.unlock();
        std::lock_guard readLock(m_readMutex);
        lock.lock();
        const RowSpan changed = takeNewestLocked(afterSerial);
        lock.unlock();
        visit(std::as_const(m_slots[m_reading].frame), changed);
        return true;
    }
    // Wakes the waiters, so they look at their force flag and stop token again.
    void wake();
    bool failed() const;
    // The serial of the latest picture (0 before the first); it grows with every changed picture.
    uint64_t frameSerial() const;

  private:
    PipeWireConsumer() = default;
    struct Listener;
    friend struct Listener;

    void onStateChanged(int state, const char* error);
    void onFormat(const spa_pod* param);
    void liftRateCap();
    void onProcess();
    // Takes the settled callback when the negotiation is over; run it outside m_mutex.
    std::function<void()> takeSettledLocked();
    // Makes the newest picture the reading one; the rows that differ from the picture of afterSerial.
    RowSpan takeNewestLocked(uint64_t afterSerial);
    // Copies a picture of width x height out of the buffer's bytes (rows stride apart) into the filling
    // frame and hands it over. On PipeWire's thread.
    void keepPicture(const uint8_t* source, int stride, int width, int height);

    PwThreadLoopPtr m_loop;
    PwContextPtr m_context;
    PwCorePtr m_core;
    PwStreamPtr m_stream;
    std::unique_ptr<Listener> m_listener;

    struct Slot {
        Frame frame;
        // Rows where these bytes may differ from the newest picture.
        RowSpan stale{0, std::numeric_limits<int>::max()};
    };

    std::mutex m_readMutex;     // one visit at a time; never taken by PipeWire's thread
    mutable std::mutex m_mutex; // the state below, and waits for it
    std::condition_variable_any m_changed;
    uint64_t m_latestSerial = 0;
    // Which slot is which. The bytes of the filling one are written by PipeWire's thread alone, with no
    // lock; the reading one is read by the visit; the handed-over one waits for either to take it.
    std::array<Slot, 3> m_slots;
    int m_filling = 0;
    int m_handedOver = 1;
    int m_reading = 2;
    // PipeWire's thread alone after connect: the size was fixed (a virtual monitor's); a higher cap was
    // asked for.
    bool m_fixedSize = false;
    bool m_rateLifted = false;
    QSize m_agreedSize;
    struct {
        uint32_t num = 0;
        uint32_t denom = 0;
    } m_agreedRate; // pictures a second at most
    QSize m_size;
    bool m_negotiated = false;
    bool m_failed = false;
    QString m_error;
    std::function<void()> m_onSettled;
    std::function<void()> m_onFailed;
};

} // namespace velmora::pipewire

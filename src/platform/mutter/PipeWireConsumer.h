#pragma once

#include <QSize>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

namespace velmora::mutter {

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

// Consumes one PipeWire video node with shared-memory buffers (memfd or plain memory, never DMA-BUF, so
// the bytes can be read without a GPU). The size offered is fixed: for a compositor's virtual stream
// this negotiation is what sizes the monitor. Every picture is copied into the latest frame, so a
// capture that attaches later, or is forced while the screen is still, has the current picture.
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

    // Waits until a picture newer than afterSerial is there (or any picture, when force is set), the
    // stream failed, or stop is requested; then clears force and runs visit(frame) under the frame's own
    // lock (not the waiting lock, so visit may call wake()). The producer waits meanwhile: its next
    // picture comes after visit returns. False when nothing was visited.
    template <typename Visit>
    bool visitFrameAfter(uint64_t afterSerial, std::atomic<bool>& force, std::stop_token stop, Visit visit) {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, stop, [&] {
                return m_failed || (m_latestSerial != 0 && (force.load() || m_latestSerial > afterSerial));
            });
            if (stop.stop_requested() || m_failed || m_latestSerial == 0) return false;
            force.store(false);
        }
        std::lock_guard frameLock(m_frameMutex);
        visit(std::as_const(m_frame));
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
    void onProcess();
    // Takes the settled callback when the negotiation is over; run it outside m_mutex.
    std::function<void()> takeSettledLocked();

    PwThreadLoopPtr m_loop;
    PwContextPtr m_context;
    PwCorePtr m_core;
    PwStreamPtr m_stream;
    std::unique_ptr<Listener> m_listener;

    mutable std::mutex m_mutex; // the state below, and waits for it
    std::condition_variable_any m_changed;
    uint64_t m_latestSerial = 0;
    std::mutex m_frameMutex; // the picture's bytes
    Frame m_frame;
    QSize m_size;
    bool m_negotiated = false;
    bool m_failed = false;
    QString m_error;
    std::function<void()> m_onSettled;
};

} // namespace velmora::mutter

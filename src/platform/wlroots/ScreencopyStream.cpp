/*
 * Captures one Sway output through the screencopy protocol and hands its pictures to a callback,
 * all on a thread of its own. The session asks for a frame, picks an offered format, has it copied
 * into a shared-memory buffer, then moves the damaged rows into its own front picture, which is
 * what the callback sees. Wayland events drive these steps from inside pump, while the run loop
 * handles forced pictures, held ones and new requests. Other threads only set the stream's
 * atomic-style flags and then write to its eventfd, so a flag must be set before the wake.
 */
#include "platform/wlroots/ScreencopyStream.h"

#include "core/Log.h"
#include "platform/wlroots/WaylandClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace velmora::wlroots {

namespace {

using Clock = std::chrono::steady_clock;
// Integer division gives 16,666,666 ns, the shortest time between two deliveries of new pictures.
constexpr auto kMinInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
// Counts failures in a row: keep() sets the count back to zero with each good picture.
constexpr int kFailuresToEnd = 5;
constexpr auto kRetryAfterFailure = std::chrono::milliseconds(100);
// Bounds how long a finished picture can be delayed while the next request is being set up.
constexpr auto kAskWait = std::chrono::milliseconds(4);

// Lives in a vector that may move its elements as it grows, so listeners get the session as their
// data, never a WlOutput's address, and find the entry again by its proxy. The name stays empty
// until an event brings it.
struct WlOutput {
    uint32_t globalName = 0;
    Owned<wl_output> output;
    Owned<zxdg_output_v1> xdgOutput;
    QString name;
};

// Must list exactly the formats copyRow can convert. All four take 4 bytes a pixel, which the row
// arithmetic relies on.
bool readsFormat(uint32_t format) {
    return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 ||
           format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
}

// One row into blue, green, red, padding: XRGB and ARGB are that order in memory already.
void copyRow(const uint8_t* from, uint8_t* to, int width, uint32_t format) {
    if (format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888) {
        std::memcpy(to, from, size_t(width) * 4);
        return;
    }
    // The other two formats have red first in memory, so bytes 0 and 2 change places: 10 20 30 FF
    // becomes 30 20 10 FF. The fourth byte is carried over as it is.
    for (int x = 0; x < width; ++x, from += 4, to += 4) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        to[3] = from[3];
    }
}

} // namespace

// Everything the capture thread holds; lives only on that thread.
class ScreencopySession {
  public:
    explicit ScreencopySession(ScreencopyStream& stream) : m_stream(stream) {}

    // Each pass does at most one delivery and then starts over, so a stop or an end is noticed
    // before anything else is done. Only when nothing is due does it sleep in pump.
    void run() {
        if (!connect()) return;
        while (!m_stream.m_stopping && m_ended.isEmpty()) {
            const Clock::time_point now = Clock::now();
            // A still screen may bring no new frame for a long time, so a forced picture is served
            // from m_front. A held picture is left to its own time instead, as deliver() then sees
            // the flag and marks every row changed.
            if (m_stream.m_force.load() && m_havePicture && !m_held) {
                m_stream.m_force = false;
                deliver(0, m_height); // the picture as it last was: nothing changed since
                continue;
            }
            if (m_held && now >= m_deliverAt) {
                m_held = false;
                deliver(m_heldTop, m_heldBottom);
                continue;
            }
            // One frame at most is outstanding, and none while a picture is held, since a new one
            // would overwrite m_front before the held rows are handed on.
            if (!m_frame && !m_held && now >= m_nextRequest) requestFrame();
            // With a frame outstanding there is no deadline, so the wait lasts until an event or a
            // wake. Otherwise it ends when the held picture or the next request is due.
            int timeoutMs = -1;
            if (m_held)
                timeoutMs = untilMs(m_deliverAt);
            else if (!m_frame)
                timeoutMs = untilMs(m_nextRequest);
            pump(timeoutMs);
        }
        if (!m_ended.isEmpty() && !m_stream.m_stopping) m_stream.m_onEnded(m_ended, m_swayGone);
    }

  private:
    static int untilMs(Clock::time_point t) {
        // Rounded up, so that 0.4 ms left gives 1 and not 0, which would make the loop spin until
        // the time is reached. A time already past gives 0, and one beyond a second is cut to
        // 1000, after which the caller works it out again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, 1000));
    }

    // Only the first reason is kept, as later errors are often its consequences. Nothing is torn
    // down here: the loops stop when they see m_ended filled.
    void end(const QString& reason) {
        if (m_ended.isEmpty()) m_ended = reason;
    }

    void endGone() {
        const int error = m_display ? wl_display_get_error(m_display.get()) : 0;
        // Set before end() fills m_ended, and only for the first reason. A protocol error means
        // the compositor refused this client, so it does not count as Sway being gone.
        if (m_ended.isEmpty()) m_swayGone = error != EPROTO;
        end(error == EPROTO ? QStringLiteral("Sway closed the Wayland connection (a protocol error)")
                            : QStringLiteral("Sway went away (its Wayland connection closed)"));
    }

    // Reads and dispatches what the compositor sent, waiting at most timeoutMs (-1: until something comes
    // or the stream is woken).
    void pump(int timeoutMs) {
        wl_display* d = m_display.get();
        // libwayland lets a thread prepare to read only when its queue is empty, so queued events
        // are dispatched first. From here on each path must either read or cancel, or the prepared
        // read would stay open.
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) return endGone();
        // EAGAIN means just that the socket is full, and the rest goes out with a later flush.
        if (wl_display_flush(d) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(d);
            return endGone();
        }
        pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {m_stream.m_wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeoutMs);
        // Errors and hang-ups are read too, because the failing read is what reports that the
        // connection is lost.
        if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(d) < 0) return endGone();
        } else {
            // Reached on a timeout, an interrupted poll or a wake with no Wayland data.
            wl_display_cancel_read(d);
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            // Reading sets the eventfd's counter back to zero, so several wakes count as one. The
            // number is unused: the callers look at the flags themselves.
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(m_stream.m_wakeFd, &count, sizeof count);
        }
        if (wl_display_dispatch_pending(d) < 0) endGone();
    }

    // Waits for the compositor to answer everything sent so far. False when it ended or was stopped first.
    bool roundtrip() {
        // The listener writes to this local through a pointer. That holds because the callback
        // proxy is declared after it and so is destroyed first on return.
        bool done = false;
        Owned<wl_callback> callback(wl_display_sync(m_display.get()));
        static const wl_callback_listener listener = {
            [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback.get(), &listener, &done);
        while (!done && !m_stream.m_stopping && m_ended.isEmpty())
            pump(-1);
        return done;
    }

    // Takes two roundtrips: the first announces the globals, and binding them sends new requests
    // whose answers, the output names among them, are in only after the second.
    bool connect() {
        m_display.reset(wl_display_connect(m_stream.m_socket.constData()));
        if (!m_display) {
            end(QStringLiteral("cannot connect to Sway's Wayland socket %1: %2")
                    .arg(QString::fromLocal8Bit(m_stream.m_socket), QString::fromLocal8Bit(strerror(errno))));
            return false;
        }
        m_registry.reset(wl_display_get_registry(m_display.get()));
        static const wl_registry_listener registryListener = {
            [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
                static_cast<ScreencopySession*>(data)->global(name, interface, version);
            },
            [](void* data, wl_registry*, uint32_t name) {
                static_cast<ScreencopySession*>(data)->globalRemoved(name);
            }};
        wl_registry_add_listener(m_registry.get(), &registryListener, this);
        if (!roundtrip()) return false;
        if (!m_shm || !m_manager) {
            end(QStringLiteral("Sway offers no %1")
                    .arg(m_shm ? QStringLiteral("zwlr_screencopy_manager_v1") : QStringLiteral("wl_shm")));
            return false;
        }
        // The names: from wl_output itself (version 4) or xdg-output.
        if (!roundtrip()) return false;
        // The visible name serves only for this search. Afterwards the output is known by its
        // global name, and 0 stands for not found.
        for (WlOutput& o : m_outputs)
            if (o.name == m_stream.m_outputName) m_target = o.globalName;
        if (!m_target) {
            end(QStringLiteral("Sway's Wayland globals have no output called %1").arg(m_stream.m_outputName));
            return false;
        }
        return true;
    }

    void global(uint32_t name, const char* interface, uint32_t version) {
        const auto bind = [&](const wl_interface* i, uint32_t most) {
            // Binds no higher than the compositor announces, which would be a protocol error, and
            // no higher than the version the listeners here are written for.
            return wl_registry_bind(m_registry.get(), name, i, std::min(version, most));
        };
        if (std::strcmp(interface, wl_shm_interface.name) == 0) {
            m_shm.reset(static_cast<wl_shm*>(bind(&wl_shm_interface, 1)));
        } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
            m_manager.reset(
                static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3)));
            m_managerVersion = std::min(version, 3u);
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
            m_xdgManager.reset(
                static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3)));
            // Globals come in any order: outputs announced before the manager are caught up here,
            // later ones when they are added.
            for (WlOutput& o : m_outputs)
                watchXdgOutput(o);
        } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto& o = m_outputs.emplace_back();
            o.globalName = name;
            o.output.reset(static_cast<wl_output*>(bind(&wl_output_interface, 4)));
            // Only the name event matters, but libwayland needs a handler for each event that can
            // arrive, hence the empty ones.
            static const wl_output_listener listener = {
                [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                   int32_t) {},
                [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
                [](void*, wl_output*) {},
                [](void*, wl_output*, int32_t) {},
                [](void* data, wl_output* output, const char* outputName) {
                    static_cast<ScreencopySession*>(data)->named(output, outputName);
                },
                [](void*, wl_output*, const char*) {}};
            wl_output_add_listener(o.output.get(), &listener, this);
            if (m_xdgManager) watchXdgOutput(o);
        }
    }

    void watchXdgOutput(WlOutput& o) {
        // Keeps an output from being watched twice.
        if (o.xdgOutput) return;
        o.xdgOutput.reset(zxdg_output_manager_v1_get_xdg_output(m_xdgManager.get(), o.output.get()));
        static const zxdg_output_v1_listener listener = {
            [](void*, zxdg_output_v1*, int32_t, int32_t) {}, [](void*, zxdg_output_v1*, int32_t, int32_t) {},
            [](void*, zxdg_output_v1*) {},
            [](void* data, zxdg_output_v1* xdg, const char* outputName) {
                auto* self = static_cast<ScreencopySession*>(data);
                for (WlOutput& o : self->m_outputs)
                    if (o.xdgOutput.get() == xdg) o.name = QString::fromUtf8(outputName);
            },
            [](void*, zxdg_output_v1*, const char*) {}};
        zxdg_output_v1_add_listener(o.xdgOutput.get(), &listener, this);
    }

    void named(wl_output* output, const char* name) {
        for (WlOutput& o : m_outputs)
            if (o.output.get() == output) o.name = QString::fromUtf8(name);
    }

    // Before connect() has chosen the target m_target is 0, so removals are ignored until then.
    // Other outputs' entries stay in m_outputs when they go.
    void globalRemoved(uint32_t name) {
        if (name == m_target && m_target)
            end(QStringLiteral("output %1 went away").arg(m_stream.m_outputName));
    }

    wl_output* targetOutput() const {
        for (const WlOutput& o : m_outputs)
            if (o.globalName == m_target) return o.output.get();
        return nullptr;
    }

    void requestFrame() {
        // The 1 asks for the cursor to be drawn into the picture.
        m_frame.reset(zwlr_screencopy_manager_v1_capture_output(m_manager.get(), 1, targetOutput()));
        // What follows belongs to a single frame and is cleared for the new one, so keep() must
        // have used the old offer, flip flag and damage before it asks again.
        m_offer.reset();
        m_copySent = false;
        m_yInvert = false;
        // An empty span that the first damage event replaces through min and max. If none comes,
        // top stays at or above bottom and keep() takes the whole picture.
        m_damageTop = INT32_MAX;
        m_damageBottom = 0;
        static const zwlr_screencopy_frame_v1_listener listener = {
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
               uint32_t stride) { static_cast<ScreencopySession*>(data)->offered(format, w, h, stride); },
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
                static_cast<ScreencopySession*>(data)->m_yInvert =
                    flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
            },
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t secHi, uint32_t secLo, uint32_t nsec) {
                static_cast<ScreencopySession*>(data)->ready((uint64_t(secHi) << 32) | secLo, nsec);
            },
            [](void* data, zwlr_screencopy_frame_v1*) { static_cast<ScreencopySession*>(data)->failed(); },
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t y, uint32_t, uint32_t h) {
                static_cast<ScreencopySession*>(data)->damaged(y, h);
            },
            [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
            [](void* data, zwlr_screencopy_frame_v1*) { static_cast<ScreencopySession*>(data)->copy(); }};
        zwlr_screencopy_frame_v1_add_listener(m_frame.get(), &listener, this);
    }

    struct Offer {
        uint32_t format, width, height, stride;
    };

    void offered(uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
        // The first readable offer wins: of unreadable A, then readable B and C, B is kept. If
        // none is readable the first one stays, so the error in copy() can name its format.
        if (!m_offer || (!readsFormat(m_offer->format) && readsFormat(format)))
            m_offer = Offer{format, w, h, stride};
        if (m_managerVersion < 3) copy(); // no buffer_done before version 3: the one offer is all
    }

    void copy() {
        if (!m_offer || !readsFormat(m_offer->format)) {
            end(QStringLiteral("Sway offers the pictures of output %1 in no format Velmora reads (0x%2)")
                    .arg(m_stream.m_outputName)
                    .arg(m_offer ? m_offer->format : 0, 0, 16));
            return;
        }
        const int w = int(m_offer->width), h = int(m_offer->height), stride = int(m_offer->stride);
        // The same buffer serves frame after frame while the terms stay the same. This works
        // because keep() has copied the rows out before the next frame is requested.
        if (!m_buffer || !m_buffer->fits(m_offer->format, w, h, stride)) {
            QString why;
            m_buffer = ShmBuffer::make(m_shm.get(), m_offer->format, w, h, stride, &why);
            if (!m_buffer) return end(why);
            // A new format or stride alone leaves m_front valid, since its rows are always packed
            // in one byte order.
            if (w != m_width || h != m_height) {
                m_width = w;
                m_height = h;
                m_front.assign(size_t(w) * size_t(h) * 4, 0);
                m_havePicture = false; // the next one is whole
            }
        }
        m_copySent = true;
        // The damage variant completes only once something on the output has changed and reports
        // which rows. The plain one, all that version 1 has, completes without waiting for a
        // change.
        if (m_managerVersion >= 2)
            zwlr_screencopy_frame_v1_copy_with_damage(m_frame.get(), m_buffer->buffer());
        else
            zwlr_screencopy_frame_v1_copy(m_frame.get(), m_buffer->buffer());
    }

    // Joins all damage into one span of rows, cut to the picture. With a height of 1080, rows 100
    // to 150 and then y 900 with h 400 give 100 to 1080, the untouched rows between included. The
    // sum is taken in 64 bits so that it cannot wrap.
    void damaged(uint32_t y, uint32_t h) {
        const int top = int(std::min<uint32_t>(y, uint32_t(m_height)));
        const int bottom = int(std::min<uint64_t>(uint64_t(y) + h, uint64_t(m_height)));
        m_damageTop = std::min(m_damageTop, top);
        m_damageBottom = std::max(m_damageBottom, bottom);
    }

    // A frame that is ready while the next one is being asked for (its events dispatched inside
    // askForNext) waits until the picture before it is handed on: its rows would overwrite that picture's.
    void ready(uint64_t seconds, uint32_t nanoseconds) {
        if (m_asking) {
            m_readyWaiting = std::pair(seconds, nanoseconds);
            return;
        }
        // A loop rather than a call from within keep(), so a fast output cannot nest ever deeper.
        // Clearing m_readyWaiting first means that whatever it holds afterwards arrived during
        // this keep().
        for (std::optional<std::pair<uint64_t, uint32_t>> next = std::pair(seconds, nanoseconds); next;) {
            m_readyWaiting.reset();
            keep(next->first, next->second);
            next = m_readyWaiting;
        }
    }

    void keep(uint64_t seconds, uint32_t nanoseconds) {
        m_frame.reset();
        m_failures = 0;
        int top = m_damageTop, bottom = m_damageBottom;
        // All rows are copied when there is no earlier picture to build on, when version 1 reports
        // no damage, or when the reported span is empty.
        if (!m_havePicture || m_managerVersion < 2 || top >= bottom) top = 0, bottom = m_height;
        // Damage counts rows in the buffer, which is upside down here. With a height of 1080,
        // buffer rows 0 to 100 become picture rows 980 to 1080, and row 980 is then read from
        // buffer row 99.
        if (m_yInvert) std::tie(top, bottom) = std::pair(m_height - bottom, m_height - top);
        const int stride = m_offer->stride;
        for (int row = top; row < bottom; ++row) {
            const int from = m_yInvert ? m_height - 1 - row : row;
            copyRow(m_buffer->data() + size_t(from) * size_t(stride),
                    m_front.data() + size_t(row) * m_width * 4, m_width, m_offer->format);
        }
        m_timestamp = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
        m_havePicture = true;
        const Clock::time_point now = Clock::now();
        // If the last delivery was at 0 ms and this picture is ready at 7 ms, it goes out at about
        // 16.7 ms. The very first one is not held, as m_lastDelivery starts at the clock's epoch.
        if (now < m_lastDelivery + kMinInterval) {
            // Sooner than 60 a second (a faster output): held until its time, the next one asked for after.
            m_held = true;
            m_heldTop = top;
            m_heldBottom = bottom;
            m_deliverAt = m_lastDelivery + kMinInterval;
            return;
        }
        askForNext();
        deliver(top, bottom);
    }

    // The next picture asked for before this one is handed on (converted and encoded there), so Sway copies
    // it meanwhile: its buffer is free once the rows are in m_front. Sway answers the request with the
    // buffer's terms at once; a Sway slower than kAskWait is left to the loop, as an unpipelined request.
    void askForNext() {
        requestFrame();
        const Clock::time_point until = Clock::now() + kAskWait;
        // While this is set, ready() only notes the time of a finished frame and leaves m_front
        // alone.
        m_asking = true;
        // A failed frame clears m_frame and so ends the wait as well. After a timeout the request
        // stays outstanding and the run loop's pump carries it on.
        while (!m_copySent && m_frame && m_ended.isEmpty() && !m_stream.m_stopping && Clock::now() < until)
            pump(untilMs(until));
        m_asking = false;
    }

    void failed() {
        // With no frame outstanding, the run loop asks again once m_nextRequest has passed.
        m_frame.reset();
        if (++m_failures >= kFailuresToEnd) {
            end(QStringLiteral("Sway could not take pictures of output %1").arg(m_stream.m_outputName));
            return;
        }
        m_nextRequest = Clock::now() + kRetryAfterFailure;
    }

    void deliver(int top, int bottom) {
        // Taken before the callback runs, so the time spent in it counts towards the interval and
        // does not slow the pace.
        m_lastDelivery = Clock::now();
        // Takes a force that came in since the loop last looked, so one full delivery answers it.
        if (m_stream.m_force.exchange(false)) top = 0, bottom = m_height;
        CapturedPicture picture;
        // Points into m_front without a copy, and a later keep() writes there. The callback runs
        // on this thread, so no event is handled until it returns.
        picture.bgra = m_front.data();
        picture.stride = m_width * 4;
        picture.width = m_width;
        picture.height = m_height;
        picture.timestamp = m_timestamp;
        picture.changedTop = top;
        picture.changedBottom = bottom;
        m_stream.m_onPicture(picture);
    }

    ScreencopyStream& m_stream;
    // Empty while the session is running; any text ends its loops.
    QString m_ended;
    bool m_swayGone = false;
    // Destroyed in reverse: the display last.
    Owned<wl_display> m_display;
    Owned<wl_registry> m_registry;
    Owned<wl_shm> m_shm;
    Owned<zwlr_screencopy_manager_v1> m_manager;
    uint32_t m_managerVersion = 0;
    Owned<zxdg_output_manager_v1> m_xdgManager;
    std::vector<WlOutput> m_outputs;
    uint32_t m_target = 0; // the output's global name
    // Null when no frame is asked for, which is what lets the run loop request one.
    Owned<zwlr_screencopy_frame_v1> m_frame;
    std::optional<Offer> m_offer;
    bool m_yInvert = false;
    bool m_copySent = false; // for the frame asked for
    bool m_asking = false;
    std::optional<std::pair<uint64_t, uint32_t>> m_readyWaiting; // its time, while m_asking
    int m_damageTop = 0, m_damageBottom = 0;
    int m_failures = 0;
    std::unique_ptr<ShmBuffer> m_buffer;
    std::vector<uint8_t> m_front; // the last picture, blue-green-red-padding, width * 4 a row
    int m_width = 0, m_height = 0;
    bool m_havePicture = false;
    std::chrono::nanoseconds m_timestamp{0};
    // Starts at the clock's epoch, so the first request goes out at once.
    Clock::time_point m_nextRequest{};
    Clock::time_point m_lastDelivery{};
    bool m_held = false;
    int m_heldTop = 0, m_heldBottom = 0;
    Clock::time_point m_deliverAt{};
};

ScreencopyStream::ScreencopyStream(QByteArray waylandSocket, QString outputName, PictureCallback onPicture,
                                   EndCallback onEnded)
    : m_socket(std::move(waylandSocket)), m_outputName(std::move(outputName)),
      m_onPicture(std::move(onPicture)), m_onEnded(std::move(onEnded)),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started last, because the thread uses the socket name, callbacks and eventfd right away. A
    // callback may therefore run before the constructor has returned.
    m_thread = std::thread([this] { run(); });
}

ScreencopyStream::~ScreencopyStream() {
    // The thread polls the eventfd, so it is stopped before the descriptor is closed.
    stop();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void ScreencopyStream::run() {
    // The session is a local of the thread, so its Wayland objects are made, used and destroyed
    // there.
    ScreencopySession(*this).run();
}

// A wake sent before the thread reaches poll is not lost: the counter stays above zero until pump
// reads it.
void ScreencopyStream::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(m_wakeFd, &one, sizeof one);
}

void ScreencopyStream::forceNextPicture() {
    // Set before the wake, or the thread could use up the wake, find no flag and go back to sleep.
    m_force = true;
    wake();
}

void ScreencopyStream::stop() {
    m_stopping = true;
    wake();
    // A callback may call this on the capture thread, which cannot join itself; the loop then ends
    // once the callback returns. Calling it again after a join does no harm, as the thread is no
    // longer joinable.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

} // namespace velmora::wlroots

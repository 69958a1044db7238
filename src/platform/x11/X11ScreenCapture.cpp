/*
 * Captures one display of an X server as a stream of pictures on a thread of its own. start()
 * opens a connection for the stream, finds the display's rectangle, sets up damage tracking and
 * starts the thread. From then on X events only raise flags; when one is up, or the pointer is due
 * for a look, and the picture interval has passed, look() turns the news into changed rows and
 * deliver() copies those rows, draws the pointer and calls the receiver. Stopping joins the thread
 * before the server side is released.
 */
#include "platform/x11/X11ScreenCapture.h"

#include "platform/x11/CursorComposite.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/ShmSegment.h"
#include "platform/x11/XcbSupport.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <poll.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

namespace velmora::x11 {

namespace {

// Callers may pass a null error when they don't want the reason.
void setError(CaptureError* error, int code, const QString& description) {
    if (error) {
        error->code = code;
        error->description = description;
    }
}

// Where a display lies on the root window; empty when it is not lit.
QRect rootRectOf(const RandrState& state, uint32_t displayID) {
    const RandrOutput* output = state.output(displayID);
    const RandrCrtc* crtc = output ? state.crtc(output->crtc) : nullptr;
    return crtc && crtc->inUse() ? crtc->rect : QRect();
}

// Pictures are copied as they are laid out in the server: 32 bits a pixel, least significant byte
// first, 8 bits per colour, which reads as B, G, R, pad.
bool hasBgrxRoot(const XcbConnection& conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    const uint8_t depth = conn.screen()->root_depth;
    if (depth != 24 && depth != 32) return false;
    // Depth alone does not tell the layout: a server may store depth 24 in 24 or in 32 bits a
    // pixel, and the copying code counts on four bytes.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
}

// Wakes the capture thread from any thread.
class EventFd {
  public:
    // The counter adds up signals until it is read, so three signals before one read make one
    // wake. Non-blocking keeps that read from hanging the capture thread when nothing is there.
    EventFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int get() const { return m_fd; }
    void signal() {
        const uint64_t one = 1;
        // The result can be ignored for a full counter: the descriptor is then readable already
        // and the thread wakes anyway.
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
    }

  private:
    int m_fd;
};

// The rows of the display's picture changed since the last picture delivered.
class ChangedRows {
  public:
    // A rectangle in root coordinates; only its part on the display counts.
    void add(const QRect& rootRect, const QRect& display) {
        const QRect part = rootRect.intersected(display);
        if (part.isEmpty()) return;
        // Rows count from the display's top and the bottom is exclusive; QRect::bottom() is the
        // last row inside, hence the + 1. On a display at y 100, a rectangle of 20 rows at y 150
        // gives 50 to 70.
        const int top = part.top() - display.top(), bottom = part.bottom() + 1 - display.top();
        // An empty range must not take part in the minimum, or its 0 would pull the top up to the
        // first row. After 50 to 70, adding 200 to 210 gives 50 to 210: one range, with the rows
        // between counted as changed.
        m_top = m_bottom > m_top ? std::min(m_top, top) : top;
        m_bottom = std::max(m_bottom, bottom);
    }
    void addAll() {
        m_top = 0;
        // Stands for "to the end" without knowing the display's height; deliver() cuts it to the
        // real one.
        m_bottom = std::numeric_limits<int>::max();
    }
    void clear() { m_top = m_bottom = 0; }
    int top() const { return m_top; }
    int bottom() const { return m_bottom; }

  private:
    int m_top = 0, m_bottom = 0;
};

// The order is prepare(), run(), then stop(). While the thread runs, the connection and the plain
// members belong to it; forceNextPicture() touches just the atomic flag and the EventFd, and
// stop() waits for the thread before it uses the connection.
class X11CaptureStream final : public CaptureStream {
  public:
    // A rate below 1 is taken as 1, which also avoids a division by zero. 60 pictures a second
    // give an interval of 16666666 ns.
    X11CaptureStream(std::unique_ptr<XcbConnection> connection, uint32_t displayID, QRect rootRect,
                     const CaptureConfiguration& configuration, ScreenCapture::PictureCallback onPicture,
                     std::shared_ptr<CaptureClock> clock)
        : m_connection(std::move(connection)), m_displayID(displayID), m_rect(rootRect),
          m_interval(
              std::chrono::nanoseconds(1000000000LL / std::max(1, configuration.maxPicturesPerSecond))),
          m_showsCursor(configuration.showsCursor), m_onPicture(std::move(onPicture)),
          m_clock(std::move(clock)) {}

    ~X11CaptureStream() override { stop(); }

    // Sets up the server side; false with the error when the server cannot serve this capture.
    bool prepare(CaptureError* error) {
        xcb_connection_t* c = m_connection->get();
        if (!hasBgrxRoot(*m_connection)) {
            setError(error, CaptureError::kUnsupported,
                     QStringLiteral("the X screen is not a 24-bit true colour screen"));
            return false;
        }
        // The extension data belongs to xcb's cache and must not be freed, unlike the replies
        // below.
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (!damage || !damage->present || !fixes || !fixes->present) {
            setError(error, CaptureError::kUnsupported,
                     QStringLiteral("the X server lacks the DAMAGE or XFIXES extension"));
            return false;
        }
        // Both extensions must be told the version we speak before first use.
        auto fixesVersion = reply(xcb_xfixes_query_version_reply, c, xcb_xfixes_query_version(c, 4, 0));
        auto damageVersion = reply(xcb_damage_query_version_reply, c, xcb_damage_query_version(c, 1, 1));
        // The region requests used for damage came with XFIXES 2, so an older server cannot serve
        // look().
        if (!fixesVersion || !damageVersion || fixesVersion->major_version < 2) {
            setError(error, CaptureError::kUnsupported,
                     QStringLiteral("the X server's XFIXES or DAMAGE is too old"));
            return false;
        }
        // The server assigns event numbers to extensions at run time, so they are worked out from
        // the first number it reports.
        m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        m_cursorEvent = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        // Without RandR the first event number stays 0, and takeEvents() then takes no event for a
        // layout change.
        if (const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
            randr && randr->present) {
            m_randrFirstEvent = randr->first_event;
            xcb_randr_select_input(c, m_connection->root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
        }

        m_damage = xcb_generate_id(c);
        // The non-empty level sends one event when damage starts to gather, not one for each
        // drawing, so a busy screen does not flood the queue. The checked form waits for the
        // server's verdict, so a refusal shows here and not later as a stray error.
        const int damageError = check(c, xcb_damage_create_checked(c, m_damage, m_connection->root(),
                                                                   XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        m_region = xcb_generate_id(c);
        const int regionError = check(c, xcb_xfixes_create_region_checked(c, m_region, 0, nullptr));
        if (damageError || regionError || m_connection->hasError()) {
            setError(error, CaptureError::kUnsupported,
                     QStringLiteral("the X server refused to track damage"));
            return false;
        }
        if (m_showsCursor)
            xcb_xfixes_select_cursor_input(c, m_connection->root(),
                                           XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        allocate();
        return true;
    }

    // Kept apart from the constructor because prepare() uses the connection on the caller's
    // thread; the loop must not start before that is over.
    void run() {
        m_thread = std::jthread([this](std::stop_token stop) { loop(stop); });
    }

    void forceNextPicture() override {
        // The flag goes up before the wake. The other way round, the thread could wake, find
        // nothing to do and go back to sleep before the flag is set.
        m_force.store(true);
        m_wake.signal();
    }

    // May be called again, as the destructor does: a joined thread is no longer joinable and
    // m_damage is 0 after the release, so a second call does nothing.
    void stop() override {
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
            // From within the callback: the loop ends when the callback returns; the owner's
            // destructor (on another thread) joins it and releases the server side.
            m_thread.request_stop();
            return;
        }
        if (m_thread.joinable()) {
            m_thread.request_stop();
            // The stop request alone does not end a ppoll() that has no timeout; the signal does.
            m_wake.signal();
            m_thread.join();
        }
        // The thread has ended or never ran, so the connection can be used from here. The segment
        // goes while the connection it was created on is still open.
        if (m_damage) {
            xcb_connection_t* c = m_connection->get();
            m_segment.reset();
            xcb_damage_destroy(c, m_damage);
            xcb_xfixes_destroy_region(c, m_region);
            xcb_flush(c);
            m_damage = 0;
        }
    }

  private:
    // Drops the old segment before asking for a new one. 2048 x 1536 needs 12582912 bytes; the
    // product is taken in size_t so that it cannot overflow an int. Without a segment, deliver()
    // fetches pictures through the connection.
    void allocate() {
        m_segment.reset();
        if (!m_rect.isEmpty())
            m_segment =
                ShmSegment::create(m_connection->get(), size_t(m_rect.width()) * size_t(m_rect.height()) * 4);
    }

    void loop(std::stop_token stop) {
        const bool cursorPolled = m_showsCursor;
        // One interval in the past, so the first picture is due at once.
        CaptureClock::TimePoint lastPicture = m_clock->now() - m_interval;
        CaptureClock::TimePoint pointerDue = m_clock->now();
        while (!stop.stop_requested()) {
            // A broken connection does not end the thread: it sleeps without a deadline until
            // stop() wakes it.
            const bool serverGone = m_connection->hasError();
            if (!serverGone) takeEvents();
            const auto now = m_clock->now();
            const auto readyAt = lastPicture + m_interval;
            // The pointer's moves bring no event; its place is looked up at the picture rate.
            const bool pointerLook = cursorPolled && now >= pointerDue;
            // Events and forced pictures stay wanted until look() takes them, so news that comes
            // too early for the rate is kept, not lost.
            const bool wanted = m_force.load() || m_damaged || m_layoutChanged || m_cursorImageChanged;
            if (!serverGone && (wanted || pointerLook) && now >= readyAt) {
                if (look()) {
                    deliver(now);
                    // Moves on only when look() found something to show, so damage on another
                    // display does not hold back the next picture here. It also moves when
                    // deliver() failed to copy, which spaces the retries by one interval.
                    lastPicture = now;
                }
                pointerDue = now + m_interval;
                continue; // replies may have brought events: take them before sleeping
            }
            // With an interval of 20 ms, a picture at 100 ms and damage at 105 ms, the sleep lasts
            // until 120 ms. With nothing wanted and no pointer to look up there is no deadline,
            // and a still screen costs no wakes.
            std::optional<CaptureClock::TimePoint> deadline;
            if (!serverGone && wanted)
                deadline = readyAt;
            else if (!serverGone && cursorPolled)
                deadline = std::max(pointerDue, readyAt);
            sleep(serverGone, deadline);
        }
    }

    // Reads what the server said so far without waiting.
    void takeEvents() {
        xcb_connection_t* c = m_connection->get();
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            // The top bit marks events sent by another client; it is masked off so that the type
            // compares equal.
            const uint8_t type = event->response_type & 0x7f;
            if (type == m_damageEvent)
                m_damaged = true; // no more come until the damage is taken when the picture is
            else if (type == m_cursorEvent)
                m_cursorImageChanged = true;
            else if (m_randrFirstEvent && (type == m_randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                           type == m_randrFirstEvent + XCB_RANDR_NOTIFY))
                m_layoutChanged = true;
        }
    }

    // Sleeps until the server speaks, a picture is forced, the stream stops, or the deadline.
    void sleep(bool serverGone, std::optional<CaptureClock::TimePoint> deadline) {
        // Requests still in xcb's buffer must go out first, or the server would never answer what
        // this sleep waits for.
        xcb_flush(m_connection->get());
        pollfd fds[3] = {{m_wake.get(), POLLIN, 0}, {-1, POLLIN, 0}, {m_clock->wakeFd(), POLLIN, 0}};
        // ppoll() skips a negative descriptor. A broken connection is left out because it could
        // report ready at once each time and turn the sleep into a busy loop.
        if (!serverGone) fds[1].fd = xcb_get_file_descriptor(m_connection->get());
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (deadline) {
            const auto wait = m_clock->sleepUntil(*deadline);
            // A negative wait from the clock means no timeout: the clock then wakes the thread
            // through its own descriptor. Zero makes ppoll() return at once.
            if (wait >= std::chrono::nanoseconds::zero()) {
                timeout.tv_sec = time_t(wait.count() / 1000000000);
                timeout.tv_nsec = long(wait.count() % 1000000000);
                timeoutPointer = &timeout;
            }
        }
        // A timeout and an interrupted call need no distinction, since the loop looks at the flags
        // and the time again either way.
        if (ppoll(fds, 3, timeoutPointer, nullptr) <= 0) return;
        if (fds[0].revents & POLLIN) {
            // Reading sets the counter back to 0; left unread, it would end the following sleeps
            // at once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wake.get(), &count, sizeof count);
        }
        if (fds[2].revents & POLLIN) m_clock->consumeWake();
    }

    // Takes all news since the last look; true when the display's picture should be delivered.
    bool look() {
        xcb_connection_t* c = m_connection->get();
        // Read and lowered in one step, so a force that comes during this look stays up for the
        // next picture.
        bool changed = m_force.exchange(false);
        if (changed) m_changedRows.addAll();
        if (std::exchange(m_layoutChanged, false)) {
            const auto state = RandrState::read(*m_connection);
            const QRect rect = state ? rootRectOf(*state, m_displayID) : QRect();
            if (rect != m_rect) {
                // A display that only moved keeps its segment, as the byte count is the same, but
                // its rows now come from another place on the root window and are all copied
                // again.
                const bool resized = rect.size() != m_rect.size();
                m_rect = rect;
                if (resized) allocate();
                changed = true;
                m_changedRows.addAll();
            }
        }
        if (std::exchange(m_damaged, false)) {
            // Take all damage so far (this re-arms the notification) and see whether it touches us.
            xcb_damage_subtract(c, m_damage, XCB_NONE, m_region);
            auto parts = reply(xcb_xfixes_fetch_region_reply, c, xcb_xfixes_fetch_region(c, m_region));
            // The damage was taken above even for a dark display, so its notification is armed
            // again when the display comes back.
            if (parts && !m_rect.isEmpty()) {
                const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(parts.get());
                const int n = xcb_xfixes_fetch_region_rectangles_length(parts.get());
                for (int i = 0; i < n; ++i) {
                    const QRect part(r[i].x, r[i].y, r[i].width, r[i].height);
                    if (!part.intersects(m_rect)) continue;
                    changed = true;
                    m_changedRows.add(part, m_rect);
                }
            }
        }
        // Comes after the flags are taken, or they would keep the loop busy with a dark display. A
        // forced picture is used up here too, but the display's return changes the rectangle and
        // so brings a picture by itself.
        if (m_rect.isEmpty()) return false; // switched off: nothing to show until it comes back
        if (m_showsCursor && updateCursor()) changed = true;
        return changed;
    }

    // True when the pointer's look over the display changed.
    bool updateCursor() {
        xcb_connection_t* c = m_connection->get();
        const QRect before = m_cursor.valid ? m_cursor.rootRect : QRect();
        // The image is fetched again only after a cursor event or a failed fetch; for plain moves
        // the position below is enough.
        if (m_cursorImageChanged || !m_cursor.valid) {
            m_cursorImageChanged = false;
            auto image = reply(xcb_xfixes_get_cursor_image_reply, c, xcb_xfixes_get_cursor_image(c));
            if (!image) {
                // Leaves the image to be fetched at the next look. If the old pointer was on the
                // display, a picture is needed to take it away.
                m_cursor.valid = false;
                return before.intersects(m_rect);
            }
            m_cursorHotSpot = QPoint(image->xhot, image->yhot);
            const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
            m_cursor.argb.assign(pixels, pixels + size_t(image->width) * image->height);
            // The image hangs from its hot spot: a pointer at (500, 300) with hot spot (4, 2) puts
            // the top left corner at (496, 298).
            m_cursor.rootRect =
                QRect(image->x - image->xhot, image->y - image->yhot, image->width, image->height);
            // A cursor event may bring the image already held; the same serial then counts as no
            // new image and the position decides.
            const bool newImage = !m_cursor.valid || image->cursor_serial != m_cursor.serial;
            m_cursor.serial = image->cursor_serial;
            m_cursor.valid = true;
            if (newImage && (before.intersects(m_rect) || m_cursor.rootRect.intersects(m_rect))) return true;
        }
        auto pointer = reply(xcb_query_pointer_reply, c, xcb_query_pointer(c, m_connection->root()));
        // The pointer is on another X screen, where its coordinates mean nothing for this root
        // window.
        if (!pointer || !pointer->same_screen) return false;
        m_cursor.rootRect.moveTopLeft(QPoint(pointer->root_x, pointer->root_y) - m_cursorHotSpot);
        // Both places count: a pointer leaving the display must vanish from it, and one entering
        // must appear. Moves wholly on other monitors bring no picture.
        return m_cursor.rootRect != before &&
               (before.intersects(m_rect) || m_cursor.rootRect.intersects(m_rect));
    }

    void deliver(CaptureClock::TimePoint now) {
        xcb_connection_t* c = m_connection->get();
        // The pointer drawn into the last picture goes, and is drawn where it is now: both places change.
        m_changedRows.add(m_cursorDrawn, m_rect);
        const bool drawsCursor = m_showsCursor && m_cursor.valid;
        if (drawsCursor) m_changedRows.add(m_cursor.rootRect, m_rect);
        const int top = std::max(0, m_changedRows.top());
        const int bottom = std::min(m_rect.height(), m_changedRows.bottom());
        // Also places the copy in the segment: with a width of 2048 the stride is 8192, so row 50
        // starts at byte 409600 and the rows around it keep their old content.
        const int stride = m_rect.width() * 4;
        uint8_t* pixels = nullptr;
        XcbReply<xcb_get_image_reply_t> plain;
        if (m_segment) {
            // The segment holds the last picture: only the changed rows are copied again (a still
            // text page with a character typed: ~0.1 instead of ~2.4 ms at 2048 x 1536, bench/pipeline).
            bool copied = true;
            if (bottom > top)
                copied = bool(reply(xcb_shm_get_image_reply, c,
                                    xcb_shm_get_image(c, m_connection->root(), int16_t(m_rect.x()),
                                                      int16_t(m_rect.y() + top), uint16_t(m_rect.width()),
                                                      uint16_t(bottom - top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                      m_segment->id(), uint32_t(top) * uint32_t(stride))));
            if (copied) pixels = m_segment->data();
        } else {
            // Without shared memory the whole display is fetched each time. The reply owns the
            // pixels and is declared outside this branch so that they last until the receiver
            // returns.
            plain = reply(xcb_get_image_reply, c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_connection->root(),
                                        int16_t(m_rect.x()), int16_t(m_rect.y()), uint16_t(m_rect.width()),
                                        uint16_t(m_rect.height()), ~0u));
            if (plain && xcb_get_image_data_length(plain.get()) >= m_rect.width() * m_rect.height() * 4)
                pixels = xcb_get_image_data(plain.get());
        }
        if (!pixels) {
            // The layout is changing under us: try again after its notification.
            m_force.store(true);
            return;
        }
        m_cursorDrawn = QRect();
        if (drawsCursor) {
            compositeCursor(pixels, stride, m_rect, m_cursor);
            m_cursorDrawn = m_cursor.rootRect;
        }
        CapturedPicture picture;
        // The pixels lie in the segment or in the reply, so they hold only during the callback:
        // the next picture overwrites the one, and returning from here frees the other.
        picture.bgra = pixels;
        picture.stride = stride;
        picture.width = m_rect.width();
        picture.height = m_rect.height();
        picture.timestamp = now.time_since_epoch();
        // A change drawn after the damage was taken but before the copy may be in this picture without
        // being in its rows; its damage brings the next picture, whose rows include it.
        picture.changedTop = top;
        picture.changedBottom = bottom;
        // Cleared only once the rows have been copied and put into the picture.
        m_changedRows.clear();
        m_onPicture(picture);
    }

    std::unique_ptr<XcbConnection> m_connection;
    const uint32_t m_displayID;
    QRect m_rect; // root coordinates
    const std::chrono::nanoseconds m_interval;
    const bool m_showsCursor;
    ScreenCapture::PictureCallback m_onPicture;

    std::unique_ptr<ShmSegment> m_segment;
    // 0 also means that there is nothing on the server to release.
    xcb_damage_damage_t m_damage = 0;
    xcb_xfixes_region_t m_region = 0;
    uint8_t m_damageEvent = 0;
    uint8_t m_cursorEvent = 0;
    uint8_t m_randrFirstEvent = 0;
    CursorImage m_cursor;
    QRect m_cursorDrawn; // root coordinates of the pointer drawn into the last picture delivered
    ChangedRows m_changedRows;
    // Kept from the last image, because a pointer query gives the position without the hot spot.
    QPoint m_cursorHotSpot;
    // Starts true so that the first look fetches the image without waiting for an event.
    bool m_cursorImageChanged = true;
    bool m_damaged = false;
    bool m_layoutChanged = false;
    std::atomic<bool> m_force{true}; // the first picture always comes
    const std::shared_ptr<CaptureClock> m_clock;
    EventFd m_wake; // forced pictures and stop
    // Declared last and so destroyed first, before the members the loop uses.
    std::jthread m_thread;
};

} // namespace

// A null clock means the steady one. The clock is handed on to the streams started here.
X11ScreenCapture::X11ScreenCapture(QString displayName, std::shared_ptr<CaptureClock> clock)
    : m_displayName(std::move(displayName)), m_clock(clock ? std::move(clock) : CaptureClock::steady()) {}

namespace {
class SteadyCaptureClock final : public CaptureClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::nanoseconds sleepUntil(TimePoint deadline) const override {
        // A deadline already past gives zero, never a negative value, which the capture thread
        // would take as "no timeout".
        return std::max(std::chrono::nanoseconds::zero(), deadline - now());
    }
};
} // namespace

std::shared_ptr<CaptureClock> CaptureClock::steady() {
    return std::make_shared<SteadyCaptureClock>(); // no state: each capture may have its own
}

// Uses a connection of its own for the one query. On failure the caller's list stays untouched, as
// it is cleared only after the layout was read.
bool X11ScreenCapture::capturableScreens(std::vector<CapturableDisplay>* displays, CaptureError* error) {
    QString why;
    auto connection = XcbConnection::open(m_displayName, &why);
    if (!connection) {
        setError(error, CaptureError::kNoServer, why);
        return false;
    }
    const auto state = RandrState::read(*connection, &why);
    if (!state) {
        setError(error, CaptureError::kUnsupported, why);
        return false;
    }
    displays->clear();
    // Positions are given relative to the main display, while the streams work in root
    // coordinates.
    const QPoint origin = state->mainOrigin();
    for (const RandrOutput* output : state->activeOutputs())
        displays->push_back({output->id, state->crtc(output->crtc)->rect.translated(-origin)});
    return true;
}

// The stream gets a connection to itself, so its thread shares no event queue with other users of
// the server. Null means failure, with the reason in error.
std::unique_ptr<CaptureStream> X11ScreenCapture::start(uint32_t displayID,
                                                       const CaptureConfiguration& configuration,
                                                       PictureCallback onPicture, CaptureError* error) {
    QString why;
    auto connection = XcbConnection::open(m_displayName, &why);
    if (!connection) {
        setError(error, CaptureError::kNoServer, why);
        return nullptr;
    }
    const auto state = RandrState::read(*connection, &why);
    if (!state) {
        setError(error, CaptureError::kUnsupported, why);
        return nullptr;
    }
    const QRect rect = rootRectOf(*state, displayID);
    if (rect.isEmpty()) {
        setError(error, CaptureError::kDisplayNotFound,
                 QStringLiteral("display %1 is not an active display").arg(displayID));
        return nullptr;
    }
    auto stream = std::make_unique<X11CaptureStream>(std::move(connection), displayID, rect, configuration,
                                                     std::move(onPicture), m_clock);
    // On failure the stream is destroyed here, before a thread exists, so the receiver is never
    // called.
    if (!stream->prepare(error)) return nullptr;
    stream->run();
    return stream;
}

} // namespace velmora::x11

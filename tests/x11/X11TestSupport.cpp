/*
 * Helpers for tests that talk to a real X server: waiting for events or conditions, changing an
 * output's mode from outside, and drawing a plain window. The waits run on a steady clock and need
 * no event loop. TestWindow builds on waitForEvent to learn that it is on screen, and on a request
 * with a reply to learn that a fill is done. DummyXorgStand starts the server first, then opens
 * its three clients by the server's display name.
 */
#include "X11TestSupport.h"

#include "StandUnavailable.h"
#include "platform/x11/CvtTimings.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"

#include <poll.h>
#include <thread>

namespace velmora::test {

// The queue is drained before the deadline is looked at, so an event already received is found
// even with a zero timeout. Rejected events are gone for later calls too, so wait for events in
// the order they are expected.
x11::XcbReply<xcb_generic_event_t> waitForEvent(const x11::XcbConnection& c,
                                                const std::function<bool(const xcb_generic_event_t*)>& accept,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (x11::XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c.get())}) {
            if (accept(event.get())) return event;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || c.hasError()) return nullptr;
        pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
        // Sleeps until the socket is readable, but 50 ms at most, before looking again: with 120
        // ms left and a silent server the waits are about 50, 50 and 20 ms.
        poll(&p, 1, int(std::min<long>(left.count(), 50)));
    }
}

// Works only on an output that is already lit; an unknown or dark one gives false before anything
// is created. The grab object lives until the return, spanning both reads and the apply.
bool setOutputModeBehind(const x11::XcbConnection& c, uint32_t output, QSize size) {
    xcb_connection_t* conn = c.get();
    x11::ServerGrab grab(conn);
    auto state = x11::RandrState::read(c);
    if (!state || !state->output(output)) return false;
    const x11::RandrCrtc* crtc = state->crtc(state->output(output)->crtc);
    if (!crtc || !crtc->inUse()) return false;
    // The CRTC pointer comes from the first state, which is replaced further down, so its id and
    // position are copied out now.
    const xcb_randr_crtc_t crtcID = crtc->id;
    // Relative to the main origin: a CRTC at x 1540 with the main origin at x 100 gives 1440.
    const QPoint globalOrigin = crtc->rect.topLeft() - state->mainOrigin();

    // 800 by 600 gives "user-800x600", 12 bytes; that length goes into both the mode info and the
    // request.
    const QByteArray name = QStringLiteral("user-%1x%2").arg(size.width()).arg(size.height()).toLatin1();
    const xcb_randr_mode_info_t info =
        x11::randrModeInfo(x11::cvtTimings(size.width(), size.height()), uint16_t(name.size()));
    auto created =
        x11::reply(xcb_randr_create_mode_reply, conn,
                   xcb_randr_create_mode(conn, c.root(), info, uint32_t(name.size()), name.constData()));
    if (!created) return false;
    if (x11::check(conn, xcb_randr_add_output_mode_checked(conn, output, created->mode))) return false;
    // Read again after the mode was created and added, so that the layout starts from a state
    // taken with it in place.
    state = x11::RandrState::read(c);
    if (!state) return false;
    x11::RandrLayout layout(*state);
    layout.light(crtcID, output, created->mode, size, globalOrigin);
    return layout.apply(c) == x11::RandrLayout::Result::Applied;
}

void DummyXorgStand::SetUp() {
    QString why;
    server = XServer::startDummyXorg(&why);
    if (!server) VELMORA_STAND_UNAVAILABLE() << "no dummy Xorg: " << why.toStdString();
    connection = x11::XcbConnection::open(server->displayName(), &why);
    ASSERT_TRUE(connection) << why.toStdString();
    backend = x11::X11Desktop::open(server->displayName(), &why);
    ASSERT_TRUE(backend) << why.toStdString();
    configuration = x11::X11DisplayConfiguration::open(server->displayName(), &why);
    ASSERT_TRUE(configuration) << why.toStdString();
}

// The condition is tested before the clock, so it runs at least once, and a success seen after the
// last sleep still counts.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Keeps a reference to the connection, which must outlive the window because the destructor still
// sends requests on it.
TestWindow::TestWindow(const x11::XcbConnection& c, QRect rootRect, uint32_t eventMask, uint32_t background)
    : m_connection(c) {
    xcb_connection_t* conn = c.get();
    m_window = xcb_generate_id(conn);
    // The values must follow the order of the mask bits: background, override-redirect, events.
    // Exposure is added whatever the caller asks for, because the wait below depends on it.
    const uint32_t values[] = {background, 1, eventMask | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, m_window, c.root(), int16_t(rootRect.x()),
                      int16_t(rootRect.y()), uint16_t(rootRect.width()), uint16_t(rootRect.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    m_gc = xcb_generate_id(conn);
    xcb_create_gc(conn, m_gc, m_window, 0, nullptr);
    xcb_map_window(conn, m_window);
    xcb_flush(conn);
    const xcb_window_t w = m_window;
    // The mask strips the bit that marks events sent by another client. Other events arriving
    // before the exposure are dropped; if none comes in time, mapped() stays false.
    m_mapped = waitForEvent(c, [w](const xcb_generic_event_t* e) {
                   return (e->response_type & 0x7f) == XCB_EXPOSE &&
                          reinterpret_cast<const xcb_expose_event_t*>(e)->window == w;
               }) != nullptr;
}

TestWindow::~TestWindow() {
    xcb_free_gc(m_connection.get(), m_gc);
    xcb_destroy_window(m_connection.get(), m_window);
    xcb_flush(m_connection.get());
}

void TestWindow::fill(QRect rect, uint32_t rgb) {
    xcb_connection_t* c = m_connection.get();
    const uint32_t foreground = rgb;
    xcb_change_gc(c, m_gc, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t r{int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                            uint16_t(rect.height())};
    xcb_poly_fill_rectangle(c, m_window, m_gc, 1, &r);
    // A round trip: the fill is done once the server answers a later request.
    x11::reply(xcb_get_input_focus_reply, c, xcb_get_input_focus(c));
}

} // namespace velmora::test

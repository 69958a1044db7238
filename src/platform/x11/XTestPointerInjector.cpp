/*
 * Moves the pointer and works the left button on an X server through XTEST fake input. open()
 * builds an injector once the server has shown that it has the extension and answers for it.
 * post() shifts a global position by the main display's origin, read from the cached RandR layout,
 * and sends the result as root window coordinates.
 */
#include "platform/x11/XTestPointerInjector.h"

#include "platform/x11/RandrState.h"
#include "platform/x11/XcbSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <xcb/xtest.h>

namespace velmora::x11 {

namespace {

int16_t toCoordinate(double value) {
    // Halves round away from zero, and the clamp comes before the cast because X coordinates are
    // 16 bit: 2.5 becomes 3 and 40000 becomes 32767.
    const double r = std::round(value);
    return int16_t(std::clamp(r, double(std::numeric_limits<int16_t>::min()),
                              double(std::numeric_limits<int16_t>::max())));
}

} // namespace

std::unique_ptr<XTestPointerInjector> XTestPointerInjector::open(const QString& displayName, QString* why) {
    auto connection = XcbConnection::open(displayName, why);
    if (!connection) return nullptr;
    xcb_connection_t* c = connection->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) {
        if (why) *why = QStringLiteral("the X server has no XTEST extension");
        return nullptr;
    }
    auto version = reply(xcb_test_get_version_reply, c, xcb_test_get_version(c, 2, 2));
    if (!version) {
        if (why) *why = QStringLiteral("the X server did not answer the XTEST version query");
        return nullptr;
    }
    return std::unique_ptr<XTestPointerInjector>(new XTestPointerInjector(std::move(connection)));
}

// m_connection copies the pointer before m_layout moves it away; this relies on m_connection being
// declared first.
XTestPointerInjector::XTestPointerInjector(std::shared_ptr<XcbConnection> connection)
    : m_connection(connection), m_layout(std::make_unique<RandrStateCache>(std::move(connection))) {}

XTestPointerInjector::~XTestPointerInjector() = default;

bool XTestPointerInjector::post(Event event, QPointF globalPosition) {
    xcb_connection_t* c = m_connection->get();
    if (m_connection->hasError()) return false;
    const auto layout = m_layout->current();
    const QPoint mainOrigin = layout ? layout->mainOrigin() : QPoint(0, 0);
    // With the main display's origin at x 1920, global x 10 becomes root x 1930.
    const int16_t x = toCoordinate(globalPosition.x() + mainOrigin.x());
    const int16_t y = toCoordinate(globalPosition.y() + mainOrigin.y());
    const xcb_window_t root = m_connection->root();

    // A press or release happens where the event says, so the pointer goes there first.
    xcb_void_cookie_t cookie =
        xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    if (event != Event::Moved) {
        const uint8_t type = event == Event::LeftDown ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
        // A refused motion ends the call here, so the button is not pressed or released at the
        // wrong place.
        if (check(c, cookie) != 0) return false;
        cookie = xcb_test_fake_input_checked(c, type, XCB_BUTTON_INDEX_1, XCB_CURRENT_TIME, root, 0, 0, 0);
    }
    // check() also gives 0 when the connection breaks during the wait, so hasError() has to be
    // asked as well.
    return check(c, cookie) == 0 && !m_connection->hasError();
}

} // namespace velmora::x11

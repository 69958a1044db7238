/*
 * Opens an X connection on the screen that the display name selects, and looks up atoms over it by
 * name.
 */
#include "platform/x11/XcbSupport.h"

#include <cstring>

namespace velmora::x11 {

std::unique_ptr<XcbConnection> XcbConnection::open(const QString& displayName, QString* why) {
    const QByteArray name = displayName.toLocal8Bit();
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (const int error = xcb_connection_has_error(c)) {
        // xcb_connect() returns an object even on failure, and that object still has to be
        // released.
        xcb_disconnect(c);
        if (why)
            *why = QStringLiteral("cannot connect to the X server %1 (xcb error %2)")
                       .arg(displayName.isEmpty() ? qEnvironmentVariable("DISPLAY") : displayName)
                       .arg(error);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Display ":0.1" gives screenNumber 1, so one step is taken; on a server with a single screen
    // that leaves rem at 0 and open() fails.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        if (why) *why = QStringLiteral("the X server has no screen %1").arg(screenNumber);
        return nullptr;
    }
    return std::unique_ptr<XcbConnection>(new XcbConnection(c, it.data));
}

xcb_atom_t XcbConnection::atom(const char* name, bool onlyIfExists) const {
    // Blocks for a server round trip. An atom that does not exist and a failed request both come
    // back as XCB_ATOM_NONE.
    auto r = reply(xcb_intern_atom_reply, m_connection,
                   xcb_intern_atom(m_connection, onlyIfExists, uint16_t(std::strlen(name)), name));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace velmora::x11

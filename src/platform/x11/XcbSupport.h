#pragma once

// Owners for xcb's C handles, shared by the X11 implementations of the desktop interfaces.

#include <QString>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace velmora::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Replies and errors from xcb are malloc'd and must be freed by the caller.
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

using XcbError = XcbReply<xcb_generic_error_t>;

// Wraps an xcb_*_reply call: XcbReply<T> r = reply(xcb_foo_reply, c, xcb_foo(c, ...), &error);
template <typename T, typename Cookie>
XcbReply<T> reply(T* (*fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c,
                  Cookie cookie, XcbError* error = nullptr) {
    xcb_generic_error_t* e = nullptr;
    XcbReply<T> r(fn(c, cookie, &e));
    if (error)
        error->reset(e);
    else
        std::free(e);
    return r;
}

// Sends a checked request's cookie and waits for its outcome; returns the X error code or 0.
inline int check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    XcbError e(xcb_request_check(c, cookie));
    return e ? e->error_code : 0;
}

// One connection to an X server, closed on destruction.
class XcbConnection {
  public:
    // Empty name: $DISPLAY. Returns null with the reason when the server does not answer.
    static std::unique_ptr<XcbConnection> open(const QString& displayName, QString* why);

    ~XcbConnection() { xcb_disconnect(m_connection); }
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return m_connection; }
    xcb_screen_t* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    bool hasError() const { return xcb_connection_has_error(m_connection) != 0; }

    xcb_atom_t atom(const char* name, bool onlyIfExists = true) const;

  private:
    XcbConnection(xcb_connection_t* c, xcb_screen_t* s) : m_connection(c), m_screen(s) {}
    xcb_connection_t* m_connection;
    xcb_screen_t* m_screen;
};

// Holds the server grabbed for a sequence of requests that must not interleave with other clients.
class ServerGrab {
  public:
    explicit ServerGrab(xcb_connection_t* c) : m_connection(c) { xcb_grab_server(c); }
    ~ServerGrab() {
        xcb_ungrab_server(m_connection);
        xcb_flush(m_connection);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

  private:
    xcb_connection_t* m_connection;
};

} // namespace velmora::x11

#pragma once

// Top-level windows of another process as a window manager sees them: found by name, closed by the close
// button's message. For the window's end-to-end test and the memory benchmark.

#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace velmora::test {

// A direct child of the root window (there is no window manager) by its WM_NAME.
class TopLevelWindows {
  public:
    explicit TopLevelWindows(const QString& display)
        : c_(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~TopLevelWindows() { xcb_disconnect(c_); }

    // The viewable one when several have the name (the tray icon's hidden window may carry it too).
    xcb_window_t findTopLevel(const QByteArray& name) {
        xcb_window_t found = XCB_WINDOW_NONE;
        xcb_window_t hidden = XCB_WINDOW_NONE;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return found;
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
            if (p && QByteArray(static_cast<const char*>(xcb_get_property_value(p)),
                                xcb_get_property_value_length(p)) == name) {
                if (isViewable(children[i]))
                    found = children[i];
                else if (hidden == XCB_WINDOW_NONE)
                    hidden = children[i];
            }
            free(p);
        }
        free(tree);
        return found != XCB_WINDOW_NONE ? found : hidden;
    }

    bool isViewable(xcb_window_t w) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return viewable;
    }

    // What a window manager's close button sends.
    void requestClose(xcb_window_t w) {
        const xcb_atom_t protocols = atom("WM_PROTOCOLS");
        xcb_client_message_event_t e;
        std::memset(&e, 0, sizeof e);
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = protocols;
        e.data.data32[0] = atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c_);
    }

  private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
};

} // namespace velmora::test

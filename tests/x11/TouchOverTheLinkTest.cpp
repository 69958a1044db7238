// Touches from the simulated tablet turned into real pointer events on an X server, through the connection
// manager and the X11 desktop's XTest pointer.
#include "LinkStand.h"
#include "StandUnavailable.h"
#include "XServer.h"

#include <gtest/gtest.h>
#include <platform/x11/XTestPointerInjector.h>
#include <xcb/xcb.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Touches on a real X server: the pointer lands where the touch says within the virtual display.
struct TouchOnX : LinkStand {
    std::unique_ptr<XServer> server;
    std::unique_ptr<x11::XTestPointerInjector> injector;
    xcb_connection_t* xcb = nullptr;

    void SetUp() override {
        LinkStand::SetUp();
        QString why;
        server = XServer::startXvfb(&why, QSize(1600, 1000));
        if (!server) VELMORA_STAND_UNAVAILABLE() << "no X server: " << why.toStdString();
        injector = x11::XTestPointerInjector::open(server->displayName(), &why);
        ASSERT_TRUE(injector) << why.toStdString();
        surface.post = [this](QPointF at, bool click) {
            using Event = x11::XTestPointerInjector::Event;
            if (!click) return injector->post(Event::Moved, at);
            return injector->post(Event::LeftDown, at) && injector->post(Event::LeftUp, at);
        };
        xcb = xcb_connect(server->displayName().toLocal8Bit().constData(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(xcb));
    }
    void TearDown() override {
        if (xcb) xcb_disconnect(xcb);
        LinkStand::TearDown();
        injector.reset();
        server.reset();
    }
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root; }
    QPoint pointerPosition() {
        auto* reply = xcb_query_pointer_reply(xcb, xcb_query_pointer(xcb, root()), nullptr);
        QPoint p(reply->root_x, reply->root_y);
        free(reply);
        return p;
    }
};

TEST_F(TouchOnX, TouchMovesThePointerAndClicksAWindowThere) {
    // A window over the virtual display's area that listens for button events.
    const xcb_window_t window = xcb_generate_id(xcb);
    const uint32_t values[] = {XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(xcb, XCB_COPY_FROM_PARENT, window, root(), 100, 50, 800, 600, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    xcb_map_window(xcb, window);
    xcb_flush(xcb);
    xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr);
    free(sync);

    auto device = startDevice();
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));

    ASSERT_TRUE(device->command("touch 1 0.25 0.25").ok); // no virtual display yet: nothing moves
    // A marker: messages are handled in order, so once its screen size shows, the touch was handled.
    ASSERT_TRUE(device->command("screen 1000x700").ok);
    ASSERT_TRUE(waitUntil([&] { return manager->tabletScreenWidth() == 1000; }));
    const QPoint before = pointerPosition();
    EXPECT_NE(before, QPoint(300, 200));

    surface.rect = QRect(100, 50, 800, 600);
    ASSERT_TRUE(device->command("touch 2 0.5 0.5").ok);
    ASSERT_TRUE(waitUntil([&] { return pointerPosition() == QPoint(500, 350); }))
        << pointerPosition().x() << "," << pointerPosition().y();
    std::vector<uint8_t> kinds;
    ASSERT_TRUE(waitUntil([&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
            kinds.push_back(event->response_type & 0x7f);
            free(event);
        }
        return kinds.size() >= 2;
    }));
    EXPECT_EQ(kinds, (std::vector<uint8_t>{XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));

    ASSERT_TRUE(device->command("touch 0 1.0 1.0").ok);
    EXPECT_TRUE(waitUntil([&] { return pointerPosition() == QPoint(899, 649); }))
        << "the far corner is the display's last pixel: " << pointerPosition().x() << ","
        << pointerPosition().y();
}

} // namespace

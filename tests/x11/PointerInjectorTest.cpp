// XTest pointer injection on a real X server: where the pointer lands and what a window receives.

#include "StandUnavailable.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/XTestPointerInjector.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// Checks where injected pointer events land and what a window receives, against a virtual X server
// that SetUp starts anew for each fixture test. The injector posts over its own connection, and
// m_connection looks at the result from outside, either by querying the pointer or by reading the
// events of a window it created. SetUp has to start the server first, because both connections
// need its display name. The last test needs no server and covers a refused open.
class PointerInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        m_server = XServer::startXvfb(&why);
        if (!m_server) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
        m_connection = x11::XcbConnection::open(m_server->displayName(), &why);
        ASSERT_TRUE(m_connection) << why.toStdString();
        m_injector = x11::XTestPointerInjector::open(m_server->displayName(), &why);
        ASSERT_TRUE(m_injector) << why.toStdString();
    }

    // A failed query gives (-1, -1), which no test expects, so a lost connection shows up as a
    // mismatch and not as a valid position.
    QPoint pointer() const {
        xcb_connection_t* c = m_connection->get();
        auto r = x11::reply(xcb_query_pointer_reply, c, xcb_query_pointer(c, m_connection->root()));
        return r ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
    }

    std::unique_ptr<XServer> m_server;
    std::unique_ptr<x11::XcbConnection> m_connection;
    std::unique_ptr<x11::XTestPointerInjector> m_injector;
};

TEST_F(PointerInjection, MoveLandsOnTheRoundedPositionAndStaysOnScreen) {
    struct Case {
        QPointF global;
        QPoint expected;
    };
    const Case cases[] = {
        {{100.4, 200.6}, {100, 201}}, {{0, 0}, {0, 0}},
        {{1439, 899}, {1439, 899}},   {{5000, -20}, {1439, 0}}, // the server keeps the pointer on the screen
        {{-1e9, 1e9}, {0, 899}}, // far outside the 16-bit range: clamped, not wrapped
    };
    // The query runs on another connection right after post() returns, with no wait between them,
    // so this relies on the move having taken effect by then. 100.4 goes down to 100 and 200.6 up
    // to 201.
    for (const Case& c : cases) {
        EXPECT_TRUE(m_injector->post(x11::XTestPointerInjector::Event::Moved, c.global));
        EXPECT_EQ(pointer(), c.expected) << "for " << c.global.x() << "," << c.global.y();
    }
}

TEST_F(PointerInjection, PressAndReleaseReachTheWindowUnderThePosition) {
    TestWindow window(*m_connection, QRect(200, 150, 100, 80),
                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
    ASSERT_TRUE(window.mapped());

    // The mask drops the top bit of the response type, which X sets on events made with SendEvent,
    // so only the event code is compared.
    auto buttonEvent = [&](uint8_t type) {
        return waitForEvent(*m_connection,
                            [&](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == type; });
    };

    ASSERT_TRUE(m_injector->post(x11::XTestPointerInjector::Event::LeftDown, QPointF(250, 170)));
    auto press = buttonEvent(XCB_BUTTON_PRESS);
    ASSERT_TRUE(press);
    auto* p = reinterpret_cast<xcb_button_press_event_t*>(press.get());
    EXPECT_EQ(p->event, window.id());
    EXPECT_EQ(p->detail, XCB_BUTTON_INDEX_1);
    // Event coordinates are relative to the window, whose corner is at (200, 150): 250 - 200 = 50
    // and 170 - 150 = 20.
    EXPECT_EQ(p->event_x, 50);
    EXPECT_EQ(p->event_y, 20);

    // The release carries its own position: a drag ends where the finger lifted.
    ASSERT_TRUE(m_injector->post(x11::XTestPointerInjector::Event::LeftUp, QPointF(260, 190)));
    auto release = buttonEvent(XCB_BUTTON_RELEASE);
    ASSERT_TRUE(release);
    auto* r = reinterpret_cast<xcb_button_release_event_t*>(release.get());
    EXPECT_EQ(r->event, window.id());
    EXPECT_EQ(r->detail, XCB_BUTTON_INDEX_1);
    EXPECT_EQ(r->event_x, 60);
    EXPECT_EQ(r->event_y, 40);
    EXPECT_EQ(pointer(), QPoint(260, 190));
}

TEST_F(PointerInjection, PostFailsOnceTheServerIsGone) {
    ASSERT_TRUE(m_injector->post(x11::XTestPointerInjector::Event::Moved, QPointF(10, 10)));
    // The observing connection is closed while its server still runs; only the injector is left
    // holding a connection to a dead server.
    m_connection.reset();
    m_server.reset();
    EXPECT_FALSE(m_injector->post(x11::XTestPointerInjector::Event::Moved, QPointF(20, 20)));
    EXPECT_FALSE(m_injector->post(x11::XTestPointerInjector::Event::LeftDown, QPointF(20, 20)));
}

TEST(PointerInjectorOpen, RefusesAServerThatDoesNotAnswer) {
    QString why;
    EXPECT_FALSE(x11::XTestPointerInjector::open(QStringLiteral(":65000"), &why));
    EXPECT_FALSE(why.isEmpty());
}

} // namespace
} // namespace velmora::test

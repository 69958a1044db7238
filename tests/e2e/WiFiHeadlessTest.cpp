// The real velmora binary, headless, on a dummy Xorg, finding a simulated tablet on the DNS-SD stand:
// the whole loop a user gets from a tablet on the same network.
#include "AvahiStand.h"
#include "DeviceSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Escaping matters because the log lines searched for start with brackets: unescaped, "[App]"
// would be a character class that matches a single letter.
QRegularExpression literal(const QString& text) {
    return QRegularExpression(QRegularExpression::escape(text));
}

// Opens a connection of its own for each call and asks for the pointer in root window coordinates,
// the same space the display bounds are compared in. Empty when the server can't be reached or
// gives no reply.
std::optional<QPoint> pointerAt(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    std::optional<QPoint> p;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
            p = QPoint(r->root_x, r->root_y);
            // xcb hands over replies allocated with malloc, so the caller has to free them.
            free(r);
        }
    }
    // Also needed after a failed connect: xcb_connect returns an object to release even then,
    // never null.
    xcb_disconnect(c);
    return p;
}

TEST(WiFiHeadless, TrustedTabletOnTheNetworkGetsItsDisplayStreamedAndTouches) {
    AvahiStand stand;
    QString why;
    // A machine that lacks the DNS-SD stand or the dummy Xorg skips the test; from here on, a
    // setup step that fails is a failure.
    if (!stand.start(&why)) GTEST_SKIP() << "no DNS-SD stand: " << why.toStdString();
    auto x = XServer::startDummyXorg(&why);
    if (!x) GTEST_SKIP() << why.toStdString();
    auto config = x11::X11DisplayConfiguration::open(x->displayName(), &why);
    ASSERT_TRUE(config) << why.toStdString();

    // The process id keeps test processes running at the same time from using one name. The same
    // string is published, trusted on the command line and looked for in the log.
    const QString name = QStringLiteral("Living Room %1").arg(::getpid());
    const QSize tablet(1024, 768);
    DeviceSim::Options options;
    options.args = {"--wifi", name, "--screen", "1024x768"};
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();
    // Waits for the publication first, so that the timeouts below cover only Velmora's own search
    // and connection.
    ASSERT_TRUE(device->waitForEvent("published", 10000)) << device->output().toStdString();

    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", x->displayName());
    velmora.environment().insert("DBUS_SYSTEM_BUS_ADDRESS", stand.busAddress());
    ASSERT_TRUE(velmora.start({"--headless", "--trust-wifi", name}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Trusting the WiFi device " + name)))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[Velmora] [WiFi] Auto-connecting to " + name), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over WiFi"), 15000))
        << velmora.output().toStdString();
    // The log has the multiplication sign U+00D7 between the numbers, not the letter x.
    ASSERT_TRUE(velmora.waitForLine(literal("[App] iPad connected with resolution 1024\u00D7768"), 15000))
        << velmora.output().toStdString();

    // The display is made at the tablet's size and streamed; the tablet decodes without errors.
    std::optional<ActiveDisplay> made;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The size alone could also fit the main display, so that one is ruled out.
            for (const ActiveDisplay& d : config->activeDisplays(16))
                if (d.pixelSize == tablet && !d.isMain) made = d;
            return made.has_value();
        },
        20000))
        << velmora.output().toStdString();
    auto frame = device->waitForEvent(
        [&](const QJsonObject& e) {
            return e["event"] == "frame" && e["decoded"].toBool() && e["width"].toInt() == tablet.width() &&
                   e["height"].toInt() == tablet.height();
        },
        30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // A touch in the middle of the tablet lands in the middle of the display.
    const QPoint centre = made->bounds.topLeft() + QPoint(tablet.width() / 2, tablet.height() / 2);
    // Half of each side of 1024x768 is 512,384 from the display's top left corner, which is
    // `centre`.
    ASSERT_TRUE(device->command("touch 0 0.5 0.5").ok);
    std::optional<QPoint> pointer;
    EXPECT_TRUE(waitUntil(
        [&] {
            pointer = pointerAt(x->displayName());
            // The two axes share the tolerance: one pixel off on both passes, two off on one and
            // one on the other does not.
            return pointer && (*pointer - centre).manhattanLength() <= 2;
        },
        10000))
        << "pointer at " << (pointer ? pointer->x() : -1) << "," << (pointer ? pointer->y() : -1);

    // Zero means it ended by itself after SIGTERM; a process that had to be killed gives -1.
    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
}

} // namespace

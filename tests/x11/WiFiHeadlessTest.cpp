// The real velmora binary, headless, on a dummy Xorg, finding a simulated tablet on the DNS-SD stand:
// the whole loop a user gets from a tablet on the same network.
#include "AvahiStand.h"
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "StandUnavailable.h"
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

// Runs the program as a separate process against a private X server, a private DNS-SD bus and a
// simulated tablet, and follows it from discovery to shutdown. Its log lines are awaited in the
// order trust, auto-connect, link, resolution. After that the checks leave the log: the display is
// looked up on the X server, the frame is reported by the tablet, and a touch sent from the tablet
// must move the server's pointer.
TEST(WiFiHeadless, TrustedTabletOnTheNetworkGetsItsDisplayStreamedAndTouches) {
    AvahiStand stand;
    QString why;
    if (!stand.start(&why)) VELMORA_STAND_UNAVAILABLE() << "no DNS-SD stand: " << why.toStdString();
    auto x = XServer::startDummyXorg(&why);
    if (!x) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
    auto config = x11::X11DisplayConfiguration::open(x->displayName(), &why);
    ASSERT_TRUE(config) << why.toStdString();

    // The process ID keeps the name apart from that of another test run going on at the same time.
    const QString name = QStringLiteral("Living Room %1").arg(::getpid());
    const QSize tablet(1024, 768);
    DeviceSim::Options options;
    options.args = {"--wifi", name, "--screen", "1024x768"};
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();
    // The tablet is announced before the program starts, so discovery has something to find from
    // the outset.
    ASSERT_TRUE(device->waitForEvent("published", 10000)) << device->output().toStdString();

    VelmoraProcess velmora;
    // Both variables must be set before start(), as a process receives its environment when it is
    // launched.
    velmora.environment().insert("DISPLAY", x->displayName());
    velmora.environment().insert("DBUS_SYSTEM_BUS_ADDRESS", stand.busAddress());
    ASSERT_TRUE(velmora.start({"--headless", "--trust-wifi", name}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Trusting the WiFi device " + name)))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[Velmora] [WiFi] Auto-connecting to " + name), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over WiFi"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(literal("[App] iPad connected with resolution 1024\u00D7768"), 15000))
        << velmora.output().toStdString();

    // The display is made at the tablet's size and streamed; the tablet decodes without errors.
    std::optional<ActiveDisplay> made;
    // The lambda also stores the display it finds, whose bounds the touch check needs later.
    ASSERT_TRUE(waitUntil([&] { return (made = virtualDisplayOfSize(*config, tablet)).has_value(); }, 20000))
        << velmora.output().toStdString();
    // Waits for a decoded frame of the tablet's own size; it must exist before its error count can
    // be read.
    auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    EXPECT_TRUE(touchInTheMiddleMovesThePointerThere(*device, x->displayName(), made->bounds));

    // Exit code 0 shows an orderly stop with the stream and tablet still connected.
    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
}

} // namespace

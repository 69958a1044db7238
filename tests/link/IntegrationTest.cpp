// The connection manager against the project's usbmux-sim daemon and velmora-device tablet,
// and touches turned into real pointer events on an X server.
#include "DeviceSim.h"
#include "HubListen.h"
#include "ManualClock.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "Wait.h"
#include "XServer.h"

#include <QRect>
#include <core/TouchSurface.h>
#include <functional>
#include <gtest/gtest.h>
#include <link/ConnectionManager.h>
#include <lirakit/UsbHub.h>
#include <usb/UsbLinkProvider.h>
#ifdef VELMORA_HAS_X11
#include <platform/x11/XTestPointerInjector.h>
#include <xcb/xcb.h>
#endif

using namespace velmora;
using namespace velmora::test;

namespace {

// A display at a fixed place; post sends its pointer somewhere real (XTest on an X server).
struct PostingSurface : TouchSurface {
    std::optional<QRect> rect;
    std::function<bool(QPointF at, bool click)> post; // click: press and release the left button at `at`
    QPointF at;
    bool pointAt(QPointF fraction) override {
        if (!rect || !post) return false;
        at = QPointF(rect->x() + fraction.x() * (rect->width() - 1),
                     rect->y() + fraction.y() * (rect->height() - 1));
        return post(at, false);
    }
    bool click() override { return post && post(at, true); }
};

// One simulated tablet behind usbmux-sim, and a connection manager whose time the test moves.
struct LinkStand : testing::Test {
    UsbmuxSim sim;
    std::unique_ptr<lirakit::UsbHub> hub;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PostingSurface surface;
    std::unique_ptr<ConnectionManager> manager;
    UsbLinkProvider* usb = nullptr; // owned by the manager
    std::vector<std::pair<int, int>> screenInfos;

    void SetUp() override {
        QString why;
        ASSERT_TRUE(sim.start({}, &why)) << why.toStdString();
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.socketPath()).toLocal8Bit());
        hub = std::make_unique<lirakit::UsbHub>();
        const std::optional<std::error_code> started = listenAndWait(*hub);
        ASSERT_TRUE(started && !*started);
    }
    void makeManager() {
        ConnectionManager::Dependencies deps;
        auto usb = std::make_unique<UsbLinkProvider>(*hub, clock);
        this->usb = usb.get();
        deps.providers.push_back(std::move(usb));
        deps.clock = clock;
        deps.touches = &surface;
        deps.computerName = [] { return QStringLiteral("Studio"); };
        manager = std::make_unique<ConnectionManager>(std::move(deps));
        manager->setOnScreenInfoReceived([this](int w, int h) { screenInfos.emplace_back(w, h); });
    }
    void TearDown() override {
        manager.reset();
        hub.reset();
        spinEventLoop(20);
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    std::unique_ptr<DeviceSim> startDevice(QStringList args = {}) {
        QString why;
        DeviceSim::Options options;
        options.args = std::move(args);
        auto device = DeviceSim::start(options, &why);
        EXPECT_TRUE(device) << why.toStdString();
        return device;
    }
    bool attach(int id, const DeviceSim& device) {
        return sim.command(QStringLiteral("attach %1 2345=%2").arg(id).arg(device.endpoint()))
            .startsWith("ok");
    }
    bool logHas(const QString& text) const { return manager->log().contains(text); }
};

using ConnectionManagerWithTablet = LinkStand;

TEST_F(ConnectionManagerWithTablet, AttachConnectsAndTheTabletIntroducesItself) {
    auto device = startDevice({"--model", "iPad Pro", "--screen", "2388x1668"});
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    auto presence = device->waitForEvent("presence");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->value("name").toString(), "Studio");
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel() == "iPad Pro" && !screenInfos.empty(); }));
    EXPECT_EQ(screenInfos.front(), std::make_pair(2388, 1668));
    EXPECT_EQ(manager->tabletScreenWidth(), 2388);
    EXPECT_EQ(manager->connectedDevices(), QStringList{"Device 1"});

    clock->advance(5000);
    auto ping = device->waitForEvent("ping");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->value("answered").toBool());
}

TEST_F(ConnectionManagerWithTablet, TabletAppRestartIsReconnected) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    ASSERT_TRUE(device->command("disconnect").ok);
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_TRUE(logHas("USB: Device still attached, will retry connection..."));
    clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    EXPECT_TRUE(
        device->waitForEvent([](const QJsonObject& e) { return e.value("event") == "connected"; }, 5000, 1));
}

TEST_F(ConnectionManagerWithTablet, SilentTabletIsLostAndRetried) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    ASSERT_TRUE(device->command("silent on").ok);
    for (int tick = 0; tick < 4; ++tick) {
        const qsizetype from = device->eventCount();
        clock->advance(5000);
        ASSERT_TRUE(device->waitForEvent(
            [](const QJsonObject& e) { return e.value("event") == "ping" && !e.value("answered").toBool(); },
            5000, from))
            << "tick " << tick << " sent no ping";
    }
    EXPECT_TRUE(manager->isConnected()) << "20.0 s of silence is not yet a loss";
    clock->advance(5000);
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_TRUE(logHas("Heartbeat timeout - connection lost"));
    EXPECT_TRUE(logHas("USB: Connection marked as lost"));
    clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); })) << "retried one second later";
}

TEST_F(ConnectionManagerWithTablet, DetachReturnsToIdle) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    ASSERT_TRUE(sim.command("detach 1").startsWith("ok"));
    ASSERT_TRUE(waitUntil([&] { return manager->connectedDevices().isEmpty(); }));
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(manager->connectionType(), ConnectionType::none);
    EXPECT_EQ(manager->activeTransport(), ConnectionType::none);
    EXPECT_TRUE(device->waitForEvent("disconnected"));
    clock->advance(4000);
    spinEventLoop(50);
    EXPECT_FALSE(manager->isConnected());
}

TEST_F(ConnectionManagerWithTablet, LaterTabletBecomesThePeerAndTheEarlierStillTalks) {
    auto first = startDevice({"--model", "First"});
    auto second = startDevice({"--model", "Second"});
    ASSERT_TRUE(first && second);
    makeManager();
    ASSERT_TRUE(attach(1, *first));
    ASSERT_TRUE(waitUntil([&] { return usb->connectedDeviceID() == 1; }));
    ASSERT_TRUE(attach(2, *second));
    ASSERT_TRUE(waitUntil([&] { return usb->connectedDeviceID() == 2; }));
    ASSERT_TRUE(first->command("text still here").ok);
    EXPECT_TRUE(waitUntil([&] { return logHas("Received: still here"); }));
    EXPECT_EQ(manager->connectedDevices(), (QStringList{"Device 1", "Device 2"}));
}

TEST_F(ConnectionManagerWithTablet, VideoFramesCarryTagsOneInFlight) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(attach(1, *device));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    for (int i = 1; i <= 3; ++i) {
        manager->sendVideoFrame(QByteArray::fromHex("0000000109f0")); // an access unit delimiter
        manager->sendVideoFrame(QByteArray::fromHex("0000000109f0")); // dropped: one is in flight
        auto frame = device->waitForEvent(
            [i](const QJsonObject& e) { return e.value("event") == "frame" && e.value("tag").toInt() == i; });
        ASSERT_TRUE(frame) << i;
        ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));
    }
    EXPECT_EQ(manager->droppedFrames(), 3);
    EXPECT_EQ(manager->frameTag(), 3u);
}

#ifdef VELMORA_HAS_X11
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
#endif

} // namespace

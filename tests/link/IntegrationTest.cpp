// The connection manager against the project's usbmux-sim daemon and velmora-device tablet.
#include "LinkStand.h"
#include "StandUnavailable.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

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
    // Only the tablet's side of the link closes. The simulator still reports the device as
    // attached, and that is what makes the manager plan a retry.
    ASSERT_TRUE(device->command("disconnect").ok);
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_TRUE(logHas("USB: Device still attached, will retry connection..."));
    // One reconnect interval. Nothing reconnects by itself while the manual clock stands still.
    clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    // The search starts at event 1 and passes over the first recorded event, so a "connected"
    // stored there by the first link cannot stand in for the second.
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
        // Taken before the clock moves, so that the wait below accepts only a ping sent in this
        // tick. Waiting for it also keeps the real socket in step with the manual clock.
        const qsizetype from = device->eventCount();
        clock->advance(5000);
        ASSERT_TRUE(device->waitForEvent(
            [](const QJsonObject& e) { return e.value("event") == "ping" && !e.value("answered").toBool(); },
            5000, from))
            << "tick " << tick << " sent no ping";
    }
    EXPECT_TRUE(manager->isConnected()) << "20.0 s of silence is not yet a loss";
    // The fifth tick brings the silence to 25 s. The loss falls here because 20 s, after four
    // ticks, was still within the limit.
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
    EXPECT_EQ(manager->connectionType(), ConnectionType::None);
    EXPECT_EQ(manager->activeTransport(), ConnectionType::None);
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
    // The device number is waited for, not isConnected(), which stays true from the first tablet
    // and would say nothing about the second.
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

} // namespace

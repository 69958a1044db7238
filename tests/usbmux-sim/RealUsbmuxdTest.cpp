// Debian's real usbmuxd answers the raw client as usbmux-sim does, so the simulator's
// protocol is the real one's.

#include "RealUsbmuxd.h"

#include "RawMuxClient.h"
#include "StandUnavailable.h"

#include <gtest/gtest.h>

using namespace usbmuxtest;

namespace {

// Starts a real usbmuxd and sends it two requests over separate connections. Listen must come back
// as a Result with Number 0, and Connect to device 1, which is not there, as a Result with Number
// 2; both replies must repeat the tag of their request. If the daemon cannot be started, the test
// takes the stand-unavailable path with the reason.
TEST(RealUsbmuxd, ListenAnswersZeroAndConnectToAMissingDeviceTwo) {
    velmora::test::RealUsbmuxd daemon;
    QString why;
    if (!daemon.start(&why)) VELMORA_STAND_UNAVAILABLE() << "real usbmuxd unavailable: " << why.toStdString();

    RawMuxClient listener;
    ASSERT_TRUE(listener.connectTo(daemon.socketPath()));
    ASSERT_TRUE(listener.sendRequest(1, request("Listen").get()));
    const auto listenReply = listener.readPacket();
    ASSERT_TRUE(listenReply) << daemon.logText().toStdString();
    EXPECT_EQ(listenReply->protocol, 1u);
    EXPECT_EQ(listenReply->type, 8u);
    EXPECT_EQ(listenReply->tag, 1u);
    EXPECT_TRUE(listenReply->payload.startsWith("<?xml"));
    EXPECT_EQ(stringAt(listenReply->plist.get(), "MessageType"), QStringLiteral("Result"));
    EXPECT_EQ(uintAt(listenReply->plist.get(), "Number"), 0u);

    // A separate connection, so nothing the daemon sends to the listener can come before this
    // reply.
    RawMuxClient connector;
    ASSERT_TRUE(connector.connectTo(daemon.socketPath()));
    ASSERT_TRUE(connector.sendRequest(7, request("Connect", 1, wirePort(2345)).get()));
    const auto connectReply = connector.readPacket();
    ASSERT_TRUE(connectReply) << daemon.logText().toStdString();
    EXPECT_EQ(connectReply->tag, 7u);
    EXPECT_EQ(stringAt(connectReply->plist.get(), "MessageType"), QStringLiteral("Result"));
    EXPECT_EQ(uintAt(connectReply->plist.get(), "Number"), 2u);
}

} // namespace

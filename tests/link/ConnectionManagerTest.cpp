/*
 * Drives a ConnectionManager over local sockets while the test answers as the usbmuxd daemon and
 * as the tablet. An "Attached" broadcast makes the manager send a Connect request; once that is
 * answered with success, the same socket carries the tablet's framed messages both ways.
 * Heartbeats and retries follow a manual clock, but socket data and posted calls need the event
 * loop, so the tests alternate between advancing the clock and waiting. Results are read from the
 * manager's properties and log, from the frames that reach the tablet's side, and from the
 * recorded touches.
 */
#include "LinkFrames.h"
#include "ManualClock.h"
#include "ScriptedUsbmuxd.h"
#include "StdoutCapture.h"
#include "Wait.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <cmath>
#include <core/TouchSurface.h>
#include <gtest/gtest.h>
#include <limits>
#include <link/ConnectionManager.h>
#include <lirakit/UsbHub.h>
#include <thread>
#include <usb/UsbLinkProvider.h>

using namespace velmora;
using velmora::test::ManualClock;
using velmora::test::ScriptedUsbmuxd;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;

namespace {

// The display touches act on: records what reaches it, as fractions of the display.
struct RecordingSurface : TouchSurface {
    // A click is recorded with an empty point; its place is that of the Point event before it.
    enum class Event { Point, Click };
    bool hasDisplay = false;
    std::vector<std::pair<Event, QPointF>> events;
    // Without a display nothing is recorded, so an empty list means no touch got through. click()
    // records in either case, so a click sent after a refused pointAt() would show up.
    bool pointAt(QPointF fraction) override {
        if (!hasDisplay) return false;
        events.emplace_back(Event::Point, fraction);
        return true;
    }
    bool click() override {
        events.emplace_back(Event::Click, QPointF());
        return hasDisplay;
    }
};

// A frame as the tablet reads it. The payload length is not kept, since the payload's own size
// tells it.
struct DeviceFrame {
    uint32_t type = 0, tag = 0;
    QByteArray payload;
};

// The test plays both the usbmuxd daemon and the tablet behind it, on the manager's real sockets.
struct ConnectionManagerTest : testing::Test {
    ScriptedUsbmuxd daemon;
    lirakit::UsbHub hub;
    // The provider and the manager share this one clock, so a single advance() moves the
    // connection retries and the heartbeat together.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RecordingSurface surface;
    QString computerName = "Studio";
    // Declared after the hub, the clock and the surface, which it uses through its dependencies:
    // members are destroyed in reverse order, so those outlive it.
    std::unique_ptr<ConnectionManager> manager;
    UsbLinkProvider* usb = nullptr; // owned by the manager
    // Index of the first daemon-side connection not yet answered. It counts on over reconnects,
    // because each attempt opens a new connection.
    size_t nextClient = 0;

    void SetUp() override {
        ConnectionManager::Dependencies deps;
        auto provider = std::make_unique<UsbLinkProvider>(hub, clock);
        // The raw pointer has to be taken before the provider is moved into the dependencies; it
        // dangles once the manager is gone.
        usb = provider.get();
        deps.providers.push_back(std::move(provider));
        deps.clock = clock;
        deps.touches = &surface;
        // Read through a callback, so a test can still change the name after SetUp() and before
        // the link comes up.
        deps.computerName = [this] { return computerName; };
        manager = std::make_unique<ConnectionManager>(std::move(deps));
    }
    // The manager goes first, so that closing the daemon's sockets is not taken for a lost link
    // and answered with a reconnect. The event loop then gets time to finish off the closed
    // sockets.
    void TearDown() override {
        manager.reset();
        daemon.closeAll();
        spinEventLoop(30);
    }

    // Goes straight into the hub rather than through a daemon socket, so daemon.clientCount()
    // counts connection attempts and nothing else.
    void broadcast(const char* type, qint64 id) {
        hub.handleBroadcastPacket(QVariantMap{{"MessageType", type}, {"DeviceID", id}});
    }
    // The next Connect request the daemon sees; answered with `number`. Returns the daemon-side socket.
    QLocalSocket* answerConnect(qint64 expectedDevice, int number) {
        // Result 0 accepts the connection and 3 refuses it. The index moves on as soon as a
        // connection exists, even when no request follows on it, so the next call looks at the
        // next attempt. Null means there was no connection or no request.
        QLocalSocket* s = daemon.client(nextClient);
        if (!s) return nullptr;
        ++nextClient;
        auto request = daemon.nextPacket(s);
        EXPECT_TRUE(request);
        if (!request) return nullptr;
        EXPECT_EQ(request->plist.value("MessageType"), "Connect");
        EXPECT_EQ(request->plist.value("DeviceID").toLongLong(), expectedDevice);
        EXPECT_EQ(request->plist.value("PortNumber").toLongLong(), 10505);
        // The reply repeats the request's tag, which is how a usbmuxd client matches the two.
        ScriptedUsbmuxd::result(s, request->tag, number);
        return s;
    }
    QLocalSocket* attachAndConnect(qint64 id) {
        broadcast("Attached", id);
        QLocalSocket* device = answerConnect(id, 0);
        // The id is checked as well because isConnected() is already true when a second device is
        // attached beside a live one.
        EXPECT_TRUE(waitUntil([&] { return manager->isConnected() && usb->connectedDeviceID() == id; }));
        return device;
    }
    // Takes one whole frame or nothing: a 16-byte header of big-endian words, with the type at
    // byte 4, the tag at 8 and the payload length at 12, then the payload. On a timeout, bytes
    // that did arrive stay in the socket for the next call.
    static std::optional<DeviceFrame> readFrame(QLocalSocket* s, int timeoutMs = 3000) {
        if (!waitUntil(
                [&] {
                    // Peeking leaves the header in place until the payload is complete; a presence
                    // frame with "Studio" counts as ready at 16 + 6 = 22 bytes. The first
                    // comparison must stay in front, since the length can't be read from a shorter
                    // buffer.
                    return s->bytesAvailable() >= 16 &&
                           s->bytesAvailable() >= 16 + qFromBigEndian<uint32_t>(s->peek(16).constData() + 12);
                },
                timeoutMs))
            return std::nullopt;
        const QByteArray h = s->read(16);
        DeviceFrame f{
            qFromBigEndian<uint32_t>(h.constData() + 4), qFromBigEndian<uint32_t>(h.constData() + 8), {}};
        f.payload = s->read(qFromBigEndian<uint32_t>(h.constData() + 12));
        return f;
    }
    // The flush hands the bytes to the system at once where it can, without waiting for a turn of
    // the event loop.
    static void sendFrame(QLocalSocket* s, uint32_t type, const QByteArray& payload) {
        s->write(velmora::test::usbFrame(type, 0, payload));
        s->flush();
    }
    // Matches any part of the log. Checks that care where a line ends put "\n" into the text.
    bool logHas(const QString& text) const { return manager->log().contains(text); }
    // For checks that something does NOT happen: the time it gets to happen anyway.
    void quietPeriod() {
        // The loop gives the sockets their time; calls posted by the last of those events are then
        // delivered explicitly.
        spinEventLoop(30);
        QCoreApplication::sendPostedEvents();
    }
    // For bytes the test sent that change nothing the test can see until later (a pong before the
    // heartbeat's check): the time they get to arrive.
    void deliveryTime() { quietPeriod(); }
};

} // namespace

// Once the link is up, the first frame the tablet gets is the presence message with the computer's
// name. Other tests read that frame away before they look for pings or video.
TEST_F(ConnectionManagerTest, AttachConnectsAndAnnouncesTheComputer) {
    QLocalSocket* device = attachAndConnect(5);
    ASSERT_TRUE(device);
    EXPECT_EQ(manager->connectionType(), ConnectionType::Usb);
    EXPECT_EQ(manager->connectionTypeText(), "USB");
    EXPECT_EQ(manager->activeTransport(), ConnectionType::Usb);
    EXPECT_EQ(manager->connectedDevices(), QStringList{"Device 5"});
    auto presence = readFrame(device);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->type, 106u);
    EXPECT_EQ(presence->tag, 0u);
    EXPECT_EQ(presence->payload, QByteArray("Studio"));
    for (const char* line :
         {"Starting USB device listener...", "USB hub ready (sharedHub)", "Device attached: 5",
          "USB: Connected to device 5!", "Heartbeat started", "Sending Mac presence: Studio"})
        EXPECT_TRUE(logHas(line)) << line;
    // Each entry ends in a newline, which is why other tests count newlines to count lines.
    EXPECT_TRUE(manager->log().startsWith('['));
    EXPECT_TRUE(manager->log().endsWith('\n'));
}

TEST_F(ConnectionManagerTest, UnnamedComputerIsMac) {
    computerName.clear();
    QLocalSocket* device = attachAndConnect(1);
    auto presence = readFrame(device);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->payload, QByteArray("Mac"));
}

// The silence is judged at heartbeat ticks, five seconds apart. A pong at 100 ms is 19.9 s old at
// the 20 s tick, so the link stays; one at 4900 ms is 20.1 s old at the 25 s tick, so the link is
// lost.
TEST_F(ConnectionManagerTest, HeartbeatPingsEveryFiveSecondsAndTimesOutAfterTwenty) {
    struct Case {
        qint64 pongAtMs;    // after the link came up
        qint64 checkTickMs; // a heartbeat tick
        bool lost;
    } cases[] = {{100, 20000, false}, {4900, 25000, true}, {100, 25000, true}};
    for (const Case& c : cases) {
        // The framework has already run SetUp() for the first case, so each round tears down
        // before it builds a new manager with a new link.
        TearDown();
        // Connections from earlier rounds may still be counted, so the next one to answer is the
        // one after them.
        nextClient = daemon.clientCount();
        SetUp();
        QLocalSocket* device = attachAndConnect(3);
        ASSERT_TRUE(device);
        ASSERT_TRUE(readFrame(device)); // presence
        clock->advance(c.pongAtMs);
        sendFrame(device, 103, QByteArray());
        // The pong has to be handled before the clock moves. If it were read only at 5000 ms, it
        // would count as that much fresher and shift the moment of the timeout.
        deliveryTime();
        // Brings the time since the link came up to exactly 5000 ms, the first tick.
        clock->advance(5000 - c.pongAtMs);
        auto ping = readFrame(device);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->type, 102u);
        EXPECT_TRUE(ping->payload.isEmpty());
        // checkTickMs counts from the start of the link, and 5000 ms of it have passed: for the 25
        // s tick the clock moves by another 20 s.
        clock->advance(c.checkTickMs - 5000);
        // A loss can be waited for. Staying connected can't, so that case only gets time in which
        // to go wrong.
        if (c.lost)
            EXPECT_TRUE(waitUntil([&] { return !manager->isConnected(); }))
                << c.pongAtMs << " " << c.checkTickMs;
        else
            quietPeriod();
        EXPECT_EQ(manager->isConnected(), !c.lost) << c.pongAtMs << " " << c.checkTickMs;
        EXPECT_EQ(logHas("Heartbeat timeout - connection lost"), c.lost);
        if (c.lost) {
            EXPECT_EQ(manager->activeTransport(), ConnectionType::None);
            EXPECT_TRUE(logHas("USB: Connection marked as lost"));
            EXPECT_TRUE(logHas("USB: Device still attached, will try to reconnect..."));
            // Losing the heartbeat does not detach the device, so the one-second retry applies as
            // it does after a failed attempt.
            clock->advance(1000);
            EXPECT_TRUE(answerConnect(3, 0)) << "retried one second later";
        }
    }
}

// Pins the retry delay from both sides: nothing new at 999 ms, a second attempt at 1000 ms.
TEST_F(ConnectionManagerTest, FailedAttemptsRetryEverySecondWhileAttached) {
    broadcast("Attached", 8);
    ASSERT_TRUE(answerConnect(8, 3));
    ASSERT_TRUE(waitUntil([&] { return logHas("Failed to connect to device 8: connection refused\n"); }));
    clock->advance(999);
    quietPeriod(); // for a retry that must not come yet
    EXPECT_EQ(daemon.clientCount(), 1u);
    clock->advance(1);
    ASSERT_TRUE(answerConnect(8, 3)) << "second attempt after 1 s";
    // Waits for the second refusal to be logged, so that no attempt is still open when the device
    // is detached.
    ASSERT_TRUE(waitUntil([&] { return manager->log().count("Failed to connect to device 8") == 2; }));
    broadcast("Detached", 8);
    EXPECT_TRUE(waitUntil([&] { return manager->connectedDevices().isEmpty(); }));
    // Long enough for several retries, had the detach left one scheduled.
    clock->advance(5000);
    quietPeriod();
    EXPECT_EQ(daemon.clientCount(), 2u) << "no retry for a detached device, and no reconnect tick";
}

TEST_F(ConnectionManagerTest, DaemonHangingUpOnAConnectIsLoggedWithTheSystemsText) {
    broadcast("Attached", 8);
    // Takes the socket directly instead of through answerConnect(), because the request must be
    // read but never answered.
    QLocalSocket* s = daemon.client(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(daemon.nextPacket(s));
    s->disconnectFromServer();
    EXPECT_TRUE(
        waitUntil([&] { return logHas("Failed to connect to device 8: Connection reset by peer\n"); }));
}

// Two refusals bring the clock to the moment when a retry and the periodic reconnect are both due.
// Attempts at 0, 1 and 2 s make three connections; a fourth would mean both had started one.
TEST_F(ConnectionManagerTest, ReconnectTickTriesAnAttachedDevice) {
    broadcast("Attached", 4);
    ASSERT_TRUE(answerConnect(4, 3));
    ASSERT_TRUE(waitUntil([&] { return logHas("Failed to connect to device 4"); }));
    clock->advance(1000); // the retry
    ASSERT_TRUE(answerConnect(4, 3));
    ASSERT_TRUE(waitUntil([&] { return manager->log().count("Failed to connect to device 4") == 2; }));
    clock->advance(1000); // now = 2 s: the tick and the retry fall together; one attempt starts
    QLocalSocket* s = answerConnect(4, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    quietPeriod(); // for a second attempt that must not start
    EXPECT_EQ(daemon.clientCount(), 3u) << "at most one attempt per device at a time";
}

// Only the channel closes here; no "Detached" arrives. The link must therefore go down completely,
// heartbeat included, and still be tried again after a second.
TEST_F(ConnectionManagerTest, ChannelEndTearsDownAndRetries) {
    QLocalSocket* device = attachAndConnect(6);
    ASSERT_TRUE(device);
    device->disconnectFromServer(); // the tablet app quits
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_TRUE(logHas("USB: Channel ended"));
    EXPECT_TRUE(logHas("USB: Device still attached, will retry connection..."));
    EXPECT_FALSE(manager->heartbeatRunning());
    EXPECT_EQ(manager->connectionType(), ConnectionType::None);
    EXPECT_EQ(manager->tabletModel(), "");
    clock->advance(1000);
    EXPECT_TRUE(answerConnect(6, 0));
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
}

TEST_F(ConnectionManagerTest, DetachingTheConnectedDeviceReturnsToIdle) {
    QLocalSocket* device = attachAndConnect(2);
    ASSERT_TRUE(device);
    // Gives the model a value first, so that the empty text checked after the detach shows it was
    // cleared.
    sendFrame(device, 105, "iPad Air");
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel() == "iPad Air"; }));
    broadcast("Detached", 2);
    EXPECT_TRUE(waitUntil([&] { return !manager->isConnected() && manager->connectedDevices().isEmpty(); }));
    EXPECT_EQ(manager->connectionType(), ConnectionType::None);
    EXPECT_EQ(manager->activeTransport(), ConnectionType::None);
    EXPECT_FALSE(usb->peerLink());
    EXPECT_EQ(manager->tabletModel(), "");
    EXPECT_FALSE(manager->heartbeatRunning());
    EXPECT_TRUE(manager->connectedDevices().isEmpty());
    // Ten seconds would cover both the one-second retry and the periodic reconnect.
    clock->advance(10000);
    quietPeriod(); // for a reconnect that must not come
    EXPECT_EQ(daemon.clientCount(), 1u);
}

// The device connected last becomes the peer, while the older channel stays open and its messages
// are still handled. The end of that older channel must not be taken for the end of the link.
TEST_F(ConnectionManagerTest, SecondDeviceBecomesThePeerAndTheFirstKeepsDelivering) {
    QLocalSocket* first = attachAndConnect(1);
    ASSERT_TRUE(first);
    QLocalSocket* second = attachAndConnect(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(usb->connectedDeviceID(), 2);
    sendFrame(first, 105, "old tablet");
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel() == "old tablet"; }));
    // The first channel ending must not stop the live link's heartbeat.
    first->disconnectFromServer();
    // The log line shows that the manager has noticed the first channel's end; checked any
    // earlier, the live link would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return logHas("USB: Channel ended"); }));
    quietPeriod(); // for a teardown that must not come
    EXPECT_TRUE(manager->isConnected());
    EXPECT_TRUE(manager->heartbeatRunning());
    // The presence frame was sent when the second link came up and stands before the ping in the
    // stream.
    ASSERT_TRUE(readFrame(second)); // presence
    clock->advance(5000);
    auto ping = readFrame(second);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->type, 102u);
}

TEST_F(ConnectionManagerTest, InboundMessages) {
    QLocalSocket* device = attachAndConnect(9);
    ASSERT_TRUE(device);
    std::vector<std::tuple<int, int, int, int>> calls; // callback args and the properties seen then
    // Reads the properties inside the callback to check that they are already updated when it is
    // called.
    manager->setOnScreenInfoReceived([&](int w, int h) {
        calls.emplace_back(w, h, manager->tabletScreenWidth(), manager->tabletScreenHeight());
    });
    // Two big-endian 32-bit numbers: 0x0aac is 2732 and 0x0800 is 2048.
    sendFrame(device, 104, QByteArray::fromHex("00000aac00000800"));
    sendFrame(device, 104, QByteArray::fromHex("00000aac000008")); // short: dropped
    sendFrame(device, 100, "hello");
    // A lone ff, like the c0 below, is not valid UTF-8. Such text is dropped whole, so the log has
    // one "Received:" and one "iPad model:" line at the end.
    sendFrame(device, 100, QByteArray::fromHex("ff"));
    sendFrame(device, 105, QByteArray::fromHex("c0"));
    // These types must be passed over without ending the link, or the model sent after them would
    // not arrive.
    for (uint32_t type : {101u, 102u, 150u, 202u})
        sendFrame(device, type, "x");
    // Sent last as a marker: once the model shows, all the frames before it have been handled.
    sendFrame(device, 105, "iPad Pro");
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel() == "iPad Pro"; }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(2732, 2048, 2732, 2048));
    EXPECT_TRUE(logHas("iPad screen: 2732x2048"));
    EXPECT_TRUE(logHas("Received: hello"));
    EXPECT_TRUE(logHas("iPad model: iPad Pro"));
    EXPECT_EQ(manager->log().count("Received:"), 1);
    EXPECT_EQ(manager->log().count("iPad model:"), 1);
}

// A touch with 2 as its first value moves the pointer and clicks; one with 1 only moves it.
// Positions are fractions of the display.
TEST_F(ConnectionManagerTest, TouchesLandOnTheVirtualDisplay) {
    QLocalSocket* device = attachAndConnect(9);
    ASSERT_TRUE(device);
    sendFrame(device, 201, LinkMessages::encodeTouchEvent({2, 0.5f, 0.5f})); // no display yet: ignored
    // A marker: messages are handled in order, so once its screen size shows, the touch was handled.
    sendFrame(device, 104, QByteArray::fromHex("0000040000000300"));
    // 0x0400 is 1024, a width that only the marker brings.
    ASSERT_TRUE(waitUntil([&] { return manager->tabletScreenWidth() == 1024; }));
    EXPECT_TRUE(surface.events.empty());

    surface.hasDisplay = true;
    sendFrame(device, 201, LinkMessages::encodeTouchEvent({2, 0.5f, 0.25f}));
    sendFrame(device, 201, LinkMessages::encodeTouchEvent({1, 0.0f, 1.0f}));   // the bottom edge
    // Each coordinate is clamped by itself: 1.5 becomes 1 and -0.5 becomes 0, so the expected
    // point is {1, 0}.
    sendFrame(device, 201, LinkMessages::encodeTouchEvent({1, 1.5f, -0.5f}));  // off the tablet: its edge
    // A full touch is nine bytes, one for the kind and four for each coordinate; cut to eight, the
    // last coordinate is incomplete.
    sendFrame(device, 201, QByteArray::fromHex("020000003f0000803e").left(8)); // short: dropped
    sendFrame(device, 104, QByteArray::fromHex("0000080000000600"));           // the marker again
    ASSERT_TRUE(waitUntil([&] { return manager->tabletScreenWidth() == 2048; }));
    using E = RecordingSurface::Event;
    // Three valid touches give four events, since the first one also clicks.
    const std::vector<std::pair<E, QPointF>> expected = {
        {E::Point, {0.5, 0.25}}, {E::Click, {}}, {E::Point, {0, 1}}, {E::Point, {1, 0}}};
    EXPECT_EQ(surface.events, expected);
}

// There is a single slot for video: a frame offered while another is in flight is dropped and
// counted, not queued. The tag numbers only the frames really sent, so the tablet sees 1, 2, 3
// without gaps.
TEST_F(ConnectionManagerTest, VideoFramesOneInFlightWithTagsAndDrops) {
    QLocalSocket* device = attachAndConnect(7);
    ASSERT_TRUE(device);
    ASSERT_TRUE(readFrame(device)); // presence
    int dropSignals = 0;
    manager->setOnVideoFrameDropped([&] { ++dropSignals; });
    manager->sendVideoFrame("frame-1");
    manager->sendVideoFrame("frame-2"); // the first is still in flight
    auto first = readFrame(device);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 200u);
    EXPECT_EQ(first->tag, 1u);
    EXPECT_EQ(first->payload, QByteArray("frame-1"));
    EXPECT_EQ(manager->droppedFrames(), 1);
    EXPECT_EQ(dropSignals, 1);
    // The tablet having the frame does not yet mean that the sender has freed its slot; without
    // this wait the next frame could be dropped.
    ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));
    manager->sendVideoFrame("frame-3");
    auto next = readFrame(device);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tag, 2u) << "a dropped frame consumes no tag";
    ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));

    // 29 more drops reach the warning at 30 in all.
    manager->sendVideoFrame("held");
    // The event loop does not run between these calls, so "held" keeps the slot and each call is a
    // drop: 1 from before and 28 here make 29.
    for (int i = 0; i < 28; ++i)
        manager->sendVideoFrame("dropped");
    EXPECT_EQ(manager->droppedFrames(), 29);
    manager->sendVideoFrame("dropped");
    EXPECT_EQ(manager->droppedFrames(), 30);
    // The drop is counted at once, but its log line is added a turn later, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return logHas("Warning: dropped 30 frames (slow network)"); }));
    EXPECT_EQ(manager->log().count("Warning: dropped"), 1) << "no warning before the 30th";
}

// With no link a frame is neither sent nor counted as dropped, and it uses no tag.
TEST_F(ConnectionManagerTest, VideoWithoutALinkIsIgnored) {
    manager->sendVideoFrame("nobody listens");
    quietPeriod(); // for a send that must not happen
    EXPECT_EQ(manager->frameTag(), 0u);
    EXPECT_EQ(manager->droppedFrames(), 0);
    EXPECT_FALSE(manager->isSendingFrame());
}

// How many frames get through depends on timing, so the test checks the sum instead: each of the
// 200 frames is either received or counted as dropped.
TEST_F(ConnectionManagerTest, VideoFromAnotherThread) {
    QLocalSocket* device = attachAndConnect(7);
    ASSERT_TRUE(device);
    ASSERT_TRUE(readFrame(device));
    std::thread encoder([&] {
        for (int i = 0; i < 200; ++i)
            manager->sendVideoFrame(QByteArray(1000, char(i)));
    });
    int received = 0;
    // Reads until nothing has come for half a second. The tags must run from 1 without a gap,
    // however many frames were dropped in between.
    while (auto f = readFrame(device, 500)) {
        EXPECT_EQ(f->tag, uint32_t(received + 1));
        ++received;
    }
    // The totals are final only after the thread has ended and the frames it handed over have been
    // delivered and read.
    encoder.join();
    QCoreApplication::sendPostedEvents(); // the frames the encoder's thread handed over
    while (readFrame(device, 200))
        ++received;
    EXPECT_GE(received, 1);
    EXPECT_EQ(received + manager->droppedFrames(), 200);
    // The last tag given out equals the number of frames received, since drops take none.
    EXPECT_EQ(manager->frameTag(), uint32_t(received));
}

TEST_F(ConnectionManagerTest, LogIsBoundedAndABurstIsOneChange) {
    QSignalSpy changes(manager.get(), &ConnectionManager::logChanged);
    for (int i = 0; i < ConnectionManager::kMaxLogLines + 50; ++i)
        manager->addLog(QStringLiteral("line %1").arg(i));
    QCoreApplication::sendPostedEvents(); // lines are appended a turn later
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(manager->log().count('\n'), ConnectionManager::kMaxLogLines);
    EXPECT_TRUE(
        manager->log().contains(QStringLiteral("] line %1\n").arg(ConnectionManager::kMaxLogLines + 49)));
    EXPECT_FALSE(manager->log().contains("] line 49\n"));

    // Lines from another thread, in their order, after the ones already there.
    std::thread([&] {
        // The thread is joined before the posted events are delivered, so its three lines arrive
        // as one batch and raise the count of changes by just one.
        for (int i = 0; i < 3; ++i)
            manager->addLog(QStringLiteral("from a thread %1").arg(i));
    }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(manager->log().count('\n'), ConnectionManager::kMaxLogLines);
    EXPECT_TRUE(manager->log().endsWith("] from a thread 2\n"));
    const QString log = manager->log();
    // 1049 is the last line of the first burst, kMaxLogLines + 49 with a limit of 1000; the number
    // has to follow the limit if that changes.
    EXPECT_LT(log.indexOf("] line 1049\n"), log.indexOf("] from a thread 0\n"));
    EXPECT_LT(log.indexOf("] from a thread 0\n"), log.indexOf("] from a thread 1\n"));
}

// Only a header announcing 20 MiB is sent, with no payload behind it, so the refusal must come
// from the length field alone rather than after buffering the data.
TEST_F(ConnectionManagerTest, OversizedFrameFromTheTabletEndsThatLink) {
    QLocalSocket* device = attachAndConnect(4);
    ASSERT_TRUE(device);
    const QByteArray header = velmora::test::usbFrameHeader(1, 200, 0, 20 * 1024 * 1024);
    device->write(header);
    device->flush();
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    EXPECT_TRUE(logHas("USB: Channel ended with error: Frame exceeds the payload size limit\n"));
    // The tablet never sent a screen size here, so the assumed one must still be in place.
    EXPECT_EQ(manager->tabletScreenWidth(), kAssumedTabletScreen.width) << "nothing else changed";
    clock->advance(1000);
    EXPECT_TRUE(answerConnect(4, 0)) << "the device is still attached: retried";
}

TEST_F(ConnectionManagerTest, TouchesWithoutFiniteCoordinatesAreDropped) {
    QLocalSocket* device = attachAndConnect(9);
    ASSERT_TRUE(device);
    // The display has to be there: without it the surface would record nothing, and dropped
    // touches would look the same as delivered ones.
    surface.hasDisplay = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One bad coordinate is enough to drop the touch. Infinity is not clamped to the edge either,
    // unlike a finite value such as 1.5.
    for (auto [x, y] : {std::pair{nan, 0.5f}, {0.5f, nan}, {inf, 0.5f}, {0.5f, -inf}, {nan, nan}})
        sendFrame(device, 201, LinkMessages::encodeTouchEvent({2, x, y}));
    sendFrame(device, 201, LinkMessages::encodeTouchEvent({1, 0.25f, 0.5f})); // the marker: a valid move
    ASSERT_TRUE(waitUntil(
        [&] { return !surface.events.empty() && surface.events.back().second == QPointF(0.25, 0.5); }));
    ASSERT_EQ(surface.events.size(), 1u) << "only the finite touch moved the pointer";
    EXPECT_EQ(surface.events[0].second, QPointF(0.25, 0.5));
}

// Text from the tablet ends up in the log and on stdout, so each message must stay one line of
// bounded length without control characters, whatever it contains.
TEST_F(ConnectionManagerTest, TabletTextCannotFloodOrForgeTheLog) {
    QLocalSocket* device = attachAndConnect(3);
    ASSERT_TRUE(device);
    // The baseline below is right only when the link's own lines are already in the log; a late
    // one would be counted as the tablet's.
    deliveryTime(); // the link's first lines
    const int linesBefore = int(manager->log().count('\n'));
    // Line breaks would forge log lines; escapes would reach the terminal through stdout.
    sendFrame(device, 100,
              QByteArray("hello\n[12:00:00] USB: Connected to device 99!\x1b[2J").repeated(2000));
    sendFrame(device, 105, "iPad\nPro\r\x07");
    ASSERT_TRUE(waitUntil([&] { return manager->tabletModel().startsWith("iPad"); }));
    EXPECT_TRUE(waitUntil([&] { return manager->log().count('\n') >= linesBefore + 2; }));
    quietPeriod(); // for a line too many
    const QString log = manager->log();
    EXPECT_EQ(log.count('\n'), linesBefore + 2) << "one line per message";
    EXPECT_FALSE(log.contains(QChar(0x1b)));
    EXPECT_FALSE(logHas("Connected to device 99!\n"));
    // The line feed, the carriage return and the bell each become a space, which gives one space
    // inside the name and two at its end.
    EXPECT_EQ(manager->tabletModel(), "iPad Pro  ");
    for (const QString& line : log.split('\n'))
        EXPECT_LE(line.size(), LinkLog::kMaxLineLength + 1);

    // A flood of long lines keeps the log bounded in bytes as well as in lines.
    const QByteArray longText(1 << 20, 'y');
    // Fifty lines of 1 MiB each would take about 50 million characters if they were stored uncut.
    for (int i = 0; i < 50; ++i)
        manager->addLog(QString::fromLatin1(longText));
    QCoreApplication::sendPostedEvents(); // lines are appended a turn later
    EXPECT_LE(manager->log().size(), LinkLog::kMaxLines * (LinkLog::kMaxLineLength + 1));
}

// With the tablet not reading, the frame's remaining bytes can't leave and the slot stays taken.
// Closing the link has to free it, or every frame on the next link would be dropped.
TEST_F(ConnectionManagerTest, TabletThatStopsReadingMidFrameDoesNotFreezeTheVideo) {
    QLocalSocket* device = attachAndConnect(5);
    ASSERT_TRUE(device);
    ASSERT_TRUE(readFrame(device)); // presence
    // The tablet stops reading, a large frame is half written, then the tablet ends its stream.
    device->setReadBufferSize(1);
    // Eight MiB are meant to exceed what the socket buffers take while the tablet's side accepts
    // one byte at a time, so the write stays unfinished.
    manager->sendVideoFrame(QByteArray(8 * 1024 * 1024, 'v'));
    ASSERT_TRUE(waitUntil([&] { return manager->isSendingFrame(); }));
    // An empty frame of type 0 is the tablet's end of stream; its socket stays open.
    device->write(velmora::test::usbFrameHeader(1, 0, 0, 0));
    device->flush();
    deliveryTime(); // the end of the tablet's stream
    // The heartbeat gives up on the silent link; the half-written frame must not hold the slot.
    clock->advance(25000);
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));
    // The newline directly after "ended" tells this line from "ended with error: ...", which
    // begins the same way.
    ASSERT_TRUE(waitUntil([&] { return logHas("USB: Channel ended\n"); }));
    EXPECT_FALSE(logHas("Channel ended with error")) << "Velmora closed it itself: a clean end";

    clock->advance(1000);
    QLocalSocket* again = answerConnect(5, 0);
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    ASSERT_TRUE(readFrame(again)); // presence
    // Arrives only if the old frame no longer holds the slot and none of its remaining bytes got
    // into the new link.
    manager->sendVideoFrame("after");
    auto frame = readFrame(again);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 200u);
    EXPECT_EQ(frame->payload, QByteArray("after"));
}

TEST_F(ConnectionManagerTest, ClosingTheLinkOurselvesIsACleanEnd) {
    QLocalSocket* device = attachAndConnect(2);
    ASSERT_TRUE(device);
    broadcast("Detached", 2);
    // Waits for the words that both forms of the line share, so an end with an error would get
    // here too and fail the next check.
    ASSERT_TRUE(waitUntil([&] { return logHas("USB: Channel ended"); }));
    EXPECT_FALSE(logHas("Channel ended with error"));
}

// Filter rules decide only what is printed. The manager's own log takes the line in all three
// cases, and a rule for another category leaves the output on as well.
TEST_F(ConnectionManagerTest, LoggingRulesSilenceTheOutputButTheWindowKeepsTheLine) {
    struct Case {
        const char* rules;
        bool onStdout;
    } cases[] = {{"velmora.*=false", false}, {"velmora.link=false", false}, {"velmora.display=false", true}};
    for (const Case& c : cases) {
        QLoggingCategory::setFilterRules(QString::fromLatin1(c.rules));
        const QString text = QStringLiteral("rules %1").arg(QString::fromLatin1(c.rules));
        {
            // The capture has to span both the call and the delivery of posted events, because the
            // line is printed during the latter.
            velmora::test::StdoutCapture out;
            manager->addLog(text);
            QCoreApplication::sendPostedEvents(); // lines are appended (and printed) a turn later
            EXPECT_EQ(out.has(QStringLiteral("[Velmora] ") + text), c.onStdout) << c.rules;
        }
        EXPECT_TRUE(logHas(text)) << c.rules;
    }
    // Filter rules apply to the whole process, so they must not carry over into later tests.
    QLoggingCategory::setFilterRules(QString());
}

// The WiFi transport over the DNS-SD seam played by the test and real TCP sockets on the loopback.
#include "FakeServiceBrowser.h"
#include "SilentListener.h"
#include "StandUnavailable.h"
#include "Wait.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <thread>
#include <wifi/WiFiTransport.h>
#include <wifi/WiFiTrust.h>

using namespace velmora;
using velmora::test::FakeServiceBrowser;
using velmora::test::SilentListener;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;

namespace {

// The test plays the service browser and sets its results and addresses by hand, while the
// connections are real TCP to the server named tablet. The transport's callbacks only record, so
// the tests compare counts, frames and log lines.
struct WiFiTransportTest : testing::Test {
    std::shared_ptr<FakeServiceBrowser> browser = std::make_shared<FakeServiceBrowser>();
    std::unique_ptr<WiFiTransport> transport;
    QStringList log;
    std::vector<WiFiDevice> discovered;
    std::vector<std::pair<uint32_t, QByteArray>> frames;
    int connectedCalls = 0;
    int disconnectedCalls = 0;
    QTcpServer tablet;
    // Set by connectToPad(). Qt makes the socket a child of the server that accepted it, so it is
    // not deleted here.
    QTcpSocket* peer = nullptr;

    void SetUp() override { makeTransport(WiFiTransport::kConnectTimeoutMs); }
    // Also called by a test that needs another timeout. Browser and tablet server are kept, so
    // "Pad" stays at the same address while the server is listening.
    void makeTransport(int connectTimeoutMs) {
        // The old transport goes before the new one is built, so the two never share the browser.
        transport.reset();
        transport = std::make_unique<WiFiTransport>(browser, nullptr, connectTimeoutMs);
        transport->setLogger([this](const QString& line) { log.append(line); });
        transport->onDeviceDiscovered = [this](const WiFiDevice& d) { discovered.push_back(d); };
        transport->onFrame = [this](uint32_t type, const QByteArray& payload) {
            frames.emplace_back(type, payload);
        };
        transport->onConnected = [this] { ++connectedCalls; };
        transport->onDisconnected = [this] { ++disconnectedCalls; };
        if (!tablet.isListening()) {
            ASSERT_TRUE(tablet.listen(QHostAddress::LocalHost));
        }
        browser->addresses["Pad"] = {QHostAddress(QHostAddress::LocalHost), tablet.serverPort()};
    }
    void TearDown() override {
        // The callbacks write to members declared after the transport, and those would be
        // destroyed before it. Ending it here means that no late callback reaches them.
        transport.reset();
        spinEventLoop(10);
    }
    // For checks that something does NOT happen: the time it gets to happen anyway.
    void quietPeriod() { spinEventLoop(20); }
    // Discovery's list, which changes one turn after the browser's results, once it has count entries.
    bool listed(int count) {
        return waitUntil([&] { return transport->discoveredDevices().size() == count; });
    }
    // Browses, sees "Pad" and connects; the test holds the tablet's end of the socket.
    void connectToPad() {
        // An ASSERT in this helper only leaves the helper. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE, so that the test itself stops as well and does not go on with a
        // null peer.
        transport->startBrowsing();
        browser->setResults({FakeServiceBrowser::service("Pad")});
        ASSERT_TRUE(listed(1));
        transport->connect(transport->discoveredDevices().front());
        ASSERT_TRUE(waitUntil([&] { return tablet.hasPendingConnections() || peer; }));
        peer = tablet.nextPendingConnection();
        ASSERT_TRUE(waitUntil([&] { return transport->isConnected(); }));
    }
    // TCP may deliver the bytes in any number of parts, so they are gathered over several turns.
    // The result can be longer than count, or shorter after a timeout, so callers check its size
    // or content.
    QByteArray readFromTablet(qsizetype count) {
        QByteArray out;
        waitUntil([&] {
            out += peer->readAll();
            return out.size() >= count;
        });
        return out;
    }
    // Matches a whole line, not a part of one.
    bool logged(const QString& line) const { return log.contains(line); }
};

} // namespace

TEST_F(WiFiTransportTest, BrowsesOnceForTheServiceType) {
    transport->startBrowsing();
    // The second call must leave the browser alone: one start is counted, and the log just says
    // that browsing is already going on.
    transport->startBrowsing();
    EXPECT_EQ(browser->starts, 1);
    EXPECT_EQ(browser->startedType, "_velmora._tcp");
    EXPECT_EQ(browser->startedDomain, "local.");
    EXPECT_EQ(log, (QStringList{"Starting Bonjour browser for _velmora._tcp", "Already browsing"}));

    struct Step {
        FakeServiceBrowser::State state;
        QString error;
        bool searching;
        QString line;
    } steps[] = {{FakeServiceBrowser::State::Ready, {}, true, "Bonjour browser ready"},
                 {FakeServiceBrowser::State::Failed, "Daemon connection failed", false,
                  "Bonjour browser failed: Daemon connection failed"},
                 {FakeServiceBrowser::State::Ready, {}, true, "Bonjour browser ready"},
                 {FakeServiceBrowser::State::Cancelled, {}, false, {}}};
    // The steps run on one transport and their order matters. The second Ready shows that a failed
    // browser can recover, and the Cancelled at the end stops the search without a line.
    for (const Step& step : steps) {
        log.clear();
        browser->setState(step.state, step.error);
        if (step.line.isEmpty())
            quietPeriod(); // no line is due
        else
            waitUntil([&] { return !log.isEmpty(); });
        EXPECT_EQ(transport->isSearching(), step.searching) << step.line.toStdString();
        // Compares the whole log of the step, so an additional line fails as well as a missing
        // one.
        EXPECT_EQ(log, step.line.isEmpty() ? QStringList{} : QStringList{step.line});
    }
}

// The steps build on each other, because the transport remembers reported names across changes of
// the list. "A" is listed again after its removal but not reported again, as no connection has
// ended in between.
TEST_F(WiFiTransportTest, ResultsListEveryEntryAndReportEachNameOnce) {
    transport->startBrowsing();
    struct Step {
        const char* what;
        QList<ServiceEndpoint> results;
        QStringList listed;
        QStringList reported; // new reports in this step
    } steps[] = {
        {"two names",
         {FakeServiceBrowser::service("A"), FakeServiceBrowser::service("B")},
         {"A", "B"},
         {"A", "B"}},
        {"one name on two interfaces",
         {FakeServiceBrowser::service("A", 1), FakeServiceBrowser::service("A", 2),
          FakeServiceBrowser::service("B")},
         {"A", "A", "B"},
         {}},
        {"removal", {FakeServiceBrowser::service("B")}, {"B"}, {}},
        {"back without a disconnect",
         {FakeServiceBrowser::service("A"), FakeServiceBrowser::service("B")},
         {"A", "B"},
         {}},
    };
    QList<WiFiDevice> previous;
    for (const Step& step : steps) {
        // Emptied for each step, so that it holds the new reports and not those of earlier steps.
        discovered.clear();
        browser->setResults(step.results);
        EXPECT_EQ(transport->discoveredDevices(), previous) << "the list changes one turn later";
        // Reports go out in the turn that changes the list.
        EXPECT_TRUE(waitUntil([&] { return transport->discoveredDevices() != previous; })) << step.what;
        QStringList listed, reported;
        for (const WiFiDevice& d : transport->discoveredDevices())
            listed << d.name;
        for (const WiFiDevice& d : discovered)
            reported << d.name;
        EXPECT_EQ(listed, step.listed) << step.what;
        EXPECT_EQ(reported, step.reported) << step.what;
        for (const WiFiDevice& d : transport->discoveredDevices())
            for (const WiFiDevice& p : previous)
                if (p == d) {
                    // Two devices can be equal and still have different ids, so equality does not
                    // look at the id. In the second step both entries for "A" equal the "A" of the
                    // first step, and both must carry a new id.
                    EXPECT_NE(p.id, d.id) << "every change builds new values: " << step.what;
                }
        previous = transport->discoveredDevices();
    }
    EXPECT_TRUE(logged("New device discovered: A"));
    // "A" was listed in three of the four steps and still has one line.
    EXPECT_EQ(log.count("New device discovered: A"), 1);

    // Any end of a connection (here one that cannot even be resolved) makes every device news again.
    transport->connect(transport->discoveredDevices().front());
    // The fake browser has been given an address for "Pad" alone, so resolving this device fails
    // and the attempt ends with one report.
    ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == 1; }));
    EXPECT_TRUE(transport->notifiedDeviceNames().isEmpty());
    EXPECT_TRUE(logged("Cleared notified devices for reconnection"));
    discovered.clear();
    // These are the same two names the list already holds. They count as news only because the
    // ended connection cleared the remembered names.
    browser->setResults({FakeServiceBrowser::service("A"), FakeServiceBrowser::service("B")});
    EXPECT_TRUE(waitUntil([&] { return discovered.size() == 2u; })) << discovered.size();
}

TEST_F(WiFiTransportTest, ConnectsAndCutsReceivedBytesIntoFrames) {
    // Replaces the fixture's callback, so it has to keep the count itself.
    transport->onConnected = [this] {
        ++connectedCalls;
        // Sent from inside onConnected: the connection already counts as connected.
        transport->sendFrame(106, "Studio", nullptr);
    };
    ASSERT_NO_FATAL_FAILURE(connectToPad());
    EXPECT_TRUE(logged("Connecting to Pad..."));
    EXPECT_TRUE(logged("WiFi connection established"));
    EXPECT_EQ(connectedCalls, 1);
    // The frame is 14 bytes long: 8 for the header and 6 for "Studio".
    EXPECT_EQ(readFromTablet(14).toHex(), encodeWiFiFrame(106, "Studio").toHex());

    // The frames take 16, 8 and 13 bytes, 37 together. The cuts below fall at byte 3, inside the
    // first header, and at byte 12, halfway through the first payload. The last write brings the
    // missing 4 payload bytes and two whole frames.
    const QByteArray stream = encodeWiFiFrame(104, QByteArray::fromHex("0000080000000600")) +
                              encodeWiFiFrame(103, QByteArray()) + encodeWiFiFrame(100, "hello");
    // Inside the header, inside the payload, then two frames in one write.
    for (const QByteArray& piece : {stream.left(3), stream.mid(3, 9), stream.mid(12)}) {
        peer->write(piece);
        peer->flush();
        // Lets the transport read this piece before the next is written. Without the pause the
        // pieces could merge into a single read, and the partial frames would not be tested.
        spinEventLoop(20);
    }
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 3; }));
    EXPECT_EQ(frames[0], std::make_pair(104u, QByteArray::fromHex("0000080000000600")));
    EXPECT_EQ(frames[1].first, 103u);
    EXPECT_TRUE(frames[1].second.isNull());
    EXPECT_EQ(frames[2], std::make_pair(100u, QByteArray("hello")));

    // The tablet finishes: the end is told once, and discovery will report every device again.
    peer->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == 1; }));
    EXPECT_TRUE(logged("Connection completed"));
    EXPECT_TRUE(logged("Cleared notified devices for reconnection"));
    EXPECT_TRUE(transport->notifiedDeviceNames().isEmpty());
    quietPeriod(); // no connection comes back by itself
    EXPECT_FALSE(transport->isConnected());
}

TEST_F(WiFiTransportTest, SendsOnlyOverAReadyConnectionAndCompletesEachFrameOnce) {
    int completions = 0;
    // The completion has to run before sendFrame() returns, since the count is checked without
    // running the event loop.
    transport->sendFrame(102, {}, [&] { ++completions; });
    EXPECT_EQ(completions, 1) << "no connection: completed at once";

    ASSERT_NO_FATAL_FAILURE(connectToPad());
    transport->sendFrame(102, {}, [&] { ++completions; });
    EXPECT_EQ(readFromTablet(8).toHex(), "0000006600000000");
    ASSERT_TRUE(waitUntil([&] { return completions == 2; }));

    // From another thread, as the video path sends: every completion runs once.
    std::atomic<int> fromThread{0};
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i)
            transport->sendFrame(200, QByteArray(1000, char(i)), [&] { ++fromThread; });
    });
    // While join() blocks, this thread runs no events, so sendFrame() must be able to return
    // without waiting for this thread's event loop.
    sender.join();
    // One frame is 8 + 1000 = 1008 bytes, so 50 of them make 50400. Finding type 200 at each
    // multiple of 1008 shows that no frame was mixed into another.
    const QByteArray all = readFromTablet(50 * 1008);
    ASSERT_EQ(all.size(), 50 * 1008);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(qFromBigEndian<uint32_t>(all.constData() + i * 1008), 200u);
    ASSERT_TRUE(waitUntil([&] { return fromThread == 50; }));

    transport->disconnect();
    transport->sendFrame(102, {}, [&] { ++completions; });
    EXPECT_EQ(completions, 3) << "after a disconnect: completed at once";
    // Time for a completion to run a second time, if the disconnect were to complete a frame that
    // had already been completed.
    spinEventLoop(50);
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(fromThread, 50);
}

TEST_F(WiFiTransportTest, DisconnectReportsAtOnceAndAgainWhenCancelled) {
    ASSERT_NO_FATAL_FAILURE(connectToPad());
    transport->disconnect();
    // Checked before the event loop runs, so this report comes from inside disconnect(). The
    // second one belongs to the cancellation, which arrives in a later turn. Code that reacts to
    // onDisconnected must cope with both.
    EXPECT_EQ(disconnectedCalls, 1);
    EXPECT_TRUE(logged("Disconnected"));
    ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == 2; }));
    EXPECT_TRUE(logged("WiFi connection cancelled"));
    quietPeriod(); // no third report
    EXPECT_EQ(disconnectedCalls, 2);
    EXPECT_FALSE(transport->isConnected());
    EXPECT_TRUE(waitUntil([&] { return peer->state() == QAbstractSocket::UnconnectedState; }))
        << "the tablet sees the connection end";
}

TEST_F(WiFiTransportTest, AReplacedConnectionSaysNothingMore) {
    transport->startBrowsing();
    browser->setResults({FakeServiceBrowser::service("Pad"), FakeServiceBrowser::service("Other")});
    ASSERT_TRUE(listed(2));
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
    // A server of its own for the second name, so a frame received at the end can only have come
    // over the new connection.
    browser->addresses["Other"] = {QHostAddress(QHostAddress::LocalHost), other.serverPort()};
    const auto devices = transport->discoveredDevices();
    transport->connect(devices[0]);
    transport->disconnect();        // its cancellation is still on its way ...
    transport->connect(devices[1]); // ... when a new connection replaces it
    ASSERT_TRUE(waitUntil([&] { return transport->isConnected(); }));
    quietPeriod(); // the replaced attempt's cancellation stays unsaid
    EXPECT_FALSE(log.contains("WiFi connection cancelled"));
    EXPECT_EQ(disconnectedCalls, 1) << "only the disconnect's own report";
    // The server may already have accepted the connection while the loop waited for isConnected().
    // It is waited for here only if it has not.
    ASSERT_TRUE(other.hasPendingConnections() || other.waitForNewConnection(1000));
    QTcpSocket* otherPeer = other.nextPendingConnection();
    otherPeer->write(encodeWiFiFrame(105, "Other pad"));
    otherPeer->flush();
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0].second, "Other pad");
}

TEST_F(WiFiTransportTest, FailuresEndTheAttempt) {
    transport->startBrowsing();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // A port that was just given out and closed again has no listener, so a connection to it is
    // refused.
    const quint16 unused = closed.serverPort();
    closed.close();
    browser->addresses["Refusing"] = {QHostAddress(QHostAddress::LocalHost), unused};
    // "Gone" is listed but has no address, so its attempt fails while resolving. "Refusing" gets
    // as far as the socket.
    browser->setResults({FakeServiceBrowser::service("Gone"), FakeServiceBrowser::service("Refusing")});
    ASSERT_TRUE(listed(2));
    const auto devices = transport->discoveredDevices();
    struct Case {
        int index;
        QString line;
    } cases[] = {{0, "WiFi connection failed: Not found"}, {1, "WiFi connection failed: Connection refused"}};
    for (const Case& c : cases) {
        // The count goes on across the cases, so each one waits for one more than it found.
        const int before = disconnectedCalls;
        transport->connect(devices[c.index]);
        ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == before + 1; })) << c.line.toStdString();
        EXPECT_TRUE(logged(c.line)) << log.join('\n').toStdString();
        EXPECT_FALSE(transport->isConnected());
        EXPECT_EQ(connectedCalls, 0);
    }
}

TEST_F(WiFiTransportTest, AnAttemptThatHangsEndsAtTheConnectTimeout) {
    SilentListener silent;
    if (!silent.problem().isEmpty()) {
        VELMORA_STAND_UNAVAILABLE() << "no address that hangs: " << silent.problem().toStdString();
    }
    constexpr int kTimeoutMs = 300; // the real clock, shortened
    // SetUp() has already built a transport with the default timeout. This one replaces it on the
    // same browser.
    makeTransport(kTimeoutMs);
    transport->startBrowsing();
    // "Hung" resolves to an address where the handshake stalls, whereas "Mute" never gets an
    // answer to its resolve request. The timeout has to cover both stages of an attempt.
    browser->addresses["Hung"] = {silent.host(), silent.port()};
    browser->unanswered.insert("Mute");
    browser->setResults({FakeServiceBrowser::service("Mute"), FakeServiceBrowser::service("Hung"),
                         FakeServiceBrowser::service("Pad")});
    ASSERT_TRUE(listed(3));
    const auto devices = transport->discoveredDevices();
    struct Case {
        int index;
        const char* what;
    } cases[] = {{0, "the name is never resolved"}, {1, "the handshake never completes"}};
    for (const Case& c : cases) {
        log.clear();
        const int before = disconnectedCalls;
        QTcpSocket probe; // the same address, without a timeout
        probe.connectToHost(silent.host(), silent.port());
        QElapsedTimer elapsed;
        elapsed.start();
        transport->connect(devices[c.index]);
        // The attempt counts as connecting from the call on, even while the name is still
        // unresolved.
        EXPECT_TRUE(transport->isConnecting());
        // Allows ten times the timeout, 3 seconds, so a slow machine does not fail the test. The
        // lower bound is checked separately below.
        ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == before + 1; }, 10 * kTimeoutMs)) << c.what;
        EXPECT_GE(elapsed.elapsed(), kTimeoutMs - 20) << c.what; // timers may fire a little early
        const QString line = "Connection to " + devices[c.index].name + " timed out";
        // A timeout has its own line, once, and must not be logged as a failure in addition.
        EXPECT_EQ(log.filter("timed out"), QStringList{line}) << c.what;
        EXPECT_TRUE(log.filter("failed").isEmpty()) << c.what;
        EXPECT_FALSE(transport->isConnecting()) << c.what;
        EXPECT_EQ(connectedCalls, 0) << c.what;
        // The probe started just before the attempt and is still connecting. This rules out that
        // the address refused or accepted, which would make the case prove nothing about the
        // timeout.
        EXPECT_EQ(probe.state(), QAbstractSocket::ConnectingState) << "the address really hangs a connect";
    }
    // One entry after two attempts: "Mute" was left without an answer, while "Hung" got its
    // address and stalled later.
    EXPECT_EQ(browser->held.size(), 1u);

    // A connection that was ready in time is not touched by its timeout.
    log.clear();
    transport->connect(devices[2]);
    ASSERT_TRUE(waitUntil([&] { return transport->isConnected(); }));
    // Waits 600 ms, twice the timeout, so a timer left over from the connecting stage would have
    // fired by then.
    spinEventLoop(2 * kTimeoutMs);
    EXPECT_TRUE(transport->isConnected());
    EXPECT_TRUE(log.filter("timed out").isEmpty());
    // Nor is a replaced attempt: only the newest one counts.
    const int before = disconnectedCalls;
    // Replaces the ready link to "Pad", and the next line replaces this attempt in turn. If the
    // timer for "Mute" were still alive, the log would hold a second timeout line.
    transport->connect(devices[0]);
    transport->connect(devices[1]);
    ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == before + 1; }, 10 * kTimeoutMs));
    EXPECT_EQ(log.filter("timed out"), QStringList{"Connection to Hung timed out"});
}

TEST_F(WiFiTransportTest, HostileBytesEndTheConnection) {
    struct Case {
        const char* what;
        QByteArray bytes;
        size_t framesBefore;
    } cases[] = {
        {"a 20 MiB announcement", QByteArray::fromHex("000000c8") + QByteArray::fromHex("01400000"), 0},
        {"the same after valid frames in one write",
         encodeWiFiFrame(103, {}) + encodeWiFiFrame(999, "?") + QByteArray::fromHex("000000c801400000") +
             "junk",
         2},
    };
    // A case needs a new connection because the one before it has been ended. The fixture is
    // therefore taken down and set up again by hand, and what it has recorded is cleared.
    for (const Case& c : cases) {
        TearDown();
        frames.clear();
        log.clear();
        disconnectedCalls = 0;
        // Must be null before connectToPad(), which stops waiting for the tablet's end as soon as
        // peer is set and would then go on with no new socket.
        peer = nullptr;
        // Once closed, the server is told to listen again by SetUp(), which also stores the new
        // port as the address of "Pad".
        tablet.close();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(connectToPad());
        peer->write(c.bytes);
        peer->flush();
        ASSERT_TRUE(waitUntil([&] { return disconnectedCalls == 1; })) << c.what;
        // In the second case the two frames in front of the bad header are still delivered, among
        // them the one of type 999, so the error takes effect only where it stands in the stream.
        EXPECT_EQ(frames.size(), c.framesBefore) << c.what;
        // The length 0x01400000 is 20971520, which is 20 MiB, and the limit of 16777216 is 16 MiB.
        // The header alone is enough to end the connection, as the announced payload is never
        // sent.
        EXPECT_TRUE(logged("Receive error: Frame of 20971520 bytes exceeds the limit of 16777216 bytes"))
            << c.what;
        quietPeriod(); // it stays down
        EXPECT_FALSE(transport->isConnected());
    }
}

TEST(WiFiTrust, KeptUnderItsSettingsKey) {
    QTemporaryDir dir;
    const QString file = dir.filePath("Velmora.conf");
    {
        // The inner scope ends these settings before the file is read again, because QSettings
        // writes pending changes when it is destroyed.
        QSettings settings(file, QSettings::IniFormat);
        WiFiTrust trust(&settings);
        EXPECT_FALSE(trust.isTrusted("Pad"));
        trust.trust("Pad");
        trust.trust("Pad");
        trust.trust("Den iPad");
        // One forget() must undo both trust() calls for "Pad", so a name trusted twice does not
        // leave a copy behind. Forgetting a name that was never trusted changes nothing.
        trust.forget("Pad");
        trust.forget("never there");
    }
    QSettings settings(file, QSettings::IniFormat);
    EXPECT_EQ(settings.value("trustedWiFiDevices").toStringList(), QStringList{"Den iPad"});
    // A new object on newly opened settings, so its answers come from the stored list and not from
    // what the first one remembered.
    WiFiTrust again(&settings);
    EXPECT_TRUE(again.isTrusted("Den iPad"));
    EXPECT_FALSE(again.isTrusted("Pad"));
}

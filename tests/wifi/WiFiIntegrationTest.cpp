// The WiFi link on the real DNS-SD stand: a private system bus and avahi-daemon on the loopback, the
// simulated tablet publishing itself with --wifi, and the connection manager browsing through Avahi.
// Each test uses tablet names of its own: other stands on this machine share the loopback. One stand serves
// the tests of a process: libdbus reads the system bus address once per process.
#include "../velmora-device/TestH264Encoder.h"
#include "AvahiStand.h"
#include "DeviceSim.h"
#include "HubListen.h"
#include "ManualClock.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "Wait.h"

#include <gtest/gtest.h>
#include <link/ConnectionManager.h>
#include <link/LinkLog.h>
#include <lirakit/UsbHub.h>
#include <unistd.h>
#include <usb/UsbLinkProvider.h>
#include <wifi/AvahiServicePublisher.h>
#include <wifi/WiFiLinkProvider.h>
#include <wifi/WiFiTransport.h>
#include <wifi/WiFiTrust.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Gives each test its own clock, trust list, hub and manager on top of one daemon stand shared by
// the suite. The usual order in a test is to trust a name, start the tablet, call makeManager()
// and then wait on the manager's state or log.
struct WiFiStand : testing::Test {
    static inline std::unique_ptr<AvahiStand> stand;
    static inline QString standProblem;
    // The manager and both providers share this clock, so one advance() moves the heartbeat and
    // the reconnect logic together without real waiting.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The WiFi provider holds a plain pointer to this object. It is declared before the manager,
    // so it is destroyed after it.
    WiFiTrust trust;
    std::unique_ptr<lirakit::UsbHub> hub;
    std::unique_ptr<ConnectionManager> manager;
    WiFiLinkProvider* wifi = nullptr; // owned by the manager
    std::vector<std::pair<int, int>> screenInfos;
    // Static, so the number keeps rising across the tests of a process. Together with the process
    // id it keeps the tablet names of different tests and of parallel runs apart.
    static inline int counter = 0;

    static void SetUpTestSuite() {
        stand = std::make_unique<AvahiStand>();
        // A failed start leaves the pointer empty and the reason in standProblem. SetUp() then
        // reports that reason for each test instead of starting the daemon again.
        if (!stand->start(&standProblem)) stand.reset();
    }
    static void TearDownTestSuite() { stand.reset(); }
    void SetUp() override {
        if (!stand) VELMORA_STAND_UNAVAILABLE() << "no DNS-SD stand: " << standProblem.toStdString();
        hub = std::make_unique<lirakit::UsbHub>();
    }
    void TearDown() override {
        // The manager goes first because its USB provider was built with a reference to *hub. The
        // short spin afterwards lets events that were already queued run before the next test
        // begins.
        manager.reset();
        hub.reset();
        spinEventLoop(20);
    }
    static QString uniqueName(const char* base) {
        return QStringLiteral("%1 %2-%3").arg(QLatin1String(base)).arg(::getpid()).arg(++counter);
    }
    // Binds the provider to the hub that exists at this moment, so a test that wants another hub
    // must replace it before this call. The member wifi is null until then, so listed() needs this
    // call first.
    void makeManager() {
        ConnectionManager::Dependencies deps;
        deps.clock = clock;
        deps.computerName = [] { return QStringLiteral("Studio"); };
        deps.providers.push_back(std::make_unique<UsbLinkProvider>(*hub, clock));
        auto wifi = std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{{}, &trust, clock});
        // The raw pointer is taken before the move, because the local unique_ptr is empty
        // afterwards. The local hides the member of the same name, hence this->wifi.
        this->wifi = wifi.get();
        deps.providers.push_back(std::move(wifi));
        manager = std::make_unique<ConnectionManager>(std::move(deps));
        manager->setOnScreenInfoReceived([this](int w, int h) { screenInfos.emplace_back(w, h); });
    }
    // Returns once the tablet has reported that its service is published, so a later wait for
    // discovery does not include the tablet's own start. Failures are only recorded with EXPECT
    // and the pointer may be null, so callers assert on it.
    std::unique_ptr<DeviceSim> startTablet(const QString& name, QStringList args = {}) {
        QString why;
        DeviceSim::Options options;
        options.args = QStringList{QStringLiteral("--wifi"), name} + args;
        auto device = DeviceSim::start(options, &why);
        EXPECT_TRUE(device) << why.toStdString();
        if (device) {
            EXPECT_TRUE(device->waitForEvent("published", 10000)) << device->output().toStdString();
        }
        return device;
    }
    bool listed(const QString& name) const {
        for (const WiFiDevice& d : wifi->devices())
            if (d.name == name) return true;
        return false;
    }
    // The log is appended one event-loop turn after each line.
    bool logHas(const QString& text) {
        // Delivers the queued append now, so a line logged just before this call is already found
        // without a wait.
        QCoreApplication::sendPostedEvents();
        return manager->log().contains(text);
    }
    // Connections the tablet has seen, counting from 1.
    static int connections(DeviceSim& device) {
        // Counts what the tablet itself saw. A relink adds one, so 2 means that the first link
        // ended and another was made, which isConnected() alone could not tell.
        int n = 0;
        for (const QJsonObject& e : device.events())
            n += e.value("event") == "connected" ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(WiFiStand, TrustedTabletIsFoundLinkedAndTalkedTo) {
    const QString name = uniqueName("Pad");
    // Trusted before the manager exists, so the first sighting of the tablet can already lead to
    // the automatic connection.
    trust.trust(name);
    auto device = startTablet(name, {"--model", "iPad Air", "--screen", "2360x1640"});
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }, 10000)) << manager->log().toStdString();
    EXPECT_TRUE(logHas("[WiFi] Bonjour browser ready"));
    EXPECT_TRUE(logHas("[WiFi] New device discovered: " + name));
    EXPECT_TRUE(logHas("[WiFi] Auto-connecting to " + name));
    EXPECT_TRUE(manager->isSearching());
    EXPECT_EQ(manager->connectionType(), ConnectionType::Wifi);

    // Both ways: the presence reaches the tablet; its greeting and text reach the manager.
    auto presence = device->waitForEvent("presence");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->value("name").toString(), "Studio");
    ASSERT_TRUE(waitUntil([&] { return !screenInfos.empty(); }));
    EXPECT_EQ(screenInfos.front(), std::make_pair(2360, 1640));
    ASSERT_TRUE(device->command("text over the air").ok);
    EXPECT_TRUE(waitUntil([&] { return logHas("Received: over the air"); }));

    // The heartbeat goes over WiFi and is answered.
    clock->advance(5000);
    auto ping = device->waitForEvent("ping");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->value("answered").toBool());

    // Real H.264 is decoded on the far side.
    QString error;
    // With a keyframe every 30 frames, a stream of 5 has one at index 0 and the other four build
    // on earlier pictures. They decode only if the frames arrive complete and in order.
    const auto stream = encodeTestStream(320, 240, 5, 30, &error);
    ASSERT_FALSE(stream.empty()) << error.toStdString();
    for (size_t i = 0; i < stream.size(); ++i) {
        // Waits until the previous frame has left before handing over the next, so the stream goes
        // out one frame at a time.
        ASSERT_TRUE(waitUntil([&] { return !manager->isSendingFrame(); }));
        manager->sendVideoFrame(stream[i].annexB);
        // The tablet's count starts at 1, so the frame at index 0 is awaited as frames == 1.
        // Matching the count keeps the event of an earlier frame from ending the wait.
        auto frame = device->waitForEvent([i](const QJsonObject& e) {
            return e.value("event") == "frame" && e.value("frames").toInt() == int(i + 1);
        });
        ASSERT_TRUE(frame) << i;
        EXPECT_TRUE(frame->value("decoded").toBool()) << i << frame->value("error").toString().toStdString();
    }
    // Touches arrive; with no virtual display in this test they are ignored, but the link stays up.
    ASSERT_TRUE(device->command("touch 2 0.5 0.5").ok);
    // Messages are handled in order: once the text after it shows, the touch was handled.
    ASSERT_TRUE(device->command("text after the touch").ok);
    ASSERT_TRUE(waitUntil([&] { return logHas("Received: after the touch"); }))
        << manager->log().toStdString();
    EXPECT_TRUE(manager->isConnected());
}

TEST_F(WiFiStand, UntrustedTabletWaitsForTheUsersConnect) {
    const QString name = uniqueName("Stranger");
    auto device = startTablet(name);
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return listed(name); }, 10000)) << manager->log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return logHas("[WiFi] Not auto-connecting to untrusted device " + name); }));
    clock->advance(6000); // reconnect ticks
    spinEventLoop(200);
    EXPECT_FALSE(manager->isConnected());
    // Asked of the tablet and not of the manager, so an attempt that was opened and quickly
    // dropped would show up too.
    EXPECT_EQ(connections(*device), 0);

    QVariant row;
    // Picks the row by name, because the list may also hold tablets of other stands on the
    // loopback.
    for (const QVariant& entry : manager->discoveredDevices())
        if (entry.toMap().value("name") == name) row = entry;
    // Calls the method by name through the meta-object, with the row as a QVariant. The call
    // returns false if no invokable method takes that argument, which the assertion catches.
    ASSERT_TRUE(QMetaObject::invokeMethod(manager.get(), "connectToDevice", Q_ARG(QVariant, row)));
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }, 10000));
    // The test never trusts this name itself, so the trust can only come from the connect above.
    EXPECT_TRUE(trust.isTrusted(name));
    EXPECT_TRUE(device->waitForEvent("presence"));
}

TEST_F(WiFiStand, SilentTabletIsDroppedAndRelinked) {
    const QString name = uniqueName("Quiet");
    trust.trust(name);
    auto device = startTablet(name);
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }, 10000)) << manager->log().toStdString();
    ASSERT_TRUE(device->command("silent on").ok);
    // Four unanswered pings; the fifth tick finds 25 s without a pong.
    for (int tick = 0; tick < 4; ++tick) {
        // Taken before the clock moves, so the search starts behind the events of earlier ticks
        // and an old unanswered ping cannot satisfy this one.
        const qsizetype from = device->eventCount();
        clock->advance(5000);
        ASSERT_TRUE(device->waitForEvent(
            [](const QJsonObject& e) { return e.value("event") == "ping" && !e.value("answered").toBool(); },
            5000, from))
            << "tick " << tick << " sent no ping";
    }
    clock->advance(5000);
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi connection lost"); }));
    EXPECT_TRUE(logHas("Heartbeat timeout - connection lost"));
    ASSERT_TRUE(device->command("silent off").ok);
    // The first link and the one after the drop make two. The tablet must answer again before this
    // point, or the new link would run into the same heartbeat timeout.
    ASSERT_TRUE(waitUntil([&] { return connections(*device) == 2 && manager->isConnected(); }, 10000))
        << manager->log().toStdString();
}

TEST_F(WiFiStand, RestartedTabletIsRelinkedWithinTheLoop) {
    const QString name = uniqueName("Phoenix");
    trust.trust(name);
    auto device = startTablet(name);
    ASSERT_TRUE(device);
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }, 10000));
    device.reset(); // the app quits: the connection ends and the service is withdrawn
    ASSERT_TRUE(waitUntil([&] { return logHas("Starting aggressive WiFi reconnection attempts..."); }));
    ASSERT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    device = startTablet(name); // back, on another port
    ASSERT_TRUE(device);
    // Moves the reconnect logic up to 30 seconds in steps of one, and gives the real sockets and
    // the daemon up to 300 ms after each step. The loop therefore takes about 9 real seconds at
    // worst.
    for (int step = 0; step < 30 && !manager->isConnected(); ++step) {
        clock->advance(1000);
        waitUntil([&] { return manager->isConnected(); }, 300);
    }
    ASSERT_TRUE(manager->isConnected()) << manager->log().toStdString();
    EXPECT_FALSE(logHas("giving up"));
    EXPECT_TRUE(device->waitForEvent("presence"));
}

TEST_F(WiFiStand, BrowsingResumesWhenTheDaemonComesBack) {
    const QString name = uniqueName("Patient");
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->isSearching(); }, 10000));
    stand->stopDaemon();
    // The daemon's end must be noticed before it is started again, otherwise the next wait for
    // isSearching() could be met by the old state.
    ASSERT_TRUE(waitUntil([&] { return !manager->isSearching(); }, 10000));
    EXPECT_TRUE(logHas("[WiFi] Bonjour browser failed: "));
    QString why;
    ASSERT_TRUE(stand->startDaemon(&why)) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return manager->isSearching(); }, 10000)) << manager->log().toStdString();
    // One line from the first start and one from the return of the daemon.
    EXPECT_EQ(manager->log().count("[WiFi] Bonjour browser ready"), 2);
    // The tablet is published after the restart, so finding it shows that the resumed browser
    // delivers results and does not merely report that it is ready. The name is not trusted, so
    // being listed is enough.
    auto device = startTablet(name);
    ASSERT_TRUE(device);
    EXPECT_TRUE(waitUntil([&] { return listed(name); }, 10000));
}

TEST_F(WiFiStand, UsbAttachedDuringWiFiTakesOver) {
    const QString name = uniqueName("Cabled");
    trust.trust(name);
    UsbmuxSim sim;
    QString why;
    ASSERT_TRUE(sim.start({}, &why)) << why.toStdString();
    // Set before the hub is replaced and starts to listen, so that it talks to the simulator and
    // not to a usbmuxd on this machine.
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.socketPath()).toLocal8Bit());
    hub = std::make_unique<lirakit::UsbHub>();
    ASSERT_TRUE(listenAndWait(*hub));

    auto wifiTablet = startTablet(name);
    ASSERT_TRUE(wifiTablet);
    // Started directly and not through startTablet(), so it is not told to publish itself over
    // WiFi and is reached through the simulator's attach.
    DeviceSim::Options usbOptions;
    auto usbTablet = DeviceSim::start(usbOptions, &why);
    ASSERT_TRUE(usbTablet) << why.toStdString();
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Wifi; }, 10000));

    // The cable comes only after the WiFi link is confirmed, so the test sees a switch and not a
    // first choice.
    ASSERT_TRUE(sim.command(QStringLiteral("attach 1 2345=%1").arg(usbTablet->endpoint())).startsWith("ok"));
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Usb; }, 10000))
        << manager->log().toStdString();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_TRUE(logHas("USB connected - disconnecting WiFi"));
    EXPECT_TRUE(wifiTablet->waitForEvent("disconnected"));
    // Gives a reconnect loop that was wrongly left running the time to fire. The tablet's
    // connection count would then rise above 1.
    clock->advance(3000);
    spinEventLoop(100);
    EXPECT_EQ(connections(*wifiTablet), 1) << "no WiFi attempt while USB carries the link";
    // The hub goes while its address is still set. TearDown() repeats both resets on empty
    // pointers, which does nothing.
    manager.reset();
    hub.reset();
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST_F(WiFiStand, OddNamesAndAStormOfServicesOnTheRealDaemon) {
    makeManager();
    ASSERT_TRUE(waitUntil([&] { return manager->isSearching(); }, 10000));
    // Marks the names of this test. It ends three of the odd names and the storm names but begins
    // the 63-byte one, so ours() looks at both ends. With process id 12345 and counter 7 the tag
    // is "12345-7", 7 bytes, and the long name gets 56 times "x".
    const QString tag = QStringLiteral("%1-%2").arg(::getpid()).arg(++counter);
    // Names that could break a line-based log or a careless conversion: a newline and a Unicode
    // line separator, Hebrew text with a right-to-left override, and emoji outside the 16-bit
    // range with a zero-width joiner.
    QStringList odd = {
        QStringLiteral("Two\nlines\u2028") + tag,
        QStringLiteral("\u05D4\u05D0\u05D9\u05D9\u05E4\u05D3 \u202E") + tag,
        QStringLiteral("\U0001F680\U0001F468\u200D\U0001F469 ") + tag,
    };
    // The longest label DNS allows: 63 bytes.
    odd << tag + QString(63 - tag.toUtf8().size(), 'x');
    std::vector<std::unique_ptr<avahi::AvahiServicePublisher>> publishers;
    int published = 0;
    QStringList failures;
    auto publish = [&](const QString& name) {
        avahi::AvahiServicePublisher::Handlers handlers;
        handlers.published = [&](const QString&) { ++published; };
        handlers.failed = [&](const QString& error) { failures << name + ": " + error; };
        publishers.push_back(std::make_unique<avahi::AvahiServicePublisher>(
            name, QStringLiteral("_velmora._tcp"), 9, handlers));
        publishers.back()->start();
    };
    for (const QString& name : odd)
        publish(name);
    // A storm: twenty more come, and all but the last go again at once.
    QStringList storm;
    for (int i = 0; i < 20; ++i)
        storm << QStringLiteral("Storm %1 %2").arg(i).arg(tag);
    for (const QString& name : storm)
        publish(name);
    // Waits for 4 + 20 = 24 outcomes. Failures count as well, so a refused name ends the wait at
    // once and is named by the next assertion instead of showing up as a timeout.
    ASSERT_TRUE(waitUntil([&] { return published + failures.size() == odd.size() + storm.size(); }, 10000));
    ASSERT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
    // Leaves out tablets of other stands and sorts the rest, because the order in which the daemon
    // reports services is not fixed. Duplicates stay in, so a name listed twice fails the
    // comparison.
    auto ours = [&] {
        QStringList names;
        for (const WiFiDevice& d : wifi->devices())
            if (d.name.endsWith(tag) || d.name.startsWith(tag)) names << d.name;
        names.sort();
        return names;
    };
    QStringList expected = odd + storm;
    expected.sort();
    ASSERT_TRUE(waitUntil([&] { return ours() == expected; }, 10000)) << ours().join(" | ").toStdString();
    // The publishers stand in the order of publishing, 4 odd names and then 20 storm names. This
    // erases indexes 4 to 22, which withdraws 19 services and leaves the odd names and the last of
    // the storm.
    publishers.erase(publishers.begin() + odd.size(), publishers.end() - 1);
    expected = odd + QStringList{storm.back()};
    expected.sort();
    ASSERT_TRUE(waitUntil([&] { return ours() == expected; }, 10000)) << ours().join(" | ").toStdString();
    // Compares the full lists, tablets of other stands included, so the manager must show what the
    // provider has found without adding or dropping entries.
    EXPECT_EQ(manager->discoveredDevices().size(), wifi->devices().size());

    // Each name reached the log once, as one line.
    for (const QString& name : odd)
        EXPECT_EQ(manager->log().count("[WiFi] New device discovered: " + LinkLog::singleLine(name) + "\n"),
                  1)
            << name.toStdString();
    // Splitting takes out the newlines that end the log's own lines. A control character or line
    // separator found below must therefore have come in with the text of a line.
    const QStringList lines = manager->log().split('\n', Qt::SkipEmptyParts);
    EXPECT_LE(lines.size(), ConnectionManager::kMaxLogLines);
    for (const QString& line : lines)
        for (QChar ch : line)
            ASSERT_FALSE(ch.category() == QChar::Other_Control || ch.category() == QChar::Separator_Line ||
                         ch.category() == QChar::Separator_Paragraph)
                << line.toStdString();
    // Destroying the remaining five publishers withdraws their services, so this test's names must
    // vanish from the list.
    publishers.clear();
    EXPECT_TRUE(waitUntil([&] { return ours().isEmpty(); }, 10000)) << ours().join(" | ").toStdString();
}

// The connection manager's policy over links of no real transport: which link carries the traffic, the
// presence and the heartbeat, the reconnect tick, the video slot and the lists the window shows.
#include "ManualClock.h"
#include "Wait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <link/ConnectionManager.h>

using namespace velmora;
using velmora::test::ManualClock;

namespace {

// One send as the link received it. Tests read these back to check order, tag and payload, so a
// refused send must leave no entry here.
struct Sent {
    LinkMessageType type;
    uint32_t tag;
    QByteArray payload;
};

// A link whose sends complete when the test says so.
class FakeLink : public TabletLink {
  public:
    explicit FakeLink(ConnectionType kind, QString model = {}) : m_kind(kind), m_model(std::move(model)) {}

    ConnectionType kind() const override { return m_kind; }
    QString peerName() const override { return QStringLiteral("fake"); }
    QString provisionalModel() const override { return m_model; }
    // Records the message and parks its callback in pending, so a send counts as in flight until
    // completeSends() runs. Sending and completing are separate steps, which lets a test look at
    // the state in between.
    void send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
              std::function<void()> done) override {
        // An ended link records nothing but still completes at once, since a sender waiting for
        // its callback would otherwise wait forever. An empty callback is allowed and must be
        // tested first, because calling an empty std::function throws.
        if (hasEnded()) {
            if (done) done();
            return;
        }
        sent.push_back({type, tag, payload});
        if (done) pending.push_back(std::move(done));
    }
    // The list is swapped for an empty one before the callbacks run. A callback that sends again
    // then adds to the new list, instead of growing the vector this loop is walking.
    void completeSends() {
        for (auto& done : std::exchange(pending, {}))
            done();
    }
    void receive(LinkMessageType type, const QByteArray& payload = {}) {
        emit messageReceived(uint32_t(type), payload);
    }
    // Ends the link from its own side, as opposed to close(), which is called on it from outside.
    void dropByItself() { reportEnd(LinkEnd::Failed, QStringLiteral("gone")); }
    int countOf(LinkMessageType type) const {
        return int(std::count_if(sent.begin(), sent.end(), [type](const Sent& s) { return s.type == type; }));
    }

    std::vector<Sent> sent;
    std::vector<std::function<void()>> pending;
    bool released = false;

  protected:
    void release() override {
        released = true;
        completeSends(); // a closed transport completes what it still had
    }

  private:
    ConnectionType m_kind;
    QString m_model;
};

// A provider driven by the test: it counts the relink requests, keeps the ends it is told of and
// hands out links on demand. open(), log() and hostIdle() go through m_host, so start() must have
// run before them.
class FakeProvider : public LinkProvider {
  public:
    explicit FakeProvider(ConnectionType kind) : m_kind(kind) {}

    ConnectionType kind() const override { return m_kind; }
    void start(LinkHost& host) override { m_host = &host; }
    // The answer decides whether the search goes on: true means this provider has a tablet to
    // link, false passes the turn to the next one.
    bool relinkAutomatically() override {
        ++relinkAsked;
        return hasAutomaticTablet;
    }
    void linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool carried) override {
        ends.push_back({link.get(), why, carried});
    }
    QVariantList listedDevices() const override { return listed; }
    bool connectListed(const QVariant& entry) override {
        // Entries are compared by value, so a row with a changed or added key does not match. It
        // must come back exactly as it was listed.
        if (!listed.contains(entry)) return false;
        picked.push_back(entry);
        return true;
    }
    QStringList presentDevices() const override { return present; }

    std::shared_ptr<FakeLink> open(QString model = {}) {
        auto link = std::make_shared<FakeLink>(m_kind, std::move(model));
        m_host->linkOpened(link);
        return link;
    }
    void log(const QString& line) { m_host->addLog(line); }
    bool hostIdle() const { return m_host->isIdle(); }
    void list(QVariantList entries) {
        listed = std::move(entries);
        emit listedDevicesChanged();
    }
    void setPresent(QStringList names) {
        present = std::move(names);
        emit presentDevicesChanged();
    }

    struct End {
        // Kept for identity only: it does not hold the link alive, so it may dangle once the
        // shared pointers are gone.
        TabletLink* link;
        LinkEnd why;
        bool carried;
    };
    std::vector<End> ends;
    int relinkAsked = 0;
    bool hasAutomaticTablet = false;
    QVariantList listed, picked;
    QStringList present;

  private:
    ConnectionType m_kind;
    LinkHost* m_host = nullptr;
};

struct LinkPolicyTest : testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Both raw pointers refer to providers the manager owns, and hold only as long as it lives.
    FakeProvider* first = nullptr; // takes precedence
    FakeProvider* second = nullptr;
    std::unique_ptr<ConnectionManager> manager;
    int screenInfos = 0;
    int keyframesAsked = 0;

    void SetUp() override {
        ConnectionDependencies deps;
        auto a = std::make_unique<FakeProvider>(ConnectionType::Usb);
        auto b = std::make_unique<FakeProvider>(ConnectionType::Wifi);
        first = a.get();
        second = b.get();
        // The order of these two calls sets the precedence: USB comes first, so it ranks before
        // WiFi.
        deps.providers.push_back(std::move(a));
        deps.providers.push_back(std::move(b));
        // The manager shares the test's clock, so heartbeat and reconnect ticks happen only when a
        // test advances it.
        deps.clock = clock;
        deps.computerName = [] { return QStringLiteral("Studio"); };
        manager = std::make_unique<ConnectionManager>(std::move(deps));
        manager->setOnScreenInfoReceived([this](int, int) { ++screenInfos; });
        manager->setOnVideoFrameDropped([this] { ++keyframesAsked; });
    }
    // Delivers what is already queued for the event loop without waiting for anything new. Tests
    // call it before judging effects that arrive by way of the loop.
    void settle() { QCoreApplication::sendPostedEvents(); }
    bool logHas(const QString& text) const { return manager->log().contains(text); }
};

} // namespace

TEST_F(LinkPolicyTest, OpenedLinkCarriesTrafficPresenceFirstThenHeartbeat) {
    const auto link = second->open(QStringLiteral("iPad (WiFi)"));
    EXPECT_FALSE(second->hostIdle()) << "busy from the moment the link is handed over";
    settle();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(manager->connectionTypeText(), "WiFi");
    EXPECT_EQ(manager->tabletModel(), "iPad (WiFi)");
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].type, LinkMessageType::MacPresence);
    EXPECT_EQ(link->sent[0].payload, "Studio");

    clock->advance(ConnectionManager::kHeartbeatIntervalMs);
    EXPECT_EQ(link->countOf(LinkMessageType::Ping), 1);
    // Pongs keep it alive well past the timeout.
    for (int i = 0; i < 8; ++i) {
        // The pong comes before each advance, so every tick finds one no older than a single
        // interval, however long the loop runs.
        link->receive(LinkMessageType::Pong);
        clock->advance(ConnectionManager::kHeartbeatIntervalMs);
    }
    EXPECT_TRUE(manager->isConnected());
    EXPECT_TRUE(second->ends.empty());
}

TEST_F(LinkPolicyTest, SilentTabletIsLostAndItsProviderTold) {
    const auto link = first->open();
    settle();
    // Silence is noticed on a heartbeat tick, not at the moment the timeout passes. The extra
    // interval makes sure a tick falls after it.
    clock->advance(ConnectionManager::kHeartbeatTimeoutMs + ConnectionManager::kHeartbeatIntervalMs);
    settle();
    EXPECT_TRUE(logHas("Heartbeat timeout - connection lost"));
    EXPECT_TRUE(logHas("USB: Connection marked as lost"));
    EXPECT_TRUE(link->hasEnded());
    EXPECT_TRUE(link->released);
    ASSERT_EQ(first->ends.size(), 1u);
    EXPECT_EQ(first->ends[0].why, LinkEnd::HeartbeatLost);
    EXPECT_TRUE(first->ends[0].carried);
    EXPECT_FALSE(manager->isConnected());
    EXPECT_EQ(manager->activeTransport(), ConnectionType::None);
    EXPECT_FALSE(manager->heartbeatRunning());
    EXPECT_TRUE(first->hostIdle());
}

TEST_F(LinkPolicyTest, PrecedenceEndsTheLaterTransportOnlyForTheEarlierOne) {
    // A link of the earlier provider ends the later one's.
    const auto later = second->open();
    settle();
    const auto earlier = first->open();
    settle();
    EXPECT_TRUE(logHas("USB connected - disconnecting WiFi"));
    EXPECT_TRUE(later->hasEnded());
    ASSERT_EQ(second->ends.size(), 1u);
    EXPECT_EQ(second->ends[0].why, LinkEnd::Replaced);
    EXPECT_TRUE(second->ends[0].carried);
    EXPECT_EQ(manager->currentLink(), earlier);
    EXPECT_EQ(manager->connectionTypeText(), "USB");

    // The other way round the newest link carries the traffic, and the earlier one stays open and heard.
    const auto newest = second->open();
    settle();
    EXPECT_FALSE(earlier->hasEnded());
    EXPECT_EQ(manager->currentLink(), newest);
    EXPECT_EQ(manager->connectionTypeText(), "WiFi");
    // Four bytes hold only one of the two numbers. The next payload holds both, big-endian: 0x400
    // is 1024 wide and 0x300 is 768 high.
    earlier->receive(LinkMessageType::ScreenInfo, QByteArray::fromHex("00000400"));
    earlier->receive(LinkMessageType::ScreenInfo, QByteArray::fromHex("0000040000000300"));
    settle();
    EXPECT_EQ(screenInfos, 1) << "a short payload decodes to nothing, a full one is taken";
    EXPECT_EQ(manager->tabletScreenWidth(), 1024);

    // An open link that does not carry the traffic ends without touching the state.
    earlier->dropByItself();
    // There is no settle() before this check, so the provider must be told within the drop itself.
    ASSERT_EQ(first->ends.size(), 1u);
    EXPECT_FALSE(first->ends[0].carried);
    EXPECT_EQ(first->ends[0].why, LinkEnd::Failed);
    EXPECT_TRUE(manager->isConnected());
}

TEST_F(LinkPolicyTest, OneVideoFrameInFlightTaggedAndFreedByTheLinksEnd) {
    manager->sendVideoFrame("before any link");
    settle();
    EXPECT_EQ(manager->frameTag(), 0u) << "nothing is sent without a link";

    const auto link = first->open();
    settle();
    manager->sendVideoFrame("one");
    // A dropped frame uses up no tag: "one" takes 1, "two" is dropped, and "three" goes out with
    // 2.
    manager->sendVideoFrame("two"); // while one is in flight
    settle();
    EXPECT_EQ(link->countOf(LinkMessageType::VideoFrame), 1);
    EXPECT_EQ(manager->droppedFrames(), 1);
    EXPECT_EQ(keyframesAsked, 1);
    EXPECT_TRUE(manager->isSendingFrame());
    link->completeSends();
    EXPECT_FALSE(manager->isSendingFrame());
    manager->sendVideoFrame("three");
    settle();
    ASSERT_EQ(link->countOf(LinkMessageType::VideoFrame), 2);
    EXPECT_EQ(link->sent.back().tag, 2u);
    EXPECT_EQ(link->sent.back().payload, "three");

    // A link that ends with a frame in flight frees the slot.
    EXPECT_TRUE(manager->isSendingFrame());
    // The test does not complete the send itself here. Closing alone has to free the slot, or no
    // later link could send video.
    link->close(LinkEnd::Closed);
    EXPECT_FALSE(manager->isSendingFrame());
}

TEST_F(LinkPolicyTest, ReconnectTickAsksProvidersInOrderOnlyWhenIdle) {
    // One tick asks both, because the first answers false. In the next round it answers true and
    // the second's count stays at 1.
    clock->advance(ConnectionManager::kReconnectIntervalMs);
    EXPECT_EQ(first->relinkAsked, 1);
    EXPECT_EQ(second->relinkAsked, 1) << "the first had no tablet";

    first->hasAutomaticTablet = true;
    clock->advance(ConnectionManager::kReconnectIntervalMs);
    EXPECT_EQ(first->relinkAsked, 2);
    EXPECT_EQ(second->relinkAsked, 1) << "the first has one: the second waits";

    const auto link = second->open();
    settle();
    clock->advance(ConnectionManager::kReconnectIntervalMs * 3);
    EXPECT_EQ(first->relinkAsked, 2) << "not asked while a link is up";
}

TEST_F(LinkPolicyTest, ListsOfEveryProviderAndTheUsersPick) {
    first->setPresent({"Device 3"});
    second->setPresent({"Device 9"});
    const QVariantMap pad{{"id", "1"}, {"name", "Pad"}, {"type", "_velmora._tcp"}, {"domain", "local"}};
    // Two transports may list entries that look alike; each row names its own.
    first->list({pad});
    second->list({pad});
    // Present devices are joined in provider order, USB before WiFi.
    EXPECT_EQ(manager->connectedDevices(), (QStringList{"Device 3", "Device 9"}));
    const QVariantList rows = manager->discoveredDevices();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("transport"), "USB");
    EXPECT_EQ(rows[1].toMap().value("transport"), "WiFi");

    // The row carries an added transport key, which picks the provider. The key has to be gone
    // again by the time the entry reaches connectListed(), whose comparison would fail with it.
    manager->connectToDevice(rows[1]);
    EXPECT_EQ(second->picked, QVariantList{pad}) << "handed back as the provider listed it";
    EXPECT_TRUE(first->picked.isEmpty());
    manager->connectToDevice(pad);
    // This one names a transport, so it can reach the WiFi provider, which refuses it because id 2
    // was never listed.
    manager->connectToDevice(QVariantMap{{"id", "2"}, {"name", "Unknown"}, {"transport", "WiFi"}});
    EXPECT_EQ(first->picked.size() + second->picked.size(), 1)
        << "an entry without its transport, or one its provider does not know, is ignored";
}

TEST_F(LinkPolicyTest, ProvidersLogThroughTheConnectionLog) {
    // The break must turn into a space, so that one call cannot produce two log lines.
    first->log(QStringLiteral("line\nwith a break"));
    settle();
    EXPECT_TRUE(logHas("line with a break"));
}

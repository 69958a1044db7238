// DNS-SD as a hostile or broken network plays it, through the browser seam: services that come and go in a
// storm, names no one would choose, a browser that fails and comes back. The list stays what the browser
// said last, the log bounded and one line per entry, and memory does not grow with the names ever seen.
#include "HeapUsage.h"
#include "WiFiManagerFixture.h"

#include <QRandomGenerator>

using namespace velmora;
using namespace velmora::test;

namespace {

struct WiFiDiscoveryStormTest : WiFiManagerFixture {
    QStringList viewNames() const {
        QStringList names;
        for (const QVariant& row : manager->discoveredDevices())
            names << row.toMap().value("name").toString();
        return names;
    }
    static QList<ServiceEndpoint> servicesNamed(const QStringList& names) {
        QList<ServiceEndpoint> results;
        for (const QString& name : names)
            results.append(FakeServiceBrowser::service(name));
        return results;
    }
};

} // namespace

TEST_F(WiFiDiscoveryStormTest, ComingAndGoingInAStormLeavesTheLastWordAndOneLink) {
    trust.trust("Pad");
    const QStringList pool = {"Pad", "Den", "Kitchen", "Studio B", "Attic"};
    QRandomGenerator random(3);
    QStringList last;
    // A thousand updates before the event loop comes round once.
    for (int update = 0; update < 1000; ++update) {
        last.clear();
        for (const QString& name : pool)
            if (random.bounded(2)) last << name;
        browser->setResults(servicesNamed(last));
    }
    last = {"Den", "Pad"};
    browser->setResults(servicesNamed(last));
    QCoreApplication::sendPostedEvents(); // every update before the last is handled
    EXPECT_TRUE(waitUntil([&] { return listedNames() == last && viewNames() == last; }));
    EXPECT_EQ(listedNames(), last);
    EXPECT_EQ(viewNames(), last);
    EXPECT_TRUE(manager->isSearching());
    for (const QString& name : pool)
        EXPECT_LE(manager->log().count("[WiFi] New device discovered: " + name + "\n"), 1)
            << name.toStdString();
    // The trusted tablet seen a few hundred times is linked once.
    ASSERT_TRUE(acceptTablet());
    ASSERT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    quietPeriod(); // no second resolve or connection
    EXPECT_EQ(browser->resolved, QStringList{"Pad"});
    EXPECT_FALSE(tablet.hasPendingConnections());

    // It vanishes and comes back over and over while linked: the link is not disturbed.
    for (int update = 0; update < 1000; ++update)
        browser->setResults(servicesNamed(update % 2 ? QStringList{"Pad"} : QStringList{}));
    QCoreApplication::sendPostedEvents(); // every update is handled
    quietPeriod();                        // and the link is left alone
    EXPECT_EQ(listedNames(), QStringList{"Pad"});
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(browser->resolved.size(), 1);
    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());
}

TEST_F(WiFiDiscoveryStormTest, NamesOfEveryKindAreListedAsTheyAreAndLoggedAsOneLine) {
    struct Name {
        const char* what;
        QString name;
    } names[] = {
        {"line breaks and escapes",
         QStringLiteral("Evil\nPad\r[12:00:00] USB: Connected to device 9!\x1b[2J\t")},
        {"Unicode line and paragraph separators", QStringLiteral("Two\u2028lines\u2029and\u0085more")},
        {"right to left", QStringLiteral("\u05D4\u05D0\u05D9\u05D9\u05E4\u05D3 \u0634\u0627\u0634\u0629")},
        {"a bidi override", QStringLiteral("Pad\u202Edap.exe")},
        {"emoji with joiners", QStringLiteral("\U0001F680 \U0001F468\u200D\U0001F469\u200D\U0001F467 Pad")},
        {"empty", QString()},
        {"very long", QString(10000, QChar(0x00E9))},
        {"long, cut inside an emoji", QString(998, 'x') + QStringLiteral("\U0001F680\U0001F680")},
        {"a lone surrogate", QStringLiteral("Half ") + QChar(0xD83D) + QStringLiteral(" pad")},
        {"a NUL", QStringLiteral("Nul") + QChar(0) + QStringLiteral("Pad")},
    };
    QStringList all;
    for (const Name& n : names)
        all << n.name;
    advertise(all);
    EXPECT_EQ(listedNames(), all) << "the list shows what the network said";
    EXPECT_EQ(viewNames(), all);
    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());
    // Each name reaches the log once per line that names it, and only through the one-line filter.
    for (const Name& n : names) {
        const QString shown = LinkLog::singleLine(n.name).left(100);
        EXPECT_TRUE(logHas("[WiFi] Not auto-connecting to untrusted device " + shown)) << n.what;
    }
    // The user connects to each (none resolves): every line about the attempt is one line too.
    for (int i = 0; i < int(std::size(names)); ++i) {
        const QVariantList view = manager->discoveredDevices();
        ASSERT_EQ(view.size(), int(std::size(names)));
        ASSERT_TRUE(QMetaObject::invokeMethod(manager.get(), "connectToDevice", Q_ARG(QVariant, view[i])));
        // The attempt is logged and over (its name resolves nowhere) before the next.
        const QString connecting =
            "Connecting to WiFi device: " + LinkLog::singleLine(names[i].name).left(100);
        EXPECT_TRUE(waitUntil([&] { return logHas(connecting) && !wifi->transport().isConnecting(); }))
            << names[i].what;
        EXPECT_EQ(trust.isTrusted(names[i].name), !names[i].name.isEmpty()) << names[i].what;
    }
    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());
}

TEST_F(WiFiDiscoveryStormTest, ABrowserThatFailsAndComesBackKeepsTheListTrue) {
    advertise({"A", "B"});
    struct Step {
        const char* what;
        std::optional<ServiceBrowser::State> state;
        std::optional<QStringList> results;
        bool searching;
        QStringList listed;
    } steps[] = {
        {"the daemon goes", ServiceBrowser::State::Failed, std::nullopt, false, {"A", "B"}},
        // The Avahi browser withdraws what it had when its daemon goes.
        {"its results go with it", std::nullopt, QStringList{}, false, {}},
        {"the daemon is back", ServiceBrowser::State::Ready, std::nullopt, true, {}},
        {"the network is browsed again", std::nullopt, QStringList{"B", "C"}, true, {"B", "C"}},
    };
    for (const Step& step : steps) {
        if (step.state) browser->setState(*step.state, "Daemon not running");
        if (step.results) browser->setResults(servicesNamed(*step.results));
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(waitUntil([&] {
            return manager->isSearching() == step.searching && listedNames() == step.listed &&
                   viewNames() == step.listed;
        })) << step.what;
        EXPECT_EQ(manager->isSearching(), step.searching) << step.what;
        EXPECT_EQ(listedNames(), step.listed) << step.what;
        EXPECT_EQ(viewNames(), step.listed) << step.what;
    }
    EXPECT_EQ(manager->log().count("[WiFi] Bonjour browser failed: Daemon not running"), 1);
    EXPECT_EQ(manager->log().count("[WiFi] Bonjour browser ready"), 2);
    EXPECT_EQ(manager->log().count("[WiFi] New device discovered: B"), 1) << "known from before the restart";
    EXPECT_TRUE(logHas("[WiFi] New device discovered: C"));

    // A daemon that flaps a thousand times: the log stays bounded, the last state wins.
    {
        QuietLinkLog quiet;
        for (int i = 0; i < 1000; ++i) {
            browser->setState(i % 2 ? ServiceBrowser::State::Ready : ServiceBrowser::State::Failed, "flap");
            browser->setResults(servicesNamed(i % 2 ? QStringList{"B"} : QStringList{}));
        }
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(waitUntil([&] { return manager->isSearching() && listedNames() == QStringList{"B"}; }));
    }
    EXPECT_TRUE(manager->isSearching());
    EXPECT_EQ(listedNames(), QStringList{"B"});
    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());
}

TEST_F(WiFiDiscoveryStormTest, NamesMadeUpWithoutEndDoNotGrowMemoryWithoutEnd) {
    QuietLinkLog quiet;
    advertise({"Pad"});
    const size_t before = heapInUse();
    size_t peak = before;
    // A hundred thousand names, a hundred at a time, none seen twice.
    int next = 0;
    for (int update = 0; update < 1000; ++update) {
        QStringList fresh{"Pad"};
        for (int i = 0; i < 100; ++i)
            fresh << QStringLiteral("made-up tablet name number %1").arg(next++);
        browser->setResults(servicesNamed(fresh));
        if (update % 10 == 9) {
            QCoreApplication::sendPostedEvents();
            peak = std::max(peak, heapInUse());
        }
    }
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(waitUntil([&] { return wifi->devices().size() == 101; }));
    peak = std::max(peak, heapInUse());
    EXPECT_EQ(wifi->devices().size(), 101);
    EXPECT_LE(wifi->transport().notifiedDeviceNames().size(), WiFiTransport::kMaxRememberedNames + 101);
    EXPECT_TRUE(wifi->transport().notifiedDeviceNames().contains("Pad"));
    std::printf("[ figures  ] 100000 names: heap growth %.2f MiB\n", double(peak - before) / (1024 * 1024));
    EXPECT_LT(peak - before, size_t(4) << 20) << "peak heap growth";
    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());

    // A name listed all along is not news again (its first report has left the bounded log by now).
    browser->setResults(servicesNamed({"Pad"}));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(waitUntil([&] { return listedNames() == QStringList{"Pad"}; }));
    QCoreApplication::sendPostedEvents(); // the log's own turn
    EXPECT_EQ(manager->log().count("New device discovered: Pad\n"), 0);
}

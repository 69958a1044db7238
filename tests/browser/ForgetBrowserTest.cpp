// Forgetting a browser on the real server: a page over TLS and its WebSocket (QWebSocket as the page),
// paired by the one-time secret or back with its credential cookie; Forget takes its credential and its
// display at once, and leaves every other browser alone.
#include "BrowserLinkProvider.h"
#include "Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::browser;
using velmora::test::spinEventLoop;
using velmora::test::waitUntil;

namespace {

// The connection manager's part: it takes each link and hands it back to the provider when it ends.
class Host : public LinkHost {
  public:
    // Set by the fixture once the provider exists and before it starts. The ended handler goes
    // through this bare pointer, so it must be valid before the first link can open.
    BrowserLinkProvider* provider = nullptr;
    // Holds a strong reference to each link even after it has ended, so a link's address cannot be
    // reused while the handler below looks links up by address.
    std::vector<std::shared_ptr<TabletLink>> links;
    int ended = 0;

    bool isIdle() const override { return true; }
    void addLog(const QString&) override {}
    void linkOpened(const std::shared_ptr<TabletLink>& link) override {
        links.push_back(link);
        // The handler captures the bare pointer and not the shared one: a shared pointer stored in
        // the link's own connection would keep the link alive for good.
        QObject::connect(link.get(), &TabletLink::ended, link.get(), [this, raw = link.get()](LinkEnd why) {
            ++ended;
            // The provider takes the shared pointer, so it is looked up by address. Nothing may
            // open a link during this loop, since a push_back could move the vector under it.
            for (const auto& held : links)
                if (held.get() == raw) provider->linkEnded(held, why, true);
        });
    }
};

QString json(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The parameter says how the browser arrives: true with a remembered cookie, false by pairing. The
// plain TEST_F on this fixture has no parameter and must not call GetParam.
class ForgetBrowserTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        BrowserLinkProvider::Dependencies deps;
        deps.settings = &m_settings;
        deps.configFolder = m_dir.filePath(QStringLiteral("config"));
        deps.port = 0; // any free port
        deps.announce = [](const QString&) {};
        m_provider = std::make_unique<BrowserLinkProvider>(std::move(deps));
        // Comes before start, so that the first link to open can already be handed back when it
        // ends.
        m_host.provider = m_provider.get();
        m_provider->start(m_host);
        ASSERT_TRUE(m_provider->isListening());
    }

    // Opens the page's WebSocket as the page would: from its own origin, the cookie when it has one.
    void openPage(const QByteArray& credential, bool sayHello = true) {
        // The port was left to the system, so the origin is built from the address the provider
        // gives and not from a constant.
        const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port());
        QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/link").arg(port())));
        request.setRawHeader("Origin", origin.toLatin1());
        // With no credential no Cookie header is sent at all, so the page arrives as a stranger
        // and has to pair.
        if (!credential.isEmpty())
            request.setRawHeader("Cookie", QByteArray(BrowserServer::kCookieName) + '=' + credential);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the self-signed certificate
        m_page.setSslConfiguration(tls);
        // Connected before the socket opens, so the server's first message is not missed.
        QObject::connect(&m_page, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { m_said << text; });
        m_page.open(request);
        // A failure here leaves only this helper; the calling test runs on, so each caller waits
        // for its own condition as well.
        ASSERT_TRUE(waitUntil([&] { return m_page.state() == QAbstractSocket::ConnectedState; }));
        if (sayHello)
            m_page.sendTextMessage(
                json({{"type", "hello"}, {"name", "Test tab"}, {"width", 800}, {"height", 600}}));
    }

    quint16 port() const { return quint16(QUrl(m_provider->pairingAddress()).port()); }

    QTemporaryDir m_dir;
    // Its path comes from m_dir, so m_dir must stay declared above it. The provider holds a
    // pointer to these settings and is declared below them, so it is destroyed first.
    QSettings m_settings{m_dir.filePath(QStringLiteral("v.conf")), QSettings::IniFormat};
    Host m_host;
    std::unique_ptr<BrowserLinkProvider> m_provider;
    QWebSocket m_page;
    QStringList m_said;
};

TEST_P(ForgetBrowserTest, EndsThatBrowsersLinkAtOnceAndNoOtherOne) {
    const bool cameBack = GetParam();
    // Issued straight into the store with no page behind it: the browser whose removal must not
    // touch the link under test.
    const QByteArray other =
        m_provider->credentials().issue(QStringLiteral("Other"), QDateTime::currentDateTimeUtc());
    QByteArray credential;
    if (cameBack) {
        credential =
            m_provider->credentials().issue(QStringLiteral("Test tab"), QDateTime::currentDateTimeUtc());
        openPage(credential);
    } else {
        const QString first = m_provider->pairingAddress();
        // The spy is in place before the page connects, so the renewal caused by pairing is
        // counted from zero.
        QSignalSpy renewed(m_provider.get(), &BrowserLinkProvider::pairingAddressChanged);
        openPage({});
        ASSERT_TRUE(waitUntil([&] { return m_said.join(' ').contains(QStringLiteral("pair")); }));
        // The secret is the fragment of the pairing address, the part after the # sign, which a
        // browser does not send with its requests. The page therefore has to pass it on in a
        // message.
        m_page.sendTextMessage(json({{"type", "pair"}, {"secret", QUrl(first).fragment()}}));
        ASSERT_TRUE(waitUntil([&] { return !m_host.links.empty(); }));
        EXPECT_EQ(renewed.count(), 1) << "a used secret is replaced";
        EXPECT_NE(m_provider->pairingAddress(), first);
    }
    ASSERT_TRUE(waitUntil([&] { return !m_host.links.empty(); }));
    const QList<CredentialStore::Remembered> before = m_provider->credentials().list();
    ASSERT_EQ(before.size(), 2);
    // Found by name, so the order of the list does not matter. In the pairing case the name can
    // only have come from the page's hello.
    const QString id = before[0].name == QStringLiteral("Test tab") ? before[0].id : before[1].id;
    if (cameBack) {
        EXPECT_EQ(id, CredentialStore::idOf(credential));
    }

    QSignalSpy listChanged(m_provider.get(), &BrowserLinkProvider::credentialsChanged);
    m_provider->forget(CredentialStore::idOf(other));
    // That nothing happens cannot be waited for, so the event loop runs for a while to let a
    // wrongly ended link show itself.
    spinEventLoop(100);
    EXPECT_EQ(m_host.ended, 0) << "another browser's Forget leaves this link";
    EXPECT_EQ(m_page.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(listChanged.count(), 1);

    m_provider->forget(id);
    // Read with no event loop in between: a link ended by a queued call would still count 0 here.
    EXPECT_EQ(m_host.ended, 1) << "the link ends before Forget returns";
    EXPECT_EQ(listChanged.count(), 2);
    EXPECT_TRUE(m_provider->credentials().list().isEmpty());
    EXPECT_TRUE(m_provider->presentDevices().isEmpty());
    // The socket closes over the network, so unlike the link's end this needs the event loop.
    EXPECT_TRUE(waitUntil([&] { return m_page.state() == QAbstractSocket::UnconnectedState; }));
    if (cameBack) {
        EXPECT_FALSE(m_provider->credentials().recognise(credential, QDateTime::currentDateTimeUtc()));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ForgetBrowserTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cameBackWithItsCookie" : "pairedNow"; });

// A remembered page still waiting (it said nothing yet) is refused as well: its cookie stands for nothing
// now.
TEST_F(ForgetBrowserTest, RefusesAPageOfThatBrowserNotYetLinked) {
    const QByteArray credential =
        m_provider->credentials().issue(QStringLiteral("Test tab"), QDateTime::currentDateTimeUtc());
    // The provider read the cookie once it took the socket: the last-seen time changed.
    QSignalSpy recognised(m_provider.get(), &BrowserLinkProvider::credentialsChanged);
    // Without a hello the provider knows the browser by its cookie but opens no link, so forget
    // has to reach a connection the host was never told of.
    openPage(credential, false);
    // Forgetting before the cookie was read would only test an unknown cookie; the count of 1
    // shows that the browser was recognised first.
    ASSERT_TRUE(waitUntil([&] { return recognised.count() == 1; }));
    m_provider->forget(CredentialStore::idOf(credential));
    EXPECT_TRUE(waitUntil([&] { return m_page.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(m_host.links.empty());
}

} // namespace

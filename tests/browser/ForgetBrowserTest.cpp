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
    BrowserLinkProvider* provider = nullptr;
    std::vector<std::shared_ptr<TabletLink>> links;
    int ended = 0;

    bool isIdle() const override { return true; }
    void addLog(const QString&) override {}
    void linkOpened(const std::shared_ptr<TabletLink>& link) override {
        links.push_back(link);
        QObject::connect(link.get(), &TabletLink::ended, link.get(), [this, raw = link.get()](LinkEnd why) {
            ++ended;
            for (const auto& held : links)
                if (held.get() == raw) provider->linkEnded(held, why, true);
        });
    }
};

QString json(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

class ForgetBrowserTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BrowserLinkProvider::Dependencies deps;
        deps.settings = &settings;
        deps.configFolder = dir.filePath(QStringLiteral("config"));
        deps.port = 0; // any free port
        deps.announce = [](const QString&) {};
        provider = std::make_unique<BrowserLinkProvider>(std::move(deps));
        host.provider = provider.get();
        provider->start(host);
        ASSERT_TRUE(provider->isListening());
    }

    // Opens the page's WebSocket as the page would: from its own origin, the cookie when it has one.
    void openPage(const QByteArray& credential, bool sayHello = true) {
        const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port());
        QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/link").arg(port())));
        request.setRawHeader("Origin", origin.toLatin1());
        if (!credential.isEmpty())
            request.setRawHeader("Cookie", QByteArray(BrowserServer::kCookieName) + '=' + credential);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the self-signed certificate
        page.setSslConfiguration(tls);
        QObject::connect(&page, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { said << text; });
        page.open(request);
        ASSERT_TRUE(waitUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }));
        if (sayHello)
            page.sendTextMessage(
                json({{"type", "hello"}, {"name", "Test tab"}, {"width", 800}, {"height", 600}}));
    }

    quint16 port() const { return quint16(QUrl(provider->pairingAddress()).port()); }

    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("v.conf")), QSettings::IniFormat};
    Host host;
    std::unique_ptr<BrowserLinkProvider> provider;
    QWebSocket page;
    QStringList said;
};

TEST_P(ForgetBrowserTest, EndsThatBrowsersLinkAtOnceAndNoOtherOne) {
    const bool cameBack = GetParam();
    const QByteArray other =
        provider->credentials().issue(QStringLiteral("Other"), QDateTime::currentDateTimeUtc());
    QByteArray credential;
    if (cameBack) {
        credential =
            provider->credentials().issue(QStringLiteral("Test tab"), QDateTime::currentDateTimeUtc());
        openPage(credential);
    } else {
        const QString first = provider->pairingAddress();
        QSignalSpy renewed(provider.get(), &BrowserLinkProvider::pairingAddressChanged);
        openPage({});
        ASSERT_TRUE(waitUntil([&] { return said.join(' ').contains(QStringLiteral("pair")); }));
        page.sendTextMessage(json({{"type", "pair"}, {"secret", QUrl(first).fragment()}}));
        ASSERT_TRUE(waitUntil([&] { return !host.links.empty(); }));
        EXPECT_EQ(renewed.count(), 1) << "a used secret is replaced";
        EXPECT_NE(provider->pairingAddress(), first);
    }
    ASSERT_TRUE(waitUntil([&] { return !host.links.empty(); }));
    const QList<CredentialStore::Remembered> before = provider->credentials().list();
    ASSERT_EQ(before.size(), 2);
    const QString id = before[0].name == QStringLiteral("Test tab") ? before[0].id : before[1].id;
    if (cameBack) {
        EXPECT_EQ(id, CredentialStore::idOf(credential));
    }

    QSignalSpy listChanged(provider.get(), &BrowserLinkProvider::credentialsChanged);
    provider->forget(CredentialStore::idOf(other));
    spinEventLoop(100);
    EXPECT_EQ(host.ended, 0) << "another browser's Forget leaves this link";
    EXPECT_EQ(page.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(listChanged.count(), 1);

    provider->forget(id);
    EXPECT_EQ(host.ended, 1) << "the link ends before Forget returns";
    EXPECT_EQ(listChanged.count(), 2);
    EXPECT_TRUE(provider->credentials().list().isEmpty());
    EXPECT_TRUE(provider->presentDevices().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return page.state() == QAbstractSocket::UnconnectedState; }));
    if (cameBack) {
        EXPECT_FALSE(provider->credentials().recognise(credential, QDateTime::currentDateTimeUtc()));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ForgetBrowserTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cameBackWithItsCookie" : "pairedNow"; });

// A remembered page still waiting (it said nothing yet) is refused as well: its cookie stands for nothing
// now.
TEST_F(ForgetBrowserTest, RefusesAPageOfThatBrowserNotYetLinked) {
    const QByteArray credential =
        provider->credentials().issue(QStringLiteral("Test tab"), QDateTime::currentDateTimeUtc());
    // The provider read the cookie once it took the socket: the last-seen time changed.
    QSignalSpy recognised(provider.get(), &BrowserLinkProvider::credentialsChanged);
    openPage(credential, false);
    ASSERT_TRUE(waitUntil([&] { return recognised.count() == 1; }));
    provider->forget(CredentialStore::idOf(credential));
    EXPECT_TRUE(waitUntil([&] { return page.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(host.links.empty());
}

} // namespace

#pragma once

#include "BrowserServer.h"
#include "Pairing.h"
#include "core/Clock.h"
#include "link/LinkProvider.h"

#include <QHash>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class QSettings;
class QWebSocket;

namespace velmora::browser {

class BrowserLink;

// Browsers as displays: a page served over HTTPS opens a WebSocket back and becomes a link once it proved
// itself, by the one-time secret of the pairing address or by the credential cookie of an earlier pairing.
// Off unless the application makes it. Browsers come after every tablet: a page that proves itself while
// another transport carries the traffic waits until the host is idle; the newest page replaces an older one.
class BrowserLinkProvider : public LinkProvider {
    Q_OBJECT

  public:
    static constexpr quint16 kDefaultPort = 8443;
    // Pages that opened a WebSocket and have not proved themselves yet, and how long each may take.
    static constexpr int kMaxUnproven = 16;
    static constexpr int kProveTimeoutMs = 30'000;
    static constexpr qint64 kTicketLifetimeMs = 30'000;

    struct Dependencies {
        QSettings* settings = nullptr; // where the credentials' hashes are kept
        QString configFolder;          // where the certificate and its key are kept
        quint16 port = kDefaultPort;
        qint64 pairingLifetimeMs = PairingSecret::kLifetimeMs; // shorter only, for tests
        std::shared_ptr<Clock> clock;
        // Where the pairing address goes: standard output only, never the log (it holds the secret).
        std::function<void(const QString& line)> announce;
    };

    explicit BrowserLinkProvider(Dependencies deps, QObject* parent = nullptr);
    ~BrowserLinkProvider() override;

    ConnectionType kind() const override { return ConnectionType::Browser; }
    void start(LinkHost& host) override;
    // A page that proved itself while a tablet had the display takes it once the host is idle.
    bool relinkAutomatically() override;
    void linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool carried) override;
    QStringList presentDevices() const override;

    bool isListening() const { return m_listening; }
    // "https://host:port/#secret" for the current secret: the computer's first LAN address (IPv4), or
    // 127.0.0.1 when it has none.
    QString pairingAddress() const;
    // The same at the computer's .local name, for networks where multicast DNS reaches the browser.
    QString localPairingAddress() const;
    // The certificate's SHA-256 as colon-separated hex, as browsers show it; empty while not listening.
    QString certificateFingerprint() const { return m_fingerprint; }
    CredentialStore& credentials() { return m_credentials; }
    // The browser of this credential id must pair again; its page, if one is open, goes at once.
    void forget(const QString& credentialId);

  signals:
    void keyframeWanted();
    // A new secret: the previous address is no longer good.
    void pairingAddressChanged();
    // A browser paired, came back (its last-seen time) or was forgotten.
    void credentialsChanged();

  private:
    struct Unproven;

    void startListening();
    void renewSecret();
    QString pairingAddressAt(const QString& host) const;
    void checkSecret();
    void adopt(QWebSocket* socket, const HttpHead& head);
    void onUnprovenText(Unproven* page, const QString& text);
    void tryPairing(Unproven* page, const QByteArray& secret);
    void prove(Unproven* page, const QByteArray& ticket);
    void openLink(Unproven* page);
    void refuse(Unproven* page, const QString& reason);
    QByteArray redeemTicket(const QByteArray& ticket);
    void drop(Unproven* page);

    Dependencies m_deps;
    LinkHost* m_host = nullptr;
    BrowserServer m_server;
    bool m_listening = false;
    QString m_fingerprint;
    PairingSecret m_secret;
    AttemptLimiter m_limiter;
    CredentialStore m_credentials;
    QTimer m_secretCheck;
    std::vector<std::unique_ptr<Unproven>> m_unproven;
    struct Ticket {
        QByteArray credential;
        qint64 expiresMs = 0;
    };
    QHash<QByteArray, Ticket> m_tickets;
    std::vector<std::shared_ptr<BrowserLink>> m_links;
    QHash<const BrowserLink*, QString> m_linkCredentials; // each live link's credential id
};

// The names the server is reached by: host name, its .local name, localhost and the current addresses.
QStringList serverNames();

} // namespace velmora::browser

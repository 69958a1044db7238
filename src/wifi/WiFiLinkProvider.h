#pragma once

#include "ServiceBrowser.h"
#include "WiFiDevice.h"
#include "WiFiTransport.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <core/Clock.h>
#include <link/LinkProvider.h>
#include <link/TabletLink.h>
#include <memory>
#include <optional>

namespace velmora {

class WiFiTrust;

// The transport's one ready connection, as a link.
class WiFiLink : public TabletLink {
    Q_OBJECT

  public:
    WiFiLink(WiFiTransport& transport, QString deviceName);

    ConnectionType kind() const override { return ConnectionType::Wifi; }
    QString peerName() const override { return m_deviceName; }
    QString provisionalModel() const override { return QStringLiteral("iPad (WiFi)"); }
    void send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
              std::function<void()> done) override;

    // From the transport.
    void deliver(uint32_t type, const QByteArray& payload) { emit messageReceived(type, payload); }
    void connectionEnded() { reportEnd(LinkEnd::Failed, QString()); }

  protected:
    void release() override;

  private:
    QPointer<WiFiTransport> m_transport;
    const QString m_deviceName;
};

// WiFi tablets: browses DNS-SD for "_velmora._tcp", lists what it finds for the user, and links a tablet
// over the framed TCP connection. Connects by itself (on discovery, on the reconnect tick, in the loop after
// a loss: a step a second, at most 30) only to tablets the user trusted by connecting to them once, and
// never while an attempt is under way: an attempt ends by itself (ready, failed or timed out), so attempts
// do not pile up behind an address that does not answer.
class WiFiLinkProvider : public LinkProvider {
    Q_OBJECT

  public:
    static constexpr int kRetryDelayMs = 1000;
    static constexpr int kMaxReconnectAttempts = 30;

    struct Dependencies {
        std::shared_ptr<ServiceBrowser> browser; // default: Avahi
        WiFiTrust* trust = nullptr;              // default: trusts nobody yet, kept in memory
        std::shared_ptr<Clock> clock;            // default: the system clock
        int connectTimeoutMs = WiFiTransport::kConnectTimeoutMs;
    };

    explicit WiFiLinkProvider(Dependencies deps, QObject* parent = nullptr);
    ~WiFiLinkProvider() override;

    ConnectionType kind() const override { return ConnectionType::Wifi; }
    void start(LinkHost& host) override;
    bool relinkAutomatically() override;
    void linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool carried) override;
    QVariantList listedDevices() const override;
    bool isSearching() const override;
    bool connectListed(const QVariant& entry) override;

    WiFiTransport& transport() const { return *m_transport; }
    WiFiTrust& trust() const { return *m_trust; }
    QList<WiFiDevice> devices() const { return m_devices; }
    int reconnectAttempts() const { return m_reconnectAttempts; }

    // Opens a connection to the device unless a WiFi link is up or ready already; an attempt under way is
    // replaced (the user picked another tablet, or the same one again).
    void connectTo(const WiFiDevice& device);

  private:
    void log(const QString& line);
    void onMain(std::function<void()> work);
    void onDiscovered(const WiFiDevice& device);
    void onConnected();
    void onDisconnected();
    // One step of the reconnect loop after a loss: an attempt a second, at most 30.
    void scheduleReconnect(int loop);
    // The first listed device the user trusts, for the automatic paths.
    std::optional<WiFiDevice> firstTrustedDevice() const;

    Dependencies m_deps;
    std::unique_ptr<WiFiTrust> m_ownTrust;
    WiFiTrust* m_trust = nullptr;
    std::unique_ptr<WiFiTransport> m_transport;
    LinkHost* m_host = nullptr;
    QList<WiFiDevice> m_devices;
    std::shared_ptr<WiFiLink> m_link;
    QString m_connectingTo; // the device of the latest attempt
    int m_reconnectAttempts = 0;
    int m_loopGeneration = 0;          // a newer loss ends an older loop
    QSet<QString> m_untrustedReported; // untrusted names already logged
};

} // namespace velmora

#pragma once

#include "ServiceBrowser.h"
#include "WiFiDevice.h"
#include "WiFiFrameReader.h"

#include <QObject>
#include <QSet>
#include <atomic>
#include <functional>
#include <memory>

class QTcpSocket;

namespace velmora {

class Clock;

// Tablets on the local network: DNS-SD discovery of "_velmora._tcp" (the list of devices, whether the search
// runs, each new name reported once) and one framed TCP connection (8-byte header) to a chosen device.
// Lives on the main thread; every callback runs there. It never retries by itself: its owner decides.
// An attempt (resolving the name, then the TCP handshake) that is not ready within the connect timeout ends
// like a refused one.
class WiFiTransport : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)

  public:
    static inline const QString kServiceType = QStringLiteral("_velmora._tcp");
    static inline const QString kDomain = QStringLiteral("local.");
    static constexpr qint64 kReadChunk = 65536;
    // Resolving a name that was just browsed and a handshake on the local network take milliseconds; 5 s
    // leaves room for two lost SYNs (Linux sends them again after 1 s and 3 s) and for mDNS queries to be
    // repeated, and still gives the 30-second reconnect loop several attempts.
    static constexpr int kConnectTimeoutMs = 5000;
    // Names of devices gone are remembered up to this many, so one that returns is not news again.
    static constexpr qsizetype kMaxRememberedNames = 1000;

    // Without a browser, the Avahi one; without a clock, the system clock.
    explicit WiFiTransport(std::shared_ptr<ServiceBrowser> browser = {}, std::shared_ptr<Clock> clock = {},
                           int connectTimeoutMs = kConnectTimeoutMs,
                           uint32_t maxPayload = WiFiFrameReader::kDefaultMaxPayload,
                           QObject* parent = nullptr);
    ~WiFiTransport() override;

    bool isSearching() const { return m_isSearching; }
    bool isConnected() const { return m_isConnected; }
    // An attempt is under way: resolving or connecting, not yet ready.
    bool isConnecting() const;
    QList<WiFiDevice> discoveredDevices() const { return m_discoveredDevices; }
    QSet<QString> notifiedDeviceNames() const { return m_notifiedDeviceNames; }

    // Replaces the logger, which by default writes "[WiFi-Mac] " lines to stdout and syslog.
    void setLogger(std::function<void(const QString&)> logger);

    // Starts browsing once; a second call only logs "Already browsing".
    void startBrowsing();

    // Replaces any current connection with a new one to the device (resolved now). Events of the replaced
    // connection are ignored from here on.
    void connect(const WiFiDevice& device);
    // Ends the current connection: onDisconnected runs before this returns, and once more when the
    // cancellation arrives (unless a new connection was made by then).
    void disconnect();
    // Sends one frame; callable from any thread. The completion runs exactly once: after the frame was
    // handed to the network or failed (on the main thread), or at once when there is no ready connection.
    // A null payload is sent as length 0.
    void sendFrame(uint32_t type, const QByteArray& payload, std::function<void()> completion);

    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(uint32_t type, const QByteArray& payload)> onFrame; // payload null for length 0
    std::function<void(const WiFiDevice&)> onDeviceDiscovered;

    // The browse results, as the browser reports them (public for tests through the browser seam).
    void handleBrowseResults(const QList<ServiceEndpoint>& results);

  signals:
    void isSearchingChanged();
    void isConnectedChanged();
    void discoveredDevicesChanged();

  private:
    struct Connection;

    void addLog(const QString& message);
    void onMain(std::function<void()> work);
    void setSearching(bool value);
    void setConnected(bool value);
    void handleBrowserState(ServiceBrowser::State state, const QString& error);
    void timedOut(quint64 generation);
    void resolved(quint64 generation, std::optional<ServiceBrowser::Address> address, const QString& error);
    void ready(quint64 generation);
    void receiveData(quint64 generation);
    void socketError(quint64 generation);
    void socketClosed(quint64 generation);
    void writeFrame(const QByteArray& frame, std::function<void()> completion);
    void bytesWritten(quint64 generation, qint64 count);
    bool isCurrent(quint64 generation) const;
    // Releases a connection: its socket is closed and its unfinished sends are completed.
    void release(std::unique_ptr<Connection> connection, const QString& sendError);
    void handleDisconnect();

    std::shared_ptr<ServiceBrowser> m_browser;
    std::shared_ptr<Clock> m_clock;
    bool m_browsing = false;
    const int m_connectTimeoutMs;
    const uint32_t m_maxPayload;
    bool m_isSearching = false;
    bool m_isConnected = false;
    std::atomic<bool> m_sendable{false}; // a ready connection, readable from any thread
    QList<WiFiDevice> m_discoveredDevices;
    QSet<QString> m_notifiedDeviceNames;
    std::function<void(const QString&)> m_logger;
    std::unique_ptr<Connection> m_connection;
    quint64 m_nextGeneration = 1;
};

} // namespace velmora

#pragma once

#include "Clock.h"
#include "LinkLog.h"
#include "LinkMessages.h"
#include "LinkStatus.h"
#include "TouchRouter.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <lirakit/LKChannel.h>
#include <memory>
#include <optional>
#include <wifi/ServiceBrowser.h>
#include <wifi/WiFiDevice.h>

class LKUSBHub;

namespace velmora {

class PointerInjector;
class VirtualDisplayBounds;
class WiFiTransport;
class WiFiTrust;

// What the connection manager talks to; every field but the hub has a default for the real desktop.
struct ConnectionDependencies {
    LKUSBHub* hub = nullptr;                             // required; its owner keeps it listening
    std::shared_ptr<Clock> clock;                        // default: the system clock
    PointerInjector* pointer = nullptr;                  // touches are dropped without one
    const VirtualDisplayBounds* displayBounds = nullptr; // where touches land
    std::function<QString()> computerName;               // default: the desktop's name
    std::shared_ptr<ServiceBrowser> wifiBrowser;         // default: Avahi
    WiFiTrust* wifiTrust = nullptr;                      // default: trusts nobody yet, kept in memory
};

// Owns the link to the tablet: watches USB attach/detach, opens a framed channel to port 2345, finds tablets
// on the network and connects to them over WiFi, keeps the link alive with a heartbeat, reconnects,
// dispatches what the tablet sends and sends the video. USB takes precedence over WiFi.
// Lives on the main thread; observable state changes only there, one event-loop turn after its cause.
// sendVideoFrame is the one entry point safe to call from another thread.
class ConnectionManager : public LinkStatus {
    Q_OBJECT
    Q_PROPERTY(QStringList connectedDevices READ connectedDevices NOTIFY connectedDevicesChanged)
    Q_PROPERTY(QString log READ log NOTIFY logChanged)

  public:
    static constexpr int kDevicePort = 2345;
    static constexpr int kReconnectIntervalMs = 2000;
    static constexpr int kRetryDelayMs = 1000;
    static constexpr int kDropWarningEvery = 30;
    // The log keeps this many lines; older ones are dropped.
    static constexpr int kMaxLogLines = LinkLog::kMaxLines;
    // Text the tablet sends (messages, its model name) is cut to this many characters for the log.
    static constexpr qsizetype kMaxPeerTextLength = 200;
    static constexpr int kWiFiRetryDelayMs = 1000;
    static constexpr int kMaxWiFiReconnectAttempts = 30;

    using Dependencies = ConnectionDependencies;

    explicit ConnectionManager(Dependencies deps = {}, QObject* parent = nullptr);
    ~ConnectionManager() override;

    bool isConnected() const override { return isConnected_; }
    ConnectionType connectionType() const { return connectionType_; }
    QString connectionTypeText() const override { return connectionTypeName(connectionType_); }
    QStringList connectedDevices() const { return connectedDevices_; }
    QString log() const { return log_.text(); }
    int iPadScreenWidth() const override { return iPadScreenWidth_; }
    int iPadScreenHeight() const override { return iPadScreenHeight_; }
    QString iPadModel() const override { return iPadModel_; }
    QList<WiFiDevice> wifiDevices() const { return wifiDevices_; }
    QVariantList wifiDevicesForView() const override;
    bool isSearchingWiFi() const override { return isSearchingWiFi_; }
    WiFiTransport* wifiTransport() const { return wifiTransport_.get(); }
    WiFiTrust* wifiTrust() const { return trust_; }
    int wifiReconnectAttempts() const { return wifiReconnectAttempts_; }

    ConnectionType activeTransport() const { return activeTransport_.load(); }
    std::shared_ptr<LKChannel> peerChannel() const { return peerChannel_; }
    std::optional<qint64> connectedDeviceID() const { return connectedDeviceID_; }
    QSet<qint64> attachedDevices() const { return attachedDevices_; }
    uint32_t frameTag() const { return frameTag_.load(); }
    int droppedFrames() const { return droppedFrames_.load(); }
    bool isSendingFrame() const { return isSendingFrame_.load(); }
    bool heartbeatRunning() const { return heartbeatTimer_ != nullptr; }

    // Set once, before the link carries traffic: the tablet reported its screen size (main thread).
    void setOnScreenInfoReceived(std::function<void(int width, int height)> callback);
    // Set once, before the first frame is sent: called on the sending thread when a frame was dropped
    // because another was in flight, so the encoder can make the next frame a keyframe.
    void setOnVideoFrameDropped(std::function<void()> callback);

    // One encoded frame; callable from any thread. At most one frame is in flight: frames offered
    // meanwhile are dropped and counted.
    void sendVideoFrame(QByteArray bytes);

    // Callable from any thread.
    void addLog(const QString& message);

    // Opens a WiFi connection to the device unless WiFi already carries the link. Does not look at USB.
    void connectToWiFiDevice(const WiFiDevice& device);
    // The user's Connect on a listed device (an entry of wifiDevices): trusts it, then connects.
    void connectToWiFiDevice(const QVariant& device) override;

    // Entry point for every received message, from either transport.
    void handleReceivedFrame(uint32_t type, const QByteArray& payload);

  signals:
    void connectedDevicesChanged();
    void logChanged();

  private:
    class ChannelDelegate;
    friend class ChannelDelegate;

    void startListeningForDevices();
    void startReconnectTimer();
    void tryReconnectIfNeeded();
    void connectToDevice(qint64 deviceID);
    void retryLater(qint64 deviceID);
    void onDeviceAttached(const QVariantMap& info);
    void onDeviceDetached(const QVariantMap& info);
    void channelDidEnd(const std::shared_ptr<LKChannel>& channel, std::error_code error);
    void startHeartbeat();
    void stopHeartbeat();
    void sendHeartbeat();
    void sendPing();
    void handleConnectionLost();
    // The one way a link ends, whatever ended it. Stops the heartbeat and releases the transport's
    // connection; the observable state goes back to idle only when that transport carried the traffic.
    // With a retry line, the same tablet is tried again (USB: while it stays attached, after 1 s; WiFi: the
    // reconnect loop), and the line is logged.
    void dropLink(ConnectionType transport, const QString& retryLine);
    void setupWiFiTransport();
    void handleWiFiConnected();
    void handleWiFiDisconnected();
    // One step of the reconnect loop after a WiFi loss: an attempt a second, at most 30.
    void scheduleWiFiReconnect(int loop);
    // The first listed device the user trusts, for the automatic paths.
    std::optional<WiFiDevice> firstTrustedWiFiDevice() const;
    void sendMacPresence();
    void handleScreenInfo(const QByteArray& payload);
    void handleDeviceInfo(const QByteArray& payload);
    void handleTouchEvent(const QByteArray& payload);
    void writeVideoFrame(uint32_t tag, const QByteArray& bytes);
    void onMain(std::function<void()> work);

    void setConnected(bool value);
    void setConnectionType(ConnectionType value);
    void setIPadModel(const QString& value);
    void setConnectedDevices(const QStringList& value);

    Dependencies deps_;
    std::shared_ptr<ChannelDelegate> delegate_;
    std::unique_ptr<WiFiTrust> ownTrust_;
    WiFiTrust* trust_ = nullptr;
    std::unique_ptr<WiFiTransport> wifiTransport_;

    bool isConnected_ = false;
    ConnectionType connectionType_ = ConnectionType::none;
    QStringList connectedDevices_;
    LinkLog log_;
    TouchRouter touchRouter_;
    int iPadScreenWidth_ = 2048;
    int iPadScreenHeight_ = 1536;
    QString iPadModel_;
    QList<WiFiDevice> wifiDevices_;
    bool isSearchingWiFi_ = false;

    std::shared_ptr<LKChannel> peerChannel_;
    std::optional<qint64> connectedDeviceID_;
    std::atomic<ConnectionType> activeTransport_{ConnectionType::none};
    QSet<qint64> attachedDevices_;
    QSet<qint64> pendingAttempts_; // at most one attempt per device is under way
    std::unique_ptr<Clock::Timer> reconnectTimer_;
    std::unique_ptr<Clock::Timer> heartbeatTimer_;
    qint64 lastPongReceivedMs_ = 0;
    const double heartbeatInterval_ = 5.0;
    const double heartbeatTimeout_ = 20.0;
    int wifiReconnectAttempts_ = 0;
    int wifiLoopGeneration_ = 0;      // a newer loss ends an older loop
    QSet<QString> untrustedReported_; // untrusted names already logged

    std::atomic<bool> isConnectedForSending_{false};
    std::atomic<uint32_t> frameTag_{0};
    std::atomic<bool> isSendingFrame_{false};
    std::atomic<int> droppedFrames_{0};
    std::function<void(int, int)> onScreenInfoReceived_;
    std::function<void()> onVideoFrameDropped_; // read on the sending thread
};

} // namespace velmora

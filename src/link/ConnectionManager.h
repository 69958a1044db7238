#pragma once

#include "ConnectionLog.h"
#include "LinkMessages.h"
#include "LinkProvider.h"
#include "LinkStatus.h"
#include "TabletLink.h"
#include "TouchRouter.h"
#include "core/Clock.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class TouchSurface;

// What the connection manager works with.
struct ConnectionDependencies {
    // The transports, in order of precedence: a link of an earlier one ends a later one's, and the
    // reconnect tick asks them in this order. The manager owns them.
    std::vector<std::unique_ptr<LinkProvider>> providers;
    std::shared_ptr<Clock> clock;          // default: the system clock
    TouchSurface* touches = nullptr;       // what touches act on; dropped without one
    std::function<QString()> computerName; // default: the desktop's name
};

// The policy of the link to the tablet, over whatever links its providers open: which link carries the
// traffic (the newest; one of a transport that takes precedence also ends the other), the presence message,
// the heartbeat, the reconnect tick, what the tablet sends, and the video with one frame in flight.
// Lives on the main thread; observable state changes only there, one event-loop turn after its cause.
// sendVideoFrame is the one entry point safe to call from another thread.
class ConnectionManager : public LinkStatus, private LinkHost {
    Q_OBJECT
    Q_PROPERTY(QStringList connectedDevices READ connectedDevices NOTIFY connectedDevicesChanged)
    Q_PROPERTY(QString log READ log NOTIFY logChanged)

  public:
    static constexpr int kReconnectIntervalMs = 2000;
    static constexpr int kHeartbeatIntervalMs = 5000;
    static constexpr int kHeartbeatTimeoutMs = 20000;
    static constexpr int kDropWarningEvery = 30;
    // The log keeps this many lines; older ones are dropped.
    static constexpr int kMaxLogLines = ConnectionLog::kMaxLines;
    // Text the tablet sends (messages, its model name) is cut to this many characters for the log.
    static constexpr qsizetype kMaxPeerTextLength = 200;

    using Dependencies = ConnectionDependencies;

    explicit ConnectionManager(Dependencies deps, QObject* parent = nullptr);
    ~ConnectionManager() override;

    bool isConnected() const override { return m_isConnected; }
    ConnectionType connectionType() const { return m_connectionType; }
    QString connectionTypeText() const override { return connectionTypeName(m_connectionType); }
    QStringList connectedDevices() const { return m_connectedDevices; }
    QString log() const { return m_log.text(); }
    int tabletScreenWidth() const override { return m_tabletScreenWidth; }
    int tabletScreenHeight() const override { return m_tabletScreenHeight; }
    QString tabletModel() const override { return m_tabletModel; }
    QVariantList discoveredDevices() const override { return m_listedDevices; }
    bool isSearching() const override { return m_isSearching; }

    // The transport of the link that carries the traffic; safe to read on any thread.
    ConnectionType activeTransport() const { return m_activeTransport.load(); }
    // The link that carries the traffic, if any.
    std::shared_ptr<TabletLink> currentLink() const { return m_current; }
    uint32_t frameTag() const { return m_frameTag.load(); }
    int droppedFrames() const { return m_droppedFrames.load(); }
    bool isSendingFrame() const { return m_isSendingFrame.load(); }
    bool heartbeatRunning() const { return m_heartbeatTimer != nullptr; }

    // Set once, before the link carries traffic: the tablet reported its screen size (main thread).
    void setOnScreenInfoReceived(std::function<void(int width, int height)> callback);
    // Set once, before the first frame is sent: called on the sending thread when a frame was dropped
    // because another was in flight, so the encoder can make the next frame a keyframe.
    void setOnVideoFrameDropped(std::function<void()> callback);

    // One encoded frame; callable from any thread. At most one frame is in flight: frames offered
    // meanwhile are dropped and counted.
    void sendVideoFrame(QByteArray bytes);

    // Callable from any thread.
    void addLog(const QString& message) override;

    // The user's Connect on a listed tablet: handed to the provider of its "transport".
    void connectToDevice(const QVariant& device) override;

    // Entry point for every received message, from any link.
    void handleReceivedFrame(uint32_t type, const QByteArray& payload);

  signals:
    void connectedDevicesChanged();
    void logChanged();

  private:
    struct OpenLink {
        std::shared_ptr<TabletLink> link;
        LinkProvider* provider = nullptr;
    };

    // LinkHost
    bool isIdle() const override;
    void linkOpened(const std::shared_ptr<TabletLink>& link) override;

    void linkEnded(TabletLink* link, LinkEnd why);
    LinkProvider* providerOf(ConnectionType kind) const;
    int precedence(ConnectionType kind) const;
    void tryReconnectIfNeeded();
    void startHeartbeat();
    void stopHeartbeat();
    void sendHeartbeat();
    void handleConnectionLost();
    void sendPresence();
    void handleScreenInfo(const QByteArray& payload);
    void handleDeviceInfo(const QByteArray& payload);
    void handleTouchEvent(const QByteArray& payload);
    void writeVideoFrame(uint32_t tag, const QByteArray& bytes);
    void onMain(std::function<void()> work);
    void refreshDeviceLists();

    void setConnected(bool value);
    void setConnectionType(ConnectionType value);
    void setTabletModel(const QString& value);

    Dependencies m_deps;
    std::vector<OpenLink> m_links; // every open link; the current one among them
    std::shared_ptr<TabletLink> m_current;

    bool m_isConnected = false;
    ConnectionType m_connectionType = ConnectionType::None;
    QStringList m_connectedDevices;
    QVariantList m_listedDevices;
    bool m_isSearching = false;
    ConnectionLog m_log;
    TouchRouter m_touchRouter;
    int m_tabletScreenWidth = kAssumedTabletScreen.width;
    int m_tabletScreenHeight = kAssumedTabletScreen.height;
    QString m_tabletModel;

    std::atomic<ConnectionType> m_activeTransport{ConnectionType::None};
    std::unique_ptr<Clock::Timer> m_reconnectTimer;
    std::unique_ptr<Clock::Timer> m_heartbeatTimer;
    qint64 m_lastPongReceivedMs = 0;

    std::atomic<bool> m_isConnectedForSending{false};
    std::atomic<uint32_t> m_frameTag{0};
    std::atomic<bool> m_isSendingFrame{false};
    std::atomic<int> m_droppedFrames{0};
    std::function<void(int, int)> m_onScreenInfoReceived;
    std::function<void()> m_onVideoFrameDropped; // read on the sending thread
};

} // namespace velmora

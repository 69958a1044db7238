#include "ConnectionManager.h"

#include "ComputerName.h"
#include "core/Log.h"
#include "platform/PointerInjector.h"
#include "platform/VirtualDisplayBounds.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <lirakit/LKUSBHub.h>
#include <syslog.h>
#include <wifi/WiFiTransport.h>
#include <wifi/WiFiTrust.h>

namespace velmora {

namespace {

// The locale's time of day with seconds and without a zone, like "3:04:05 PM".
QString mediumTimeOfDay() {
    static const QString format = [] {
        QString f = QLocale::system().timeFormat(QLocale::LongFormat);
        f.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b\\s*")));
        return f.trimmed();
    }();
    return QLocale::system().toString(QTime::currentTime(), format);
}

std::optional<qint64> deviceIDOf(const QVariantMap& info) {
    const QVariant id = info.value(LKUSBHubNotificationKeyDeviceID);
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    if (!id.isValid() || !ok || id.typeId() == QMetaType::QString) return std::nullopt;
    return value;
}

} // namespace

// The channels' delegate: holds the manager weakly, so a channel that outlives it calls nothing.
class ConnectionManager::ChannelDelegate : public LKChannelDelegate {
  public:
    explicit ChannelDelegate(ConnectionManager* manager) : manager_(manager) {}

    void ioFrameChannelDidReceiveFrame(const std::shared_ptr<LKChannel>&, uint32_t type, uint32_t,
                                       const QByteArray& payload) override {
        if (manager_) manager_->handleReceivedFrame(type, payload);
    }
    bool ioFrameChannelShouldAcceptFrame(const std::shared_ptr<LKChannel>&, uint32_t, uint32_t,
                                         uint32_t) override {
        return true;
    }
    void ioFrameChannelDidEnd(const std::shared_ptr<LKChannel>& channel, std::error_code error) override {
        if (manager_) manager_->channelDidEnd(channel, error);
    }

  private:
    QPointer<ConnectionManager> manager_;
};

ConnectionManager::ConnectionManager(Dependencies deps, QObject* parent)
    : LinkStatus(parent), deps_(std::move(deps)), delegate_(std::make_shared<ChannelDelegate>(this)),
      touchRouter_(deps_.pointer, deps_.displayBounds) {
    Q_ASSERT_X(deps_.hub, "ConnectionManager", "the USB hub is a required dependency");
    if (!deps_.clock) deps_.clock = std::make_shared<SystemClock>();
    if (!deps_.computerName) deps_.computerName = [] { return localizedComputerName(); };
    trust_ = deps_.wifiTrust;
    if (!trust_) {
        ownTrust_ = std::make_unique<WiFiTrust>();
        trust_ = ownTrust_.get();
    }
    wifiTransport_ = std::make_unique<WiFiTransport>(deps_.wifiBrowser);
    lastPongReceivedMs_ = deps_.clock->nowMs();
    setupWiFiTransport();
    startListeningForDevices();
    startReconnectTimer();
    wifiTransport_->startBrowsing();
}

ConnectionManager::~ConnectionManager() {
    // The transport's last reports must not reach a manager half gone.
    wifiTransport_->onConnected = nullptr;
    wifiTransport_->onDisconnected = nullptr;
    wifiTransport_->onFrame = nullptr;
    wifiTransport_->onDeviceDiscovered = nullptr;
    wifiTransport_->setLogger(nullptr);
    wifiTransport_.reset();
    heartbeatTimer_.reset();
    reconnectTimer_.reset();
    if (peerChannel_) peerChannel_->close();
}

// --- log ---------------------------------------------------------------------------------------------------

void ConnectionManager::addLog(const QString& text) {
    const QString message = LinkLog::singleLine(text);
    const QString line = QLatin1Char('[') + mediumTimeOfDay() + QStringLiteral("] ") + message;
    onMain([this, line] {
        log_.append(line);
        emit logChanged();
    });
    // The window's log keeps every line; stdout and syslog follow the category (QT_LOGGING_RULES).
    logLine(lcLink, QStringLiteral("[Velmora] ") + message);
}

void ConnectionManager::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// --- observable setters: signal only on change ---------------------------------------------------------

void ConnectionManager::setConnected(bool value) {
    isConnectedForSending_ = value;
    if (isConnected_ == value) return;
    isConnected_ = value;
    emit isConnectedChanged();
}

void ConnectionManager::setConnectionType(ConnectionType value) {
    if (connectionType_ == value) return;
    connectionType_ = value;
    emit connectionTypeChanged();
}

void ConnectionManager::setIPadModel(const QString& value) {
    if (iPadModel_ == value) return;
    iPadModel_ = value;
    emit iPadModelChanged();
}

void ConnectionManager::setConnectedDevices(const QStringList& value) {
    if (connectedDevices_ == value) return;
    connectedDevices_ = value;
    emit connectedDevicesChanged();
}

// --- USB devices -----------------------------------------------------------------------------------------

void ConnectionManager::startListeningForDevices() {
    addLog(QStringLiteral("Starting USB device listener..."));
    connect(deps_.hub, &LKUSBHub::deviceDidAttach, this, &ConnectionManager::onDeviceAttached);
    connect(deps_.hub, &LKUSBHub::deviceDidDetach, this, &ConnectionManager::onDeviceDetached);
    addLog(QStringLiteral("USB hub ready"));
}

void ConnectionManager::onDeviceAttached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    addLog(QStringLiteral("Device attached: %1").arg(*id));
    onMain([this, id = *id] {
        attachedDevices_.insert(id);
        const QString entry = QStringLiteral("Device %1").arg(id);
        if (!connectedDevices_.contains(entry)) setConnectedDevices(connectedDevices_ + QStringList{entry});
    });
    connectToDevice(*id);
}

void ConnectionManager::onDeviceDetached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    addLog(QStringLiteral("Device detached: %1").arg(*id));
    onMain([this, id = *id] {
        attachedDevices_.remove(id);
        QStringList devices = connectedDevices_;
        devices.removeAll(QStringLiteral("Device %1").arg(id));
        setConnectedDevices(devices);
        if (connectedDeviceID_ != id) return;
        // The link to an unplugged tablet is over: back to idle, so the reconnect tick and other
        // transports are free to act.
        dropLink(ConnectionType::usb, QString());
    });
}

void ConnectionManager::connectToDevice(qint64 deviceID) {
    if (pendingAttempts_.contains(deviceID)) return;
    pendingAttempts_.insert(deviceID);
    auto channel = LKChannel::create(delegate_);
    QPointer<ConnectionManager> self(this);
    channel->connectToPort(kDevicePort, deps_.hub, deviceID, [self, channel, deviceID](std::error_code e) {
        if (!self) return;
        self->pendingAttempts_.remove(deviceID);
        if (e) {
            self->addLog(
                QStringLiteral("Failed to connect to device %1: %2").arg(deviceID).arg(LKErrorMessage(e)));
            self->retryLater(deviceID);
            return;
        }
        self->addLog(QStringLiteral("USB: Connected to device %1!").arg(deviceID));
        if (self->activeTransport_ == ConnectionType::wifi) {
            // USB takes precedence: the WiFi link ends first (its loss handling runs inside disconnect).
            self->addLog(QStringLiteral("USB connected - disconnecting WiFi"));
            self->wifiTransport_->disconnect();
        }
        self->activeTransport_ = ConnectionType::usb;
        self->onMain([self, channel, deviceID] {
            if (!self) return;
            self->peerChannel_ = channel;
            self->connectedDeviceID_ = deviceID;
            self->setConnected(true);
            self->setConnectionType(ConnectionType::usb);
            self->startHeartbeat();
            self->sendMacPresence();
        });
    });
}

void ConnectionManager::retryLater(qint64 deviceID) {
    deps_.clock->singleShot(kRetryDelayMs, this, [this, deviceID] {
        // Retries stop once the device is gone or linked again.
        if (!attachedDevices_.contains(deviceID)) return;
        if (isConnected_ && connectedDeviceID_ == deviceID) return;
        connectToDevice(deviceID);
    });
}

void ConnectionManager::channelDidEnd(const std::shared_ptr<LKChannel>& channel, std::error_code error) {
    if (error)
        addLog(QStringLiteral("USB: Channel ended with error: %1").arg(LKErrorMessage(error)));
    else
        addLog(QStringLiteral("USB: Channel ended"));
    // A channel that is no longer the peer (replaced by a newer link) leaves the live link alone.
    onMain([this, channel] {
        if (!peerChannel_ || peerChannel_ != channel) return;
        dropLink(ConnectionType::usb, QStringLiteral("USB: Device still attached, will retry connection..."));
    });
}

// --- heartbeat and reconnection
void ConnectionManager::startReconnectTimer() {
    QPointer<ConnectionManager> self(this);
    reconnectTimer_ = deps_.clock->startRepeating(kReconnectIntervalMs, [self] {
        if (self) self->tryReconnectIfNeeded();
    });
}

void ConnectionManager::tryReconnectIfNeeded() {
    if (isConnected_ || activeTransport_ != ConnectionType::none) return;
    if (!attachedDevices_.isEmpty()) {
        const qint64 id = *attachedDevices_.cbegin();
        if (pendingAttempts_.contains(id)) return; // an attempt is already under way
        addLog(QStringLiteral("Auto-reconnect: trying USB device %1").arg(id));
        connectToDevice(id);
        return;
    }
    if (wifiTransport_->isConnected()) return;
    if (const std::optional<WiFiDevice> device = firstTrustedWiFiDevice()) {
        addLog(QStringLiteral("Auto-reconnect: trying WiFi device ") + device->name);
        connectToWiFiDevice(*device);
    }
}

void ConnectionManager::startHeartbeat() {
    stopHeartbeat();
    lastPongReceivedMs_ = deps_.clock->nowMs();
    QPointer<ConnectionManager> self(this);
    heartbeatTimer_ = deps_.clock->startRepeating(int(heartbeatInterval_ * 1000), [self] {
        if (self) self->sendHeartbeat();
    });
    addLog(QStringLiteral("Heartbeat started"));
}

void ConnectionManager::stopHeartbeat() {
    heartbeatTimer_.reset();
}

void ConnectionManager::sendHeartbeat() {
    const double elapsed = double(deps_.clock->nowMs() - lastPongReceivedMs_) / 1000.0;
    if (elapsed > heartbeatTimeout_) {
        addLog(QStringLiteral("Heartbeat timeout - connection lost"));
        onMain([this] { handleConnectionLost(); });
        return;
    }
    sendPing();
}

void ConnectionManager::sendPing() {
    if (activeTransport_ == ConnectionType::usb && peerChannel_)
        peerChannel_->sendFrame(uint32_t(LinkMessageType::ping), 0, QByteArray(), nullptr);
    else if (activeTransport_ == ConnectionType::wifi)
        wifiTransport_->sendFrame(uint32_t(LinkMessageType::ping), QByteArray(), nullptr);
}

void ConnectionManager::handleConnectionLost() {
    stopHeartbeat();
    switch (activeTransport_.load()) {
    case ConnectionType::usb:
        addLog(QStringLiteral("USB: Connection marked as lost"));
        dropLink(ConnectionType::usb, QStringLiteral("USB: Device still attached, will try to reconnect..."));
        break;
    case ConnectionType::wifi:
        // A silent tablet over WiFi is as gone as one over USB: end the connection, and the loss handling
        // starts the reconnect loop.
        addLog(QStringLiteral("WiFi: Connection marked as lost"));
        wifiTransport_->disconnect();
        break;
    case ConnectionType::none:
        break;
    }
}

void ConnectionManager::dropLink(ConnectionType transport, const QString& retryLine) {
    std::optional<qint64> device;
    if (transport == ConnectionType::usb) {
        if (auto channel = std::exchange(peerChannel_, nullptr)) channel->close();
        device = std::exchange(connectedDeviceID_, std::nullopt);
    }
    const bool carried = activeTransport_ == transport;
    if (carried) {
        stopHeartbeat();
        activeTransport_ = ConnectionType::none;
        setConnected(false);
        setConnectionType(ConnectionType::none);
        setIPadModel(QString());
    }
    if (retryLine.isEmpty()) return;
    if (transport == ConnectionType::usb && device && attachedDevices_.contains(*device)) {
        addLog(retryLine);
        retryLater(*device);
    } else if (transport == ConnectionType::wifi && carried) {
        addLog(retryLine);
        const int loop = ++wifiLoopGeneration_;
        onMain([this, loop] { scheduleWiFiReconnect(loop); });
    }
}

// --- WiFi
void ConnectionManager::setupWiFiTransport() {
    WiFiTransport* transport = wifiTransport_.get();
    QPointer<ConnectionManager> self(this);
    transport->setLogger([self](const QString& text) {
        if (self) self->addLog(QStringLiteral("[WiFi] ") + text);
    });
    connect(transport, &WiFiTransport::discoveredDevicesChanged, this, [this, transport] {
        wifiDevices_ = transport->discoveredDevices();
        emit wifiDevicesChanged();
    });
    connect(transport, &WiFiTransport::isSearchingChanged, this, [this, transport] {
        if (isSearchingWiFi_ == transport->isSearching()) return;
        isSearchingWiFi_ = transport->isSearching();
        emit isSearchingWiFiChanged();
    });
    transport->onDeviceDiscovered = [self](const WiFiDevice& device) {
        if (!self || self->isConnected_ || self->activeTransport_ != ConnectionType::none) return;
        if (!self->trust_->isTrusted(device.name)) {
            if (!self->untrustedReported_.contains(device.name)) {
                self->untrustedReported_.insert(device.name);
                self->addLog(QStringLiteral("[WiFi] Not auto-connecting to untrusted device ") + device.name);
            }
            return;
        }
        self->addLog(QStringLiteral("[WiFi] Auto-connecting to ") + device.name);
        self->connectToWiFiDevice(device);
    };
    transport->onConnected = [self] {
        if (self) self->handleWiFiConnected();
    };
    transport->onDisconnected = [self] {
        // An attempt that never became ready, or an end reported after USB took over, changes nothing.
        if (self && self->activeTransport_ == ConnectionType::wifi) self->handleWiFiDisconnected();
    };
    transport->onFrame = [self](uint32_t type, const QByteArray& payload) {
        if (self) self->handleReceivedFrame(type, payload);
    };
}

QVariantList ConnectionManager::wifiDevicesForView() const {
    QVariantList list;
    for (const WiFiDevice& device : wifiDevices_)
        list.append(device.toVariant());
    return list;
}

std::optional<WiFiDevice> ConnectionManager::firstTrustedWiFiDevice() const {
    for (const WiFiDevice& device : wifiDevices_)
        if (trust_->isTrusted(device.name)) return device;
    return std::nullopt;
}

void ConnectionManager::connectToWiFiDevice(const WiFiDevice& device) {
    if (activeTransport_ == ConnectionType::wifi || wifiTransport_->isConnected()) {
        addLog(QStringLiteral("Already connected via WiFi, skipping"));
        return;
    }
    addLog(QStringLiteral("Connecting to WiFi device: ") + device.name);
    wifiTransport_->connect(device);
}

void ConnectionManager::connectToWiFiDevice(const QVariant& device) {
    const QVariantMap entry = device.toMap();
    const QString id = entry.value(QStringLiteral("id")).toString();
    const QString name = entry.value(QStringLiteral("name")).toString();
    const WiFiDevice* chosen = nullptr;
    for (const WiFiDevice& d : wifiDevices_)
        if (d.id.toString(QUuid::WithoutBraces) == id) chosen = &d;
    // The list may have been rebuilt (with new ids) since the view drew the row.
    for (const WiFiDevice& d : wifiDevices_)
        if (!chosen && d.name == name) chosen = &d;
    if (!chosen) return;
    const WiFiDevice target = *chosen;
    trust_->trust(target.name);
    untrustedReported_.remove(target.name);
    connectToWiFiDevice(target);
}

void ConnectionManager::handleWiFiConnected() {
    addLog(QStringLiteral("WiFi connection established"));
    // WiFi carries the traffic from now on, also when a USB link is still open beside it.
    activeTransport_ = ConnectionType::wifi;
    stopHeartbeat();
    wifiReconnectAttempts_ = 0;
    onMain([this] {
        if (activeTransport_ != ConnectionType::wifi) return; // lost again within the turn
        setConnected(true);
        setConnectionType(ConnectionType::wifi);
        setIPadModel(QStringLiteral("iPad (WiFi)"));
    });
    sendMacPresence();
    startHeartbeat();
}

void ConnectionManager::handleWiFiDisconnected() {
    addLog(QStringLiteral("WiFi connection lost"));
    dropLink(ConnectionType::wifi, QStringLiteral("Starting aggressive WiFi reconnection attempts..."));
}

void ConnectionManager::scheduleWiFiReconnect(int loop) {
    if (loop != wifiLoopGeneration_) return; // a newer loss runs its own loop
    if (activeTransport_ != ConnectionType::none || isConnected_) return;
    ++wifiReconnectAttempts_;
    if (wifiReconnectAttempts_ > kMaxWiFiReconnectAttempts) {
        addLog(QStringLiteral("WiFi reconnect: giving up after %1 attempts").arg(kMaxWiFiReconnectAttempts));
        wifiReconnectAttempts_ = 0;
        return;
    }
    if (const std::optional<WiFiDevice> device = firstTrustedWiFiDevice()) {
        addLog(QStringLiteral("WiFi reconnect attempt %1: trying %2")
                   .arg(wifiReconnectAttempts_)
                   .arg(device->name));
        connectToWiFiDevice(*device);
    }
    deps_.clock->singleShot(kWiFiRetryDelayMs, this, [this, loop] {
        if (!isConnected_ && activeTransport_ == ConnectionType::none)
            scheduleWiFiReconnect(loop);
        else if (loop == wifiLoopGeneration_)
            wifiReconnectAttempts_ = 0;
    });
}

void ConnectionManager::sendMacPresence() {
    const QByteArray payload = LinkMessages::encodeMacPresence(deps_.computerName());
    addLog(QStringLiteral("Sending Mac presence: %1").arg(QString::fromUtf8(payload)));
    if (activeTransport_ == ConnectionType::usb && peerChannel_)
        peerChannel_->sendFrame(uint32_t(LinkMessageType::macPresence), 0, payload, nullptr);
    else if (activeTransport_ == ConnectionType::wifi)
        wifiTransport_->sendFrame(uint32_t(LinkMessageType::macPresence), payload, nullptr);
}

// --- inbound -----------------------------------------------------------------------------------------------

void ConnectionManager::handleReceivedFrame(uint32_t type, const QByteArray& payload) {
    const bool hasPayload = !payload.isNull();
    switch (LinkMessageType(type)) {
    case LinkMessageType::text:
        if (hasPayload)
            if (const auto text = LinkMessages::decodeText(payload))
                addLog(QStringLiteral("Received: ") + LinkLog::singleLine(*text, kMaxPeerTextLength));
        break;
    case LinkMessageType::pong:
        lastPongReceivedMs_ = deps_.clock->nowMs();
        break;
    case LinkMessageType::screenInfo:
        if (hasPayload) handleScreenInfo(payload);
        break;
    case LinkMessageType::deviceInfo:
        if (hasPayload) handleDeviceInfo(payload);
        break;
    case LinkMessageType::touchEvent:
        if (hasPayload) handleTouchEvent(payload);
        break;
    default:
        break; // pings from the tablet and unknown types are ignored
    }
}

void ConnectionManager::handleScreenInfo(const QByteArray& payload) {
    const auto info = LinkMessages::decodeScreenInfo(payload);
    if (!info) return;
    addLog(QStringLiteral("iPad screen: %1x%2").arg(info->width).arg(info->height));
    onMain([this, info = *info] {
        if (iPadScreenWidth_ != info.width) {
            iPadScreenWidth_ = info.width;
            emit iPadScreenWidthChanged();
        }
        if (iPadScreenHeight_ != info.height) {
            iPadScreenHeight_ = info.height;
            emit iPadScreenHeightChanged();
        }
        if (onScreenInfoReceived_) onScreenInfoReceived_(info.width, info.height);
    });
}

void ConnectionManager::handleDeviceInfo(const QByteArray& payload) {
    const auto model = LinkMessages::decodeText(payload);
    if (!model) return;
    const QString shown = LinkLog::singleLine(*model, kMaxPeerTextLength);
    addLog(QStringLiteral("iPad model: ") + shown);
    onMain([this, shown] { setIPadModel(shown); });
}

void ConnectionManager::handleTouchEvent(const QByteArray& payload) {
    const auto touch = LinkMessages::decodeTouchEvent(payload);
    if (!touch) return;
    onMain([this, touch = *touch] { touchRouter_.route(touch); });
}

void ConnectionManager::setOnScreenInfoReceived(std::function<void(int, int)> callback) {
    Q_ASSERT_X(!onScreenInfoReceived_, "setOnScreenInfoReceived", "set once");
    onScreenInfoReceived_ = std::move(callback);
}

void ConnectionManager::setOnVideoFrameDropped(std::function<void()> callback) {
    // The sending thread reads it without a lock: it may not change once frames flow.
    Q_ASSERT_X(!onVideoFrameDropped_ && frameTag_ == 0, "setOnVideoFrameDropped", "set once, before sending");
    onVideoFrameDropped_ = std::move(callback);
}

// --- outbound video
void ConnectionManager::sendVideoFrame(QByteArray bytes) {
    if (!isConnectedForSending_) return;
    bool expected = false;
    if (!isSendingFrame_.compare_exchange_strong(expected, true)) {
        const int dropped = ++droppedFrames_;
        if (dropped % kDropWarningEvery == 0)
            addLog(QStringLiteral("Warning: dropped %1 frames (slow network)").arg(dropped));
        if (onVideoFrameDropped_) onVideoFrameDropped_();
        return;
    }
    const uint32_t tag = ++frameTag_; // wraps at 2^32
    // The bytes move to the main thread, where the transport writes them.
    onMain([this, tag, bytes = std::move(bytes)] { writeVideoFrame(tag, bytes); });
}

void ConnectionManager::writeVideoFrame(uint32_t tag, const QByteArray& bytes) {
    if (activeTransport_ == ConnectionType::usb && peerChannel_) {
        QPointer<ConnectionManager> self(this);
        peerChannel_->sendFrame(uint32_t(LinkMessageType::videoFrame), tag, bytes, [self](std::error_code) {
            if (self) self->isSendingFrame_ = false;
        });
        return;
    }
    if (activeTransport_ == ConnectionType::wifi) {
        QPointer<ConnectionManager> self(this);
        wifiTransport_->sendFrame(uint32_t(LinkMessageType::videoFrame), bytes, [self] {
            if (self) self->isSendingFrame_ = false;
        });
        return;
    }
    isSendingFrame_ = false;
}

} // namespace velmora

#include "ConnectionManager.h"

#include "core/ComputerName.h"
#include "core/Log.h"

#include <QPointer>
#include <algorithm>

namespace velmora {

ConnectionManager::ConnectionManager(Dependencies deps, QObject* parent)
    : LinkStatus(parent), deps_(std::move(deps)), touchRouter_(deps_.touches) {
    connect(&log_, &ConnectionLog::changed, this, &ConnectionManager::logChanged);
    if (!deps_.clock) deps_.clock = std::make_shared<SystemClock>();
    if (!deps_.computerName) deps_.computerName = [] { return localizedComputerName(); };
    lastPongReceivedMs_ = deps_.clock->nowMs();
    for (const auto& provider : deps_.providers) {
        connect(provider.get(), &LinkProvider::presentDevicesChanged, this,
                &ConnectionManager::refreshDeviceLists);
        connect(provider.get(), &LinkProvider::listedDevicesChanged, this,
                &ConnectionManager::refreshDeviceLists);
        connect(provider.get(), &LinkProvider::isSearchingChanged, this,
                &ConnectionManager::refreshDeviceLists);
    }
    QPointer<ConnectionManager> self(this);
    reconnectTimer_ = deps_.clock->startRepeating(kReconnectIntervalMs, [self] {
        if (self) self->tryReconnectIfNeeded();
    });
    for (const auto& provider : deps_.providers)
        provider->start(*this);
}

ConnectionManager::~ConnectionManager() {
    heartbeatTimer_.reset();
    reconnectTimer_.reset();
    // The links' last reports must not reach a manager half gone; the providers go with it.
    for (const OpenLink& open : links_) {
        QObject::disconnect(open.link.get(), nullptr, this, nullptr);
        open.link->close(LinkEnd::closed);
    }
    links_.clear();
    current_.reset();
    deps_.providers.clear();
}

// --- log ---------------------------------------------------------------------------------------------------

void ConnectionManager::addLog(const QString& text) {
    log_.add(text);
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

void ConnectionManager::setTabletModel(const QString& value) {
    if (tabletModel_ == value) return;
    tabletModel_ = value;
    emit tabletModelChanged();
}

void ConnectionManager::refreshDeviceLists() {
    QStringList present;
    QVariantList listed;
    bool searching = false;
    for (const auto& provider : deps_.providers) {
        present += provider->presentDevices();
        for (const QVariant& entry : provider->listedDevices()) {
            QVariantMap device = entry.toMap();
            device.insert(QStringLiteral("transport"), connectionTypeName(provider->kind()));
            listed.append(device);
        }
        searching = searching || provider->isSearching();
    }
    if (connectedDevices_ != present) {
        connectedDevices_ = present;
        emit connectedDevicesChanged();
    }
    if (listedDevices_ != listed) {
        listedDevices_ = listed;
        emit discoveredDevicesChanged();
    }
    if (isSearching_ != searching) {
        isSearching_ = searching;
        emit isSearchingChanged();
    }
}

void ConnectionManager::connectToDevice(const QVariant& device) {
    // The provider gets its entry back as it listed it.
    QVariantMap entry = device.toMap();
    const auto kind = connectionTypeFromName(entry.take(QStringLiteral("transport")).toString());
    if (LinkProvider* provider = kind ? providerOf(*kind) : nullptr) provider->connectListed(entry);
}

// --- links -------------------------------------------------------------------------------------------------

bool ConnectionManager::isIdle() const {
    return !isConnected_ && activeTransport_ == ConnectionType::none;
}

LinkProvider* ConnectionManager::providerOf(ConnectionType kind) const {
    for (const auto& provider : deps_.providers)
        if (provider->kind() == kind) return provider.get();
    return nullptr;
}

int ConnectionManager::precedence(ConnectionType kind) const {
    for (size_t i = 0; i < deps_.providers.size(); ++i)
        if (deps_.providers[i]->kind() == kind) return int(i);
    return int(deps_.providers.size());
}

void ConnectionManager::linkOpened(const std::shared_ptr<TabletLink>& link) {
    if (current_ && precedence(link->kind()) < precedence(current_->kind())) {
        addLog(QStringLiteral("%1 connected - disconnecting %2")
                   .arg(connectionTypeName(link->kind()), connectionTypeName(current_->kind())));
        current_->close(LinkEnd::replaced);
    }
    links_.push_back({link, providerOf(link->kind())});
    TabletLink* raw = link.get();
    connect(raw, &TabletLink::messageReceived, this, &ConnectionManager::handleReceivedFrame);
    connect(raw, &TabletLink::ended, this, [this, raw](LinkEnd why, const QString&) { linkEnded(raw, why); });
    // The newest link carries the traffic; an older one of the same transport keeps delivering.
    current_ = link;
    activeTransport_ = link->kind();
    stopHeartbeat();
    std::weak_ptr<TabletLink> weak = link;
    onMain([this, weak] {
        const std::shared_ptr<TabletLink> opened = weak.lock();
        if (!opened || opened != current_) return; // lost again within the turn
        setConnected(true);
        setConnectionType(opened->kind());
        if (const QString model = opened->provisionalModel(); !model.isEmpty()) setTabletModel(model);
        sendPresence();
        startHeartbeat();
    });
}

void ConnectionManager::linkEnded(TabletLink* link, LinkEnd why) {
    const auto it = std::find_if(links_.begin(), links_.end(),
                                 [link](const OpenLink& o) { return o.link.get() == link; });
    if (it == links_.end()) return;
    const OpenLink open = *it;
    links_.erase(it);
    QObject::disconnect(link, nullptr, this, nullptr);
    const bool carried = current_.get() == link;
    if (carried) {
        stopHeartbeat();
        current_.reset();
        activeTransport_ = ConnectionType::none;
        setConnected(false);
        setConnectionType(ConnectionType::none);
        setTabletModel(QString());
    }
    if (open.provider) open.provider->linkEnded(open.link, why, carried);
}

// --- heartbeat and reconnection
// ------------------------------------------------------------------------------

void ConnectionManager::tryReconnectIfNeeded() {
    if (!isIdle()) return;
    for (const auto& provider : deps_.providers)
        if (provider->relinkAutomatically()) return;
}

void ConnectionManager::startHeartbeat() {
    stopHeartbeat();
    lastPongReceivedMs_ = deps_.clock->nowMs();
    QPointer<ConnectionManager> self(this);
    heartbeatTimer_ = deps_.clock->startRepeating(kHeartbeatIntervalMs, [self] {
        if (self) self->sendHeartbeat();
    });
    addLog(QStringLiteral("Heartbeat started"));
}

void ConnectionManager::stopHeartbeat() {
    heartbeatTimer_.reset();
}

void ConnectionManager::sendHeartbeat() {
    if (deps_.clock->nowMs() - lastPongReceivedMs_ > kHeartbeatTimeoutMs) {
        addLog(QStringLiteral("Heartbeat timeout - connection lost"));
        onMain([this] { handleConnectionLost(); });
        return;
    }
    if (current_) current_->send(LinkMessageType::ping, 0, QByteArray(), nullptr);
}

void ConnectionManager::handleConnectionLost() {
    stopHeartbeat();
    if (!current_) return;
    addLog(connectionTypeName(current_->kind()) + QStringLiteral(": Connection marked as lost"));
    // The provider hears of the loss through the link's end and brings its tablet back its own way.
    current_->close(LinkEnd::heartbeatLost);
}

void ConnectionManager::sendPresence() {
    const QByteArray payload = LinkMessages::encodePresence(deps_.computerName());
    addLog(QStringLiteral("Sending Mac presence: %1").arg(QString::fromUtf8(payload)));
    if (current_) current_->send(LinkMessageType::macPresence, 0, payload, nullptr);
}

// --- inbound -----------------------------------------------------------------------------------------------

void ConnectionManager::handleReceivedFrame(uint32_t type, const QByteArray& payload) {
    const bool hasPayload = !payload.isNull();
    switch (LinkMessageType(type)) {
    case LinkMessageType::text:
        if (hasPayload)
            if (const auto text = LinkMessages::decodeTextStart(payload, kMaxPeerTextLength))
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
        if (tabletScreenWidth_ != info.width) {
            tabletScreenWidth_ = info.width;
            emit tabletScreenWidthChanged();
        }
        if (tabletScreenHeight_ != info.height) {
            tabletScreenHeight_ = info.height;
            emit tabletScreenHeightChanged();
        }
        if (onScreenInfoReceived_) onScreenInfoReceived_(info.width, info.height);
    });
}

void ConnectionManager::handleDeviceInfo(const QByteArray& payload) {
    const auto model = LinkMessages::decodeTextStart(payload, kMaxPeerTextLength);
    if (!model) return;
    const QString shown = LinkLog::singleLine(*model, kMaxPeerTextLength);
    addLog(QStringLiteral("iPad model: ") + shown);
    onMain([this, shown] { setTabletModel(shown); });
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
    if (!current_) {
        isSendingFrame_ = false;
        return;
    }
    QPointer<ConnectionManager> self(this);
    current_->send(LinkMessageType::videoFrame, tag, bytes, [self] {
        if (self) self->isSendingFrame_ = false;
    });
}

} // namespace velmora

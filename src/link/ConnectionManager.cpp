/*
 * Keeps one tablet connected over the transports its providers offer and moves messages both ways.
 * A provider reports a new link through linkOpened, which makes it the current one at once and
 * publishes the connected state a turn later; linkEnded undoes that and hands the loss back to the
 * provider. Two repeating timers drive the rest: one pings the current link and closes it when
 * pongs stay away, the other asks the providers to relink while nothing is connected. Incoming
 * messages are decoded as they arrive, and their effects on state and touches are queued to the
 * main thread. Video frames come from a sending thread, and a single flag lets one through at a
 * time.
 */
#include "ConnectionManager.h"

#include "core/ComputerName.h"
#include "core/Log.h"

#include <QPointer>
#include <algorithm>

namespace velmora {

ConnectionManager::ConnectionManager(Dependencies deps, QObject* parent)
    : LinkStatus(parent), m_deps(std::move(deps)), m_touchRouter(m_deps.touches) {
    connect(&m_log, &ConnectionLog::changed, this, &ConnectionManager::logChanged);
    // The defaults go in before anything below reads the clock or starts a timer on it.
    if (!m_deps.clock) m_deps.clock = std::make_shared<SystemClock>();
    if (!m_deps.computerName) m_deps.computerName = [] { return localizedComputerName(); };
    m_lastPongReceivedMs = m_deps.clock->nowMs();
    for (const auto& provider : m_deps.providers) {
        connect(provider.get(), &LinkProvider::presentDevicesChanged, this,
                &ConnectionManager::refreshDeviceLists);
        connect(provider.get(), &LinkProvider::listedDevicesChanged, this,
                &ConnectionManager::refreshDeviceLists);
        connect(provider.get(), &LinkProvider::isSearchingChanged, this,
                &ConnectionManager::refreshDeviceLists);
    }
    // The timer's callback holds a guarded pointer, so a tick that arrives after the manager is
    // destroyed does nothing.
    QPointer<ConnectionManager> self(this);
    m_reconnectTimer = m_deps.clock->startRepeating(kReconnectIntervalMs, [self] {
        if (self) self->tryReconnectIfNeeded();
    });
    // Started last: a provider gets the manager here and may report back from within start(), when
    // the clock, the signals and the timer must already be in place.
    for (const auto& provider : m_deps.providers)
        provider->start(*this);
}

ConnectionManager::~ConnectionManager() {
    m_heartbeatTimer.reset();
    m_reconnectTimer.reset();
    // The links' last reports must not reach a manager half gone; the providers go with it.
    for (const OpenLink& open : m_links) {
        // Disconnected before it is closed: an end reported from within close() would otherwise
        // run linkEnded, which erases from m_links while this loop walks it.
        QObject::disconnect(open.link.get(), nullptr, this, nullptr);
        open.link->close(LinkEnd::Closed);
    }
    // Each entry points at its provider without owning it, so the entries go before the providers
    // do.
    m_links.clear();
    m_current.reset();
    m_deps.providers.clear();
}

// --- log ---------------------------------------------------------------------------------------------------

void ConnectionManager::addLog(const QString& text) {
    m_log.add(text);
}

// Queued even when called on the main thread, so the work runs in a later turn, in the order it
// was posted from one thread. Work still waiting when the manager is destroyed is discarded with
// it, which is why the callers may capture this.
void ConnectionManager::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// --- observable setters: signal only on change ---------------------------------------------------------

void ConnectionManager::setConnected(bool value) {
    // This is the copy sendVideoFrame checks from the sending thread; it is written before the
    // early return so that it follows every call.
    m_isConnectedForSending = value;
    if (m_isConnected == value) return;
    m_isConnected = value;
    emit isConnectedChanged();
}

void ConnectionManager::setConnectionType(ConnectionType value) {
    if (m_connectionType == value) return;
    m_connectionType = value;
    emit connectionTypeChanged();
}

void ConnectionManager::setTabletModel(const QString& value) {
    if (m_tabletModel == value) return;
    m_tabletModel = value;
    emit tabletModelChanged();
}

// Rebuilds all three merged values whichever provider or signal asked, then compares each with the
// last one, so a change in one list does not signal the others.
void ConnectionManager::refreshDeviceLists() {
    QStringList present;
    QVariantList listed;
    bool searching = false;
    for (const auto& provider : m_deps.providers) {
        present += provider->presentDevices();
        for (const QVariant& entry : provider->listedDevices()) {
            QVariantMap device = entry.toMap();
            // The transport's name marks which provider the entry came from; connectToDevice reads
            // it to find the way back.
            device.insert(QStringLiteral("transport"), connectionTypeName(provider->kind()));
            listed.append(device);
        }
        searching = searching || provider->isSearching();
    }
    if (m_connectedDevices != present) {
        m_connectedDevices = present;
        emit connectedDevicesChanged();
    }
    if (m_listedDevices != listed) {
        m_listedDevices = listed;
        emit discoveredDevicesChanged();
    }
    if (m_isSearching != searching) {
        m_isSearching = searching;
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
    // Both are needed: linkOpened sets the transport at once but the connected state only a turn
    // later, and a reconnect tick in between must not count as idle.
    return !m_isConnected && m_activeTransport == ConnectionType::None;
}

LinkProvider* ConnectionManager::providerOf(ConnectionType kind) const {
    for (const auto& provider : m_deps.providers)
        if (provider->kind() == kind) return provider.get();
    return nullptr;
}

// The position in the provider list is the rank, and the lower number wins: with two providers the
// ranks are 0 and 1, and a kind without a provider gets 2, behind both.
int ConnectionManager::precedence(ConnectionType kind) const {
    for (size_t i = 0; i < m_deps.providers.size(); ++i)
        if (m_deps.providers[i]->kind() == kind) return int(i);
    return int(m_deps.providers.size());
}

void ConnectionManager::linkOpened(const std::shared_ptr<TabletLink>& link) {
    if (m_current && precedence(link->kind()) < precedence(m_current->kind())) {
        addLog(QStringLiteral("%1 connected - disconnecting %2")
                   .arg(connectionTypeName(link->kind()), connectionTypeName(m_current->kind())));
        // If the end is reported within this call, linkEnded still finds the link current and
        // clears the state before the new one takes over. If it comes later, the new link is
        // already current and its state stays untouched.
        m_current->close(LinkEnd::Replaced);
    }
    m_links.push_back({link, providerOf(link->kind())});
    // The lambda below takes the plain pointer: a shared one, stored in the link's own connection,
    // would keep the link alive.
    TabletLink* raw = link.get();
    connect(raw, &TabletLink::messageReceived, this, &ConnectionManager::handleReceivedFrame);
    connect(raw, &TabletLink::ended, this, [this, raw](LinkEnd why, const QString&) { linkEnded(raw, why); });
    // The newest link carries the traffic; an older one of the same transport keeps delivering.
    m_current = link;
    m_activeTransport = link->kind();
    stopHeartbeat();
    // Weak, so that the queued work does not prolong the life of a link that ends before its turn.
    std::weak_ptr<TabletLink> weak = link;
    onMain([this, weak] {
        const std::shared_ptr<TabletLink> opened = weak.lock();
        if (!opened || opened != m_current) return; // lost again within the turn
        setConnected(true);
        setConnectionType(opened->kind());
        if (const QString model = opened->provisionalModel(); !model.isEmpty()) setTabletModel(model);
        sendPresence();
        startHeartbeat();
    });
}

void ConnectionManager::linkEnded(TabletLink* link, LinkEnd why) {
    const auto it = std::find_if(m_links.begin(), m_links.end(),
                                 [link](const OpenLink& o) { return o.link.get() == link; });
    // A second report for the same link finds no entry and ends here, so the provider hears of
    // each end once.
    if (it == m_links.end()) return;
    // A copy, because it keeps the link alive through the erase and the reset of m_current, until
    // the provider has been told.
    const OpenLink open = *it;
    m_links.erase(it);
    QObject::disconnect(link, nullptr, this, nullptr);
    // Only the end of the current link changes the visible state. An older link that ends just
    // leaves the list, and the provider learns the difference from this flag.
    const bool carried = m_current.get() == link;
    if (carried) {
        stopHeartbeat();
        m_current.reset();
        m_activeTransport = ConnectionType::None;
        setConnected(false);
        setConnectionType(ConnectionType::None);
        setTabletModel(QString());
    }
    // Comes last, so a provider that relinks from within this call finds the manager idle and its
    // new link's state is not cleared afterwards.
    if (open.provider) open.provider->linkEnded(open.link, why, carried);
}

// --- heartbeat and reconnection
// ------------------------------------------------------------------------------

void ConnectionManager::tryReconnectIfNeeded() {
    // The providers are asked in order of precedence, and the first that takes up the attempt ends
    // the round.
    if (!isIdle()) return;
    for (const auto& provider : m_deps.providers)
        if (provider->relinkAutomatically()) return;
}

void ConnectionManager::startHeartbeat() {
    stopHeartbeat();
    // Counts from now: the last pong may belong to an earlier link, and its age would end the new
    // one at the first beat.
    m_lastPongReceivedMs = m_deps.clock->nowMs();
    QPointer<ConnectionManager> self(this);
    m_heartbeatTimer = m_deps.clock->startRepeating(kHeartbeatIntervalMs, [self] {
        if (self) self->sendHeartbeat();
    });
    addLog(QStringLiteral("Heartbeat started"));
}

void ConnectionManager::stopHeartbeat() {
    m_heartbeatTimer.reset();
}

void ConnectionManager::sendHeartbeat() {
    if (m_deps.clock->nowMs() - m_lastPongReceivedMs > kHeartbeatTimeoutMs) {
        addLog(QStringLiteral("Heartbeat timeout - connection lost"));
        // Queued because handling the loss destroys the heartbeat timer, whose callback is still
        // running here.
        onMain([this] { handleConnectionLost(); });
        return;
    }
    if (m_current) m_current->send(LinkMessageType::Ping, 0, QByteArray(), nullptr);
}

void ConnectionManager::handleConnectionLost() {
    stopHeartbeat();
    // The link may have ended by itself before this queued call ran.
    if (!m_current) return;
    addLog(connectionTypeName(m_current->kind()) + QStringLiteral(": Connection marked as lost"));
    // The provider hears of the loss through the link's end and brings its tablet back its own way.
    m_current->close(LinkEnd::HeartbeatLost);
}

void ConnectionManager::sendPresence() {
    const QByteArray payload = LinkMessages::encodePresence(m_deps.computerName());
    addLog(QStringLiteral("Sending Mac presence: %1").arg(QString::fromUtf8(payload)));
    if (m_current) m_current->send(LinkMessageType::MacPresence, 0, payload, nullptr);
}

// --- inbound -----------------------------------------------------------------------------------------------

void ConnectionManager::handleReceivedFrame(uint32_t type, const QByteArray& payload) {
    // Null means the message came without a payload; an empty but non-null one still goes to its
    // decoder.
    const bool hasPayload = !payload.isNull();
    switch (LinkMessageType(type)) {
    case LinkMessageType::Text:
        if (hasPayload)
            if (const auto text = LinkMessages::decodeTextStart(payload, kMaxPeerTextLength))
                addLog(QStringLiteral("Received: ") + LinkLog::singleLine(*text, kMaxPeerTextLength));
        break;
    case LinkMessageType::Pong:
        m_lastPongReceivedMs = m_deps.clock->nowMs();
        break;
    case LinkMessageType::ScreenInfo:
        if (hasPayload) handleScreenInfo(payload);
        break;
    case LinkMessageType::DeviceInfo:
        if (hasPayload) handleDeviceInfo(payload);
        break;
    case LinkMessageType::TouchEvent:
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
    // Both sides are stored before the callback runs, and it runs for every valid message, even
    // when the size is the same as before.
    onMain([this, info = *info] {
        if (m_tabletScreenWidth != info.width) {
            m_tabletScreenWidth = info.width;
            emit tabletScreenWidthChanged();
        }
        if (m_tabletScreenHeight != info.height) {
            m_tabletScreenHeight = info.height;
            emit tabletScreenHeightChanged();
        }
        if (m_onScreenInfoReceived) m_onScreenInfoReceived(info.width, info.height);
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
    onMain([this, touch = *touch] { m_touchRouter.route(touch); });
}

void ConnectionManager::setOnScreenInfoReceived(std::function<void(int, int)> callback) {
    Q_ASSERT_X(!m_onScreenInfoReceived, "setOnScreenInfoReceived", "set once");
    m_onScreenInfoReceived = std::move(callback);
}

void ConnectionManager::setOnVideoFrameDropped(std::function<void()> callback) {
    // The sending thread reads it without a lock: it may not change once frames flow.
    Q_ASSERT_X(!m_onVideoFrameDropped && m_frameTag == 0, "setOnVideoFrameDropped",
               "set once, before sending");
    m_onVideoFrameDropped = std::move(callback);
}

// --- outbound video
void ConnectionManager::sendVideoFrame(QByteArray bytes) {
    // Without a connection the frame is discarded quietly: it is not counted as dropped and no
    // callback runs.
    if (!m_isConnectedForSending) return;
    bool expected = false;
    // Taking the flag from false to true admits one frame; it stays taken until the link reports
    // that frame's write as done. Frames that come meanwhile are dropped, not queued, so a slow
    // link does not build up delay.
    if (!m_isSendingFrame.compare_exchange_strong(expected, true)) {
        const int dropped = ++m_droppedFrames;
        if (dropped % kDropWarningEvery == 0)
            addLog(QStringLiteral("Warning: dropped %1 frames (slow network)").arg(dropped));
        // Runs on the thread that called sendVideoFrame, not on the main thread.
        if (m_onVideoFrameDropped) m_onVideoFrameDropped();
        return;
    }
    const uint32_t tag = ++m_frameTag; // wraps at 2^32
    // The bytes move to the main thread, where the transport writes them.
    onMain([this, tag, bytes = std::move(bytes)] { writeVideoFrame(tag, bytes); });
}

void ConnectionManager::writeVideoFrame(uint32_t tag, const QByteArray& bytes) {
    if (!m_current) {
        // The link went away while the frame waited for its turn. Without the release here every
        // later frame would be dropped, on the next connection too.
        m_isSendingFrame = false;
        return;
    }
    QPointer<ConnectionManager> self(this);
    // Once a frame is handed to a link, only this completion releases the flag, so until the link
    // calls it all further frames are dropped. The guarded pointer covers a completion that
    // outlives the manager.
    m_current->send(LinkMessageType::VideoFrame, tag, bytes, [self] {
        if (self) self->m_isSendingFrame = false;
    });
}

} // namespace velmora

/*
 * Decides which WiFi device to connect to and wraps the transport's ready connection in a WiFiLink
 * for the host. start() hooks the transport's callbacks and begins browsing; discoveries, the
 * user's pick, the relink call and the loop after a loss then meet in connectTo(). A ready
 * connection becomes a link in onConnected(), frames go to that link, and linkEnded() lets it go
 * and may start the loop. The loop's counter and generation number keep the automatic paths from
 * competing.
 */
#include "WiFiLinkProvider.h"

#include "WiFiTransport.h"
#include "WiFiTrust.h"

namespace velmora {

// --- the link --------------------------------------------------------------------------------------------

WiFiLink::WiFiLink(WiFiTransport& transport, QString deviceName)
    : transport_(&transport), deviceName_(std::move(deviceName)) {}

// The tag is dropped because the frame has no field for it. On an ended link, or once the
// transport is gone, done still runs at once, so a caller waiting for it is not left hanging.
void WiFiLink::send(LinkMessageType type, uint32_t, const QByteArray& payload, std::function<void()> done) {
    if (hasEnded() || !transport_) {
        if (done) done();
        return;
    }
    transport_->sendFrame(uint32_t(type), payload, std::move(done));
}

void WiFiLink::release() {
    if (transport_) transport_->disconnect();
}

// --- the provider ------------------------------------------------------------------------------------------

WiFiLinkProvider::WiFiLinkProvider(Dependencies deps, QObject* parent)
    : LinkProvider(parent), deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = std::make_shared<SystemClock>();
    trust_ = deps_.trust;
    if (!trust_) {
        ownTrust_ = std::make_unique<WiFiTrust>();
        trust_ = ownTrust_.get();
    }
    // A null browser is passed on as it is; the transport makes the Avahi one when it first needs
    // it.
    transport_ = std::make_unique<WiFiTransport>(deps_.browser, deps_.clock, deps_.connectTimeoutMs);
}

WiFiLinkProvider::~WiFiLinkProvider() {
    // The transport's last reports must not reach a provider half gone.
    transport_->onConnected = nullptr;
    transport_->onDisconnected = nullptr;
    transport_->onFrame = nullptr;
    transport_->onDeviceDiscovered = nullptr;
    transport_->setLogger(nullptr);
    // The link closes while the transport still exists, so a release() during the close can
    // disconnect it. A link the host holds on to afterwards sees its transport pointer turn null.
    if (link_) link_->close(LinkEnd::closed);
    transport_.reset();
}

void WiFiLinkProvider::log(const QString& line) {
    if (host_) host_->addLog(line);
}

void WiFiLinkProvider::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void WiFiLinkProvider::start(LinkHost& host) {
    host_ = &host;
    WiFiTransport* transport = transport_.get();
    QPointer<WiFiLinkProvider> self(this);
    transport->setLogger([self](const QString& text) {
        if (self) self->log(QStringLiteral("[WiFi] ") + text);
    });
    connect(transport, &WiFiTransport::discoveredDevicesChanged, this, [this, transport] {
        devices_ = transport->discoveredDevices();
        // Bounded as the transport bounds its names: past the cap only the listed ones are kept.
        if (untrustedReported_.size() > WiFiTransport::kMaxRememberedNames) {
            QSet<QString> listed;
            for (const WiFiDevice& device : devices_)
                if (untrustedReported_.contains(device.name)) listed.insert(device.name);
            untrustedReported_ = listed;
        }
        emit listedDevicesChanged();
    });
    connect(transport, &WiFiTransport::isSearchingChanged, this, &LinkProvider::isSearchingChanged);
    transport->onDeviceDiscovered = [self](const WiFiDevice& device) {
        if (self) self->onDiscovered(device);
    };
    transport->onConnected = [self] {
        if (self) self->onConnected();
    };
    transport->onDisconnected = [self] {
        if (self) self->onDisconnected();
    };
    transport->onFrame = [self](uint32_t type, const QByteArray& payload) {
        if (self && self->link_) self->link_->deliver(type, payload);
    };
    // Browsing starts last, so that the first results find the callbacks in place.
    transport->startBrowsing();
}

QVariantList WiFiLinkProvider::listedDevices() const {
    QVariantList list;
    for (const WiFiDevice& device : devices_)
        list.append(device.toVariant());
    return list;
}

bool WiFiLinkProvider::isSearching() const {
    return transport_->isSearching();
}

std::optional<WiFiDevice> WiFiLinkProvider::firstTrustedDevice() const {
    for (const WiFiDevice& device : devices_)
        if (trust_->isTrusted(device.name)) return device;
    return std::nullopt;
}

// The transport calls this before it updates its device list, so devices_ may not hold this device
// yet; work from the argument.
void WiFiLinkProvider::onDiscovered(const WiFiDevice& device) {
    if (!host_ || !host_->isIdle()) return;
    if (!trust_->isTrusted(device.name)) {
        if (!untrustedReported_.contains(device.name)) {
            untrustedReported_.insert(device.name);
            log(QStringLiteral("[WiFi] Not auto-connecting to untrusted device ") + device.name);
        }
        return;
    }
    // The attempt under way ends by itself; the reconnect tick tries again after a failure.
    if (transport_->isConnecting()) return;
    log(QStringLiteral("[WiFi] Auto-connecting to ") + device.name);
    connectTo(device);
}

void WiFiLinkProvider::connectTo(const WiFiDevice& device) {
    // Both are checked because they change at different moments: link_ stays set until
    // linkEnded(), while the transport clears its connected state from the event loop.
    if (link_ || transport_->isConnected()) {
        log(QStringLiteral("Already connected via WiFi, skipping"));
        return;
    }
    log(QStringLiteral("Connecting to WiFi device: ") + device.name);
    connectingTo_ = device.name;
    transport_->connect(device);
}

bool WiFiLinkProvider::connectListed(const QVariant& entry) {
    const QVariantMap row = entry.toMap();
    const QString id = row.value(QStringLiteral("id")).toString();
    const QString name = row.value(QStringLiteral("name")).toString();
    const WiFiDevice* chosen = nullptr;
    for (const WiFiDevice& d : devices_)
        if (d.id.toString(QUuid::WithoutBraces) == id) chosen = &d;
    // The list may have been rebuilt (with new ids) since the view drew the row.
    for (const WiFiDevice& d : devices_)
        if (!chosen && d.name == name) chosen = &d;
    if (!chosen) return false;
    // Copied because chosen points into devices_, which is replaced whenever the transport reports
    // a new list.
    const WiFiDevice target = *chosen;
    // Trusted before the attempt, so the automatic paths may retry this device even if the attempt
    // fails.
    trust_->trust(target.name);
    untrustedReported_.remove(target.name);
    connectTo(target);
    // True means the row was found; connectTo() may still have skipped it because a link is up.
    return true;
}

void WiFiLinkProvider::onConnected() {
    log(QStringLiteral("WiFi connection established"));
    reconnectAttempts_ = 0;
    if (link_) link_->connectionEnded(); // its connection was replaced
    // The link is set before the host hears of it and before the transport reads on, so the first
    // frames already have a receiver.
    link_ = std::make_shared<WiFiLink>(*transport_, connectingTo_);
    if (host_) host_->linkOpened(link_);
}

void WiFiLinkProvider::onDisconnected() {
    // An attempt that never became ready, or an end reported once the link was let go, changes nothing.
    if (link_) link_->connectionEnded();
}

void WiFiLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd, bool carried) {
    // A late report about an older link must not drop the current one.
    if (link != link_) return;
    link_.reset();
    if (!carried) return;
    log(QStringLiteral("WiFi connection lost"));
    log(QStringLiteral("Starting aggressive WiFi reconnection attempts..."));
    const int loop = ++loopGeneration_;
    // Queued behind the transport's own queued reset of its connected state; run directly, the
    // first step could be refused by connectTo() as already connected.
    onMain([this, loop] { scheduleReconnect(loop); });
}

// True tells the caller that WiFi is connected or has an attempt in hand, even if this call
// started nothing; false means no trusted device is listed.
bool WiFiLinkProvider::relinkAutomatically() {
    // One driver of attempts at a time: while the loop after a loss runs, it tries every second itself.
    if (transport_->isConnected() || transport_->isConnecting() || reconnectAttempts_ > 0) return true;
    const std::optional<WiFiDevice> device = firstTrustedDevice();
    if (!device) return false;
    log(QStringLiteral("Auto-reconnect: trying WiFi device ") + device->name);
    connectTo(*device);
    return true;
}

void WiFiLinkProvider::scheduleReconnect(int loop) {
    if (loop != loopGeneration_) return; // a newer loss runs its own loop
    if (!host_ || !host_->isIdle()) return;
    ++reconnectAttempts_;
    // Steps 1 to 30 may try a device; step 31 gives up. Setting the count back to 0 lets
    // relinkAutomatically() make attempts again.
    if (reconnectAttempts_ > kMaxReconnectAttempts) {
        log(QStringLiteral("WiFi reconnect: giving up after %1 attempts").arg(kMaxReconnectAttempts));
        reconnectAttempts_ = 0;
        return;
    }
    // A step while an attempt is under way counts and waits for it: the loop keeps its 30 seconds.
    const std::optional<WiFiDevice> device = transport_->isConnecting() ? std::nullopt : firstTrustedDevice();
    if (device) {
        log(QStringLiteral("WiFi reconnect attempt %1: trying %2").arg(reconnectAttempts_).arg(device->name));
        connectTo(*device);
    }
    deps_.clock->singleShot(kRetryDelayMs, this, [this, loop] {
        if (host_ && host_->isIdle())
            scheduleReconnect(loop);
        else if (loop == loopGeneration_)
            reconnectAttempts_ = 0;
    });
}

} // namespace velmora

/*
 * Connects to trusted tablets found by the WiFi transport and reports each connection to the host
 * as a WiFiLink. start() wires the transport's callbacks and begins browsing; discovery, a user's
 * choice, relinkAutomatically() and the loop after a loss all go through connectTo().
 * onConnected() then makes the link, and linkEnded() drops it and may start the loop.
 * m_reconnectAttempts above zero marks a running loop, and m_loopGeneration tells the newest loop
 * from older ones.
 */
#include "WiFiLinkProvider.h"

#include "WiFiTransport.h"
#include "WiFiTrust.h"

namespace velmora {

// --- the link --------------------------------------------------------------------------------------------

WiFiLink::WiFiLink(WiFiTransport& transport, QString deviceName)
    : m_transport(&transport), m_deviceName(std::move(deviceName)) {}

// The tag is ignored, since a WiFi frame has no field for it. Once the link has ended the payload
// is dropped, but done still runs, so a sender waiting for it is not left hanging.
void WiFiLink::send(LinkMessageType type, uint32_t, const QByteArray& payload, std::function<void()> done) {
    if (hasEnded() || !m_transport) {
        if (done) done();
        return;
    }
    m_transport->sendFrame(uint32_t(type), payload, std::move(done));
}

void WiFiLink::release() {
    if (m_transport) m_transport->disconnect();
}

// --- the provider ------------------------------------------------------------------------------------------

WiFiLinkProvider::WiFiLinkProvider(Dependencies deps, QObject* parent)
    : LinkProvider(parent), m_deps(std::move(deps)) {
    if (!m_deps.clock) m_deps.clock = std::make_shared<SystemClock>();
    m_trust = m_deps.trust;
    // A private trust store is made only when the caller supplied none; m_trust points to
    // whichever is in use.
    if (!m_trust) {
        m_ownTrust = std::make_unique<WiFiTrust>();
        m_trust = m_ownTrust.get();
    }
    m_transport = std::make_unique<WiFiTransport>(m_deps.browser, m_deps.clock, m_deps.connectTimeoutMs);
}

WiFiLinkProvider::~WiFiLinkProvider() {
    // The transport's last reports must not reach a provider half gone.
    m_transport->onConnected = nullptr;
    m_transport->onDisconnected = nullptr;
    m_transport->onFrame = nullptr;
    m_transport->onDeviceDiscovered = nullptr;
    m_transport->setLogger(nullptr);
    // Closed while the transport still exists, because the link's release() calls into it.
    if (m_link) m_link->close(LinkEnd::Closed);
    m_transport.reset();
}

void WiFiLinkProvider::log(const QString& line) {
    if (m_host) m_host->addLog(line);
}

void WiFiLinkProvider::onMain(std::function<void()> work) {
    // Queued even when called on the provider's own thread, so work runs after the current call
    // chain has returned; Qt drops it if the provider is destroyed first.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void WiFiLinkProvider::start(LinkHost& host) {
    // Set first, as log() and onDiscovered() do nothing without a host.
    m_host = &host;
    WiFiTransport* transport = m_transport.get();
    QPointer<WiFiLinkProvider> self(this);
    transport->setLogger([self](const QString& text) {
        if (self) self->log(QStringLiteral("[WiFi] ") + text);
    });
    connect(transport, &WiFiTransport::discoveredDevicesChanged, this, [this, transport] {
        // This copy is what the device list, the automatic choice and connectListed() read.
        m_devices = transport->discoveredDevices();
        // Bounded as the transport bounds its names: past the cap only the listed ones are kept.
        if (m_untrustedReported.size() > WiFiTransport::kMaxRememberedNames) {
            // A forgotten name costs no more than a repeated log line if that device is discovered
            // again.
            QSet<QString> listed;
            for (const WiFiDevice& device : m_devices)
                if (m_untrustedReported.contains(device.name)) listed.insert(device.name);
            m_untrustedReported = listed;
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
        if (self && self->m_link) self->m_link->deliver(type, payload);
    };
    // Browsing starts last, so that no device is reported before the callbacks are in place.
    transport->startBrowsing();
}

QVariantList WiFiLinkProvider::listedDevices() const {
    QVariantList list;
    for (const WiFiDevice& device : m_devices)
        list.append(device.toVariant());
    return list;
}

bool WiFiLinkProvider::isSearching() const {
    return m_transport->isSearching();
}

std::optional<WiFiDevice> WiFiLinkProvider::firstTrustedDevice() const {
    for (const WiFiDevice& device : m_devices)
        if (m_trust->isTrusted(device.name)) return device;
    return std::nullopt;
}

void WiFiLinkProvider::onDiscovered(const WiFiDevice& device) {
    // Discovery starts a connection only while the host is idle, so a new device does not disturb
    // a session.
    if (!m_host || !m_host->isIdle()) return;
    if (!m_trust->isTrusted(device.name)) {
        // Each untrusted name is logged once for as long as it is remembered.
        if (!m_untrustedReported.contains(device.name)) {
            m_untrustedReported.insert(device.name);
            log(QStringLiteral("[WiFi] Not auto-connecting to untrusted device ") + device.name);
        }
        return;
    }
    // The attempt under way ends by itself; the reconnect tick tries again after a failure.
    if (m_transport->isConnecting()) return;
    log(QStringLiteral("[WiFi] Auto-connecting to ") + device.name);
    connectTo(device);
}

void WiFiLinkProvider::connectTo(const WiFiDevice& device) {
    // m_link is checked as well because it stays set until linkEnded() has run for it.
    if (m_link || m_transport->isConnected()) {
        log(QStringLiteral("Already connected via WiFi, skipping"));
        return;
    }
    log(QStringLiteral("Connecting to WiFi device: ") + device.name);
    // Kept until onConnected(), which gives this name to the new link.
    m_connectingTo = device.name;
    m_transport->connect(device);
}

bool WiFiLinkProvider::connectListed(const QVariant& entry) {
    const QVariantMap row = entry.toMap();
    const QString id = row.value(QStringLiteral("id")).toString();
    const QString name = row.value(QStringLiteral("name")).toString();
    const WiFiDevice* chosen = nullptr;
    for (const WiFiDevice& d : m_devices)
        if (d.id.toString(QUuid::WithoutBraces) == id) chosen = &d;
    // The list may have been rebuilt (with new ids) since the view drew the row.
    for (const WiFiDevice& d : m_devices)
        if (!chosen && d.name == name) chosen = &d;
    // False means that the row matches no listed device by id or name. True says only that it was
    // found: connectTo() may still skip the attempt.
    if (!chosen) return false;
    // Copied because chosen points into m_devices, which is replaced whenever the transport's list
    // changes.
    const WiFiDevice target = *chosen;
    // Choosing a device by hand is what makes it trusted, so later automatic attempts may use it
    // too.
    m_trust->trust(target.name);
    m_untrustedReported.remove(target.name);
    connectTo(target);
    return true;
}

void WiFiLinkProvider::onConnected() {
    log(QStringLiteral("WiFi connection established"));
    // Ends the count of the reconnect loop, so the next loss begins again from zero.
    m_reconnectAttempts = 0;
    if (m_link) m_link->connectionEnded(); // its connection was replaced
    m_link = std::make_shared<WiFiLink>(*m_transport, m_connectingTo);
    if (m_host) m_host->linkOpened(m_link);
}

void WiFiLinkProvider::onDisconnected() {
    // An attempt that never became ready, or an end reported once the link was let go, changes nothing.
    if (m_link) m_link->connectionEnded();
}

void WiFiLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd, bool carried) {
    // A link that has already been replaced must not clear its successor.
    if (link != m_link) return;
    m_link.reset();
    if (!carried) return;
    log(QStringLiteral("WiFi connection lost"));
    log(QStringLiteral("Starting aggressive WiFi reconnection attempts..."));
    // The new number makes any older loop stop at its next step. The first step is queued, so its
    // idle check sees the host after this call has finished.
    const int loop = ++m_loopGeneration;
    onMain([this, loop] { scheduleReconnect(loop); });
}

// True means that a connection or an attempt exists or has just been started; false means that no
// trusted device is listed.
bool WiFiLinkProvider::relinkAutomatically() {
    // One driver of attempts at a time: while the loop after a loss runs, it tries every second itself.
    if (m_transport->isConnected() || m_transport->isConnecting() || m_reconnectAttempts > 0) return true;
    const std::optional<WiFiDevice> device = firstTrustedDevice();
    if (!device) return false;
    log(QStringLiteral("Auto-reconnect: trying WiFi device ") + device->name);
    connectTo(*device);
    return true;
}

// One step of the loop after a loss: it counts itself, tries a device if it can, and books the
// next step. The loop ends when the host is no longer idle, when a newer loss takes over or when
// the count runs out.
void WiFiLinkProvider::scheduleReconnect(int loop) {
    if (loop != m_loopGeneration) return; // a newer loss runs its own loop
    if (!m_host || !m_host->isIdle()) return;
    ++m_reconnectAttempts;
    // With a maximum of n, step n still tries and step n + 1 gives up.
    if (m_reconnectAttempts > kMaxReconnectAttempts) {
        log(QStringLiteral("WiFi reconnect: giving up after %1 attempts").arg(kMaxReconnectAttempts));
        // Back to zero, or relinkAutomatically() would go on believing that the loop is running.
        m_reconnectAttempts = 0;
        return;
    }
    // A step while an attempt is under way counts and waits for it: the loop keeps its 30 seconds.
    const std::optional<WiFiDevice> device =
        m_transport->isConnecting() ? std::nullopt : firstTrustedDevice();
    // With no trusted device listed the step still counts, and the next one looks again.
    if (device) {
        log(QStringLiteral("WiFi reconnect attempt %1: trying %2")
                .arg(m_reconnectAttempts)
                .arg(device->name));
        connectTo(*device);
    }
    // If the host is busy by then, the count is cleared, but only by the newest loop: an older one
    // must not reset its successor's count.
    m_deps.clock->singleShot(kRetryDelayMs, this, [this, loop] {
        if (m_host && m_host->isIdle())
            scheduleReconnect(loop);
        else if (loop == m_loopGeneration)
            m_reconnectAttempts = 0;
    });
}

} // namespace velmora

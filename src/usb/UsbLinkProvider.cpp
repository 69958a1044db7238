/*
 * Turns tablets attached over USB into links for the host. An attach signal from the hub starts a
 * connection attempt; on success the new link becomes m_peer and goes to the host, and its
 * listener passes it the channel's frames and its end. A failed attempt, or a link that ends other
 * than by Closed while its device is still attached, leads to a delayed retry. m_pendingAttempts
 * holds each device to one attempt at a time, and m_attachedDevices decides whether a retry still
 * makes sense.
 */
#include "UsbLinkProvider.h"

#include <lirakit/UsbHub.h>

namespace velmora {

namespace {

// A missing key gives an invalid variant and so no ID. The type test is needed because toLongLong
// also converts text: the string "12" would pass as 12, but is rejected here.
std::optional<qint64> deviceIDOf(const QVariantMap& info) {
    const QVariant id = info.value(lirakit::kDeviceIdKey);
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    if (!id.isValid() || !ok || id.typeId() == QMetaType::QString) return std::nullopt;
    return value;
}

} // namespace

// --- the link --------------------------------------------------------------------------------------------

UsbLink::UsbLink(std::shared_ptr<lirakit::Channel> channel, qint64 deviceID)
    : m_channel(std::move(channel)), m_deviceID(deviceID) {}

UsbLink::~UsbLink() {
    m_channel->close();
}

QString UsbLink::peerName() const {
    return QStringLiteral("Device %1").arg(m_deviceID);
}

// done runs even when nothing is sent: at once, before send returns, if the link has ended,
// otherwise when the channel completes the write. It is not told about a write error, so it means
// "finished", not "delivered".
void UsbLink::send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
                   std::function<void()> done) {
    if (hasEnded()) {
        if (done) done();
        return;
    }
    m_channel->sendFrame(uint32_t(type), tag, payload, [done = std::move(done)](std::error_code) {
        if (done) done();
    });
}

void UsbLink::release() {
    // A closed channel completes its pending writes, which frees the frame slot.
    m_channel->close();
}

void UsbLink::channelEnded(std::error_code error) {
    if (hasEnded()) return;
    m_channel->close();
    // An end without an error is also Failed, with an empty text. That matters in linkEnded, which
    // does not retry after Closed.
    reportEnd(LinkEnd::Failed, error ? lirakit::errorMessage(error) : QString());
}

// The channels' listener: holds the provider and the link weakly, so a channel that outlives them calls
// nothing.
class UsbLinkProvider::FrameListener : public lirakit::ChannelListener {
  public:
    explicit FrameListener(UsbLinkProvider* provider) : m_provider(provider) {}

    // Called only once the channel has connected. Until then m_link is null, so frames are dropped
    // and an end is just logged.
    void setLink(const std::shared_ptr<UsbLink>& link) { m_link = link.get(); }

    void frameReceived(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t,
                       const QByteArray& payload) override {
        if (m_link) m_link->deliver(type, payload);
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        if (m_provider) {
            if (error)
                m_provider->log(
                    QStringLiteral("USB: Channel ended with error: %1").arg(lirakit::errorMessage(error)));
            else
                m_provider->log(QStringLiteral("USB: Channel ended"));
        }
        if (m_link) m_link->channelEnded(error);
    }

  private:
    QPointer<UsbLinkProvider> m_provider;
    QPointer<UsbLink> m_link;
};

// --- the provider ------------------------------------------------------------------------------------------

UsbLinkProvider::UsbLinkProvider(lirakit::UsbHub& hub, std::shared_ptr<Clock> clock, QObject* parent)
    : LinkProvider(parent), m_hub(hub), m_clock(std::move(clock)) {}

UsbLinkProvider::~UsbLinkProvider() = default;

void UsbLinkProvider::start(LinkHost& host) {
    m_host = &host;
    log(QStringLiteral("Starting USB device listener..."));
    connect(&m_hub, &lirakit::UsbHub::deviceAttached, this, &UsbLinkProvider::onDeviceAttached);
    connect(&m_hub, &lirakit::UsbHub::deviceDetached, this, &UsbLinkProvider::onDeviceDetached);
    log(QStringLiteral("USB hub ready (sharedHub)"));
}

void UsbLinkProvider::log(const QString& line) {
    if (m_host) m_host->addLog(line);
}

// Queued even when called on the provider's own thread, so the work runs in a later turn of the
// event loop, in the order it was posted.
void UsbLinkProvider::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::optional<qint64> UsbLinkProvider::connectedDeviceID() const {
    if (!m_peer) return std::nullopt;
    return m_peer->deviceID();
}

void UsbLinkProvider::onDeviceAttached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    log(QStringLiteral("Device attached: %1").arg(*id));
    // The set is filled later than the connection attempt below starts, so code that runs straight
    // after this handler does not see the device in it yet.
    onMain([this, id = *id] {
        m_attachedDevices.insert(id);
        const QString entry = QStringLiteral("Device %1").arg(id);
        if (!m_presentDevices.contains(entry)) {
            m_presentDevices.append(entry);
            emit presentDevicesChanged();
        }
    });
    connectToDevice(*id);
}

void UsbLinkProvider::onDeviceDetached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    log(QStringLiteral("Device detached: %1").arg(*id));
    // Queued like the insertion on attach, so a quick attach and detach are applied in that order
    // and leave the device absent.
    onMain([this, id = *id] {
        m_attachedDevices.remove(id);
        if (m_presentDevices.removeAll(QStringLiteral("Device %1").arg(id)) > 0) emit presentDevicesChanged();
        // The link to an unplugged tablet is over: back to idle, so the reconnect tick and other transports
        // are free to act.
        if (m_peer && m_peer->deviceID() == id) m_peer->close(LinkEnd::Closed);
    });
}

void UsbLinkProvider::connectToDevice(qint64 deviceID) {
    if (m_pendingAttempts.contains(deviceID)) return;
    m_pendingAttempts.insert(deviceID);
    auto listener = std::make_shared<FrameListener>(this);
    auto channel = lirakit::Channel::create(listener);
    QPointer<UsbLinkProvider> self(this);
    channel->connectToPort(kDevicePort, &m_hub, deviceID,
                           [self, channel, listener, deviceID](std::error_code error) {
                               if (!self) return;
                               // Must go before a retry can fire, or connectToDevice would take
                               // the finished attempt for a running one and return.
                               self->m_pendingAttempts.remove(deviceID);
                               if (error) {
                                   self->log(QStringLiteral("Failed to connect to device %1: %2")
                                                 .arg(deviceID)
                                                 .arg(lirakit::errorMessage(error)));
                                   self->retryLater(deviceID);
                                   return;
                               }
                               self->log(QStringLiteral("USB: Connected to device %1!").arg(deviceID));
                               auto link = std::make_shared<UsbLink>(channel, deviceID);
                               // The listener and m_peer are set before the host hears of the
                               // link, so frames reach it and linkEnded recognises it even if it
                               // ends inside linkOpened.
                               listener->setLink(link);
                               self->m_peer = link;
                               if (self->m_host) self->m_host->linkOpened(link);
                           });
}

// The conditions are tested when the timer fires, not when it is set: if device 7 fails and is
// unplugged during the delay, nothing happens. A device that stays attached and keeps failing is
// tried again after each failure.
void UsbLinkProvider::retryLater(qint64 deviceID) {
    m_clock->singleShot(kRetryDelayMs, this, [this, deviceID] {
        // Retries stop once the device is gone or linked again.
        if (!m_attachedDevices.contains(deviceID)) return;
        if (m_peer && m_peer->deviceID() == deviceID) return;
        connectToDevice(deviceID);
    });
}

// True means an attempt is running or was just started, not that a link exists. With several
// devices attached, whichever the set yields first is tried.
bool UsbLinkProvider::relinkAutomatically() {
    if (m_attachedDevices.isEmpty()) return false;
    const qint64 id = *m_attachedDevices.cbegin();
    if (m_pendingAttempts.contains(id)) return true; // an attempt is already under way
    log(QStringLiteral("Auto-reconnect: trying USB device %1").arg(id));
    connectToDevice(id);
    return true;
}

void UsbLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool) {
    if (!m_peer || m_peer != link) return; // a link replaced by a newer one leaves the live link alone
    // Cleared before the retry is set up, since retryLater gives up while m_peer still names the
    // same device.
    m_peer.reset();
    const qint64 device = static_cast<const UsbLink&>(*link).deviceID();
    if (why == LinkEnd::Closed || !m_attachedDevices.contains(device)) return;
    log(why == LinkEnd::HeartbeatLost
            ? QStringLiteral("USB: Device still attached, will try to reconnect...")
            : QStringLiteral("USB: Device still attached, will retry connection..."));
    retryLater(device);
}

} // namespace velmora

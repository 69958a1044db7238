#include "UsbLinkProvider.h"

#include <lirakit/lirakit::UsbHub.h>

namespace velmora {

namespace {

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
    : channel_(std::move(channel)), deviceID_(deviceID) {}

UsbLink::~UsbLink() {
    channel_->close();
}

QString UsbLink::peerName() const {
    return QStringLiteral("Device %1").arg(deviceID_);
}

void UsbLink::send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
                   std::function<void()> done) {
    if (hasEnded()) {
        if (done) done();
        return;
    }
    channel_->sendFrame(uint32_t(type), tag, payload, [done = std::move(done)](std::error_code) {
        if (done) done();
    });
}

void UsbLink::release() {
    // A closed channel completes its pending writes, which frees the frame slot.
    channel_->close();
}

void UsbLink::channelEnded(std::error_code error) {
    if (hasEnded()) return;
    channel_->close();
    reportEnd(LinkEnd::failed, error ? lirakit::errorMessage(error) : QString());
}

// The channels' delegate: holds the provider and the link weakly, so a channel that outlives them calls
// nothing.
class UsbLinkProvider::ChannelDelegate : public lirakit::ChannelListener {
  public:
    explicit ChannelDelegate(UsbLinkProvider* provider) : provider_(provider) {}

    void setLink(const std::shared_ptr<UsbLink>& link) { link_ = link.get(); }

    void ioFrameChannelDidReceiveFrame(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t,
                                       const QByteArray& payload) override {
        if (link_) link_->deliver(type, payload);
    }
    void ioFrameChannelDidEnd(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        if (provider_) {
            if (error)
                provider_->log(
                    QStringLiteral("USB: Channel ended with error: %1").arg(lirakit::errorMessage(error)));
            else
                provider_->log(QStringLiteral("USB: Channel ended"));
        }
        if (link_) link_->channelEnded(error);
    }

  private:
    QPointer<UsbLinkProvider> provider_;
    QPointer<UsbLink> link_;
};

// --- the provider ------------------------------------------------------------------------------------------

UsbLinkProvider::UsbLinkProvider(lirakit::UsbHub& hub, std::shared_ptr<Clock> clock, QObject* parent)
    : LinkProvider(parent), hub_(hub), clock_(std::move(clock)) {}

UsbLinkProvider::~UsbLinkProvider() = default;

void UsbLinkProvider::start(LinkHost& host) {
    host_ = &host;
    log(QStringLiteral("Starting USB device listener..."));
    connect(&hub_, &lirakit::UsbHub::deviceDidAttach, this, &UsbLinkProvider::onDeviceAttached);
    connect(&hub_, &lirakit::UsbHub::deviceDidDetach, this, &UsbLinkProvider::onDeviceDetached);
    log(QStringLiteral("USB hub ready (sharedHub)"));
}

void UsbLinkProvider::log(const QString& line) {
    if (host_) host_->addLog(line);
}

void UsbLinkProvider::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::optional<qint64> UsbLinkProvider::connectedDeviceID() const {
    if (!peer_) return std::nullopt;
    return peer_->deviceID();
}

void UsbLinkProvider::onDeviceAttached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    log(QStringLiteral("Device attached: %1").arg(*id));
    onMain([this, id = *id] {
        attachedDevices_.insert(id);
        const QString entry = QStringLiteral("Device %1").arg(id);
        if (!presentDevices_.contains(entry)) {
            presentDevices_.append(entry);
            emit presentDevicesChanged();
        }
    });
    connectToDevice(*id);
}

void UsbLinkProvider::onDeviceDetached(const QVariantMap& info) {
    const std::optional<qint64> id = deviceIDOf(info);
    if (!id) return;
    log(QStringLiteral("Device detached: %1").arg(*id));
    onMain([this, id = *id] {
        attachedDevices_.remove(id);
        if (presentDevices_.removeAll(QStringLiteral("Device %1").arg(id)) > 0) emit presentDevicesChanged();
        // The link to an unplugged tablet is over: back to idle, so the reconnect tick and other transports
        // are free to act.
        if (peer_ && peer_->deviceID() == id) peer_->close(LinkEnd::closed);
    });
}

void UsbLinkProvider::connectToDevice(qint64 deviceID) {
    if (pendingAttempts_.contains(deviceID)) return;
    pendingAttempts_.insert(deviceID);
    auto delegate = std::make_shared<ChannelDelegate>(this);
    auto channel = lirakit::Channel::create(delegate);
    QPointer<UsbLinkProvider> self(this);
    channel->connectToPort(kDevicePort, &hub_, deviceID,
                           [self, channel, delegate, deviceID](std::error_code error) {
                               if (!self) return;
                               self->pendingAttempts_.remove(deviceID);
                               if (error) {
                                   self->log(QStringLiteral("Failed to connect to device %1: %2")
                                                 .arg(deviceID)
                                                 .arg(lirakit::errorMessage(error)));
                                   self->retryLater(deviceID);
                                   return;
                               }
                               self->log(QStringLiteral("USB: Connected to device %1!").arg(deviceID));
                               auto link = std::make_shared<UsbLink>(channel, deviceID);
                               delegate->setLink(link);
                               self->peer_ = link;
                               if (self->host_) self->host_->linkOpened(link);
                           });
}

void UsbLinkProvider::retryLater(qint64 deviceID) {
    clock_->singleShot(kRetryDelayMs, this, [this, deviceID] {
        // Retries stop once the device is gone or linked again.
        if (!attachedDevices_.contains(deviceID)) return;
        if (peer_ && peer_->deviceID() == deviceID) return;
        connectToDevice(deviceID);
    });
}

bool UsbLinkProvider::relinkAutomatically() {
    if (attachedDevices_.isEmpty()) return false;
    const qint64 id = *attachedDevices_.cbegin();
    if (pendingAttempts_.contains(id)) return true; // an attempt is already under way
    log(QStringLiteral("Auto-reconnect: trying USB device %1").arg(id));
    connectToDevice(id);
    return true;
}

void UsbLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool) {
    if (!peer_ || peer_ != link) return; // a link replaced by a newer one leaves the live link alone
    peer_.reset();
    const qint64 device = static_cast<const UsbLink&>(*link).deviceID();
    if (why == LinkEnd::closed || !attachedDevices_.contains(device)) return;
    log(why == LinkEnd::heartbeatLost
            ? QStringLiteral("USB: Device still attached, will try to reconnect...")
            : QStringLiteral("USB: Device still attached, will retry connection..."));
    retryLater(device);
}

} // namespace velmora

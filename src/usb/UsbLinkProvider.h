#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <core/Clock.h>
#include <link/LinkProvider.h>
#include <link/TabletLink.h>
#include <lirakit/Channel.h>
#include <memory>

namespace lirakit {
class UsbHub;
}

namespace velmora {

// A framed channel through usbmuxd to the tablet app's port on one USB device.
class UsbLink : public TabletLink {
    Q_OBJECT

  public:
    UsbLink(std::shared_ptr<lirakit::Channel> channel, qint64 deviceID);
    ~UsbLink() override;

    ConnectionType kind() const override { return ConnectionType::Usb; }
    QString peerName() const override;
    qint64 deviceID() const { return m_deviceID; }
    void send(LinkMessageType type, uint32_t tag, const QByteArray& payload,
              std::function<void()> done) override;

    // From the channel.
    void deliver(uint32_t type, const QByteArray& payload) { emit messageReceived(type, payload); }
    void channelEnded(std::error_code error);

  protected:
    void release() override;

  private:
    std::shared_ptr<lirakit::Channel> m_channel;
    const qint64 m_deviceID;
};

// USB tablets: watches usbmuxd's attach and detach broadcasts, opens a framed channel to port 2345 of each
// attached device, and while a device stays attached tries it again a second after a failed attempt or a
// lost link. Every USB device is trusted: the user plugged it in.
class UsbLinkProvider : public LinkProvider {
    Q_OBJECT

  public:
    static constexpr int kDevicePort = 2345;
    static constexpr int kRetryDelayMs = 1000;

    UsbLinkProvider(lirakit::UsbHub& hub, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~UsbLinkProvider() override;

    ConnectionType kind() const override { return ConnectionType::Usb; }
    void start(LinkHost& host) override;
    bool relinkAutomatically() override;
    void linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd why, bool carried) override;
    QStringList presentDevices() const override { return m_presentDevices; }

    QSet<qint64> attachedDevices() const { return m_attachedDevices; }
    // The newest link (the one a lost link is retried for), if any.
    std::shared_ptr<UsbLink> peerLink() const { return m_peer; }
    std::optional<qint64> connectedDeviceID() const;

  private:
    class FrameListener;

    void onDeviceAttached(const QVariantMap& info);
    void onDeviceDetached(const QVariantMap& info);
    void connectToDevice(qint64 deviceID);
    void retryLater(qint64 deviceID);
    void log(const QString& line);
    void onMain(std::function<void()> work);

    lirakit::UsbHub& m_hub;
    std::shared_ptr<Clock> m_clock;
    LinkHost* m_host = nullptr;
    QSet<qint64> m_attachedDevices;
    QSet<qint64> m_pendingAttempts; // at most one attempt per device is under way
    QStringList m_presentDevices;
    std::shared_ptr<UsbLink> m_peer;
};

} // namespace velmora

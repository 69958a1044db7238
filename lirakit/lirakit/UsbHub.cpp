#include "UsbHub.h"

#include <QPointer>
#include <QTimer>

namespace lirakit {

namespace {

constexpr int kRelistenIntervalMs = 2000;

} // namespace

UsbHub::UsbHub(QObject* parent) : QObject(parent) {}

UsbHub::~UsbHub() {
    if (m_channel) m_channel->stop();
}

void UsbHub::keepListening() {
    QPointer<UsbHub> self(this);
    listen(
        [self](std::error_code error) {
            if (!self) return;
            if (!error) {
                self->m_loggedListenFailure = false;
                return;
            }
            if (!self->m_loggedListenFailure)
                qCWarning(lcLirakit).noquote()
                    << QStringLiteral("LKUSBHub failed to initialize: %1").arg(errorMessage(error));
            self->m_loggedListenFailure = true;
            self->listenAgainLater();
        },
        [self](std::error_code) {
            if (self) self->listenAgainLater();
        });
}

void UsbHub::listenAgainLater() {
    if (m_channel) {
        m_channel->stop();
        m_channel.reset();
    }
    // The daemon is gone, and with it every device it announced.
    const QSet<qint64> devices = std::exchange(m_knownDevices, {});
    for (qint64 id : devices)
        emit deviceDetached(
            {{QStringLiteral("MessageType"), QStringLiteral("Detached")}, {kDeviceIdKey, id}});
    QPointer<UsbHub> self(this);
    QTimer::singleShot(kRelistenIntervalMs, this, [self] {
        if (self && !self->m_channel) self->keepListening();
    });
}

void UsbHub::listen(StartCallback onStart, EndCallback onEnd) {
    if (m_channel) {
        if (onStart) onStart({});
        return;
    }
    auto channel = UsbChannel::create();
    m_channel = channel;
    QPointer<UsbHub> self(this);
    channel->open(
        [self, channel, onStart = std::move(onStart)](std::error_code error) mutable {
            if (!self || self->m_channel != channel) // stopped or replaced while connecting
                return;
            if (error) {
                self->m_channel.reset();
                if (onStart) onStart(error);
                return;
            }
            channel->listenForBroadcasts(
                [self](const QVariant& packet) {
                    if (self) self->handleBroadcastPacket(packet);
                },
                std::move(onStart));
        },
        std::move(onEnd));
}

void UsbHub::handleBroadcastPacket(const QVariant& packet) {
    const QVariantMap map = packet.toMap();
    const QString type = map.value(QStringLiteral("MessageType")).toString();
    const QVariant id = map.value(kDeviceIdKey);
    if (type == QLatin1String("Attached")) {
        if (id.isValid()) m_knownDevices.insert(id.toLongLong());
        emit deviceAttached(map);
    } else if (type == QLatin1String("Detached")) {
        if (id.isValid()) m_knownDevices.remove(id.toLongLong());
        emit deviceDetached(map);
    } else {
        qCWarning(lcLirakit).noquote()
            << QStringLiteral("Warning: Unhandled broadcast message: %1").arg(describePacket(packet));
    }
}

void UsbHub::connectToDevice(const QVariant& deviceID, int port, ConnectStartCallback onStart,
                             EndCallback onEnd) {
    auto connection = UsbChannel::create();
    connection->open(
        [connection, deviceID, port, onStart = std::move(onStart)](std::error_code error) {
            if (error) {
                onStart(error, nullptr);
                return;
            }
            // The daemon expects the port in network byte order inside a little-endian field.
            const uint16_t swapped = uint16_t(((port & 0xff) << 8) | ((port >> 8) & 0xff));
            const QVariantMap request = UsbChannel::packetOfType(
                QStringLiteral("Connect"),
                {{QStringLiteral("DeviceID"), deviceID}, {QStringLiteral("PortNumber"), int(swapped)}});
            connection->sendRequest(request, [connection, onStart](std::error_code e, const QVariant& reply) {
                std::error_code result = e;
                UsbChannel::errorFromReply(reply, &result);
                if (result) {
                    // No one else will use this socket: close it so the daemon drops the attempt.
                    connection->stop();
                    onStart(result, nullptr);
                    return;
                }
                onStart({}, connection->io());
            });
        },
        std::move(onEnd));
}

} // namespace lirakit

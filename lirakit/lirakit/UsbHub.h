#pragma once

#include "UsbChannel.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <memory>
#include <system_error>

namespace lirakit {

// The key of the device identifier in the hub's signals.
inline const QString kDeviceIdKey = QStringLiteral("DeviceID");

// The usbmuxd client: a listening connection that turns "Attached"/"Detached" broadcasts into signals, and
// a fresh connection per "Connect" whose socket becomes the caller's byte pipe to the device port.
// Lives on the thread whose event loop runs its I/O.
class UsbHub : public QObject {
    Q_OBJECT
  public:
    // Errors as for UsbChannel.
    using StartCallback = std::function<void(std::error_code error)>;
    using EndCallback = std::function<void(std::error_code error)>;
    using ConnectStartCallback =
        std::function<void(std::error_code error, const std::shared_ptr<IoChannel>& channel)>;

    explicit UsbHub(QObject* parent = nullptr);
    ~UsbHub() override;

    // Listens from now on, and again 2 s after the daemon went away or could not be reached (usbmuxd is
    // commonly started on demand), reporting the devices it knew as detached. A failure to reach the
    // daemon is logged once until listening works again.
    void keepListening();
    // Listens once: onStart gets zero once the daemon accepted "Listen", else why not; onEnd runs when that
    // connection ends. A hub already listening (or starting to) calls onStart with zero at once.
    void listen(StartCallback onStart, EndCallback onEnd);
    // Opens a connection to the port of the device. onStart gets the socket once the daemon relays it,
    // else the error (the daemon's result, or an errno value). onEnd runs once when the daemon connection
    // ends, if it opened: also after the daemon refused the "Connect".
    void connectToDevice(const QVariant& deviceID, int port, ConnectStartCallback onStart, EndCallback onEnd);
    // Handles a broadcast as if the daemon had sent it.
    void handleBroadcastPacket(const QVariant& packet);

    bool isListening() const { return m_channel && m_channel->valid() && !m_channel->io()->isClosed(); }

  signals:
    // The broadcast as received; "DeviceID" holds the device identifier.
    void deviceAttached(const QVariantMap& info);
    void deviceDetached(const QVariantMap& info);

  private:
    void listenAgainLater();

    std::shared_ptr<UsbChannel> m_channel;
    QSet<qint64> m_knownDevices;
    bool m_loggedListenFailure = false;
};

} // namespace lirakit

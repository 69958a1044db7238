#pragma once

#include <QObject>
#include <QStringList>

class QSettings;

namespace velmora {

// The WiFi tablets the user has connected to by hand. Only these are connected to without asking: the
// link has no authentication, so anyone on the network could otherwise advertise a "tablet" and receive
// the picture of the desktop. Kept under "trustedWiFiDevices" (a list of service names).
class WiFiTrust : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList trustedDevices READ trustedDevices NOTIFY trustedDevicesChanged)

  public:
    static constexpr const char* kSettingsKey = "trustedWiFiDevices";

    // Without settings the list lives in memory only.
    explicit WiFiTrust(QSettings* settings = nullptr, QObject* parent = nullptr);

    QStringList trustedDevices() const { return m_names; }
    bool isTrusted(const QString& name) const { return m_names.contains(name); }
    void trust(const QString& name);
    Q_INVOKABLE void forget(const QString& name);

  signals:
    void trustedDevicesChanged();

  private:
    void store();

    QSettings* m_settings;
    QStringList m_names;
};

} // namespace velmora

#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace velmora {

// The link as the window and the tray see it: the state they show and the one command they give. The
// connection manager is the real one; view tests pass a stand-in the compiler checks against this.
class LinkStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    // "USB", "WiFi" or "None".
    Q_PROPERTY(QString connectionType READ connectionTypeText NOTIFY connectionTypeChanged)
    Q_PROPERTY(int iPadScreenWidth READ iPadScreenWidth NOTIFY iPadScreenWidthChanged)
    Q_PROPERTY(int iPadScreenHeight READ iPadScreenHeight NOTIFY iPadScreenHeightChanged)
    Q_PROPERTY(QString iPadModel READ iPadModel NOTIFY iPadModelChanged)
    // Each entry a map with "id", "name", "type" and "domain".
    Q_PROPERTY(QVariantList wifiDevices READ wifiDevicesForView NOTIFY wifiDevicesChanged)
    Q_PROPERTY(bool isSearchingWiFi READ isSearchingWiFi NOTIFY isSearchingWiFiChanged)

  public:
    using QObject::QObject;

    virtual bool isConnected() const = 0;
    virtual QString connectionTypeText() const = 0;
    virtual int iPadScreenWidth() const = 0;
    virtual int iPadScreenHeight() const = 0;
    virtual QString iPadModel() const = 0;
    virtual QVariantList wifiDevicesForView() const = 0;
    virtual bool isSearchingWiFi() const = 0;

    // The user's Connect on a listed device (an entry of wifiDevices).
    Q_INVOKABLE virtual void connectToWiFiDevice(const QVariant& device) = 0;

  signals:
    void isConnectedChanged();
    void connectionTypeChanged();
    void iPadScreenWidthChanged();
    void iPadScreenHeightChanged();
    void iPadModelChanged();
    void wifiDevicesChanged();
    void isSearchingWiFiChanged();
};

} // namespace velmora

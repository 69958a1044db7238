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
    // "USB", "WiFi", "Browser" or "None".
    Q_PROPERTY(QString connectionType READ connectionTypeText NOTIFY connectionTypeChanged)
    // The tablet's screen in pixels as it last reported it (kAssumedTabletScreen before it has).
    Q_PROPERTY(int tabletScreenWidth READ tabletScreenWidth NOTIFY tabletScreenWidthChanged)
    Q_PROPERTY(int tabletScreenHeight READ tabletScreenHeight NOTIFY tabletScreenHeightChanged)
    Q_PROPERTY(QString tabletModel READ tabletModel NOTIFY tabletModelChanged)
    // The tablets every transport found for the user to pick: maps with "id", "name" and "transport" (as
    // connectionType names it), and what that transport adds (WiFi: "type" and "domain").
    Q_PROPERTY(QVariantList discoveredDevices READ discoveredDevices NOTIFY discoveredDevicesChanged)
    // Some transport is still looking for tablets to list.
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)

  public:
    using QObject::QObject;

    virtual bool isConnected() const = 0;
    virtual QString connectionTypeText() const = 0;
    virtual int tabletScreenWidth() const = 0;
    virtual int tabletScreenHeight() const = 0;
    virtual QString tabletModel() const = 0;
    virtual QVariantList discoveredDevices() const = 0;
    virtual bool isSearching() const = 0;

    // The user's Connect on a listed tablet (an entry of discoveredDevices).
    Q_INVOKABLE virtual void connectToDevice(const QVariant& device) = 0;

  signals:
    void isConnectedChanged();
    void connectionTypeChanged();
    void tabletScreenWidthChanged();
    void tabletScreenHeightChanged();
    void tabletModelChanged();
    void discoveredDevicesChanged();
    void isSearchingChanged();
};

} // namespace velmora

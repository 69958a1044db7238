#pragma once

#include <QObject>
#include <QPointer>
#include <qqmlintegration.h>

class QSettings;

namespace velmora {

class LoginItem;

// The two switches of the Settings page. Both act: launchAtLogin is the autostart entry itself
// (the stored key follows it), autoCreateDisplay lets a tablet's screen size create the display.
class AppSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool autoCreateDisplay READ autoCreateDisplay WRITE setAutoCreateDisplay NOTIFY
                   autoCreateDisplayChanged)
    // Whether the desktop asks the user's consent to capture the screen, and so has a page to open.
    Q_PROPERTY(bool hasScreenRecordingSettings READ hasScreenRecordingSettings CONSTANT)

  public:
    AppSettings(QSettings* settings, LoginItem* loginItem, QObject* parent = nullptr);

    bool launchAtLogin() const;
    void setLaunchAtLogin(bool enabled);
    bool autoCreateDisplay() const;
    void setAutoCreateDisplay(bool enabled);

    // Reads the autostart entry again (someone else may have changed it since).
    Q_INVOKABLE void refresh() { syncLaunchAtLogin(); }

    // The desktop's page for screen-capture privacy, when this desktop has one; empty otherwise.
    static QString screenRecordingSettingsUrl();
    static bool hasScreenRecordingSettings() { return !screenRecordingSettingsUrl().isEmpty(); }
    // Opens that page; does nothing where none is known.
    Q_INVOKABLE void openScreenRecordingSettings();

  signals:
    void launchAtLoginChanged();
    void autoCreateDisplayChanged();

  private:
    void syncLaunchAtLogin();

    QSettings* settings_;
    QPointer<LoginItem> loginItem_;
    bool launchAtLogin_ = false;
};

} // namespace velmora

#include "AppSettings.h"

#include "LoginItem.h"
#include "core/Log.h"

#include <QSettings>

namespace velmora {

namespace {
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kAutoCreateDisplay = QStringLiteral("autoCreateDisplay");
} // namespace

AppSettings::AppSettings(QSettings* settings, LoginItem* loginItem, QObject* parent)
    : SettingsStatus(parent), settings_(settings), loginItem_(loginItem) {
    if (loginItem_) connect(loginItem_, &LoginItem::changed, this, &AppSettings::syncLaunchAtLogin);
    syncLaunchAtLogin();
}

void AppSettings::syncLaunchAtLogin() {
    // The switch shows the entry as it is, also after someone else removed or hid it.
    const bool enabled = loginItem_ && loginItem_->isEnabled();
    if (settings_ && settings_->value(kLaunchAtLogin, false).toBool() != enabled)
        settings_->setValue(kLaunchAtLogin, enabled);
    if (enabled == launchAtLogin_) return;
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged();
}

bool AppSettings::launchAtLogin() const {
    return launchAtLogin_;
}

void AppSettings::setLaunchAtLogin(bool enabled) {
    QString error;
    if (loginItem_ && !loginItem_->setEnabled(enabled, &error))
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Failed to set launch at login: ") + error;
    syncLaunchAtLogin();
    // A refused change leaves the switch where the entry is; tell the view so it flips back.
    if (launchAtLogin_ != enabled) emit launchAtLoginChanged();
}

bool AppSettings::autoCreateDisplay() const {
    return settings_ ? settings_->value(kAutoCreateDisplay, true).toBool() : true;
}

void AppSettings::setAutoCreateDisplay(bool enabled) {
    if (!settings_ || autoCreateDisplay() == enabled) return;
    settings_->setValue(kAutoCreateDisplay, enabled);
    emit autoCreateDisplayChanged();
}

} // namespace velmora

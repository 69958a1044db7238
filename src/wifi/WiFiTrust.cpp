/*
 * Keeps an ordered list of names, loaded once at construction, without empty or repeated entries.
 * Each real change is stored, when there are settings, before the signal goes out.
 */
#include "WiFiTrust.h"

#include <QSettings>

namespace velmora {

WiFiTrust::WiFiTrust(QSettings* settings, QObject* parent) : QObject(parent), settings_(settings) {
    if (settings_) names_ = settings_->value(QLatin1String(kSettingsKey)).toStringList();
    names_.removeAll(QString());
    names_.removeDuplicates();
}

void WiFiTrust::trust(const QString& name) {
    if (name.isEmpty() || names_.contains(name)) return;
    names_.append(name);
    store();
}

void WiFiTrust::forget(const QString& name) {
    // An unknown name neither writes nor signals.
    if (names_.removeAll(name) == 0) return;
    store();
}

void WiFiTrust::store() {
    if (settings_) {
        settings_->setValue(QLatin1String(kSettingsKey), names_);
        settings_->sync();
    }
    emit trustedDevicesChanged();
}

} // namespace velmora

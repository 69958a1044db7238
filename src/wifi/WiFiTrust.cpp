/*
 * Holds the trusted names in memory, loaded once from the settings; a change that alters the list
 * writes all of it back and then signals.
 */
#include "WiFiTrust.h"

#include <QSettings>

namespace velmora {

WiFiTrust::WiFiTrust(QSettings* settings, QObject* parent) : QObject(parent), m_settings(settings) {
    if (m_settings) m_names = m_settings->value(QLatin1String(kSettingsKey)).toStringList();
    // Stored empty or repeated entries are dropped here, so an unnamed device is not trusted.
    m_names.removeAll(QString());
    m_names.removeDuplicates();
}

void WiFiTrust::trust(const QString& name) {
    if (name.isEmpty() || m_names.contains(name)) return;
    m_names.append(name);
    store();
}

void WiFiTrust::forget(const QString& name) {
    if (m_names.removeAll(name) == 0) return;
    store();
}

void WiFiTrust::store() {
    if (m_settings) {
        m_settings->setValue(QLatin1String(kSettingsKey), m_names);
        m_settings->sync();
    }
    emit trustedDevicesChanged();
}

} // namespace velmora

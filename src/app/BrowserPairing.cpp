/*
 * Serves pairing details live from the provider and the remembered browsers from a cached list
 * read out of the settings. Provider signals refresh both; without a provider, the details are
 * empty and forget() edits the stored credentials directly.
 */
#include "BrowserPairing.h"

#include "browser/BrowserLinkProvider.h"
#include "browser/Pairing.h"

#include <QVariantMap>

namespace velmora {

BrowserPairing::BrowserPairing(QSettings* settings, browser::BrowserLinkProvider* provider, QObject* parent)
    : BrowserPairingStatus(parent), m_settings(settings), m_provider(provider) {
    if (m_provider) {
        connect(m_provider, &browser::BrowserLinkProvider::pairingAddressChanged, this,
                &BrowserPairingStatus::pairingChanged);
        connect(m_provider, &browser::BrowserLinkProvider::credentialsChanged, this, &BrowserPairing::reload);
    }
    // Fills the list before anyone can ask for it, with or without a provider.
    reload();
}

bool BrowserPairing::isListening() const {
    return m_provider && m_provider->isListening();
}

QString BrowserPairing::pairingAddress() const {
    // isListening() is false for a null provider, so it also guards the dereference.
    return isListening() ? m_provider->pairingAddress() : QString();
}

QString BrowserPairing::localPairingAddress() const {
    return isListening() ? m_provider->localPairingAddress() : QString();
}

QString BrowserPairing::certificateFingerprint() const {
    return isListening() ? m_provider->certificateFingerprint() : QString();
}

void BrowserPairing::forget(const QString& id) {
    if (m_provider) {
        m_provider->forget(id); // reloads through credentialsChanged
        return;
    }
    // No provider means no credentialsChanged, so the list is reloaded by hand, and only if the
    // store reports success.
    if (browser::CredentialStore(m_settings).forget(id)) reload();
}

void BrowserPairing::reload() {
    QVariantList browsers;
    for (const auto& remembered : browser::CredentialStore(m_settings).list())
        browsers.append(QVariantMap{{QStringLiteral("id"), remembered.id},
                                    {QStringLiteral("name"), remembered.name},
                                    {QStringLiteral("lastSeen"), remembered.lastSeen}});
    // Compares ids, names, lastSeen and order, so an unchanged reload stays silent.
    if (browsers == m_browsers) return;
    m_browsers = std::move(browsers);
    emit browsersChanged();
}

} // namespace velmora

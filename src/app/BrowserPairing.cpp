#include "BrowserPairing.h"

#include "browser/BrowserLinkProvider.h"
#include "browser/Pairing.h"

#include <QVariantMap>

namespace velmora {

BrowserPairing::BrowserPairing(QSettings* settings, browser::BrowserLinkProvider* provider, QObject* parent)
    : BrowserPairingStatus(parent), settings_(settings), provider_(provider) {
    if (provider_) {
        connect(provider_, &browser::BrowserLinkProvider::pairingAddressChanged, this,
                &BrowserPairingStatus::pairingChanged);
        connect(provider_, &browser::BrowserLinkProvider::credentialsChanged, this, &BrowserPairing::reload);
    }
    reload();
}

bool BrowserPairing::isListening() const {
    return provider_ && provider_->isListening();
}

QString BrowserPairing::pairingAddress() const {
    return isListening() ? provider_->pairingAddress() : QString();
}

QString BrowserPairing::localPairingAddress() const {
    return isListening() ? provider_->localPairingAddress() : QString();
}

QString BrowserPairing::certificateFingerprint() const {
    return isListening() ? provider_->certificateFingerprint() : QString();
}

void BrowserPairing::forget(const QString& id) {
    if (provider_) {
        provider_->forget(id); // reloads through credentialsChanged
        return;
    }
    if (browser::CredentialStore(settings_).forget(id)) reload();
}

void BrowserPairing::reload() {
    QVariantList browsers;
    for (const auto& remembered : browser::CredentialStore(settings_).list())
        browsers.append(QVariantMap{{QStringLiteral("id"), remembered.id},
                                    {QStringLiteral("name"), remembered.name},
                                    {QStringLiteral("lastSeen"), remembered.lastSeen}});
    if (browsers == browsers_) return;
    browsers_ = std::move(browsers);
    emit browsersChanged();
}

} // namespace velmora

#pragma once

#include "BrowserPairingStatus.h"

class QSettings;

namespace velmora {

namespace browser {
class BrowserLinkProvider;
}

// The pairing and the remembered browsers, read from the provider while browser displays run, and from
// the settings alone while they are off (a browser can be forgotten either way).
class BrowserPairing : public BrowserPairingStatus {
    Q_OBJECT

  public:
    // `provider` may be null: browser displays are off in this run.
    BrowserPairing(QSettings* settings, browser::BrowserLinkProvider* provider, QObject* parent = nullptr);

    bool isListening() const override;
    QString pairingAddress() const override;
    QString localPairingAddress() const override;
    QString certificateFingerprint() const override;
    QVariantList browsers() const override { return m_browsers; }
    void forget(const QString& id) override;
    // Reads the remembered browsers again (forgotten all at once elsewhere).
    void reload();

  private:
    QSettings* m_settings;
    browser::BrowserLinkProvider* m_provider;
    QVariantList m_browsers;
};

} // namespace velmora

#pragma once

#include <QObject>
#include <QVariantList>
#include <qqmlintegration.h>

namespace velmora {

// Browser displays as the window shows them: how a new browser pairs, and the browsers that paired.
// BrowserPairing is the real one; view tests pass a stand-in the compiler checks against this.
class BrowserPairingStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    // The server is up: the pairing addresses and the fingerprint mean something.
    Q_PROPERTY(bool isListening READ isListening NOTIFY pairingChanged)
    // "https://address:port/#secret" at the LAN address and at the .local name; a new secret each time
    // one was used or expired. Shown, never logged.
    Q_PROPERTY(QString pairingAddress READ pairingAddress NOTIFY pairingChanged)
    Q_PROPERTY(QString localPairingAddress READ localPairingAddress NOTIFY pairingChanged)
    // The TLS certificate's SHA-256, "AB:CD:…", to compare with what the browser shows.
    Q_PROPERTY(QString certificateFingerprint READ certificateFingerprint NOTIFY pairingChanged)
    // Remembered browsers, the most recently seen first: maps with "id", "name" and "lastSeen" (a date).
    Q_PROPERTY(QVariantList browsers READ browsers NOTIFY browsersChanged)

  public:
    using QObject::QObject;

    virtual bool isListening() const = 0;
    virtual QString pairingAddress() const = 0;
    virtual QString localPairingAddress() const = 0;
    virtual QString certificateFingerprint() const = 0;
    virtual QVariantList browsers() const = 0;
    // That browser has to pair again; its page, if open, loses the display at once.
    Q_INVOKABLE virtual void forget(const QString& id) = 0;

  signals:
    void pairingChanged();
    void browsersChanged();
};

} // namespace velmora

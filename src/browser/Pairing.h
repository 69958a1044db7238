#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <optional>

class QSettings;

namespace velmora::browser {

namespace Secrets {
// `bytes` random bytes from OpenSSL's generator, base64url without padding.
QByteArray randomToken(int bytes);
QByteArray sha256Hex(const QByteArray& text);
// Compares in time that depends on the lengths only.
bool equal(const QByteArray& a, const QByteArray& b);
} // namespace Secrets

// The one-time secret a new browser proves it saw Velmora's own output with: 128 random bits, good for
// kLifetimeMs (or a shorter lifetime given, for tests) and for one pairing.
class PairingSecret {
  public:
    static constexpr qint64 kLifetimeMs = 120'000;
    static constexpr int kBytes = 16;

    // Never longer than kLifetimeMs.
    explicit PairingSecret(qint64 lifetimeMs = kLifetimeMs)
        : m_lifetimeMs(lifetimeMs > 0 && lifetimeMs < kLifetimeMs ? lifetimeMs : kLifetimeMs) {}

    // A fresh secret from now on; the previous one is no longer good.
    void renew(qint64 nowMs);
    const QByteArray& current() const { return m_secret; }
    bool hasExpired(qint64 nowMs) const { return m_secret.isEmpty() || nowMs >= m_issuedMs + m_lifetimeMs; }
    // True once for the current secret while it is good; the secret is spent then.
    bool redeem(const QByteArray& candidate, qint64 nowMs);

  private:
    qint64 m_lifetimeMs;
    QByteArray m_secret;
    qint64 m_issuedMs = 0;
};

// Wrong secrets from one address: each makes it wait longer before the next try (1 s, doubling up to
// kMaxWaitMs); the addresses kept are bounded.
class AttemptLimiter {
  public:
    static constexpr qint64 kMaxWaitMs = 60'000;
    static constexpr int kMaxAddresses = 256;

    bool mayTry(const QHostAddress& address, qint64 nowMs) const;
    void failed(const QHostAddress& address, qint64 nowMs);
    void succeeded(const QHostAddress& address) { m_entries.remove(key(address)); }

  private:
    struct Entry {
        int failures = 0;
        qint64 nextTryMs = 0;
    };
    static QString key(const QHostAddress& address);
    QHash<QString, Entry> m_entries;
};

// Browsers that paired, each known by a 256-bit credential it keeps in a cookie; only the credential's
// SHA-256 is stored, with the browser's name and when it was last seen.
class CredentialStore {
  public:
    static constexpr int kMaxBrowsers = 32;
    static constexpr int kBytes = 32;

    // One remembered browser as the settings keep it; `id` is the credential's SHA-256, never the credential.
    struct Remembered {
        QString id;
        QString name;
        QDateTime lastSeen;
    };

    explicit CredentialStore(QSettings* settings) : m_settings(settings) {}

    static QString idOf(const QByteArray& credential);

    // A new credential for a browser of this name; the oldest is forgotten past kMaxBrowsers.
    QByteArray issue(const QString& name, const QDateTime& now);
    // The browser's name when the credential is one we issued; its last-seen time becomes now.
    std::optional<QString> recognise(const QByteArray& credential, const QDateTime& now);
    int size() const;
    // The most recently seen first.
    QList<Remembered> list() const;
    // False when no browser has that id.
    bool forget(const QString& id);
    void forgetAll();

  private:
    QSettings* m_settings;
};

} // namespace velmora::browser

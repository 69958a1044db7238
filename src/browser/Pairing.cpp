/*
 * Makes and checks the secrets of pairing: a short-lived one-time secret, a growing wait per
 * address after wrong tries, and the lasting credentials of paired browsers. The first two live in
 * memory and take the time from the caller, so calls on one object need the same clock. The
 * credential store keeps no copy of its own; it reads the whole list from the settings on each
 * call and writes it back after a change.
 */
#include "Pairing.h"

#include <QCryptographicHash>
#include <QSettings>
#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace velmora::browser {

namespace Secrets {

QByteArray randomToken(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    // Without randomness nothing here may go on: a guessable credential is worse than none.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1)
        qFatal("No random bytes from OpenSSL");
    // 16 bytes become 22 characters and 32 become 43, none of which needs escaping in a URL or a
    // cookie.
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray sha256Hex(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
}

bool equal(const QByteArray& a, const QByteArray& b) {
    // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace Secrets

void PairingSecret::renew(qint64 nowMs) {
    m_secret = Secrets::randomToken(kBytes);
    m_issuedMs = nowMs;
}

bool PairingSecret::redeem(const QByteArray& candidate, qint64 nowMs) {
    // hasExpired() is also true for an empty secret, which keeps an empty candidate from matching
    // before renew() or after a redemption. A wrong candidate leaves the secret usable.
    if (hasExpired(nowMs) || !Secrets::equal(candidate, m_secret)) return false;
    m_secret.clear();
    return true;
}

QString AttemptLimiter::key(const QHostAddress& address) {
    // An IPv4 peer on a dual-stack socket comes as ::ffff:a.b.c.d; one address, one entry.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

bool AttemptLimiter::mayTry(const QHostAddress& address, qint64 nowMs) const {
    const auto it = m_entries.constFind(key(address));
    // An address with no entry may try at once. Nothing is recorded here, so the caller has to
    // report the outcome through failed() or succeeded().
    return it == m_entries.constEnd() || nowMs >= it->nextTryMs;
}

void AttemptLimiter::failed(const QHostAddress& address, qint64 nowMs) {
    // An address already in the table needs no room, so nothing is dropped for it.
    if (m_entries.size() >= kMaxAddresses && !m_entries.contains(key(address))) {
        // The address whose wait ends soonest goes: the others stay slowed.
        const auto soonest =
            std::min_element(m_entries.begin(), m_entries.end(),
                             [](const Entry& a, const Entry& b) { return a.nextTryMs < b.nextTryMs; });
        m_entries.erase(soonest);
    }
    Entry& entry = m_entries[key(address)];
    entry.failures = std::min(entry.failures + 1, 30);
    // The first failure waits 1000 << 0 = 1 s, the second 2 s, the sixth 32 s; the seventh gives
    // 64 s, cut to 60 s. Capping the shift at 6 keeps later failures there.
    entry.nextTryMs = nowMs + std::min<qint64>(kMaxWaitMs, qint64(1000) << std::min(entry.failures - 1, 6));
}

namespace {
const QString kCredentials = QStringLiteral("browserCredentials");
const QString kHash = QStringLiteral("hash");
const QString kName = QStringLiteral("name");
const QString kLastSeen = QStringLiteral("lastSeen");

struct Entry {
    QString hash;
    QString name;
    QDateTime lastSeen;
};

// Plain keys (browserCredentials/N/hash, …), so the file shows what is kept: hashes, names, times.
QList<Entry> readEntries(QSettings* settings) {
    QList<Entry> entries;
    const int size = settings->beginReadArray(kCredentials);
    for (int i = 0; i < size; ++i) {
        settings->setArrayIndex(i);
        entries.append({settings->value(kHash).toString(), settings->value(kName).toString(),
                        QDateTime::fromString(settings->value(kLastSeen).toString(), Qt::ISODate)});
    }
    settings->endArray();
    return entries;
}

void writeEntries(QSettings* settings, const QList<Entry>& entries) {
    // Without this, a list that got shorter would leave its old higher-numbered entries in the
    // file.
    settings->remove(kCredentials);
    settings->beginWriteArray(kCredentials, int(entries.size()));
    for (int i = 0; i < entries.size(); ++i) {
        settings->setArrayIndex(i);
        settings->setValue(kHash, entries[i].hash);
        settings->setValue(kName, entries[i].name);
        // Stored in UTC, so the time reads back as the same instant after a change of time zone;
        // fractions of a second are dropped.
        settings->setValue(kLastSeen, entries[i].lastSeen.toUTC().toString(Qt::ISODate));
    }
    settings->endArray();
    settings->sync();
}
} // namespace

QByteArray CredentialStore::issue(const QString& name, const QDateTime& now) {
    const QByteArray credential = Secrets::randomToken(kBytes);
    // Without settings the credential is still handed out, but recognise() will not know it later.
    if (!m_settings) return credential;
    QList<Entry> entries = readEntries(m_settings);
    // A loop, so that a stored list already over the limit is trimmed too. With 32 entries one
    // goes, and the append below brings it back to 32.
    while (entries.size() >= kMaxBrowsers)
        entries.erase(std::min_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.lastSeen < b.lastSeen;
        }));
    entries.append({idOf(credential), name, now});
    writeEntries(m_settings, entries);
    return credential;
}

std::optional<QString> CredentialStore::recognise(const QByteArray& credential, const QDateTime& now) {
    // Issued credentials have 43 characters, so the bound only spares hashing long junk.
    if (!m_settings || credential.isEmpty() || credential.size() > 128) return std::nullopt;
    const QByteArray hash = Secrets::sha256Hex(credential);
    QList<Entry> entries = readEntries(m_settings);
    for (Entry& entry : entries) {
        if (!Secrets::equal(entry.hash.toLatin1(), hash)) continue;
        entry.lastSeen = now;
        // Each successful recognition rewrites the stored list, as the last-seen time decides
        // which browser issue() drops.
        writeEntries(m_settings, entries);
        return entry.name;
    }
    return std::nullopt;
}

QString CredentialStore::idOf(const QByteArray& credential) {
    // The same text as the stored hash, so the result can be passed to forget() or looked up in
    // list().
    return QString::fromLatin1(Secrets::sha256Hex(credential));
}

QList<CredentialStore::Remembered> CredentialStore::list() const {
    QList<Remembered> browsers;
    if (!m_settings) return browsers;
    for (const Entry& entry : readEntries(m_settings))
        browsers.append({entry.hash, entry.name, entry.lastSeen});
    // Browsers seen at the same second keep the order in which they were issued.
    std::stable_sort(browsers.begin(), browsers.end(),
                     [](const Remembered& a, const Remembered& b) { return a.lastSeen > b.lastSeen; });
    return browsers;
}

bool CredentialStore::forget(const QString& id) {
    if (!m_settings) return false;
    QList<Entry> entries = readEntries(m_settings);
    if (entries.removeIf([&id](const Entry& entry) { return entry.hash == id; }) == 0) return false;
    writeEntries(m_settings, entries);
    return true;
}

int CredentialStore::size() const {
    return m_settings ? int(readEntries(m_settings).size()) : 0;
}

void CredentialStore::forgetAll() {
    if (!m_settings) return;
    m_settings->remove(kCredentials);
    m_settings->sync();
}

} // namespace velmora::browser

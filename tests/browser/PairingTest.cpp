// The one-time secret, the wait after wrong ones, the remembered browsers and the certificate.
#include "Pairing.h"

#include "TlsIdentity.h"

#include <QFile>
#include <QSettings>
#include <QSslCertificateExtension>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velmora::browser;

namespace {

// The time is an argument in milliseconds, so expiry is tested to the millisecond without waiting.
TEST(PairingSecretTest, IsGoodOnceAndOnlyWithinItsLifetime) {
    PairingSecret secret;
    EXPECT_TRUE(secret.hasExpired(0)) << "none before the first";
    // Before the first renewal there is nothing to redeem, and an empty guess must not count as
    // equal to an empty secret.
    EXPECT_FALSE(secret.redeem(QByteArray(), 0));
    secret.renew(1000);
    const QByteArray first = secret.current();
    // 128 bits in base64url: 22 characters.
    EXPECT_EQ(first.size(), 22);
    // Replaces the last character with one that surely differs. 22 characters carry 132 bits, so
    // the last holds 2 bits of the secret and 4 spare ones. A and B differ only in the spare bits,
    // so even that change must be refused.
    EXPECT_FALSE(secret.redeem(first.chopped(1) + (first.endsWith('A') ? "B" : "A"), 1000));
    EXPECT_FALSE(secret.redeem(first.left(21), 1000));
    // The two wrong tries above did not use the secret up; only a right one spends it.
    EXPECT_TRUE(secret.redeem(first, 1000));
    EXPECT_FALSE(secret.redeem(first, 1000)) << "spent";

    secret.renew(5000);
    EXPECT_NE(secret.current(), first);
    const QByteArray second = secret.current();
    // The end is exclusive: good up to one millisecond before renewal plus lifetime, expired at
    // that very moment.
    EXPECT_FALSE(secret.hasExpired(5000 + PairingSecret::kLifetimeMs - 1));
    EXPECT_TRUE(secret.hasExpired(5000 + PairingSecret::kLifetimeMs));
    EXPECT_FALSE(secret.redeem(second, 5000 + PairingSecret::kLifetimeMs)) << "expired";
}

// A lifetime given for tests can shorten the two minutes, never lengthen them or switch expiry off.
TEST(PairingSecretTest, AGivenLifetimeOnlyShortensIt) {
    // Shorter values are kept, longer ones are cut to the bound, and zero or a negative value
    // gives the full lifetime. Given 2000 and renewed at 1000, the secret is alive at 2999 and
    // expired at 3000.
    const struct {
        qint64 given, expected;
    } cases[] = {{2000, 2000},
                 {PairingSecret::kLifetimeMs - 1, PairingSecret::kLifetimeMs - 1},
                 {PairingSecret::kLifetimeMs + 1, PairingSecret::kLifetimeMs},
                 {0, PairingSecret::kLifetimeMs},
                 {-5, PairingSecret::kLifetimeMs}};
    for (const auto& c : cases) {
        PairingSecret secret(c.given);
        secret.renew(1000);
        EXPECT_FALSE(secret.hasExpired(1000 + c.expected - 1)) << c.given;
        EXPECT_TRUE(secret.hasExpired(1000 + c.expected)) << c.given;
    }
}

TEST(AttemptLimiterTest, EachWrongSecretDoublesTheWaitUpToTheBound) {
    AttemptLimiter limiter;
    const QHostAddress peer(QStringLiteral("192.0.2.7"));
    // The IPv4 address written as IPv6, as a socket listening on both may report it. It must share
    // the wait of the plain form, or a peer would get a second set of tries.
    const QHostAddress mapped(QStringLiteral("::ffff:192.0.2.7"));
    const QHostAddress other(QStringLiteral("192.0.2.8"));
    qint64 now = 0;
    EXPECT_TRUE(limiter.mayTry(peer, now));
    // Doubles from one second. After 32000 the next would be 64000, which the bound cuts to 60000,
    // and there it stays.
    const qint64 waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (const qint64 wait : waits) {
        SCOPED_TRACE(wait);
        limiter.failed(peer, now);
        EXPECT_FALSE(limiter.mayTry(peer, now + wait - 1));
        EXPECT_FALSE(limiter.mayTry(mapped, now + wait - 1)) << "the same address over IPv6";
        EXPECT_TRUE(limiter.mayTry(other, now));
        // Moves to the exact end of the wait, so the failures fall at 0, 1000, 3000, 7000 and so
        // on. Sitting out a wait allows one more try but does not reset the doubling.
        now += wait;
        EXPECT_TRUE(limiter.mayTry(peer, now));
    }
    // After eight failures the next wait would be 60000 again; that 1000 is enough shows the
    // success cleared the count.
    limiter.succeeded(peer);
    limiter.failed(peer, now);
    EXPECT_TRUE(limiter.mayTry(peer, now + 1000)) << "a success starts again";
}

TEST(AttemptLimiterTest, KeepsABoundedNumberOfAddresses) {
    AttemptLimiter limiter;
    // Four times as many addresses as are kept, each failing one millisecond after the one before.
    // The last fails one millisecond before the check below, well inside its first wait of a
    // second.
    for (int i = 0; i < AttemptLimiter::kMaxAddresses * 4; ++i)
        limiter.failed(QHostAddress(quint32(0x0a000000 + i)), i);
    const QHostAddress newest(quint32(0x0a000000 + AttemptLimiter::kMaxAddresses * 4 - 1));
    EXPECT_FALSE(limiter.mayTry(newest, AttemptLimiter::kMaxAddresses * 4)) << "the newest is still slowed";
}

TEST(CredentialStoreTest, KeepsOnlyHashesAndRecognisesWhatItIssued) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("v.conf")), QSettings::IniFormat);
    CredentialStore store(&settings);
    // A whole number of seconds, because the last-seen time is stored as ISO text without
    // milliseconds and is compared for equality below.
    const QDateTime then = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    const QByteArray credential = store.issue(QStringLiteral("Chromium on Linux"), then);
    // 256 bits in base64url.
    EXPECT_EQ(credential.size(), 43);
    // QSettings writes lazily; without this the file read next might not hold the new entry yet.
    settings.sync();
    QFile file(settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_FALSE(stored.contains(credential));
    EXPECT_TRUE(stored.contains(Secrets::sha256Hex(credential)));

    const QDateTime later = then.addDays(3);
    EXPECT_EQ(store.recognise(credential, later), QStringLiteral("Chromium on Linux"));
    // Being recognised also writes the new last-seen time. The next test relies on this when it
    // decides who is dropped.
    EXPECT_EQ(QDateTime::fromString(settings.value("browserCredentials/1/lastSeen").toString(), Qt::ISODate),
              later);
    EXPECT_FALSE(store.recognise(credential.chopped(1), later));
    EXPECT_FALSE(store.recognise(QByteArray(), later));
    EXPECT_FALSE(store.recognise(Secrets::sha256Hex(credential), later))
        << "the stored hash is no credential";
}

TEST(CredentialStoreTest, ForgetsTheLeastRecentlySeenPastTheBound) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("v.conf")), QSettings::IniFormat);
    CredentialStore store(&settings);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    const QByteArray first = store.issue(QStringLiteral("first"), start);
    const QByteArray second = store.issue(QStringLiteral("second"), start.addSecs(1));
    // The order by last seen is now second at 1 s, first at 2 s, the reverse of the order of
    // issue. Dropping the oldest issued would remove the wrong one.
    EXPECT_TRUE(store.recognise(first, start.addSecs(2))) << "first is now the more recent";
    // Adds kMaxBrowsers - 1 more, which with the two above makes one too many, so exactly one has
    // to go.
    for (int i = 2; i < CredentialStore::kMaxBrowsers + 1; ++i)
        store.issue(QStringLiteral("b%1").arg(i), start.addSecs(10 + i));
    EXPECT_EQ(store.size(), CredentialStore::kMaxBrowsers);
    EXPECT_TRUE(store.recognise(first, start.addSecs(100)));
    EXPECT_FALSE(store.recognise(second, start.addSecs(100)));
}

TEST(TlsIdentityTest, MadeOnceWithTheNamesAndAPrivateKey) {
    QTemporaryDir dir;
    // A folder that does not exist yet, so creating it is part of what is tested.
    const QString folder = dir.filePath(QStringLiteral("Velmora"));
    QString why;
    const TlsIdentity made = TlsIdentity::loadOrCreate(
        folder, {QStringLiteral("host"), QStringLiteral("host.local"), QStringLiteral("192.0.2.1")}, &why);
    ASSERT_FALSE(made.certificate.isNull()) << why.toStdString();
    ASSERT_FALSE(made.key.isNull());
    EXPECT_EQ(made.key.algorithm(), QSsl::Ec);
    EXPECT_EQ(made.key.length(), 256);
    const auto names = made.certificate.subjectAlternativeNames();
    // A host name has to end up as a DNS entry and an address as an IP entry, since TLS clients
    // match the two kinds separately.
    EXPECT_TRUE(names.values(QSsl::DnsEntry).contains(QStringLiteral("host.local")));
    EXPECT_TRUE(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("192.0.2.1")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/browser-key.pem").constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Asks with a different name on purpose: what is already in the folder wins over the names
    // passed in.
    const TlsIdentity again = TlsIdentity::loadOrCreate(folder, {QStringLiteral("other")}, &why);
    EXPECT_EQ(again.certificate, made.certificate) << "kept, not made again";
}

} // namespace

// The remembered browsers as the window lists them, over the settings, while browser displays are off (the
// live path, a Forget ending a page's link, is in tests/browser).
#include "BrowserPairing.h"

#include "browser/Pairing.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace velmora;

// Issues two credentials into one settings file, lists them through BrowserPairing, then removes
// one by its id and the rest through the store. The store and the pairing object share nothing but
// the QSettings, so the pairing lists what was issued before it was built. A later change made
// through the store is followed by reload() before the list is checked.
TEST(BrowserPairingTest, ListsTheRememberedBrowsersNewestFirstAndForgetsOne) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("v.conf")), QSettings::IniFormat);
    browser::CredentialStore store(&settings);
    const QDateTime then = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    const QByteArray older = store.issue(QStringLiteral("Pixel"), then);
    const QByteArray newer = store.issue(QStringLiteral("iPad"), then.addSecs(60));

    BrowserPairing pairing(&settings, nullptr);
    EXPECT_FALSE(pairing.isListening());
    EXPECT_TRUE(pairing.pairingAddress().isEmpty());
    EXPECT_TRUE(pairing.certificateFingerprint().isEmpty());
    const QVariantList browsers = pairing.browsers();
    ASSERT_EQ(browsers.size(), 2);
    EXPECT_EQ(browsers[0].toMap().value("name"), QStringLiteral("iPad"));
    // No browser has connected yet, so the time of issue counts as last seen; that puts the later
    // one first.
    EXPECT_EQ(browsers[0].toMap().value("lastSeen").toDateTime(), then.addSecs(60));
    EXPECT_EQ(browsers[1].toMap().value("name"), QStringLiteral("Pixel"));
    EXPECT_EQ(browsers[1].toMap().value("id"), browser::CredentialStore::idOf(older));

    QSignalSpy changed(&pairing, &BrowserPairingStatus::browsersChanged);
    // An unknown id is ignored without a signal, so a view does not redraw for nothing.
    pairing.forget(QStringLiteral("no such browser"));
    EXPECT_EQ(changed.count(), 0);
    pairing.forget(browser::CredentialStore::idOf(newer));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(pairing.browsers().size(), 1);
    EXPECT_EQ(pairing.browsers()[0].toMap().value("name"), QStringLiteral("Pixel"));
    EXPECT_FALSE(store.recognise(newer, then.addSecs(120))) << "the credential itself is gone";
    EXPECT_TRUE(store.recognise(older, then.addSecs(120)));

    // Forgotten all at once from the Settings page's other button.
    store.forgetAll();
    pairing.reload();
    EXPECT_TRUE(pairing.browsers().isEmpty());
}

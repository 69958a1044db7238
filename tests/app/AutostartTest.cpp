// The autostart entry behind "Launch at Login", in a private XDG_CONFIG_HOME.
#include "Autostart.h"

#include "AppSettings.h"
#include "browser/Pairing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Checks that the login entry and the AppSettings built over it agree with what is on disk. Each
// test gets its own fixture and so starts in an empty temporary directory, with neither an entry
// nor a settings file. SetUp points XDG_CONFIG_HOME there before the test body runs, and
// Autostart::entryPath() then leads write() and the class under test to the same desktop file.
// Tests of AppSettings keep a QSettings INI file in that directory too, and pass a null Autostart
// where the login entry plays no part.
class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        // The variable belongs to the whole process, so it is set again for every test; without it
        // the tests would write to and delete from the autostart directory of whoever runs them.
        qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
    }
    // WriteOnly truncates, so nothing of an earlier case's text is left, and the destructor closes
    // the file before the caller reads it. A failed ASSERT here ends only this helper, not the
    // test that called it.
    void write(const QByteArray& text) {
        QDir().mkpath(m_home.filePath("autostart"));
        QFile f(Autostart::entryPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir m_home;
};

TEST_F(AutostartTest, EntryLivesUnderXdgConfigHome) {
    EXPECT_EQ(Autostart::entryPath(), m_home.filePath("autostart/velmora.desktop"));
}

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsTheProgramAndDisableRemovesIt) {
    // The path has a space, so an unquoted Exec would split into the program /opt/Velmora and the
    // argument app/velmora.
    Autostart item(QStringLiteral("/opt/Velmora app/velmora"));
    EXPECT_FALSE(item.isEnabled());
    QSignalSpy changed(&item, &Autostart::changed);
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    QSettings entry(Autostart::entryPath(), QSettings::IniFormat);
    entry.beginGroup("Desktop Entry");
    EXPECT_EQ(entry.value("Type").toString(), "Application");
    EXPECT_EQ(entry.value("Name").toString(), "Velmora");
    // Exec is compared as raw bytes because QSettings takes double quotes as its own syntax and
    // would hand the value back without them.
    QFile raw(Autostart::entryPath());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_TRUE(raw.readAll().contains("Exec=\"/opt/Velmora app/velmora\"\n"));

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AutostartTest, StateIsReadFromTheEntryAsItIs) {
    struct Case {
        const char* name;
        QByteArray text;
        bool enabled;
    };
    // Only Hidden in the main group decides: the third and fourth texts have no Exec, yet one is
    // off and the other on.
    const Case cases[] = {
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=velmora\n", true},
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\nExec=velmora\n", false},
        {"hidden, other case and spaces", "[Desktop Entry]\nHidden = True\n", false},
        {"Hidden=false", "[Desktop Entry]\nHidden=false\n", true},
        {"Hidden in another group does not count",
         "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},
    };
    // One object serves all cases, so isEnabled() must look at the file on each call; a state
    // remembered from the plain entry would fail the second case.
    Autostart item(QStringLiteral("velmora"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(item.isEnabled(), c.enabled);
    }
}

// The entry must outlive a build folder: an installed velmora on PATH is preferred to the running executable.
TEST_F(AutostartTest, DefaultProgramIsTheVelmoraOnPathElseThisExecutable) {
    QTemporaryDir bin;
    const QString executable = bin.filePath("installed/velmora");
    const QString notExecutable = bin.filePath("data/velmora");
    for (const QString& f : {executable, notExecutable}) {
        QDir().mkpath(QFileInfo(f).absolutePath());
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    struct Case {
        const char* name;
        QString path;
        QString expected;
    };
    const QString self = QCoreApplication::applicationFilePath();
    // In the first case the search meets data/velmora, passes over it for want of the execute bit
    // and goes on to installed. With data alone nothing is left to find, so the running test
    // program is the answer.
    const Case cases[] = {
        {"installed on PATH", bin.filePath("data") + ":" + bin.filePath("installed"), executable},
        {"a file that is not executable", bin.filePath("data"), self},
        {"none on PATH", bin.filePath("empty"), self},
    };
    // PATH is shared with later tests in the process. The loop uses EXPECT, which carries on after
    // a failure, so the restoring line is reached; an ASSERT there could leave the changed PATH
    // behind.
    const QByteArray savedPath = qgetenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PATH", c.path.toLocal8Bit());
        EXPECT_EQ(Autostart::defaultProgram(), c.expected);
        EXPECT_EQ(Autostart().program(), c.expected);
    }
    qputenv("PATH", savedPath);
}

TEST_F(AutostartTest, EnablingReplacesAHiddenEntry) {
    write("[Desktop Entry]\nHidden=true\n");
    Autostart item(QStringLiteral("velmora"));
    // An existing file does not mean enabled: if setEnabled(true) left it alone, Hidden=true would
    // still switch the entry off.
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
}

TEST_F(AutostartTest, RefusedWriteIsReportedAndTheSwitchShowsTheRealState) {
    // A file where the autostart directory should be: nothing can be written.
    QFile blocker(m_home.filePath("autostart"));
    // Opening for writing creates the file. A file in the way stops root as well, which taking
    // write permission from a directory would not.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Autostart item(QStringLiteral("velmora"));
    QString error;
    EXPECT_FALSE(item.setEnabled(true, &error));
    EXPECT_FALSE(error.isEmpty());

    QSettings defaults(m_home.filePath("defaults.ini"), QSettings::IniFormat);
    AppSettings settings(&defaults, &item);
    QSignalSpy changed(&settings, &AppSettings::launchAtLoginChanged);
    settings.setLaunchAtLogin(true);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_GE(changed.count(), 1) << "the view is told, so a switch flipped by the user flips back";
    EXPECT_FALSE(defaults.value("launchAtLogin").toBool());
}

TEST_F(AutostartTest, SettingsActOnTheEntryAndStoreTheKeys) {
    QSettings defaults(m_home.filePath("defaults.ini"), QSettings::IniFormat);
    Autostart item(QStringLiteral("velmora"));
    AppSettings settings(&defaults, &item);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_TRUE(settings.autoCreateDisplay()) << "default true";

    settings.setLaunchAtLogin(true);
    EXPECT_TRUE(QFile::exists(Autostart::entryPath()));
    EXPECT_TRUE(settings.launchAtLogin());
    EXPECT_TRUE(defaults.value("launchAtLogin").toBool());

    // Another party (the tray menu) removes it: the switch follows.
    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(settings.launchAtLogin());
    // The stored key follows the entry as well, though no setter of settings was called.
    EXPECT_FALSE(defaults.value("launchAtLogin").toBool());

    QSignalSpy autoChanged(&settings, &AppSettings::autoCreateDisplayChanged);
    settings.setAutoCreateDisplay(false);
    settings.setAutoCreateDisplay(false);
    EXPECT_EQ(autoChanged.count(), 1);
    EXPECT_FALSE(defaults.value("autoCreateDisplay").toBool());
}

// The stream's bit rate and frame-rate cap: defaults, the keys they are stored under, values brought into
// range (from the file as from the view), and a change announced once.
TEST_F(AutostartTest, StreamSettingsAreKeptInRange) {
    QSettings defaults(m_home.filePath("defaults.ini"), QSettings::IniFormat);
    {
        AppSettings settings(&defaults, nullptr);
        EXPECT_EQ(settings.bitRate(), 5);
        EXPECT_EQ(settings.frameRateCap(), 60);
    }
    struct Case {
        const char* name;
        QVariant storedBitRate, storedCap;
        int bitRate, cap;
    };
    // The bit rate is held to 2 to 20, so 99 gives 20 and -3 gives 2. The cap is either 30 or 60:
    // 10 gives 30, and 45, halfway between, gives 60. Text that is no number gives the defaults,
    // not the lower limits.
    const Case cases[] = {
        {"in range", 12, 30, 12, 30},
        {"out of range", 99, 45, 20, 60},
        {"below", -3, 10, 2, 30},
        {"not numbers", "fast", "smooth", 5, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.setValue("videoBitRate", c.storedBitRate);
        defaults.setValue("videoFrameRateCap", c.storedCap);
        AppSettings settings(&defaults, nullptr);
        EXPECT_EQ(settings.bitRate(), c.bitRate);
        EXPECT_EQ(settings.frameRateCap(), c.cap);
    }

    // The last case left "fast" and "smooth" in the file, so this object starts from 5 and 60, and
    // both 8 and 30 below are real changes.
    AppSettings settings(&defaults, nullptr);
    QSignalSpy bitRateChanged(&settings, &AppSettings::bitRateChanged);
    QSignalSpy capChanged(&settings, &AppSettings::frameRateCapChanged);
    settings.setBitRate(8);
    settings.setBitRate(8);
    EXPECT_EQ(bitRateChanged.count(), 1);
    EXPECT_EQ(defaults.value("videoBitRate").toInt(), 8);
    settings.setBitRate(64);
    EXPECT_EQ(settings.bitRate(), 20);
    EXPECT_EQ(defaults.value("videoBitRate").toInt(), 20) << "stored in range";
    settings.setFrameRateCap(30);
    settings.setFrameRateCap(31);
    EXPECT_EQ(capChanged.count(), 1) << "31 is 30";
    EXPECT_EQ(defaults.value("videoFrameRateCap").toInt(), 30);
}

// The display scale: Automatic by default, the key and spelling it is stored under, a hand-edited text
// that is no choice read as Automatic, a text the view or the command line gives that is none refused, and
// a change announced once.
TEST_F(AutostartTest, DisplayScaleIsStoredAsItIsSpelt) {
    QSettings defaults(m_home.filePath("defaults.ini"), QSettings::IniFormat);
    struct Case {
        const char* name;
        QVariant stored;
        DisplayScaleChoice choice;
    };
    const Case cases[] = {
        {"never set", QVariant(), DisplayScaleChoice::Automatic},
        {"auto", "auto", DisplayScaleChoice::Automatic},
        {"100 %", "1", DisplayScaleChoice::Normal},
        {"200 %, as a number", 2, DisplayScaleChoice::Double},
        {"not a choice", "1.5", DisplayScaleChoice::Automatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored.isValid())
            defaults.setValue("displayScale", c.stored);
        else
            defaults.remove("displayScale");
        AppSettings settings(&defaults, nullptr);
        EXPECT_EQ(settings.displayScaleChoice(), c.choice);
        EXPECT_EQ(settings.displayScale(), DisplayScale::text(c.choice));
    }

    // The file still holds "1.5", which reads as Automatic, so setting "2" is a change. The typed
    // setter then names the same choice and announces nothing.
    AppSettings settings(&defaults, nullptr);
    QSignalSpy changed(&settings, &AppSettings::displayScaleChanged);
    settings.setDisplayScale(QStringLiteral("2"));
    settings.setDisplayScaleChoice(DisplayScaleChoice::Double);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(defaults.value("displayScale").toString(), QStringLiteral("2"));
    settings.setDisplayScale(QStringLiteral("200"));
    EXPECT_EQ(settings.displayScaleChoice(), DisplayScaleChoice::Double) << "a text that is no choice";
    EXPECT_EQ(changed.count(), 1);
    settings.setDisplayScale(QStringLiteral("auto"));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(defaults.value("displayScale").toString(), QStringLiteral("auto"));
}

} // namespace

namespace {

TEST_F(AutostartTest, BrowserDisplaysAreOffByDefaultAndForgetTakesEveryBrowser) {
    QSettings defaults(m_home.filePath("defaults.ini"), QSettings::IniFormat);
    AppSettings settings(&defaults, nullptr);
    EXPECT_FALSE(settings.browserDisplays());
    EXPECT_EQ(settings.browserPort(), AppSettings::kDefaultBrowserPort);
    // Valid ports run from 1 to 65535, so 0 and 65536 are the nearest misses. One AppSettings
    // object sees each new text, so the port is taken from the store at the time of the call.
    for (const char* port : {"0", "65536", "-1", "https"}) {
        SCOPED_TRACE(port);
        defaults.setValue("browserPort", port);
        EXPECT_EQ(settings.browserPort(), AppSettings::kDefaultBrowserPort);
    }

    // The store writes through the same QSettings object but not through settings, so refresh() is
    // what makes settings count again.
    browser::CredentialStore store(&defaults);
    const QByteArray kept = store.issue(QStringLiteral("Tab"), QDateTime::currentDateTimeUtc());
    store.issue(QStringLiteral("Phone"), QDateTime::currentDateTimeUtc());
    QSignalSpy remembered(&settings, &AppSettings::rememberedBrowsersChanged);
    settings.refresh();
    EXPECT_EQ(settings.rememberedBrowsers(), 2);
    settings.forgetBrowsers();
    EXPECT_EQ(settings.rememberedBrowsers(), 0);
    // One signal for refresh(), which finds the two browsers, and one for forgetBrowsers(), which
    // goes from 2 to 0.
    EXPECT_EQ(remembered.count(), 2);
    EXPECT_FALSE(store.recognise(kept, QDateTime::currentDateTimeUtc()));
}

} // namespace

// The Debian package as a user gets it: its files unpacked into a temporary root and run from there while the
// source and build folders are hidden (empty file systems mounted over them in a private mount namespace), so
// nothing of the build can be reached.
#include "BuiltDesktops.h"
#include "DeviceSim.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <gtest/gtest.h>
#include <memory>

using namespace velmora::test;

namespace {

// Log lines start with a tag in brackets, and an unescaped "[App]" would be a character class that
// matches a single letter.
QRegularExpression line(const QString& text) {
    return QRegularExpression(QRegularExpression::escape(text));
}

// Mounts an empty file system over each directory before the "--", then runs the rest.
const QString kHideAndRun = QStringLiteral("while [ \"$1\" != -- ]; do /bin/mount -t tmpfs -o ro,size=4k "
                                           "velmora-hidden \"$1\" || exit 97; shift; done; "
                                           "shift; exec \"$@\"");

// Paths are canonical so that the prefix test compares real locations. A build folder inside the
// source is left out: once the empty file system covers the source, the build folder no longer
// exists and mounting over it would fail. The added slash keeps siblings apart: for the source
// /w/velmora, /w/velmora/build is skipped but /w/velmora-build is listed.
QStringList hiddenDirectories() {
    const QString source = QFileInfo(QStringLiteral(VELMORA_SOURCE_DIR)).canonicalFilePath();
    const QString build = QFileInfo(QStringLiteral(VELMORA_BINARY_DIR)).canonicalFilePath();
    QStringList dirs{source};
    if (!build.startsWith(source + QLatin1Char('/'))) dirs << build;
    return dirs;
}

// The unshare command line that runs `program` with the folders hidden.
QStringList hiddenCommand(const QString& program) {
    // The "sh" after the script becomes $0, so the directories start at $1 and "--" ends them.
    // Private propagation keeps the mounts out of the rest of the system. unshare and the script
    // both end in an exec, so the process id stays the same and a signal sent to the started
    // process reaches the program itself.
    return QStringList{QStringLiteral("-m"),      QStringLiteral("--propagation"),
                       QStringLiteral("private"), QStringLiteral("/bin/sh"),
                       QStringLiteral("-c"),      kHideAndRun,
                       QStringLiteral("sh")} +
           hiddenDirectories() + QStringList{QStringLiteral("--"), program};
}

struct Finished {
    // Stays -1 when the program does not finish or dies by a signal, so it cannot be mistaken for
    // a real exit code.
    int exitCode = -1;
    QString output;
};

Finished run(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    Finished r;
    // Also false when the program could not be started, for example because the tool is not
    // installed; the output then begins with "(did not finish)".
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(3000);
        r.output = QStringLiteral("(did not finish) ") + QString::fromUtf8(p.readAll());
        return r;
    }
    r.output = QString::fromUtf8(p.readAll());
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

Finished runHidden(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    // The arguments follow the program at the very end of the command line, where the script's
    // final exec passes them on untouched.
    return run(QStringLiteral("/usr/bin/unshare"), hiddenCommand(program) + arguments, env);
}

// The unpacked root is made once and shared by the tests, which only read from it. A failure while
// making it is kept in setupError_ and reported by SetUp(), so each test fails with the reason
// instead of running against a missing root.
class InstalledPackage : public ::testing::Test {
  protected:
    // One unpacked root for the whole suite; the package test made the package.
    static void SetUpTestSuite() {
        const QStringList debs = QDir(QStringLiteral(VELMORA_BINARY_DIR "/package"))
                                     .entryList({QStringLiteral("*.deb")}, QDir::Files);
        // Exactly one package is accepted: with two, such as one left from an earlier version, it
        // would be unclear which one is under test.
        if (debs.size() != 1) {
            setupError_ = QStringLiteral("no package in " VELMORA_BINARY_DIR
                                         "/package: run the \"package\" test first (ctest -R install)");
            return;
        }
        root_ = std::make_unique<QTemporaryDir>();
        // dpkg-deb -x only unpacks the files. It runs no maintainer scripts and does not touch the
        // system's package database.
        const Finished x = run(
            QStringLiteral("dpkg-deb"),
            {QStringLiteral("-x"), QStringLiteral(VELMORA_BINARY_DIR "/package/") + debs[0], root_->path()});
        if (x.exitCode != 0) setupError_ = QStringLiteral("dpkg-deb -x: ") + x.output;
    }
    // Removes the unpacked files as soon as the last test of the suite is done.
    static void TearDownTestSuite() { root_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(setupError_.isEmpty()) << setupError_.toStdString();
        // Hiding needs a mount namespace of our own (root); the check proves it hides.
        const Finished probe =
            runHidden(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("test ! -e \"$0\""),
                                                  QStringLiteral(VELMORA_SOURCE_DIR "/CMakeLists.txt")});
        // Exit code 97 comes from kHideAndRun when a mount is refused, and unshare puts its own
        // name in the message when it cannot make the namespace. A plain 1 from "test" is neither
        // of these: the mounts worked but the file can still be seen, which the assertion below
        // reports as a failure.
        if (probe.exitCode == 97 || (probe.exitCode != 0 && probe.output.contains(QStringLiteral("unshare"))))
            VELMORA_STAND_UNAVAILABLE() << "cannot hide the build in a private mount namespace (needs root): "
                                        << probe.output.toStdString();
        ASSERT_EQ(probe.exitCode, 0) << "the source folder is still visible: " << probe.output.toStdString();
    }

    // Needs root_, so it may be called only once SetUp() has passed.
    static QString installed(const QString& relative) { return root_->filePath(relative); }
    static QString installedVelmora() { return installed(QStringLiteral("usr/bin/velmora")); }

    static inline std::unique_ptr<QTemporaryDir> root_;
    static inline QString setupError_;
};

TEST_F(InstalledPackage, ProgramsRunWithTheBuildHidden) {
    struct Case {
        const char* program;
        QStringList arguments;
        int exitCode;
        QString expected;
    };
    // The expected text has to appear somewhere in the output, so the help cases name just one
    // telling piece of it.
    const Case cases[] = {
        {"usr/bin/velmora",
         {"--version"},
         0,
         QStringLiteral("Velmora " VELMORA_VERSION "\nDesktops built in: ") + desktopsBuiltIn() + "\n"},
        {"usr/bin/velmora", {"--help"}, 0, QStringLiteral("--launch-at-login <on|off>")},
        {"usr/bin/lkmux", {"--help"}, 0, QStringLiteral("usage: lkmux listen")},
    };
    for (const Case& c : cases) {
        // The checks in this loop share their source lines, so the trace tells which program and
        // arguments failed.
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments.join(' ').toStdString());
        const Finished r = runHidden(installed(QString::fromLatin1(c.program)), c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output.toStdString();
        EXPECT_TRUE(r.output.contains(c.expected)) << r.output.toStdString();
    }
}

TEST_F(InstalledPackage, HeadlessStreamsToTheSimulatedTablet) {
#ifndef VELMORA_HAS_X11
    // GTEST_SKIP() returns from the test, so the code below must still compile in a build without
    // X11 but does not run there.
    GTEST_SKIP() << "streams on a dummy Xorg: this build has no X11 desktop";
#endif
    QString why;
    auto x = XServer::startDummyXorg(&why);
    if (!x) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
    UsbmuxSim mux;
    ASSERT_TRUE(mux.start({}, &why)) << why.toStdString();
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "800x600"};
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();

    VelmoraProcess velmora;
    // start() adds its own arguments after these, which puts --headless behind the installed
    // program's path.
    velmora.setCommand(QStringLiteral("/usr/bin/unshare"), hiddenCommand(installedVelmora()));
    velmora.environment().insert("DISPLAY", x->displayName());
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
    ASSERT_TRUE(velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(velmora.waitForLine(line("[App] Velmora is running headless"), 20000))
        << velmora.output().toStdString();

    // The tablet is attached only after Velmora reports that it runs, so this covers a device
    // plugged in later rather than one found at start.
    ASSERT_TRUE(mux.command("attach 4 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(line("[App] Link up over USB"), 15000)) << velmora.output().toStdString();
    // waitForLine() searches from the first line on, so a line printed before this call still
    // counts.
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 20000))
        << velmora.output().toStdString();
    // Capture, encoding and the link all work from the installed binary: the tablet decodes its picture.
    const auto frame = device->waitForEvent(
        [](const QJsonObject& e) {
            // Other events are passed over until a decoded picture has the full 800x600 that the
            // tablet was started with.
            return e["event"] == "frame" && e["decoded"].toBool() && e["width"].toInt() == 800 &&
                   e["height"].toInt() == 600;
        },
        30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
}

// "Launch at Login" writes an entry that starts an installed velmora, which keeps working without the build.
TEST_F(InstalledPackage, AutostartEntryNamesTheInstalledBinary) {
    // Used as the whole PATH, this empty folder makes sure that no velmora can be found by name.
    QTemporaryDir emptyBin;
    const QString installedBin = installed(QStringLiteral("usr/bin"));
    // Canonical, because the entry is compared with this path as text.
    const QString built = QFileInfo(VelmoraProcess::binaryPath()).canonicalFilePath();
    struct Case {
        const char* name;
        bool runInstalled; // else the build's velmora
        QString path;
        QString expectedExec;
    };
    // An installed velmora is expected in the entry whenever it is the one running or is found on
    // PATH. The build's own path is expected only in the last case, where PATH offers nothing
    // else.
    const Case cases[] = {
        {"installed, on PATH", true, installedBin + QStringLiteral(":/usr/bin:/bin"), installedVelmora()},
        {"installed, started by its path, not on PATH", true, emptyBin.path(), installedVelmora()},
        {"a build while an installed one is on PATH", false, installedBin, installedVelmora()},
        {"a build with none installed", false, emptyBin.path(), built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case brings a new config folder, so no entry from the case before
        // can satisfy the checks.
        VelmoraProcess velmora;
        if (c.runInstalled)
            velmora.setCommand(QStringLiteral("/usr/bin/unshare"), hiddenCommand(installedVelmora()));
        // This PATH also applies to unshare and the hiding script, and in the second case it is an
        // empty folder. That is why unshare, sh and mount are named by their full paths.
        velmora.environment().insert("PATH", c.path);
        QString out;
        // With this option the program does its work and exits, so runOnce() is used and there is
        // nothing to stop.
        ASSERT_EQ(velmora.runOnce({"--launch-at-login", "on"}, &out), 0) << out.toStdString();
        EXPECT_TRUE(out.contains("[App] Launch at Login is on: " + c.expectedExec)) << out.toStdString();

        const QString entry = velmora.configHome() + QStringLiteral("/autostart/velmora.desktop");
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        // The line breaks pin the whole line: without the first one "TryExec=" would match too,
        // and without the last one extra arguments after the path would go unnoticed.
        EXPECT_TRUE(text.contains("\nExec=\"" + c.expectedExec + "\"\n")) << text.toStdString();
        // Checks the entry's syntax as a whole, beyond the one line compared above.
        const Finished valid = run(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(valid.exitCode, 0) << valid.output.toStdString();

        // What the entry starts runs with the build folders hidden, unless it is the build itself.
        if (c.expectedExec != built) {
            const Finished started = runHidden(c.expectedExec, {QStringLiteral("--version")});
            EXPECT_EQ(started.exitCode, 0) << started.output.toStdString();
        }

        // Switching it off has to delete the entry, not just mark it as disabled.
        ASSERT_EQ(velmora.runOnce({"--launch-at-login", "off"}, &out), 0) << out.toStdString();
        EXPECT_FALSE(QFile::exists(entry));
    }
}

// The desktop entry is the installed window's: its StartupWMClass is the window's class, and the window
// carries the icon installed in the hicolor theme.
TEST_F(InstalledPackage, DesktopEntryAndIconMatchTheWindow) {
    // A desktop entry has the groups and key=value lines of an INI file, so QSettings can read
    // these simple keys. A missing file gives empty values, which the check of the class below
    // catches.
    QSettings desktop(installed(QStringLiteral("usr/share/applications/io.velmora.Velmora.desktop")),
                      QSettings::IniFormat);
    desktop.beginGroup(QStringLiteral("Desktop Entry"));
    const QString wmClass = desktop.value(QStringLiteral("StartupWMClass")).toString();
    const QString icon = desktop.value(QStringLiteral("Icon")).toString();
    ASSERT_EQ(wmClass, QStringLiteral("Velmora"));
    // The entry gives the icon as a bare theme name, so a file of that name has to exist for each
    // size checked here.
    EXPECT_TRUE(QFile::exists(installed("usr/share/icons/hicolor/scalable/apps/" + icon + ".svg")))
        << icon.toStdString();
    EXPECT_TRUE(QFile::exists(installed("usr/share/icons/hicolor/22x22/apps/" + icon + ".png")))
        << icon.toStdString();

#ifndef VELMORA_HAS_X11
    // Placed after the file checks, so that a build without X11 still verifies the entry and its
    // icons.
    GTEST_SKIP() << "the window is shown on Xvfb: this build has no X11 desktop";
#endif
    QString why;
    auto x = XServer::startXvfb(&why);
    ASSERT_TRUE(x) << why.toStdString();
    VelmoraProcess velmora;
    velmora.setCommand(QStringLiteral("/usr/bin/unshare"), hiddenCommand(installedVelmora()));
    velmora.environment().insert("DISPLAY", x->displayName());
    // Only the package's icons can be found: the theme's index (from hicolor-icon-theme, which the package
    // depends on) sits alone in a directory of its own.
    const QString themeIndex = QStringLiteral("/usr/share/icons/hicolor/index.theme");
    if (!QFile::exists(themeIndex))
        VELMORA_STAND_UNAVAILABLE() << themeIndex.toStdString() << " is missing (package hicolor-icon-theme)";
    // Pointing XDG_DATA_DIRS at /usr/share for the index would also bring in the system's icons,
    // and one of those could hide a missing icon in the package.
    QTemporaryDir indexOnly;
    ASSERT_TRUE(QDir().mkpath(indexOnly.filePath("icons/hicolor")));
    ASSERT_TRUE(QFile::copy(themeIndex, indexOnly.filePath("icons/hicolor/index.theme")));
    velmora.environment().insert("XDG_DATA_DIRS",
                                 installed(QStringLiteral("usr/share")) + ":" + indexOnly.path());
    // Otherwise the default, ~/.local/share, would be searched and could supply an icon of the
    // user's own.
    velmora.environment().insert("XDG_DATA_HOME", velmora.configHome());
    ASSERT_TRUE(velmora.start({}, &why)) << why.toStdString();
    // With no tray on this server the window comes up by itself.
    Finished xprop;
    const bool found = waitUntil(
        [&] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), x->displayName());
            const Finished search = run(QStringLiteral("xdotool"),
                                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--name"), QStringLiteral("^Velmora$")},
                                        env);
            // xdotool fails as long as no visible window matches. If Velmora has ended by then,
            // the wait stops with true, but xprop still has its initial exit code of -1, so the
            // assertion below fails and prints the output.
            if (search.exitCode != 0) return !velmora.isRunning();
            // xdotool prints one window id per line and section() takes the first:
            // "2097158\n2097160\n" gives "2097158".
            xprop = run(QStringLiteral("xprop"),
                        {QStringLiteral("-id"), search.output.section(QLatin1Char('\n'), 0, 0),
                         QStringLiteral("WM_CLASS"), QStringLiteral("_NET_WM_ICON")},
                        env);
            return true;
        },
        20000);
    // Both parts are needed, since found is also true when Velmora ended before showing a window.
    ASSERT_TRUE(found && xprop.exitCode == 0) << xprop.output.toStdString() << velmora.output().toStdString();
    // WM_CLASS(STRING) = "instance", "class"
    const QRegularExpressionMatch m = QRegularExpression("= \"([^\"]*)\", \"([^\"]*)\"").match(xprop.output);
    ASSERT_TRUE(m.hasMatch()) << xprop.output.toStdString();
    // The second string is the class, the one StartupWMClass is matched with: for = "velmora",
    // "Velmora" the captures are velmora and Velmora.
    EXPECT_EQ(m.captured(2), wmClass) << xprop.output.toStdString();
    // xprop prints the type and an equals sign only for a property that is set; for a missing one
    // it says "not found".
    EXPECT_TRUE(xprop.output.contains("_NET_WM_ICON(CARDINAL) =")) << xprop.output.toStdString();
    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
}

} // namespace

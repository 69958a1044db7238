// The velmora binary's command line, whatever desktops the build has: help, version (naming the desktops
// built in) and the start that fails before it looks for a desktop.
#include "BuiltDesktops.h"
#include "VelmoraProcess.h"

#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

using namespace velmora::test;

namespace {

TEST(VelmoraCommandLine, HelpAndVersion) {
    VelmoraProcess velmora;
    // An unknown option is found once the window system's application object exists; without a display
    // the offscreen one does.
    velmora.environment().insert("QT_QPA_PLATFORM", "offscreen");
    QString out;
    // The program calls itself Velmora: in --version, and in the parser's error messages. The second line
    // says which desktops this build serves.
    for (const char* option : {"--version", "-v"}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(velmora.runOnce({option}, &out), 0) << out.toStdString();
        EXPECT_EQ(out, QStringLiteral("Velmora " VELMORA_VERSION "\nDesktops built in: ") +
                           desktopsBuiltIn() + "\n");
    }
    ASSERT_EQ(velmora.runOnce({"--help"}, &out), 0);
    EXPECT_TRUE(out.contains("--headless")) << out.toStdString();
    EXPECT_TRUE(out.contains("Velmora: use an iPad as an extra display.")) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("\n  -v, --version +Displays version information.\n")))
        << out.toStdString();
    EXPECT_EQ(velmora.runOnce({"--no-such-option"}, &out), 1);
    EXPECT_TRUE(out.contains("Velmora: Unknown option 'no-such-option'")) << out.toStdString();
    for (const QStringList& arguments :
         {QStringList{"--version"}, QStringList{"--help"}, QStringList{"-x"}}) {
        velmora.runOnce(arguments, &out);
        EXPECT_FALSE(out.contains("Mac")) << out.toStdString();
    }
}

// A start names the desktops built in first; a backend that is not one of them ends it with 1 and says why,
// before any desktop is looked for.
TEST(VelmoraCommandLine, ABackendThatIsNotBuiltInIsAClearFailure) {
    struct Case {
        QString backend;
        QString why;
    };
    QList<Case> cases = {
        {"kde", "unknown backend \"kde\""},
    };
#ifndef VELMORA_HAS_X11
    cases.append({"x11", "--backend x11 asks for the X11 desktop, which this Velmora was built without"});
#endif
#ifndef VELMORA_HAS_GNOME
    cases.append(
        {"gnome", "--backend gnome asks for the GNOME desktop, which this Velmora was built without"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend.toStdString());
        VelmoraProcess velmora;
        QString out;
        EXPECT_EQ(velmora.runOnce({"--headless", "--backend", c.backend}, &out), 1) << out.toStdString();
        const QStringList lines = out.split('\n');
        const qsizetype builtInLine = lines.indexOf("[App] Desktops built in: " + desktopsBuiltIn());
        // An exact match of the whole line: the reason runs on after the part checked here.
        const qsizetype failure = lines.indexOf(
            QRegularExpression(QRegularExpression::escape("[App] Velmora cannot start: " + c.why) + ".*"));
        EXPECT_GE(builtInLine, 0) << out.toStdString();
        EXPECT_GT(failure, builtInLine) << out.toStdString();
    }
}

// Stream options out of range are brought in and said so, on standard error and in the log, and the start
// goes on (here to the backend that ends it).
TEST(VelmoraCommandLine, StreamOptionsOutOfRangeAreBroughtInWithAMessage) {
    struct Case {
        QStringList arguments;
        QStringList notes; // each as a log line after "[App] " and on standard error after "velmora: "
    };
    const QList<Case> cases = {
        {{"--bitrate", "40"}, {"--bitrate: Bit rate 40 Mbit/s is out of range (2 to 20): using 20 Mbit/s"}},
        {{"--bitrate", "0", "--fps", "45"},
         {"--bitrate: Bit rate 0 Mbit/s is out of range (2 to 20): using 2 Mbit/s",
          "--fps: Frame rate cap 45 is neither 30 nor 60: using 60"}},
        {{"--bitrate", "fast", "--fps", "24"},
         {"--bitrate takes a whole number of Mbit/s from 2 to 20, not \"fast\": using 5",
          "--fps: Frame rate cap 24 is neither 30 nor 60: using 30"}},
        {{"--bitrate", "12", "--fps", "30"}, {}},
        // A scale is a choice of three: anything else is refused, and the setting stays.
        {{"--scale", "3"}, {"--scale takes auto, 1 or 2, not \"3\": keeping the setting"}},
        {{"--scale", "200%"}, {"--scale takes auto, 1 or 2, not \"200%\": keeping the setting"}},
        {{"--scale", "2"}, {}},
        {{"--scale", "auto"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        VelmoraProcess velmora;
        QString out;
        EXPECT_EQ(velmora.runOnce(QStringList{"--headless", "--backend", "kde"} + c.arguments, &out), 1)
            << out.toStdString();
        const QStringList lines = out.split('\n');
        for (const QString& note : c.notes) {
            EXPECT_TRUE(lines.contains("[App] " + note)) << out.toStdString();
            EXPECT_TRUE(lines.contains("velmora: " + note)) << out.toStdString();
        }
        if (c.notes.isEmpty()) {
            EXPECT_FALSE(out.contains("velmora: ")) << out.toStdString();
        }
        EXPECT_TRUE(out.contains("[App] Velmora cannot start: unknown backend")) << out.toStdString();
    }
}

} // namespace

// The browser options' numbers out of range end the start with 1 and say what they take; the lifetime for
// tests is not offered in --help.
TEST(VelmoraCommandLine, BrowserOptionsOutOfRangeAreAClearFailure) {
    VelmoraProcess velmora;
    velmora.environment().insert("QT_QPA_PLATFORM", "offscreen");
    const struct {
        const char* option;
        const char* value;
        const char* message;
    } cases[] = {
        {"--browser-port", "0", "velmora: --browser-port takes a port number from 1 to 65535"},
        {"--browser-port", "65536", "velmora: --browser-port takes a port number from 1 to 65535"},
        {"--browser-pairing-lifetime", "0",
         "velmora: --browser-pairing-lifetime takes seconds from 1 to 120"},
        {"--browser-pairing-lifetime", "121",
         "velmora: --browser-pairing-lifetime takes seconds from 1 to 120"},
        {"--browser-pairing-lifetime", "soon",
         "velmora: --browser-pairing-lifetime takes seconds from 1 to 120"},
    };
    QString out;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        EXPECT_EQ(velmora.runOnce({"--headless", c.option, c.value}, &out), 1) << out.toStdString();
        EXPECT_TRUE(out.contains(c.message)) << out.toStdString();
    }
    ASSERT_EQ(velmora.runOnce({"--help"}, &out), 0);
    EXPECT_TRUE(out.contains("--browser-port")) << out.toStdString();
    EXPECT_FALSE(out.contains("--browser-pairing-lifetime")) << out.toStdString();
}

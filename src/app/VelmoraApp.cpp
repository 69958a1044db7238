#include "VelmoraApp.h"

#include "Application.h"
#include "Autostart.h"
#include "SettingsFile.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"
#include "account/AccountCommands.h"
#include "account/FirebaseApp.h"
#include "core/Log.h"
#include "display/StreamQuality.h"
#include "display/VirtualDisplayManager.h"
#include "platform/DesktopChoice.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmora {

namespace {

// "Launch at Login" without a desktop, for setup scripts and desktops without a tray.
int setLaunchAtLogin(const QString& value) {
    if (value != QStringLiteral("on") && value != QStringLiteral("off")) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] --launch-at-login takes on or off");
        return 1;
    }
    Autostart item;
    QString error;
    if (!item.setEnabled(value == QStringLiteral("on"), &error)) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Failed to set launch at login: ") + error;
        return 1;
    }
    qCInfo(lcApp).noquote() << (item.isEnabled()
                                    ? QStringLiteral("[App] Launch at Login is on: ") + item.program()
                                    : QStringLiteral("[App] Launch at Login is off"));
    return 0;
}
// A stream option's value, in range. What was not is said on standard error and in the log.
int streamOption(const QString& option, const QString& text, int (*clamp)(int, QString*), int fallback,
                 const QString& expected) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    QString note;
    int result = fallback;
    if (!ok)
        note = QStringLiteral("%1 takes %2, not \"%3\": using %4").arg(option, expected, text).arg(fallback);
    else
        result = clamp(value, &note);
    if (!note.isEmpty()) {
        if (ok) note = option + QStringLiteral(": ") + note;
        std::fputs(qPrintable(QStringLiteral("velmora: ") + note + QLatin1Char('\n')), stderr);
        qCInfo(lcApp).noquote() << QStringLiteral("[App] ") + note;
    }
    return result;
}
} // namespace

int VelmoraApp::run(int argc, char** argv) {
    installLogHandler();
    // The kind of application object depends on --headless, and has to exist before the parser runs.
    // --help and --version need no desktop either.
    bool headless = false;
    bool noDesktop = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Listing the screens asks the desktop, as a headless run does; it shows no window.
        if (!std::strcmp(a, "--headless") || !std::strcmp(a, "--list-screens")) headless = true;
        // The account commands run without a desktop and end at once.
        if (!std::strcmp(a, "--sign-in") || !std::strncmp(a, "--sign-in=", 10) ||
            !std::strcmp(a, "--sign-out"))
            noDesktop = true;
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "--help-all") ||
            !std::strcmp(a, "--version") || !std::strcmp(a, "-v") ||
            !std::strncmp(a, "--launch-at-login", 17))
            noDesktop = true;
    }

    // Every QSettings() takes these: the settings live in $XDG_CONFIG_HOME/Velmora/Velmora.conf. The
    // application name is also what --version prints and the window's class (StartupWMClass).
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    std::unique_ptr<QCoreApplication> app;
    if (headless || noDesktop) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        // A settings window needs no GPU: Qt Quick's software renderer paints it with QPainter. Streaming
        // 2048 x 1536 with the window open (bench/memory): 208 MiB over OpenGL (Mesa), 180 of it still held
        // after closing (the driver stays loaded); 115 MiB in software, 110 after closing. QT_QUICK_BACKEND
        // or QSG_RHI_BACKEND still choose another.
        if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        auto gui = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
        QGuiApplication::setDesktopFileName(QStringLiteral("io.velmora.Velmora"));
        // The installed icon theme's; run from a build without an installed one, the window simply has none.
        QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("io.velmora.Velmora")));
        // Closing the window leaves Velmora in the tray; quitting is the tray's or the menu's.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmora: use an iPad as an extra display."));
    parser.addHelpOption();
    // Qt's own version option, with a second line: the desktops this build serves.
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Displays version information."));
    parser.addOption(versionOption);
    parser.addOption(QCommandLineOption(QStringLiteral("headless"),
                                        QStringLiteral("No tray and no window: the link and the display "
                                                       "pipeline alone, logging to standard output.")));
    const QCommandLineOption trustWiFi(
        QStringLiteral("trust-wifi"),
        QStringLiteral("Trust the WiFi tablet advertised under NAME, so it is connected to without a click "
                       "(kept in the settings; may be given more than once)."),
        QStringLiteral("NAME"));
    parser.addOption(trustWiFi);
    const QCommandLineOption launchAtLogin(
        QStringLiteral("launch-at-login"),
        QStringLiteral(
            "Writes (on) or removes (off) the autostart entry that starts Velmora with the session, "
            "then exits."),
        QStringLiteral("on|off"));
    parser.addOption(launchAtLogin);
    const QCommandLineOption signIn(
        QStringLiteral("sign-in"),
        QStringLiteral("Sign in to the account with EMAIL (the password is read from "
                       "standard input), keep the session and exit."),
        QStringLiteral("EMAIL"));
    const QCommandLineOption signOut(QStringLiteral("sign-out"),
                                     QStringLiteral("Forget the kept account session and exit."));
    parser.addOption(signIn);
    parser.addOption(signOut);
    const QCommandLineOption statsOption(
        QStringLiteral("stats"),
        QStringLiteral(
            "While streaming, print the live figures (fps, latency, bit rate, dropped) every 5 s."));
    parser.addOption(statsOption);
    const QCommandLineOption backendOption(
        QStringLiteral("backend"),
        QStringLiteral("The desktop to serve: %1 (default: this session's own).")
            .arg(builtDesktopIds(desktopRegistry())),
        QStringLiteral("name"));
    parser.addOption(backendOption);
    const QCommandLineOption bitRateOption(
        QStringLiteral("bitrate"),
        QStringLiteral("The stream's average bit rate, 2 to 20 Mbit/s (default 5; kept in the settings)."),
        QStringLiteral("MBIT"));
    parser.addOption(bitRateOption);
    const QCommandLineOption fpsOption(
        QStringLiteral("fps"),
        QStringLiteral("The most pictures a second the stream carries: 30 or 60 (default 60; kept in the "
                       "settings)."),
        QStringLiteral("30|60"));
    parser.addOption(fpsOption);
    const QCommandLineOption mirrorOption(
        QStringLiteral("mirror"),
        QStringLiteral(
            "Show the monitor NAME (as --list-screens prints it) on the tablet instead of an extra "
            "display; an empty NAME extends the desktop again (kept in the settings)."),
        QStringLiteral("NAME"));
    parser.addOption(mirrorOption);
    const QCommandLineOption listScreensOption(
        QStringLiteral("list-screens"),
        QStringLiteral("Print the monitors --mirror can show, one a line (name, size and place), and exit."));
    parser.addOption(listScreensOption);
    parser.process(*app);
    if (parser.isSet(versionOption)) {
        const QString text =
            QStringLiteral("%1 %2\nDesktops built in: %3\n")
                .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                     builtDesktopsText(desktopRegistry()));
        std::fputs(qPrintable(text), stdout);
        return 0;
    }
    // Before anything reads a setting, the account commands included.
    adoptFormerSettings();
    if (parser.isSet(launchAtLogin)) return setLaunchAtLogin(parser.value(launchAtLogin));
    if (parser.isSet(signIn) || parser.isSet(signOut)) {
        QString accountOff;
        const std::unique_ptr<account::FirebaseApp> project =
            account::FirebaseApp::fromSettingsFile(&accountOff);
        if (!project) return account::reportAccountOff(accountOff);
        return parser.isSet(signIn) ? account::runSignIn(*project, parser.value(signIn))
                                    : account::runSignOut(*project);
    }
    if (parser.isSet(listScreensOption)) {
        // The list is the only thing on standard output; what the desktop's setup logs goes to standard
        // error.
        logToStandardError();
        Application::Options listing;
        listing.backend = parser.value(backendOption);
        Application lister(listing);
        QStringList lines;
        QString listWhy;
        if (!lister.listScreens(&lines, &listWhy)) {
            qCInfo(lcApp).noquote() << QStringLiteral("[App] Velmora cannot list screens: ") + listWhy;
            return 1;
        }
        for (const QString& line : lines)
            std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        return 0;
    }
    QString signalsWhy;
    if (!TerminationSignals::install(
            app.get(),
            [] {
                qCInfo(lcApp).noquote() << QStringLiteral("[App] Quitting on a termination signal");
                QCoreApplication::quit();
            },
            &signalsWhy))
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Termination signals will end Velmora without releasing its display: ") +
                   signalsWhy;

    if (SingleInstance::notifyRunningInstance()) {
        qCInfo(lcApp).noquote() << QStringLiteral(
            "[App] Velmora is already running; its window was brought forward");
        return 0;
    }
    SingleInstance instance;
    QString why;
    if (!instance.listen(&why))
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Cannot listen for later launches: ") + why;

    Application::Options options;
    options.headless = headless;
    if (parser.isSet(mirrorOption)) options.mirrorScreen = parser.value(mirrorOption);
    options.trustWiFi = parser.values(trustWiFi);
    options.backend = parser.value(backendOption);
    if (parser.isSet(bitRateOption))
        options.bitRate = streamOption(QStringLiteral("--bitrate"), parser.value(bitRateOption),
                                       StreamQuality::clampBitRate, StreamQuality::kDefaultBitRateMbit,
                                       QStringLiteral("a whole number of Mbit/s from 2 to 20"));
    if (parser.isSet(fpsOption))
        options.frameRateCap =
            streamOption(QStringLiteral("--fps"), parser.value(fpsOption), StreamQuality::clampFrameRateCap,
                         StreamQuality::kDefaultFrameRateCap, QStringLiteral("30 or 60"));
    Application delegate(options);
    if (!delegate.construct(&why)) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Velmora cannot start: ") + why;
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::showRequested, &delegate, &Application::showMainWindow);
    delegate.start();
    QTimer statsTimer;
    if (parser.isSet(statsOption) && delegate.displayManager()) {
        QObject::connect(&statsTimer, &QTimer::timeout, &delegate, [&delegate] {
            const QString figures = delegate.displayManager()->liveFigures();
            if (!figures.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[Stats] ") + figures;
        });
        statsTimer.start(5000);
    }
    qCInfo(lcApp).noquote() << (headless ? QStringLiteral("[App] Velmora is running headless")
                                         : QStringLiteral("[App] Velmora is running"));
    return app->exec();
}

} // namespace velmora

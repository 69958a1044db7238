#include "VelmoraApp.h"

#include "Application.h"
#include "Autostart.h"
#include "CommandLine.h"
#include "SettingsFile.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"
#include "account/AccountCommands.h"
#include "account/FirebaseApp.h"
#include "core/Log.h"
#include "display/DisplayScale.h"
#include "display/StreamQuality.h"
#include "display/VirtualDisplayManager.h"
#include "platform/DesktopChoice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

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
} // namespace

namespace {

std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv, bool withDesktop) {
    if (!withDesktop) return std::make_unique<QCoreApplication>(argc, argv);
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
    return gui;
}

int printVersion() {
    const QString text = QStringLiteral("%1 %2\nDesktops built in: %3\n")
                             .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                                  builtDesktopsText(desktopRegistry()));
    std::fputs(qPrintable(text), stdout);
    return 0;
}

int listScreens(const CommandLine& commandLine) {
    // The list is the only thing on standard output; what the desktop's setup logs goes to standard
    // error.
    logToStandardError();
    Application::Options listing;
    listing.backend = commandLine.value(commandLine.backend);
    Application lister(listing);
    QStringList lines;
    QString why;
    if (!lister.listScreens(&lines, &why)) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Velmora cannot list screens: ") + why;
        return 1;
    }
    for (const QString& line : lines)
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    return 0;
}

// The commands that do one thing and end, with their exit code; none when the arguments ask for none.
std::optional<int> runCommand(const CommandLine& commandLine) {
    if (commandLine.isSet(commandLine.launchAtLogin))
        return setLaunchAtLogin(commandLine.value(commandLine.launchAtLogin));
    if (commandLine.isSet(commandLine.signIn) || commandLine.isSet(commandLine.signOut)) {
        QString accountOff;
        const std::unique_ptr<account::FirebaseApp> project =
            account::FirebaseApp::fromSettingsFile(&accountOff);
        if (!project) return account::reportAccountOff(accountOff);
        return commandLine.isSet(commandLine.signIn)
                   ? account::runSignIn(*project, commandLine.value(commandLine.signIn))
                   : account::runSignOut(*project);
    }
    if (commandLine.isSet(commandLine.listScreens)) return listScreens(commandLine);
    return std::nullopt;
}

void quitOnTerminationSignals(QCoreApplication* app) {
    QString why;
    if (!TerminationSignals::install(
            app,
            [] {
                qCInfo(lcApp).noquote() << QStringLiteral("[App] Quitting on a termination signal");
                QCoreApplication::quit();
            },
            &why))
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Termination signals will end Velmora without releasing its display: ") +
                   why;
}

// Velmora itself, until it quits: one instance a user, the application made and started, the live
// figures printed when asked for.
int runApplication(const CommandLine& commandLine, bool headless, QCoreApplication& app) {
    if (SingleInstance::notifyRunningInstance()) {
        qCInfo(lcApp).noquote() << QStringLiteral(
            "[App] Velmora is already running; its window was brought forward");
        return 0;
    }
    SingleInstance instance;
    QString why;
    if (!instance.listen(&why))
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Cannot listen for later launches: ") + why;

    Application::Options options = commandLine.options(headless);
    if (!commandLine.addBrowserOptions(&options)) return 1;
    Application application(options);
    if (!application.construct(&why)) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Velmora cannot start: ") + why;
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::showRequested, &application, &Application::showMainWindow);
    application.start();
    QTimer statsTimer;
    if (commandLine.isSet(commandLine.stats) && application.displayManager()) {
        QObject::connect(&statsTimer, &QTimer::timeout, &application, [&application] {
            const QString figures = application.displayManager()->liveFigures();
            if (!figures.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[Stats] ") + figures;
        });
        statsTimer.start(5000);
    }
    qCInfo(lcApp).noquote() << (headless ? QStringLiteral("[App] Velmora is running headless")
                                         : QStringLiteral("[App] Velmora is running"));
    return app.exec();
}

} // namespace

int VelmoraApp::run(int argc, char** argv) {
    installLogHandler();
    // The kind of application object depends on --headless, and has to exist before the parser runs.
    // --help and --version need no desktop either.
    const LaunchKind kind = LaunchKind::of(argc, argv);

    // Every QSettings() takes these: the settings live in $XDG_CONFIG_HOME/Velmora/Velmora.conf. The
    // application name is also what --version prints and the window's class (StartupWMClass).
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    const std::unique_ptr<QCoreApplication> app =
        makeApplication(argc, argv, !kind.headless && !kind.noDesktop);

    CommandLine commandLine;
    commandLine.process(*app);
    if (commandLine.isSet(commandLine.version)) return printVersion();
    // Before anything reads a setting, the account commands included.
    adoptFormerSettings();
    if (const std::optional<int> done = runCommand(commandLine)) return *done;
    quitOnTerminationSignals(app.get());
    return runApplication(commandLine, kind.headless, *app);
}
} // namespace velmora

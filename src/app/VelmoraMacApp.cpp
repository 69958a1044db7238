/*
 * Starts the process and runs it until its event loop ends. The raw arguments are scanned first,
 * because they decide which application object is built; only then does the real parser run,
 * followed by the check for a running instance, the delegate's construction and the loop. SIGTERM
 * and SIGINT reach that loop through a socket pair, so quitting happens in ordinary Qt code and
 * not inside a signal handler. The locals of the run are destroyed in reverse order, so the
 * delegate goes first and the application object last.
 */
#include "VelmoraMacApp.h"

#include "AppDelegate.h"
#include "ConsoleLine.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {
// Index 0 is the end the event loop reads, index 1 the end the signal handler writes. File-wide
// because a signal handler gets no context pointer.
int signalPipe[2] = {-1, -1};

// Only write() is called here: it is async-signal-safe, while Qt calls, allocation and logging are
// not.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop normally, so the virtual display is released and the
// outputs are given back to the X server as on a quit from the menu.
void quitOnTerminationSignals(QCoreApplication* app) {
    // Without the pair no handler is installed, so both signals keep their default action and end
    // the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    // A signal that arrives before exec() is not lost: its byte waits in the socket until the loop
    // first polls the notifier.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        // One byte is enough to quit. Later signals are still caught but no longer read, so a
        // second Ctrl+C does not cut the shutdown short.
        notifier->setEnabled(false);
        writeLine(QStringLiteral("[App] Quitting on a termination signal"));
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the handler resume where they can, so other code need not cope
    // with EINTR from these signals.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
} // namespace

int VelmoraMacApp::run(int argc, char** argv) {
    // The kind of application object depends on --headless, and has to exist before the parser runs.
    // --help and --version need no desktop either.
    bool headless = false;
    bool noDesktop = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--headless") == 0)
            headless = true;
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "--help-all") ||
            !std::strcmp(a, "--version") || !std::strcmp(a, "-v"))
            noDesktop = true;
    }

    // A default-constructed QSettings finds its storage by these names, so they have to be set
    // before the first one is opened.
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraMac"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    // Held by the base type so that the rest of the run is the same for both kinds; declared
    // before the instance and the delegate, so it outlives them.
    std::unique_ptr<QCoreApplication> app;
    if (headless || noDesktop) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        auto gui = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
        QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));
        // Closing the window leaves Velmora in the tray; quitting is the tray's or the menu's.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmora: use an iPad as an extra display."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("headless"),
                                        QStringLiteral("No tray and no window: the link and the display "
                                                       "pipeline alone, logging to standard output.")));
    const QCommandLineOption backendOption(QStringLiteral("backend"),
                                           QStringLiteral("The desktop to serve: x11 or gnome (default: this "
                                                          "session's own)."),
                                           QStringLiteral("name"));
    parser.addOption(backendOption);
    // Exits the process itself for --help, --version and arguments it cannot parse, so nothing
    // below runs in those cases.
    parser.process(*app);
    quitOnTerminationSignals(app.get());

    // Asked before this process listens or builds a delegate: a second launch ends here with exit
    // code 0, having set up nothing but the application object and the signal handling.
    if (SingleInstance::notifyRunningInstance()) {
        writeLine(QStringLiteral("[App] Velmora is already running; its window was brought forward"));
        return 0;
    }
    SingleInstance instance;
    QString why;
    // Not fatal: this process still runs.
    if (!instance.listen(&why))
        writeLine(QStringLiteral("[App] Cannot listen for later launches: ") + why);

    AppDelegate::Options options;
    options.headless = headless;
    options.backend = parser.value(backendOption);
    AppDelegate delegate(options);
    if (!delegate.construct(&why)) {
        writeLine(QStringLiteral("[App] Velmora cannot start: ") + why);
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::showRequested, &delegate, &AppDelegate::showMainWindow);
    delegate.applicationDidFinishLaunching();
    writeLine(headless ? QStringLiteral("[App] Velmora is running headless") : QStringLiteral("[App] Velmora is running"));
    return app->exec();
}

} // namespace velmora

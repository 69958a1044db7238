// velmora-device: a simulated tablet for the Velmora link. It listens where the Mac (through
// usbmuxd or its simulator) will connect, speaks the link's message set, decodes the video and
// reports everything it sees as JSON lines on stdout.

#include "Commands.h"
#include "Device.h"
#include "DeviceWindow.h"
#include "EventLog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <wifi/AvahiServicePublisher.h>

extern "C" {
#include <libavutil/log.h>
}

#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora::device;

namespace {

// Runs on the raw arguments because the answer decides which application class main() builds, and
// QCommandLineParser::process() can only run once that object exists. Only the exact spelling
// --window matches here.
bool wantsWindow(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--window") == 0) return true;
    return false;
}

// SIGTERM and SIGINT end the event loop like "quit", so a harness that terminates the device
// still gets the disconnected and quit events and a normal exit. The handler only writes a byte.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed, and write() is one of
// them; Qt calls, logging or allocation here could deadlock or corrupt state. The result is
// dropped because the handler has no way to act on a failed write.
void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Turns a signal into an ordinary event: onTerminate() writes to one end of the socket pair, and
// the notifier on the other end wakes the event loop. The pair and the notifier must exist before
// sigaction() installs the handler, which needs a valid descriptor. If socketpair() fails, no
// handler is installed and the signals keep their previous action.
void quitOnTerminate(QObject* context) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        // One byte is enough to quit; with the notifier off, a repeated signal does not run this
        // again while the loop winds down.
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets restartable system calls carry on after the handler instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Writes to stderr so that stdout carries only events, and returns the exit status so main() can
// end with "return usageError(...)". Status 2 marks bad arguments, while a failure to listen gives
// 1.
int usageError(const QString& message) {
    std::fprintf(stderr, "velmora-device: %s\n", qPrintable(message));
    return 2;
}

} // namespace

// The order of the locals matters, since they are destroyed in reverse: the window, publisher and
// command sources go before the device they use, the device before the log, and the application
// object last.
int main(int argc, char** argv) {
    // Events must reach a reader as they happen, also when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    av_log_set_level(AV_LOG_ERROR);

    const bool window = wantsWindow(argc, argv);
    // QApplication needs a display, so it is built only for --window; otherwise QCoreApplication
    // lets the device run headless.
    std::unique_ptr<QCoreApplication> app;
    if (window)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-device"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Velmora tablet"));
    parser.addHelpOption();
    const QCommandLineOption listenOpt(QStringLiteral("listen"),
                                       QStringLiteral("tcp:PORT (0 picks one) or unix:PATH"),
                                       QStringLiteral("endpoint"));
    const QCommandLineOption modelOpt(
        QStringLiteral("model"), QStringLiteral("Model name sent as deviceInfo"), QStringLiteral("text"));
    const QCommandLineOption screenOpt(
        QStringLiteral("screen"), QStringLiteral("Screen size sent as screenInfo"), QStringLiteral("WxH"));
    const QCommandLineOption silentOpt(QStringLiteral("silent"), QStringLiteral("Do not answer pings"));
    const QCommandLineOption controlOpt(QStringLiteral("control"), QStringLiteral("Unix socket for commands"),
                                        QStringLiteral("path"));
    const QCommandLineOption scriptOpt(QStringLiteral("script"),
                                       QStringLiteral("Commands to run after the first connection"),
                                       QStringLiteral("file"));
    const QCommandLineOption windowOpt(QStringLiteral("window"),
                                       QStringLiteral("Show the video in a window"));
    const QCommandLineOption maxFrameOpt(QStringLiteral("max-frame"),
                                         QStringLiteral("Largest frame payload accepted (bytes)"),
                                         QStringLiteral("bytes"));
    const QCommandLineOption framingOpt(
        QStringLiteral("framing"), QStringLiteral("usb (16-byte header, default) or wifi (8-byte header)"),
        QStringLiteral("kind"));
    const QCommandLineOption probeOpt(
        QStringLiteral("probe"),
        QStringLiteral("Report each decoded picture's mean colour over this region (\"probe\")"),
        QStringLiteral("X,Y,WxH"));
    const QCommandLineOption wifiOpt(
        QStringLiteral("wifi"),
        QStringLiteral(
            "Be a tablet on the network: publish _velmora._tcp under NAME through Avahi, 8-byte framing"),
        QStringLiteral("name"));
    parser.addOptions({listenOpt, modelOpt, screenOpt, silentOpt, controlOpt, scriptOpt, windowOpt,
                       maxFrameOpt, framingOpt, wifiOpt, probeOpt});
    // Ends the process itself for --help, unknown options and missing values, so the code below
    // only has to check what the values contain.
    parser.process(*app);

    DeviceOptions options;
    const QString wifiName = parser.value(wifiOpt);
    // Rejecting an empty name here lets every later test use wifiName.isEmpty() to mean that
    // --wifi was not given.
    if (parser.isSet(wifiOpt) && wifiName.isEmpty()) return usageError(QStringLiteral("--wifi wants a name"));
    if (!parser.isSet(listenOpt) && wifiName.isEmpty())
        return usageError(QStringLiteral("--listen is required"));
    // The tcp:0 default is reached only with --wifi, because the check above requires --listen
    // otherwise. The port picked is read back from the device before publishing.
    options.listen = parser.isSet(listenOpt) ? parser.value(listenOpt) : QStringLiteral("tcp:0");
    if (!wifiName.isEmpty()) {
        if (!options.listen.startsWith(QLatin1String("tcp:")))
            return usageError(QStringLiteral("--wifi needs a tcp: endpoint"));
        // Set before --framing is handled, so an explicit --framing overrides it.
        options.framing = framingByName(QStringLiteral("wifi"));
    }
    if (parser.isSet(modelOpt)) options.model = parser.value(modelOpt);
    if (parser.isSet(screenOpt)) {
        static const QRegularExpression re(QStringLiteral("^(-?\\d+)x(-?\\d+)$"));
        const auto m = re.match(parser.value(screenOpt));
        bool okW = false, okH = false;
        // "1920x1080" gives 1920 and 1080. Without a match both flags stay false, and toInt()
        // clears its flag for digits that overflow an int, so one check covers both cases. The
        // pattern allows a minus sign, so "-1x600" passes through unchanged.
        const int w = m.hasMatch() ? m.captured(1).toInt(&okW) : 0;
        const int h = m.hasMatch() ? m.captured(2).toInt(&okH) : 0;
        if (!okW || !okH) return usageError(QStringLiteral("--screen wants WIDTHxHEIGHT"));
        options.screen = QSize(w, h);
    }
    options.silent = parser.isSet(silentOpt);
    if (parser.isSet(maxFrameOpt)) {
        bool ok = false;
        // Parsed as 64 bits so that 4294967296 is seen as too large instead of wrapping to 0 in
        // the quint32 cast; 4294967295 is the largest value accepted.
        const qulonglong max = parser.value(maxFrameOpt).toULongLong(&ok);
        if (!ok || max > 0xffffffffULL)
            return usageError(QStringLiteral("--max-frame wants a byte count below 4 GiB"));
        options.maxFrame = quint32(max);
    }

    if (parser.isSet(probeOpt)) {
        static const QRegularExpression re(QStringLiteral("^(\\d+),(\\d+),(\\d+)x(\\d+)$"));
        const auto m = re.match(parser.value(probeOpt));
        // "10,20,64x48" gives a 64 by 48 region at (10,20). Text that does not match becomes a
        // null QRect, so the isEmpty() check rejects it together with zero sizes such as
        // "10,20,0x48".
        options.probe = m.hasMatch() ? QRect(m.captured(1).toInt(), m.captured(2).toInt(),
                                             m.captured(3).toInt(), m.captured(4).toInt())
                                     : QRect();
        if (options.probe.isEmpty()) return usageError(QStringLiteral("--probe wants X,Y,WxH"));
    }

    if (parser.isSet(framingOpt)) {
        options.framing = framingByName(parser.value(framingOpt));
        if (!options.framing) return usageError(QStringLiteral("--framing wants usb or wifi"));
    }

    EventLog log;
    Device device(options, log);

    // Queued because QCoreApplication::quit() has no effect before exec() starts; the posted call
    // waits for the loop. It also lets the code that emitted quitRequested return first.
    auto quit = [] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    };

    std::unique_ptr<ScriptRunner> script;
    if (parser.isSet(scriptOpt)) {
        script = std::make_unique<ScriptRunner>(device, log);
        QString error;
        // Loaded before the device listens, so an unreadable script stops the start before a peer
        // can connect.
        if (!script->load(parser.value(scriptOpt), error)) return usageError(error);
        QObject::connect(&device, &Device::connected, script.get(), &ScriptRunner::start);
        QObject::connect(script.get(), &ScriptRunner::quitRequested, quit);
    }

    std::unique_ptr<SocketControl> control;
    if (parser.isSet(controlOpt)) {
        control = std::make_unique<SocketControl>(device);
        QString error;
        if (!control->listen(parser.value(controlOpt), error)) {
            log.emitEvent("error", {{"message", error}});
            return 1;
        }
        QObject::connect(control.get(), &SocketControl::quitRequested, quit);
    }

    StdinControl stdinControl(device, log);
    QObject::connect(&stdinControl, &StdinControl::quitRequested, quit);

    // Listening last: a reader that sees "listening" can use the control socket at once.
    QString error;
    if (!device.listen(error)) {
        log.emitEvent("error", {{"message", error}});
        return 1;
    }

    // Published once listening, so the port is known; withdrawn when the process ends.
    std::unique_ptr<velmora::avahi::AvahiServicePublisher> publisher;
    if (!wifiName.isEmpty()) {
        // Drops the four characters of "tcp:", so "tcp:40123" gives 40123. The endpoint check for
        // --wifi above is what rules out a unix: path here.
        const quint16 port = quint16(device.endpoint().mid(4).toUInt());
        velmora::avahi::AvahiServicePublisher::Handlers handlers;
        handlers.published = [&log](const QString& name) {
            log.emitEvent("published", {{"name", name}, {"type", QStringLiteral("_velmora._tcp")}});
        };
        // A publishing failure is only reported; the device goes on listening and can still be
        // reached by its port.
        handlers.failed = [&log](const QString& error) {
            log.emitEvent("publish-error", {{"message", error}});
        };
        publisher = std::make_unique<velmora::avahi::AvahiServicePublisher>(
            wifiName, QStringLiteral("_velmora._tcp"), port, std::move(handlers));
        publisher->start();
    }

    std::unique_ptr<DeviceWindow> view;
    if (window) {
        view = std::make_unique<DeviceWindow>(device);
        view->show();
    }

    quitOnTerminate(app.get());
    const int rc = app->exec();
    // Reached however the loop was ended, by command or by signal; the early returns above end
    // without this event.
    log.emitEvent("quit");
    return rc;
}

// usbmux-sim: a usbmuxd-compatible daemon whose devices are attached and detached by commands
// and whose device ports are relayed to local TCP ports or Unix sockets.

#include "Device.h"
#include "MuxDaemon.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace usbmuxsim;

namespace {

// The text opens with two line breaks so that it stands apart from the description sentence main()
// puts in front of it.
const char kHelp[] = R"(

Commands, one per line on stdin or on the --control socket; each is answered "ok[ ...]" or
"error: <why>" (on the control socket as a line, on stdout as a "command" event):
  attach ID [PORT=ENDPOINT ...] [serial=TEXT]   ENDPOINT is tcp:N (127.0.0.1:N) or unix:/path
  detach ID
  format xml|binary                             format of later replies and broadcasts
  list                                          "ok" and the devices as a JSON array
  quit

stdout carries one JSON object per line: {"event":"ready",...} once listening, then client-connected,
listen, connect, list-devices, bad-request, rejected, attach, detach, relay-closed, client-closed and
command events. Errors go to stderr.

Packets with another protocol than 1 or another type than 8 are answered with Number 1 and the
client stays connected; a size field below 16 or above 1 MiB closes that client.)";

// Index 1 is written by onSignal() and index 0 is watched by the notifier in main(). Both stay -1
// until socketpair() fills them, which has to happen before the handlers are installed.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so it
// does no more than wake the event loop; the quitting happens there, through the notifier.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Reads command lines from stdin as they come, without blocking the event loop.
class StdinCommands : public QObject {
  public:
    explicit StdinCommands(MuxDaemon& daemon) : m_daemon(daemon) {
        struct stat st = {};
        if (::fstat(STDIN_FILENO, &st) != 0) return;
        m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &StdinCommands::readSome);
    }

  private:
    void readSome() {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // End of input (or a closed pipe) only ends the commands; the daemon keeps serving.
            if (n == 0 || errno != EINTR) m_notifier->setEnabled(false);
            return;
        }
        m_pending.append(chunk, n);
        qsizetype newline;
        // One read may bring several lines or part of one: "detach 3\nli" runs "detach 3" and
        // leaves "li" for the next read. Decoding only whole lines also keeps a UTF-8 character
        // intact when it is split between two reads.
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(newline));
            m_pending.remove(0, newline + 1);
            if (!line.trimmed().isEmpty()) m_daemon.runCommand(line, QStringLiteral("stdin"));
        }
        if (m_pending.size() > 64 * 1024) m_pending.clear();
    }

    MuxDaemon& m_daemon;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_pending;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("usbmux-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A usbmuxd-compatible daemon with simulated devices.") +
                                     QString::fromLatin1(kHelp));
    parser.addHelpOption();
    const QCommandLineOption socketOption(QStringLiteral("socket"),
                                          QStringLiteral("Unix socket to serve the usbmuxd protocol on."),
                                          QStringLiteral("path"));
    const QCommandLineOption controlOption(
        QStringLiteral("control"), QStringLiteral("Unix socket for line commands."), QStringLiteral("path"));
    const QCommandLineOption formatOption(
        QStringLiteral("plist-format"),
        QStringLiteral("Property-list format of replies: xml (default) or binary."),
        QStringLiteral("xml|binary"), QStringLiteral("xml"));
    const QCommandLineOption deviceOption(
        QStringLiteral("device"),
        QStringLiteral("A device present at start (repeatable): ID, then ':' and comma-separated "
                       "PORT=ENDPOINT or serial=TEXT, e.g. 3:2345=tcp:5555."),
        QStringLiteral("ID[:PORT=ENDPOINT,...]"));
    parser.addOptions({socketOption, controlOption, formatOption, deviceOption});
    // process() itself ends the program on --help or an unknown option, so the code below sees a
    // command line that parsed.
    parser.process(app);

    auto fail = [](const QString& why) {
        std::fprintf(stderr, "usbmux-sim: %s\n", qPrintable(why));
        return 2;
    };
    if (!parser.isSet(socketOption)) return fail(QStringLiteral("--socket PATH is required (see --help)"));
    const auto format = plistFormatFromName(parser.value(formatOption));
    if (!format) return fail(QStringLiteral("--plist-format is xml or binary"));

    // A peer that hangs up must show as a write error (EPIPE); by default the signal would end the
    // daemon.
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return fail(QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    // A signal that arrives before exec() is not lost: its byte waits in the socket, and the
    // notifier fires once the loop runs.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    MuxDaemon daemon(*format);
    QObject::connect(&daemon, &MuxDaemon::quitRequested, &app, &QCoreApplication::quit);

    std::vector<Device> devices;
    for (const QString& option : parser.values(deviceOption)) {
        // Only the first colon separates, because endpoints contain colons too: "3:2345=tcp:5555"
        // becomes the words "3" and "2345=tcp:5555". Without a colon, left(-1) returns the whole
        // string, so a bare ID gives a single word.
        const qsizetype colon = option.indexOf(QLatin1Char(':'));
        QStringList words{option.left(colon)};
        if (colon >= 0) words += option.mid(colon + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        QString why;
        auto device = parseDevice(words, &why);
        // The options are parsed before listen(), so a malformed one ends the program before the
        // daemon serves anything.
        if (!device) return fail(QStringLiteral("--device %1: %2").arg(option, why));
        devices.push_back(std::move(*device));
    }

    // Made absolute so that the path in the ready event also works for a reader with another
    // working directory.
    const QString socketPath = QFileInfo(parser.value(socketOption)).absoluteFilePath();
    const QString controlPath =
        parser.isSet(controlOption) ? QFileInfo(parser.value(controlOption)).absoluteFilePath() : QString();
    QString why;
    if (!daemon.listen(socketPath, controlPath, &why)) return fail(why);
    // Attached before the event loop runs, so even the first client sees them.
    for (const Device& device : devices) {
        const QString reply = daemon.attach(device);
        // attach() answers with text, as a command would; anything but "ok" ends the start instead
        // of leaving the device out.
        if (reply != QLatin1String("ok"))
            return fail(QStringLiteral("--device %1: %2").arg(device.id).arg(reply));
    }
    // Declared after the daemon and so destroyed before it, as the reference it holds requires.
    // Its notifier fires only inside exec(), so commands already waiting on stdin run after the
    // ready event is written.
    StdinCommands commands(daemon);

    QJsonObject ready{{"socket", socketPath}, {"format", plistFormatName(*format)}};
    if (!controlPath.isEmpty()) ready.insert(QStringLiteral("control"), controlPath);
    // Comes after listening and attaching, so a program that waits for this line can connect at
    // once and find the devices.
    writeEvent(QStringLiteral("ready"), ready);

    const int rc = app.exec();
    // The loop has ended by now, so no new commands are read from stdin while the daemon shuts
    // down, and the exit event follows its work.
    daemon.shutdown();
    writeEvent(QStringLiteral("exit"));
    return rc;
}

/*
 * Starts an X server as a child process, learns its display number through a pipe and ends it with
 * the object that owns it. The two start functions check what their server needs, build its
 * arguments and pass them to launch(), which forks, executes the program and waits for the number.
 * A failure gives null, with the reason in *why when the caller passed one. The returned object
 * owns both the process and the temporary directory, and an m_pid of -1 means there is no process
 * to signal.
 */
#include "XServer.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
// Applies to each of the two waits in stop(), so a server that ignores SIGTERM can hold it for 5
// seconds before SIGKILL is sent.
constexpr auto kStopTimeout = std::chrono::seconds(5);

// The dummy Xorg configuration shared with scripts/run-demo.sh.
const char kDummyConfigPath[] = VELMORA_SOURCE_DIR "/scripts/dummy-xorg.conf";

// Polls every 10 ms and also reaps the child, so no zombie stays behind. ECHILD means there is no
// such child left to wait for, which counts as ended. The child is looked at before the clock, so
// it is checked at least once.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::unique_ptr<XServer> XServer::startXvfb(QString* why, QSize screenSize,
                                            const QStringList& extraArguments) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        if (why) *why = QStringLiteral("Xvfb is not installed");
        return nullptr;
    }
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        if (why) *why = QStringLiteral("cannot make a temp dir: ") + dir->errorString();
        return nullptr;
    }
    // The form is width x height x depth: the default size gives "1440x900x24".
    const QString screen = QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height());
    // With -noreset the server keeps running unchanged when its last client disconnects, so a test
    // can connect several times in a row.
    QStringList arguments{QStringLiteral("-screen"),    QStringLiteral("0"),    screen,
                          QStringLiteral("-nolisten"),  QStringLiteral("tcp"),  QStringLiteral("-noreset"),
                          QStringLiteral("+extension"), QStringLiteral("RANDR")};
    arguments += extraArguments;
    const QString logPath = dir->filePath(QStringLiteral("Xvfb.log"));
    // Xvfb logs to stderr, which launch() redirects to a file, so the log path and the stderr path
    // are the same here.
    return launch(program, arguments, std::move(dir), logPath, logPath, why);
}

std::unique_ptr<XServer> XServer::startDummyXorg(QString* why) {
    if (geteuid() != 0) {
        if (why) *why = QStringLiteral("the dummy Xorg stand runs as root only");
        return nullptr;
    }
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xorg"));
    if (program.isEmpty()) {
        if (why) *why = QStringLiteral("Xorg is not installed");
        return nullptr;
    }
    if (!QFile::exists(QStringLiteral("/usr/lib/xorg/modules/drivers/dummy_drv.so"))) {
        if (why) *why = QStringLiteral("the Xorg dummy video driver is not installed");
        return nullptr;
    }
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        if (why) *why = QStringLiteral("cannot make a temp dir: ") + dir->errorString();
        return nullptr;
    }
    const QString configPath = QString::fromLocal8Bit(kDummyConfigPath);
    const QString configDir = dir->filePath(QStringLiteral("xorg.conf.d"));
    const QString logPath = dir->filePath(QStringLiteral("Xorg.log"));
    if (!QFile::exists(configPath)) {
        if (why) *why = QStringLiteral("missing ") + configPath;
        return nullptr;
    }
    // The directory stays empty. Passed as -configdir, it takes the place of the default one, so
    // snippets there do not mix with the shared configuration.
    if (mkdir(configDir.toLocal8Bit().constData(), 0700) != 0) {
        if (why) *why = QStringLiteral("cannot make ") + configDir;
        return nullptr;
    }
    const QStringList arguments{QStringLiteral("-noreset"),
                                QStringLiteral("-nolisten"),
                                QStringLiteral("tcp"),
                                QStringLiteral("-novtswitch"),
                                QStringLiteral("-sharevts"),
                                QStringLiteral("-config"),
                                configPath,
                                QStringLiteral("-configdir"),
                                configDir,
                                QStringLiteral("-logfile"),
                                logPath};
    // Xorg writes its log to the -logfile path itself, so its stderr needs a file of its own. That
    // second file is the one quoted when the start fails.
    const QString stderrPath = logPath + QStringLiteral(".stderr");
    return launch(program, arguments, std::move(dir), logPath, stderrPath, why);
}

// Takes over dir: it moves into the server object once the fork has succeeded, and on an earlier
// failure it is removed on return.
std::unique_ptr<XServer> XServer::launch(const QString& program, QStringList arguments,
                                         std::unique_ptr<QTemporaryDir> dir, QString logPath,
                                         QString stderrPath, QString* why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (why) *why = QStringLiteral("pipe failed: ") + QString::fromLocal8Bit(strerror(errno));
        return nullptr;
    }
    // The write end becomes fd 3 in the child; the server writes its display number there.
    arguments.prepend(QStringLiteral("3"));
    // Prepending the value first and the option second puts "-displayfd 3" ahead of the caller's
    // arguments.
    arguments.prepend(QStringLiteral("-displayfd"));

    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    // These pointers lead into storage, which must therefore be complete before this loop and stay
    // unchanged until execv(). The closing null marks the end of the list.
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const QByteArray logFile = stderrPath.toLocal8Bit();
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        if (why) *why = QStringLiteral("fork failed");
        return nullptr;
    }
    if (pid == 0) {
        // The server must not outlive a test binary that crashes. (The signal follows the thread
        // that forked: start stands from a thread that lives as long as they do.)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would ever come. A changed
        // parent process id reveals that case.
        if (getppid() != parent) _exit(127);
        // In its own process group, the server does not receive signals meant for the test's
        // group, such as Ctrl+C in a terminal.
        setpgid(0, 0);
        dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        const int err = open(logFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        execv(argv[0], argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    // While the parent held its own copy of the write end, read() could not report end of stream,
    // and a server that died early would cost the full start timeout.
    close(fds[1]);

    // From here on the object owns the child, so each later return path either hands it to the
    // caller or stops it.
    std::unique_ptr<XServer> server(new XServer);
    server->m_pid = pid;
    server->m_dir = std::move(dir);
    server->m_logPath = logPath;

    // Wait for "N\n" on the pipe; the server writes it once it accepts connections.
    QByteArray number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool done = false;
    while (!done) {
        // Worked out anew in each round, so interrupted calls and partial reads do not extend the
        // 20 seconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the server exited without a number
        number.append(buffer, n);
        // Only the newline proves the number complete: a lone "1" could be the start of "12".
        done = number.contains('\n');
    }
    close(fds[0]);
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (!done || !ok) {
        // Stopping comes before the log is read, so what the server writes while it ends can be
        // part of the tail.
        server->stop();
        if (why) {
            // The temp dir goes with the server, so the end of its log goes into the reason.
            QFile log(stderrPath);
            QByteArray tail;
            if (log.open(QIODevice::ReadOnly)) tail = log.readAll().right(600);
            *why = program + QStringLiteral(" did not report a display number: ") +
                   QString::fromLocal8Bit(tail).trimmed();
        }
        return nullptr;
    }
    // For "99" and a newline on the pipe this gives ":99".
    server->m_displayName = QStringLiteral(":") + QString::number(display);
    return server;
}

void XServer::freeze() {
    // The check matters: kill() with -1 would signal every process the user may signal.
    if (m_pid > 0) kill(m_pid, SIGSTOP);
}

void XServer::resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
}

void XServer::stop() {
    if (m_pid <= 0) return;
    // A frozen process does not act on SIGTERM until it continues, so without this the whole first
    // wait would be lost.
    resume();
    kill(m_pid, SIGTERM);
    if (!waitForExit(m_pid, kStopTimeout)) {
        kill(m_pid, SIGKILL);
        waitForExit(m_pid, kStopTimeout);
    }
    // Makes a second call do nothing and keeps later signals away from a process that might reuse
    // the number.
    m_pid = -1;
}

// Runs before m_dir is destroyed, so the server is stopped before its directory is deleted.
XServer::~XServer() {
    stop();
}

} // namespace velmora::test

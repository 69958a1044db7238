/*
 * Starts usbmuxd through unshare and a short shell script, then polls until its socket takes a
 * connection, the process ends or the time runs out. unshare, the shell and usbmuxd follow one
 * another by exec in one process, so one process id and one exit code stand for the whole chain.
 * That id also names the process group that stop() signals.
 */
#include "RealUsbmuxd.h"

#include "TestPaths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::test {

namespace {

constexpr int kPollMs = 10;

// Empty both for a file that cannot be opened and for an empty one; start() then leaves that part
// out of its reason.
QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

} // namespace

RealUsbmuxd::RealUsbmuxd() = default;

RealUsbmuxd::~RealUsbmuxd() {
    stop();
}

QString RealUsbmuxd::socketPath() const {
    return m_dir.filePath(QStringLiteral("usbmuxd"));
}

QString RealUsbmuxd::logText() const {
    return readFile(m_dir.filePath(QStringLiteral("usbmuxd.log")));
}

bool RealUsbmuxd::start(QString* whyNot, int timeoutMs) {
    auto fail = [whyNot](const QString& why) {
        if (whyNot) *whyNot = why;
        return false;
    };
    if (::geteuid() != 0)
        return fail(QStringLiteral("needs root: usbmuxd runs in a private mount namespace"));
    if (!m_dir.isValid()) return fail(QStringLiteral("no temporary directory: ") + m_dir.errorString());
    const QString usbmuxd = systemProgram(QStringLiteral("usbmuxd"));
    if (usbmuxd.isEmpty()) return fail(QStringLiteral("usbmuxd is not installed (Debian package usbmuxd)"));
    const QString unshare = systemProgram(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        return fail(QStringLiteral("unshare is not installed (Debian package util-linux)"));
    // /var/run is normally a link to /run; mount over whatever it really is.
    const QString runDir = QFileInfo(QStringLiteral("/var/run")).canonicalFilePath();
    if (runDir.isEmpty()) return fail(QStringLiteral("/var/run does not exist"));

    // Inside the namespace: our directory covers the run directory, so usbmuxd's socket, pid
    // file and (through the same path) its log land in it. Foreground, no user switch (that
    // user may not exist), no hotplug (there is no udev).
    const QString script = QStringLiteral(
        "mount --bind \"$1\" \"$2\" || exit 97\n"
        "exec \"$3\" --foreground --verbose --verbose --disable-hotplug --logfile \"$2/usbmuxd.log\"\n");
    m_process.setProgram(unshare);
    // The word after the script becomes $0, so the temporary directory is $1, the run directory $2
    // and usbmuxd $3. Private propagation keeps the bind mount from showing outside the namespace.
    m_process.setArguments({QStringLiteral("--mount"), QStringLiteral("--propagation"),
                            QStringLiteral("private"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                            script, QStringLiteral("sh"), m_dir.path(), runDir, usbmuxd});
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("stdout.txt")));
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.txt")));
    // A group of its own, so stopping it reaches whatever it starts.
    m_process.setChildProcessModifier([] { ::setsid(); });
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start %1: %2").arg(unshare, m_process.errorString()));
    // After setsid() the child leads a group whose id equals its process id, so this value serves
    // for both.
    m_pid = m_process.processId();

    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The file can exist before the daemon accepts, so only a completed connection counts. The
        // wait is at least 1 ms, which gives a socket found right at the deadline one try.
        if (QFileInfo::exists(socketPath())) {
            QLocalSocket probe;
            probe.connectToServer(socketPath());
            if (probe.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) return true;
        }
        // The exit code and stderr tell which stage failed: a refused mount makes the script exit
        // with 97, while a message starting with "unshare:" means the shell never ran.
        if (m_process.state() == QProcess::NotRunning) {
            const QString stderrText = readFile(m_dir.filePath(QStringLiteral("stderr.txt")));
            QString why;
            if (m_process.exitCode() == 97)
                why = QStringLiteral("cannot bind-mount over %1").arg(runDir);
            else if (stderrText.startsWith(QLatin1String("unshare:")))
                why = QStringLiteral("cannot make a private mount namespace (unshare not permitted here)");
            else
                why = QStringLiteral("usbmuxd ended early (exit code %1)").arg(m_process.exitCode());
            if (!stderrText.isEmpty()) why += QStringLiteral(": ") + stderrText;
            const QString log = logText();
            if (!log.isEmpty()) why += QStringLiteral("; log: ") + log.right(1000);
            // The process is gone and the system may reuse its id, so it must not be signalled
            // later.
            m_pid = 0;
            return fail(why);
        }
        if (deadline.hasExpired()) {
            // Stopped before the log is read, so the reason includes what the daemon wrote while
            // ending.
            stop();
            return fail(QStringLiteral("usbmuxd's socket did not appear in time; log: ") +
                        logText().right(1000));
        }
        // Serves as the pause between polls and also updates the process state without an event
        // loop. With 4 ms left it waits 4 ms, not 10.
        m_process.waitForFinished(int(qMin<qint64>(kPollMs, deadline.remainingTime())));
    }
}

void RealUsbmuxd::stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    // A negative id addresses the whole group. The check for a positive id matters, because kill()
    // with 0 would signal the test's own group.
    if (m_pid > 0) ::kill(-pid_t(m_pid), SIGTERM);
    if (!m_process.waitForFinished(3000)) {
        if (m_pid > 0) ::kill(-pid_t(m_pid), SIGKILL);
        // Also reaches a process whose id was never stored, as when waitForStarted() timed out.
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    m_pid = 0;
}

} // namespace velmora::test

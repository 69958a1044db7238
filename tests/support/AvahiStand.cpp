/*
 * Runs a private D-Bus system bus with an avahi-daemon on it, and points the test process at that
 * bus through DBUS_SYSTEM_BUS_ADDRESS. The start method brings up the bus, sets the variable,
 * writes the Avahi configuration and hands the remaining time to startDaemon. The daemon can be
 * stopped and started again on the same bus, with a new log file for each run. The variable
 * belongs to the whole process, so code under test has to connect after start; the destructor puts
 * the old value back.
 */
#include "AvahiStand.h"

#include "TestPaths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <atomic>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::test {

namespace {

constexpr int kPollMs = 10;

// A file that cannot be opened reads as empty, so the polling code can treat a log that does not
// exist yet as one without the awaited line.
QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeFile(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// Expects a process that called setsid(), which makes its pid the id of its group, so the negative
// pid reaches its children too. A process that has already ended is left alone. The checks for pid
// > 0 matter because kill() with 0 would signal the test's own group.
void stopGroup(QProcess& process, qint64& pid) {
    if (process.state() == QProcess::NotRunning) return;
    if (pid > 0) ::kill(-pid_t(pid), SIGTERM);
    if (!process.waitForFinished(3000)) {
        if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
        // Reaches the leader even when pid is 0 and no group could be signalled.
        process.kill();
        process.waitForFinished(3000);
    }
    pid = 0;
}

} // namespace

AvahiStand::AvahiStand() = default;

AvahiStand::~AvahiStand() {
    // The daemon goes first, while the bus it is connected to still runs.
    stopDaemon();
    // A local copy, because stopGroup takes the pid by reference and resets it.
    qint64 busPid = bus_.processId();
    stopGroup(bus_, busPid);
    // Stays false when start failed before changing the variable, and then there is nothing to
    // restore. The separate hadAddress_ tells a variable that was unset from one that was set but
    // empty.
    if (addressSet_) {
        if (hadAddress_)
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_);
        else
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

QString AvahiStand::busAddress() const {
    return QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("bus"));
}

// Reads the log of the latest run, since startDaemon raises daemonRuns_ before it names the file.
QString AvahiStand::daemonLog() const {
    return readFile(dir_.filePath(QStringLiteral("avahi-%1.log").arg(daemonRuns_)));
}

bool AvahiStand::start(QString* whyNot, int timeoutMs) {
    auto fail = [whyNot](const QString& why) {
        if (whyNot) *whyNot = why;
        return false;
    };
    if (::geteuid() != 0)
        return fail(QStringLiteral("needs root: avahi-daemon runs in a private mount namespace"));
    if (!dir_.isValid()) return fail(QStringLiteral("no temporary directory: ") + dir_.errorString());
    const QString dbusDaemon = systemProgram(QStringLiteral("dbus-daemon"));
    if (dbusDaemon.isEmpty())
        return fail(QStringLiteral("dbus-daemon is not installed (Debian package dbus)"));
    if (systemProgram(QStringLiteral("avahi-daemon")).isEmpty())
        return fail(QStringLiteral("avahi-daemon is not installed (Debian package avahi-daemon)"));
    if (systemProgram(QStringLiteral("unshare")).isEmpty())
        return fail(QStringLiteral("unshare is not installed (Debian package util-linux)"));

    // A system bus anyone here may own names on and talk over: only this test's processes reach it.
    const QString busConfig = dir_.filePath(QStringLiteral("bus.conf"));
    if (!writeFile(busConfig,
                   QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>system</type><listen>%1</listen><auth>EXTERNAL</auth>\n"
                       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                       "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
                       "</busconfig>\n")
                       .arg(busAddress())))
        return fail(QStringLiteral("cannot write the bus configuration"));
    bus_.setProgram(dbusDaemon);
    // With --nofork the bus remains the direct child, so its pid is still the group id that
    // stopGroup signals.
    bus_.setArguments({QStringLiteral("--config-file=") + busConfig, QStringLiteral("--nofork")});
    bus_.setStandardOutputFile(dir_.filePath(QStringLiteral("bus.out")));
    bus_.setStandardErrorFile(dir_.filePath(QStringLiteral("bus.err")));
    bus_.setChildProcessModifier([] { ::setsid(); });
    bus_.start();
    if (!bus_.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start dbus-daemon: ") + bus_.errorString());
    // Covers both the wait for the socket and the start of Avahi: with 10000 ms, a socket that
    // appears after 200 ms leaves about 9800 ms for startDaemon.
    const QDeadlineTimer deadline(timeoutMs);
    while (!QFileInfo::exists(dir_.filePath(QStringLiteral("bus")))) {
        if (bus_.state() == QProcess::NotRunning)
            return fail(QStringLiteral("dbus-daemon ended early: ") +
                        readFile(dir_.filePath(QStringLiteral("bus.err"))));
        if (deadline.hasExpired()) return fail(QStringLiteral("the bus socket did not appear in time"));
        // Serves as the pause between checks. It returns early when the bus ends, and it updates
        // the state tested above without an event loop.
        bus_.waitForFinished(kPollMs);
    }

    // The old value has to be saved before the next lines overwrite it. This happens only once the
    // socket exists, so a bus that failed to start leaves the environment untouched.
    hadAddress_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    savedAddress_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().toLocal8Bit());
    addressSet_ = true;

    // Stands of tests running side by side share the loopback interface and see each other's announcements: a
    // host name of its own keeps one stand from renaming itself (and withdrawing its services) on a conflict.
    static std::atomic<int> stands{0};
    // The pid separates test processes and the counter separates stands within one process, for
    // example velmora-stand-4242-1 and velmora-stand-4242-2.
    const QString hostName = QStringLiteral("velmora-stand-%1-%2").arg(::getpid()).arg(++stands);
    const QString avahiConfig = dir_.filePath(QStringLiteral("avahi.conf"));
    if (!writeFile(avahiConfig,
                   QStringLiteral("[server]\nhost-name=%1\nuse-ipv4=yes\nuse-ipv6=no\n"
                                  "allow-interfaces=lo\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                                  "[wide-area]\nenable-wide-area=no\n"
                                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
                       .arg(hostName)))
        return fail(QStringLiteral("cannot write the avahi configuration"));
    // The script in startDaemon mounts this directory over /run, so it has to exist before the
    // daemon starts.
    QDir(dir_.path()).mkpath(QStringLiteral("run"));
    // When the time is already used up, startDaemon still gets 1 ms.
    return startDaemon(whyNot, int(qMax<qint64>(1, deadline.remainingTime())));
}

// Relies on the configuration and the run directory that start has made, and returns true once the
// daemon reports in its log that it is up.
bool AvahiStand::startDaemon(QString* whyNot, int timeoutMs) {
    auto fail = [whyNot](const QString& why) {
        if (whyNot) *whyNot = why;
        return false;
    };
    ++daemonRuns_;
    const QString log = dir_.filePath(QStringLiteral("avahi-%1.log").arg(daemonRuns_));
    // Our directory covers /run inside the namespace, so the daemon's pid file and socket stay ours.
    const QString script = QStringLiteral("mount --bind \"$1\" /run || exit 97\n"
                                          "mkdir -p /run/avahi-daemon\n"
                                          "exec \"$2\" --no-drop-root --no-chroot --no-rlimits -f \"$3\"\n");
    // unshare replaces itself with the shell, and the shell's exec replaces it with avahi-daemon.
    // The pid stays the same throughout, so daemonPid_ and the exit code belong to the daemon.
    daemon_.setProgram(systemProgram(QStringLiteral("unshare")));
    // The "sh" after the script fills $0, so the run directory is $1, the daemon's path $2 and the
    // configuration $3. Passed this way, the paths need no quoting inside the script text. Private
    // propagation keeps the mount from showing up outside the namespace.
    daemon_.setArguments({QStringLiteral("--mount"), QStringLiteral("--propagation"),
                          QStringLiteral("private"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                          QStringLiteral("sh"), dir_.filePath(QStringLiteral("run")),
                          systemProgram(QStringLiteral("avahi-daemon")),
                          dir_.filePath(QStringLiteral("avahi.conf"))});
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    daemon_.setStandardOutputFile(log);
    daemon_.setChildProcessModifier([] { ::setsid(); });
    daemon_.start();
    if (!daemon_.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start unshare: ") + daemon_.errorString());
    daemonPid_ = daemon_.processId();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Each run writes to its own log, so this line cannot come from an earlier run.
        if (readFile(log).contains(QLatin1String("Server startup complete"))) return true;
        if (daemon_.state() == QProcess::NotRunning) {
            daemonPid_ = 0;
            // 97 is the code the script itself exits with when its mount fails, before
            // avahi-daemon runs.
            if (daemon_.exitCode() == 97) return fail(QStringLiteral("cannot bind-mount over /run"));
            return fail(QStringLiteral("avahi-daemon ended early (exit code %1): %2")
                            .arg(daemon_.exitCode())
                            .arg(readFile(log).right(1000)));
        }
        if (deadline.hasExpired()) {
            // Stopping first means that the log read next also holds what the daemon wrote while
            // it was ending.
            stopDaemon();
            return fail(QStringLiteral("avahi-daemon did not start in time: ") + readFile(log).right(1000));
        }
        daemon_.waitForFinished(kPollMs);
    }
}

void AvahiStand::stopDaemon() {
    stopGroup(daemon_, daemonPid_);
}

} // namespace velmora::test

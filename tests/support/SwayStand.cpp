/*
 * Runs a private headless Sway as an unprivileged user inside temporary directories and hands a
 * test what it needs to talk to it. start prepares the directory, its permissions and the config,
 * then launch starts the process and polls until both sockets exist and a version query is
 * answered. launch fills in the socket paths and the version, which command and clientEnvironment
 * then rely on. restartSway kills the process and goes through launch again with the same config
 * and runtime directory, so socket files and log text of earlier runs are still there.
 */
#include "SwayStand.h"

#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::test {

namespace {
// launch applies this twice, once to the process start and once to the wait for the sockets, so a
// failing start can take about 40 s.
constexpr int kStartTimeoutMs = 20000;
}

std::unique_ptr<SwayStand> SwayStand::start(QString* why) {
    for (const char* program : {"sway", "swaymsg", "setpriv"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return nullptr;
        }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<SwayStand> stand(new SwayStand);
    if (!stand->m_dir.isValid() || !stand->m_clientRuntime.isValid()) {
        *why = QStringLiteral("cannot make a temp dir");
        return nullptr;
    }
    const QString root = stand->m_dir.path();
    // Sway's user must enter the folder to reach its runtime directory and config.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    stand->m_runtimeDir = root + QStringLiteral("/run");
    QDir().mkpath(stand->m_runtimeDir);
    if (::chown(QFile::encodeName(stand->m_runtimeDir).constData(), kUid, kUid) != 0) {
        *why = QStringLiteral("cannot give the runtime directory to uid %1 (not root?)").arg(kUid);
        return nullptr;
    }
    // After the chown this leaves the directory to Sway's user alone; root still gets in because
    // it passes permission checks.
    QFile::setPermissions(stand->m_runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(root + QStringLiteral("/config"));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write("output HEADLESS-1 resolution 1440x900 position 0 0\n") < 0) {
        *why = QStringLiteral("cannot write Sway's config");
        return nullptr;
    }
    // Closing flushes the buffered text, so it is on disk before Sway reads it.
    config.close();
    config.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    // On failure the stand goes out of scope, and its destructor ends a Sway that is still
    // running.
    if (!stand->launch(config.fileName(), why)) return nullptr;
    return stand;
}

bool SwayStand::launch(const QString& config, QString* why) {
    const QString root = m_dir.path();
    // Starts empty instead of from the test's environment, so a DISPLAY or WAYLAND_DISPLAY set
    // there does not reach Sway.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), m_runtimeDir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    m_sway.setProcessEnvironment(env);
    m_sway.setWorkingDirectory(root);
    m_sway.setProcessChannelMode(QProcess::MergedChannels);
    m_sway.setStandardOutputFile(root + QStringLiteral("/sway.log"), QIODevice::Append); // both runs
    m_sway.setStandardInputFile(QProcess::nullDevice());
    // setpriv sets the death signal after it changed the user, so Sway does not outlive a crashed test.
    m_sway.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=%1").arg(kUid), QStringLiteral("--regid=%1").arg(kUid),
                  QStringLiteral("--clear-groups"), QStringLiteral("--pdeathsig=KILL"),
                  QStringLiteral("sway"), QStringLiteral("-c"), config});
    // This only proves that setpriv was started. A Sway that then exits shows up as NotRunning in
    // the wait below.
    if (!m_sway.waitForStarted(kStartTimeoutMs)) {
        *why = QStringLiteral("sway did not start: ") + m_sway.errorString();
        return false;
    }
    const QDir runtime(m_runtimeDir);
    const bool ready = waitUntil(
        [&] {
            // True here only ends the wait early when the process has died; the check after the
            // wait turns it into a failure.
            if (m_sway.state() == QProcess::NotRunning) return true;
            // By its process id: a Sway that was killed before left its socket behind.
            const QStringList ipc = runtime.entryList(
                {QStringLiteral("sway-ipc.%1.%2.sock").arg(kUid).arg(m_sway.processId())}, QDir::System);
            // The newest: a killed Sway leaves its socket file behind.
            const QStringList wayland =
                runtime.entryList({QStringLiteral("wayland-?")}, QDir::System, QDir::Time);
            // setpriv replaces itself with Sway, so the process id stays the same: process 4321
            // gives sway-ipc.65534.4321.sock. The pattern wayland-? matches wayland-1 but not
            // wayland-1.lock, and QDir::System is what makes the listing include sockets.
            if (ipc.isEmpty() || wayland.isEmpty()) return false;
            m_ipcSocket = runtime.filePath(ipc.first());
            m_waylandSocket = QFile::encodeName(runtime.filePath(wayland.first()));
            // A socket file can exist before Sway answers on it. An empty or unparsable answer
            // leaves the version empty, and the wait goes round again.
            const QJsonObject version =
                QJsonDocument::fromJson(command({}, QStringLiteral("get_version"))).object();
            m_version = version.value(QLatin1String("human_readable")).toString();
            return !m_version.isEmpty();
        },
        kStartTimeoutMs);
    if (!ready || m_sway.state() == QProcess::NotRunning) {
        *why = QStringLiteral("sway did not come up: ") + swayLog().right(600);
        return false;
    }
    return true;
}

bool SwayStand::restartSway(QString* why, bool newWaylandName) {
    killSway();
    if (newWaylandName) {
        // libwayland takes a name only with its lock file; the killed Sway's lock went with it.
        if (m_heldName >= 0) ::close(m_heldName);
        // For a socket wayland-1 this locks wayland-1.lock. O_CLOEXEC matters because an flock
        // lives as long as any inherited copy of its descriptor. Only one name is held at a time,
        // so another restart of this kind frees the earlier one.
        m_heldName = ::open((m_waylandSocket + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_heldName < 0 || ::flock(m_heldName, LOCK_EX | LOCK_NB) != 0) {
            *why = QStringLiteral("cannot hold the lock of %1").arg(QString::fromLocal8Bit(m_waylandSocket));
            return false;
        }
    }
    // Cleared so that a failed launch does not leave the old Sway's values behind.
    m_ipcSocket.clear();
    m_version.clear();
    return launch(m_dir.filePath(QStringLiteral("config")), why);
}

QProcessEnvironment SwayStand::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString::fromLocal8Bit(m_waylandSocket));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_clientRuntime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    // Sway asks for client-side decorations, and Qt 6.4's own crash in its shared-memory backing store.
    env.insert(QStringLiteral("QT_WAYLAND_DISABLE_WINDOWDECORATION"), QStringLiteral("1"));
    return env;
}

QByteArray SwayStand::command(const QString& text, const QString& type) const {
    QProcess swaymsg;
    QStringList arguments{QStringLiteral("-s"), m_ipcSocket, QStringLiteral("-r"), QStringLiteral("-t"),
                          type};
    // get_version takes no text, so an empty one is left out rather than passed as an empty
    // argument.
    if (!text.isEmpty()) arguments << text;
    swaymsg.start(QStringLiteral("swaymsg"), arguments);
    // A stopped Sway must not hang the test: swaymsg's answer has a deadline too.
    if (!swaymsg.waitForFinished(5000)) {
        // Also reached when swaymsg could not be started; the caller gets an empty answer either
        // way.
        swaymsg.kill();
        swaymsg.waitForFinished(1000);
        return {};
    }
    return swaymsg.readAllStandardOutput();
}

// SIGKILL gives Sway no chance to remove its socket files, which is why launch has to tell old
// ones from new.
void SwayStand::killSway() {
    ::kill(pid_t(m_sway.processId()), SIGCONT);
    m_sway.kill();
    m_sway.waitForFinished(5000);
}

QString SwayStand::swayLog() const {
    QFile log(m_dir.filePath(QStringLiteral("sway.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
}

SwayStand::~SwayStand() {
    if (m_heldName >= 0) ::close(m_heldName);
    if (m_sway.state() == QProcess::NotRunning) return;
    ::kill(pid_t(m_sway.processId()), SIGCONT); // a test may have stopped it
    // A stopped process would keep SIGTERM pending, hence the SIGCONT first. Sway gets 5 s to end
    // by itself before it is killed.
    m_sway.terminate();
    if (!m_sway.waitForFinished(5000)) {
        m_sway.kill();
        m_sway.waitForFinished(5000);
    }
}

} // namespace velmora::test

/*
 * Builds a private desktop session out of real processes and runs client programs in it. Each part
 * starts after the one it depends on: the bus, PipeWire, WirePlumber, then Mutter. They all go
 * through launch(), which gives them the environment start() prepared and keeps the running
 * process in m_processes, the list that restarts, pid lookups and the destructor work from. A
 * started process is not yet a usable one, so the bus, PipeWire and Mutter are also waited for by
 * their socket or bus names. StandClient starts a program against that environment and turns its
 * output into lines a test can wait for.
 */
#include "MutterStand.h"

#include "Wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmora::test {

namespace {
// Applies to each wait separately, so a start that fails late can take several times this long.
constexpr int kStartTimeoutMs = 20000;

// SIGTERM, then SIGKILL when that is not enough.
void end(QProcess& p) {
    // processId() is 0 for a process that does not run, and kill(0, ...) would signal the test's
    // own process group.
    if (p.state() == QProcess::NotRunning) return;
    // A part a test stopped would not end on SIGTERM.
    ::kill(pid_t(p.processId()), SIGCONT);
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}
} // namespace

// Every early return destroys the stand, whose destructor ends the parts launched so far, so a
// failed start leaves no half session behind.
std::unique_ptr<MutterStand> MutterStand::start(QString* why, const QProcessEnvironment& mutterEnvironment) {
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return nullptr;
        }
    }
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<MutterStand> stand(new MutterStand);
    if (!stand->m_dir.isValid()) {
        *why = QStringLiteral("cannot make a temp dir");
        return nullptr;
    }
    const QString root = stand->m_dir.path();
    stand->m_runtimeDir = root + QStringLiteral("/run");
    QDir().mkpath(stand->m_runtimeDir);
    // The XDG rules want the runtime directory open to its owner only (0700), while mkpath()
    // leaves the mode to the umask.
    QFile::setPermissions(stand->m_runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* sub : {"home", "config", "state", "data", "cache"})
        QDir().mkpath(root + QLatin1Char('/') + QString::fromLatin1(sub));
    // No Bluetooth for the stand: WirePlumber 0.4's Bluetooth monitor brings its logind seat watch, and
    // WirePlumber quits at once where logind has left no /run/systemd (a container, a chroot).
    const QString bluetooth = root + QStringLiteral("/config/wireplumber/bluetooth.lua.d");
    QDir().mkpath(bluetooth);
    QFile noBluetooth(bluetooth + QStringLiteral("/80-no-bluetooth.lua"));
    if (!noBluetooth.open(QIODevice::WriteOnly) || noBluetooth.write("bluez_monitor.enabled = false\n") < 0) {
        *why = QStringLiteral("cannot write WirePlumber's settings");
        return nullptr;
    }
    // The line may still sit in QFile's buffer; closing writes it out before WirePlumber starts
    // and reads its settings.
    noBluetooth.close();
    const QString busSocket = root + QStringLiteral("/bus");
    stand->m_busAddress = QStringLiteral("unix:path=") + busSocket;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited values would lead the parts and clients to the display or PipeWire of the session
    // the tests run in.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                             "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), stand->m_runtimeDir);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), stand->m_busAddress);
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    // The memory backend keeps GSettings changes inside each process, away from the user's dconf
    // database.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    stand->m_environment = env;

    // With --nofork the daemon stays the direct child, so QProcess can watch it and end it.
    if (!stand->launch(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--address=") + stand->m_busAddress},
                       QStringLiteral("dbus.log"), why))
        return nullptr;
    // launch() only proves that the program was executed; the socket file shows that the bus has
    // got as far as binding its address.
    if (!waitUntil([&] { return QFile::exists(busSocket); }, kStartTimeoutMs)) {
        *why = QStringLiteral("the session bus did not start");
        return nullptr;
    }
    if (!stand->launch(QStringLiteral("pipewire"), {}, QStringLiteral("pipewire.log"), why)) return nullptr;
    if (!waitUntil([&] { return QFile::exists(stand->pipewireRemote()); }, kStartTimeoutMs)) {
        *why = QStringLiteral("PipeWire did not start");
        return nullptr;
    }
    if (!stand->launch(QStringLiteral("wireplumber"), {}, QStringLiteral("wireplumber.log"), why))
        return nullptr;
    // Kept in the stand because restartMutter() must give the next compositor the same variables.
    stand->m_mutterEnvironment = mutterEnvironment;
    if (!stand->startMutter(why)) return nullptr;
    return stand;
}

// Mutter counts as up once it owns all three bus names below, which is checked over a temporary
// connection to the private bus.
bool MutterStand::startMutter(QString* why, bool append) {
    if (!launch(QStringLiteral("mutter"),
                {QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--no-x11"),
                 QStringLiteral("--virtual-monitor"), QStringLiteral("1440x900")},
                QStringLiteral("mutter.log"), why, m_mutterEnvironment, append))
        return false;

    // Qt keeps bus connections by name for the whole process, and connecting under a name in use
    // returns the old connection, perhaps to another stand's bus. The first start uses
    // mutter-stand-1, a restart or a second stand mutter-stand-2.
    static std::atomic<int> counter{0};
    const QString connectionName = QStringLiteral("mutter-stand-%1").arg(++counter);
    bool ready = false;
    {
        // Scoped so that this reference is gone before disconnectFromBus(), as Qt closes a
        // connection only when its last reference is dropped.
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, connectionName);
        // The order matters: interface() is null on a connection that failed.
        ready =
            bus.isConnected() &&
            waitUntil(
                [&] {
                    for (const char* name : {"org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.ScreenCast",
                                             "org.gnome.Mutter.RemoteDesktop"})
                        if (!bus.interface()->isServiceRegistered(QString::fromLatin1(name))) return false;
                    return true;
                },
                kStartTimeoutMs);
    }
    QDBusConnection::disconnectFromBus(connectionName);
    if (!ready) {
        *why = QStringLiteral("mutter did not come up: ") + mutterLog().right(600);
        return false;
    }
    return true;
}

bool MutterStand::restartMutter(QString* why) {
    killMutter();
    // pidOf() returns the first entry that matches, so the dead compositor must leave the list
    // before its successor joins it.
    std::erase_if(m_processes, [](const std::unique_ptr<QProcess>& p) {
        return p->program() == QLatin1String("mutter") && p->state() == QProcess::NotRunning;
    });
    return startMutter(why, /*append=*/true);
}

bool MutterStand::launch(const QString& program, const QStringList& arguments, const QString& logName,
                         QString* why, const QProcessEnvironment& extra, bool append) {
    auto process = std::make_unique<QProcess>();
    // Works on a copy, so the extra variables, which win over session ones of the same name, do
    // not reach other parts or clients.
    QProcessEnvironment environment = m_environment;
    environment.insert(extra);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(m_dir.filePath(logName), append ? QIODevice::Append : QIODevice::Truncate);
    process->setStandardInputFile(QProcess::nullDevice());
    // A part of the stand must not outlive a test binary that crashes.
    process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(program, arguments);
    if (!process->waitForStarted(kStartTimeoutMs)) {
        *why = QStringLiteral("%1 did not start: %2").arg(program, process->errorString());
        return false;
    }
    // Only a process that started gets here; one that failed is destroyed on return and is never
    // listed.
    m_processes.push_back(std::move(process));
    return true;
}

QString MutterStand::mutterLog() const {
    QFile log(m_dir.filePath(QStringLiteral("mutter.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
}

// SIGKILL also ends a stopped process, so no SIGCONT is needed here. The ended entry stays in the
// list, and pidOf() gives 0 for it.
void MutterStand::killMutter() {
    for (auto& p : m_processes)
        if (p->program() == QLatin1String("mutter")) {
            p->kill();
            p->waitForFinished(5000);
        }
}

bool MutterStand::restartPipeWire(QString* why) {
    // WirePlumber goes first because it is a client of PipeWire.
    const QStringList parts{QStringLiteral("wireplumber"), QStringLiteral("pipewire")};
    for (const QString& part : parts)
        for (auto it = m_processes.begin(); it != m_processes.end(); ++it)
            if ((*it)->program() == part) {
                end(**it);
                // Erasing invalidates the iterator, so the loop has to be left at once.
                m_processes.erase(it);
                break;
            }
    // A stale socket file would also satisfy the wait below before the new PipeWire is listening.
    QFile::remove(pipewireRemote()); // left behind when PipeWire had to be killed
    if (!launch(QStringLiteral("pipewire"), {}, QStringLiteral("pipewire.log"), why, {}, true)) return false;
    if (!waitUntil([&] { return QFile::exists(pipewireRemote()); }, kStartTimeoutMs)) {
        *why = QStringLiteral("PipeWire did not start again");
        return false;
    }
    return launch(QStringLiteral("wireplumber"), {}, QStringLiteral("wireplumber.log"), why, {}, true);
}

qint64 MutterStand::pidOf(const QString& program) const {
    for (const auto& p : m_processes)
        if (p->program() == program) return p->processId();
    return 0;
}

// Ends the parts newest first. The bus is never restarted, so it stays at the front and goes last,
// after everything that uses it. The temporary directory is removed only after this body has run.
MutterStand::~MutterStand() {
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it)
        end(**it);
}

namespace {

QProcessEnvironment onWayland(QProcessEnvironment env, bool wayland) {
    if (wayland) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    return env;
}

} // namespace

StandClient::StandClient(const MutterStand& stand, const QString& program, const QStringList& arguments,
                         bool wayland)
    : StandClient(onWayland(stand.environment(), wayland), program, arguments) {}

// Standard error goes straight to the test's own, which leaves standard output for waitForLine().
StandClient::StandClient(const QProcessEnvironment& environment, const QString& program,
                         const QStringList& arguments) {
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child before the program does. The kernel ties this signal to the thread that
    // started the child, so that thread must live as long as the client.
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Does not wait for the start: a program that cannot run shows up as an empty result from
    // waitForLine().
    m_process.start(program, arguments);
}

StandClient::~StandClient() {
    kill();
}

// Lines that do not match are kept for later calls. With "size 10" and "frame 1" read, waiting for
// "frame" takes "frame 1" and leaves "size 10".
std::optional<QString> StandClient::waitForLine(const QString& prefix, int timeoutMs) {
    std::optional<QString> found;
    waitUntil(
        [&] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
            for (int i = 0; i < m_lines.size(); ++i)
                if (m_lines[i].startsWith(prefix)) {
                    found = m_lines.takeAt(i);
                    return true;
                }
            // Ends the wait early with found still empty. It comes after the search, so the last
            // lines of a client that has ended can still be taken.
            return m_process.state() == QProcess::NotRunning && !m_process.canReadLine();
        },
        timeoutMs);
    return found;
}

void StandClient::write(const QByteArray& line) {
    m_process.write(line + '\n');
    // Pushes the line into the pipe now, without needing the event loop to run.
    m_process.waitForBytesWritten(5000);
}

void StandClient::kill() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

} // namespace velmora::test

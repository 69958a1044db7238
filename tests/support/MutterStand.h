#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::test {

// A headless GNOME Wayland session for one test: a private session bus, PipeWire, WirePlumber and
// `mutter --headless --wayland --no-x11 --virtual-monitor 1440x900`, all with a runtime directory and
// home of their own. Everything is stopped by the destructor.
class MutterStand {
  public:
    // Null with the reason when a part is not installed or does not come up, so tests can skip.
    // mutterEnvironment: variables for the compositor's process only (a benchmark trying allocator
    // settings), on top of the session's.
    static std::unique_ptr<MutterStand> start(QString* why,
                                              const QProcessEnvironment& mutterEnvironment = {});
    ~MutterStand();
    MutterStand(const MutterStand&) = delete;
    MutterStand& operator=(const MutterStand&) = delete;

    QString busAddress() const { return m_busAddress; }
    QString runtimeDir() const { return m_runtimeDir; }
    QString pipewireRemote() const { return m_runtimeDir + QStringLiteral("/pipewire-0"); }
    // What a client of this session needs: the bus, the runtime directory (Wayland and PipeWire
    // sockets) and a home of its own.
    QProcessEnvironment environment() const { return m_environment; }
    // Mutter's own output, for failure messages.
    QString mutterLog() const;
    // Ends the compositor as a crash would (the bus and PipeWire stay).
    void killMutter();
    // Kills the compositor and starts a new one on the same bus and PipeWire, as a session whose shell
    // crashed and came back; false with the reason when the new one does not take Mutter's names.
    bool restartMutter(QString* why);
    // The compositor's process id (0 when it does not run), for a test that stops it (SIGSTOP) as a hung
    // compositor; the stand continues it (SIGCONT) before it ends it.
    qint64 mutterPid() const { return pidOf(QStringLiteral("mutter")); }
    // The process id of one of the session's parts ("pipewire", "mutter"...), 0 when it does not run: a
    // test that kills or stops it. Stopped parts are continued before the stand ends them.
    qint64 pidOf(const QString& program) const;
    // Stops PipeWire and WirePlumber (SIGTERM, as a service manager restarting them does) and starts
    // them again; false with the reason when they do not come back.
    bool restartPipeWire(QString* why);

  private:
    MutterStand() = default;
    bool startMutter(QString* why, bool append = false);
    // append: the log goes on after what an earlier run of the program wrote.
    bool launch(const QString& program, const QStringList& arguments, const QString& logName, QString* why,
                const QProcessEnvironment& extra = {}, bool append = false);

    QTemporaryDir m_dir;
    QString m_runtimeDir;
    QString m_busAddress;
    QProcessEnvironment m_environment;
    QProcessEnvironment m_mutterEnvironment;
    std::vector<std::unique_ptr<QProcess>> m_processes; // in start order
};

// A client process in a stand's session (picture_client, tests/mutter's test client); its output lines are
// kept.
class StandClient {
  public:
    // wayland: the client is a Qt GUI program on the stand's compositor.
    StandClient(const MutterStand& stand, const QString& program, const QStringList& arguments, bool wayland);
    // A client of any stand: its environment says which display server it reaches.
    StandClient(const QProcessEnvironment& environment, const QString& program, const QStringList& arguments);
    ~StandClient();
    StandClient(const StandClient&) = delete;
    StandClient& operator=(const StandClient&) = delete;

    // Takes the first line starting with prefix that was not taken before, waiting for it (the event loop
    // runs meanwhile); empty when the client ended or the time ran out first.
    std::optional<QString> waitForLine(const QString& prefix, int timeoutMs = 20000);
    // Writes one line to the client's standard input.
    void write(const QByteArray& line);
    // SIGKILL, and waits for the end.
    void kill();

  private:
    QProcess m_process;
    QStringList m_lines;
};

} // namespace velmora::test

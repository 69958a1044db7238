#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

namespace velmora::test {

// The built velmora binary for one test: its own XDG_CONFIG_HOME and XDG_RUNTIME_DIR (so settings,
// the autostart entry and the single-instance socket are private), its output in a file read as it grows.
class VelmoraProcess {
  public:
    VelmoraProcess();
    ~VelmoraProcess();

    static QString binaryPath();
    // Runs this program with these leading arguments instead of the built velmora (an installed one, a
    // wrapper).
    void setCommand(const QString& program, const QStringList& leadingArguments = {});

    QProcessEnvironment& environment() { return env_; }
    QString configHome() const { return dir_.filePath(QStringLiteral("config")); }
    QString runtimeDir() const { return dir_.filePath(QStringLiteral("runtime")); }

    bool start(const QStringList& arguments, QString* why);
    // The first output line at index >= from that matches; the event loop runs meanwhile.
    std::optional<QString> waitForLine(const QRegularExpression& pattern, int timeoutMs = 10000,
                                       int from = 0);
    QStringList lines();
    QString output();
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    qint64 processId() const { return process_.processId(); }
    // SIGTERM, then waits; the exit code, or -1 when it had to be killed.
    int stop(int timeoutMs = 10000);
    // Sends a signal and returns at once.
    void signal(int signo);
    // Waits for the process to end by itself; false when it still runs.
    bool waitForExit(int timeoutMs);
    // It ended by a signal rather than by exiting.
    bool endedBySignal() const { return !isRunning() && process_.exitStatus() == QProcess::CrashExit; }
    // SIGKILL, as a crash would end it: nothing of its own shutdown runs.
    void kill();
    // Runs the binary once more with the same environment (a second launch) and returns its exit code and
    // output.
    int runOnce(const QStringList& arguments, QString* output, int timeoutMs = 15000);
    // The same, with standard output and standard error apart (standardError null: together, in order).
    int runOnce(const QStringList& arguments, QString* standardOutput, QString* standardError,
                int timeoutMs = 15000);

  private:
    void poll();

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QString program_ = binaryPath();
    QStringList leadingArguments_;
    QProcess process_;
    QFile out_;
    QByteArray partial_;
    QStringList lines_;
};

} // namespace velmora::test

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

    QProcessEnvironment& environment() { return env_; }
    QString configHome() const { return dir_.filePath(QStringLiteral("config")); }
    QString runtimeDir() const { return dir_.filePath(QStringLiteral("runtime")); }

    bool start(const QStringList& arguments, QString* why);
    // The first output line at index >= from that matches; the event loop runs meanwhile.
    std::optional<QString> waitForLine(const QRegularExpression& pattern, int timeoutMs = 10000, int from = 0);
    QStringList lines();
    QString output();
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    // SIGTERM, then waits; the exit code, or -1 when it had to be killed.
    int stop(int timeoutMs = 10000);
    // SIGKILL, as a crash would end it: nothing of its own shutdown runs.
    void kill();
    // Runs the binary once more with the same environment (a second launch) and returns its exit code and output.
    int runOnce(const QStringList& arguments, QString* output, int timeoutMs = 15000);

private:
    void poll();

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QProcess process_;
    QFile out_;
    QByteArray partial_;
    QStringList lines_;
};

} // namespace velmora::test

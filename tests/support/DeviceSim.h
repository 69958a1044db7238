#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::test {

// Runs the built velmora-device (the simulated tablet) for one test: its own temp dir, control
// socket and endpoint (a free TCP port, or a Unix socket in the temp dir). Its stdout goes to a
// file that is read as it grows, so a test that is busy elsewhere can never block the device on
// a full pipe. The destructor asks it to quit and kills it if it does not (see expectCleanExit).
class DeviceSim {
  public:
    struct Options {
        QStringList args;          // extra arguments: --model, --screen, --silent, --max-frame, --script ...
        bool unixEndpoint = false; // listen on a Unix socket instead of tcp:0
        int startTimeoutMs = 15000;
        // The destructor fails the running test when the device does not quit with exit code 0:
        // that is how a crash or a sanitizer report at teardown becomes visible.
        bool expectCleanExit = true;
    };

    struct Reply {
        bool ok = false;
        QString error;     // the text after "error: ", or why no answer came
        QStringList lines; // data lines before the final "ok" (status)
    };

    using Predicate = std::function<bool(const QJsonObject&)>;

    // Null with the reason (and the device's output) when it did not come up.
    static std::unique_ptr<DeviceSim> start(const Options& options, QString* why);
    static std::unique_ptr<DeviceSim> start(QString* why) { return start(Options{}, why); }

    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // "tcp:40123" or "unix:/tmp/.../device.sock", as the device reported it.
    QString endpoint() const { return endpoint_; }
    quint16 port() const { return port_; }             // 0 for a Unix endpoint
    QString socketPath() const { return socketPath_; } // empty for TCP
    QString controlPath() const { return controlPath_; }
    // A directory the test may use for its own files (snapshots, scripts); removed with the device.
    QString tempPath() const { return dir_->path(); }

    // Events parsed so far (reads what the device has written since the last call).
    QList<QJsonObject> events();
    qsizetype eventCount() { return events().size(); }

    // The first event at index >= `from` that has this name or satisfies the predicate.
    // Runs the Qt event loop while waiting. nullopt on timeout or when the device has exited.
    std::optional<QJsonObject> waitForEvent(const QString& name, int timeoutMs = 5000, qsizetype from = 0);
    std::optional<QJsonObject> waitForEvent(const Predicate& predicate, int timeoutMs = 5000,
                                            qsizetype from = 0);

    // Sends one command line on the control socket and waits for "ok" or "error: ...".
    Reply command(const QString& line, int timeoutMs = 5000);

    // Writes one command line to the device's stdin; its answer ("ok", "error: ...") and any
    // status line come back on stdout, among the events.
    bool writeStdin(const QString& line);

    bool isRunning() const;
    // Asks the device to quit; returns its exit code, or -1 when it had to be killed or crashed.
    int stop(int timeoutMs = 5000);
    // Sends SIGTERM; the device ends as on "quit". Same result as stop().
    int terminate(int timeoutMs = 5000);

    // Everything the device wrote on stdout and stderr, for failure messages.
    QString output();

  private:
    DeviceSim() = default;
    void poll();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QFile stdout_;
    QByteArray partial_;
    QList<QJsonObject> events_;
    QByteArray rawOutput_;
    QLocalSocket control_;
    QString endpoint_;
    quint16 port_ = 0;
    QString socketPath_;
    QString controlPath_;
    QString stderrPath_;
    bool expectCleanExit_ = true;
    bool stopped_ = false;
};

} // namespace velmora::test

#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <optional>

namespace velmora::test {

// Runs the project's usbmux-sim daemon for one test: its socket and control socket live in a
// temporary directory of their own, its JSON-line events are read from a file (so the daemon
// never blocks on a full pipe), and the process is killed when this object goes.
// Point the client under test at it with USBMUXD_SOCKET_ADDRESS=UNIX:<socketPath()>.
class UsbmuxSim {
  public:
    UsbmuxSim();
    ~UsbmuxSim();
    UsbmuxSim(const UsbmuxSim&) = delete;
    UsbmuxSim& operator=(const UsbmuxSim&) = delete;

    // Starts the daemon with extra arguments (e.g. {"--device", "3:2345=tcp:5555"} or
    // {"--plist-format", "binary"}) and waits for its "ready" event. False, with the reason in
    // *whyNot when given, if it does not get ready before the deadline.
    bool start(const QStringList& extraArgs = {}, QString* whyNot = nullptr, int timeoutMs = 10000);

    QString socketPath() const;
    QString controlPath() const;
    // A directory that goes away with this object, for endpoint sockets and the like.
    QString tempDir() const;

    // Runs one command line ("attach 3 2345=tcp:5555", "detach 3", "format binary", ...)
    // through the control socket and returns the daemon's answer line: "ok[ ...]" or
    // "error: <why>". A harness failure (no answer by the deadline) reads "error: harness: ...".
    QString command(const QString& line, int timeoutMs = 5000);

    // Writes one command line to the daemon's stdin, without waiting; its answer comes as a
    // "command" event with "source":"stdin".
    bool stdinCommand(const QString& line);

    // Waits for the first event not yet taken by an earlier wait that matches, and takes it.
    // Events come in order, so waiting for a later one leaves earlier ones for later waits.
    std::optional<QJsonObject> waitForEvent(const QString& eventName, int timeoutMs = 5000);
    std::optional<QJsonObject> waitForEvent(const std::function<bool(const QJsonObject&)>& match,
                                            int timeoutMs = 5000);

    // Asks the daemon to end (SIGTERM) and waits; true when it ended cleanly (exit code 0).
    bool stop(int timeoutMs = 5000);

    // Every event seen so far (taken or not).
    QList<QJsonObject> events();
    // The daemon's standard error so far, for failure messages.
    QString stderrText() const;
    bool isRunning() const;

  private:
    void readNewEvents();
    std::optional<QJsonObject> takeMatch(const std::function<bool(const QJsonObject&)>& match);

    QTemporaryDir m_dir;
    QProcess m_process;
    QFile m_stdout;
    QByteArray m_partialLine;
    QList<QJsonObject> m_allEvents;
    QList<QJsonObject> m_untaken;
};

} // namespace velmora::test

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

namespace velmora::device {

class Device;
class EventLog;

// What a command answers: data lines (status) and then a final "ok" or "error: ...".
struct CommandReply {
    bool ok = true;
    QString error;
    QList<QByteArray> lines;
    bool quit = false; // the process ends once the reply is out

    static CommandReply failure(QString why) {
        CommandReply r;
        r.ok = false;
        r.error = std::move(why);
        return r;
    }
    QByteArray finalLine() const { return ok ? QByteArray("ok") : ("error: " + error.toUtf8()); }
};

// Runs one command line against the device:
//   status | silent on|off | touch KIND X Y | text TEXT | screen WxH | model TEXT
//   snapshot PATH | disconnect | quit
CommandReply runCommand(Device& device, const QString& line);

// Reads command lines from stdin and answers on stdout. End of input only stops reading:
// a device started with stdin closed keeps running.
class StdinControl : public QObject {
    Q_OBJECT
  public:
    StdinControl(Device& device, EventLog& log, QObject* parent = nullptr);

  signals:
    void quitRequested();

  private:
    void readInput();

    Device& m_device;
    EventLog& m_log;
    QSocketNotifier* m_notifier;
    QByteArray m_pending;
};

// The same commands on a Unix socket, one reply per line, any number of clients.
class SocketControl : public QObject {
    Q_OBJECT
  public:
    SocketControl(Device& device, QObject* parent = nullptr);
    bool listen(const QString& path, QString& error);

  signals:
    void quitRequested();

  private:
    void serve(QLocalSocket* client);

    Device& m_device;
    QLocalServer* m_server;
};

// Plays a file of command lines after the first connection; "sleep MS" pauses, blank lines and
// lines starting with '#' are skipped. Failures are logged and the script goes on.
class ScriptRunner : public QObject {
    Q_OBJECT
  public:
    ScriptRunner(Device& device, EventLog& log, QObject* parent = nullptr);
    bool load(const QString& path, QString& error);
    void start();

  signals:
    void quitRequested();

  private:
    void step();

    Device& m_device;
    EventLog& m_log;
    QStringList m_lines;
    int m_next = 0;
    bool m_started = false;
};

} // namespace velmora::device

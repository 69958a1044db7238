#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <sys/types.h>

namespace velmora::test {

// A private X server for one test: the server picks a free display number (-displayfd),
// keeps its config and log in its own temp dir, and is stopped by the destructor.
class XServer {
  public:
    // Xvfb with one screen (1440x900 unless asked) and one RandR output covering it: enough for
    // tests that need no second output. Extra arguments go to Xvfb (e.g. "-extension", "MIT-SHM").
    static std::unique_ptr<XServer> startXvfb(QString* why, QSize screenSize = QSize(1440, 900),
                                              const QStringList& extraArguments = {});

    // Xorg with the dummy driver: 16 outputs, each with its own CRTC, DUMMY0 on at 1440x900.
    // Needs root. Returns null with the reason when it cannot start, so tests can skip.
    static std::unique_ptr<XServer> startDummyXorg(QString* why);

    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N"
    QString displayName() const { return m_displayName; }
    // The server's log file (for Xvfb: what it wrote to stderr).
    QString logPath() const { return m_logPath; }

    // Freezes the server (SIGSTOP): clients waiting for an answer hang, as with a server that stopped
    // answering. resume() (or the destructor) lets it go on.
    void freeze();
    void resume();

  private:
    XServer() = default;
    static std::unique_ptr<XServer> launch(const QString& program, QStringList arguments,
                                           std::unique_ptr<QTemporaryDir> dir, QString logPath,
                                           QString stderrPath, QString* why);
    void stop();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_displayName;
    QString m_logPath;
    pid_t m_pid = -1;
};

} // namespace velmora::test

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace velmora::test {

// A private headless Sway for one test: `sway` as an unprivileged user (Sway refuses root) with a runtime
// directory of its own, no GPU (pixman) and no input devices, one output HEADLESS-1 of 1440x900 at 0,0.
// The test process (root) reaches its sockets because root passes the directory's permissions. Everything
// is stopped by the destructor.
class SwayStand {
  public:
    static constexpr int kUid = 65534; // nobody

    // Null with the reason when sway or setpriv is missing or Sway does not come up, so tests can skip.
    static std::unique_ptr<SwayStand> start(QString* why);
    ~SwayStand();
    SwayStand(const SwayStand&) = delete;
    SwayStand& operator=(const SwayStand&) = delete;

    QString ipcSocket() const { return m_ipcSocket; }
    QByteArray waylandSocket() const { return m_waylandSocket; }
    QString runtimeDir() const { return m_runtimeDir; }
    // For a Qt Wayland client run as root: the Wayland socket by its path, a runtime directory of root's.
    QProcessEnvironment clientEnvironment() const;
    // A command through swaymsg, its JSON answer (empty when swaymsg failed).
    QByteArray command(const QString& text, const QString& type = QStringLiteral("command")) const;
    // "1.7"
    QString version() const { return m_version; }
    qint64 swayPid() const { return m_sway.processId(); }
    // Ends Sway as a crash would.
    void killSway();
    // Kills Sway and starts a new one in the same runtime directory, as a user logging in again would: its
    // IPC socket has a new name (the new process id), its Wayland socket the old one's name, or with
    // newWaylandName another (the old name's lock is held here, as by a client that kept it, so Sway takes
    // the next free wayland-N). The sockets and version above are the new Sway's. False with the reason
    // when it does not come up.
    bool restartSway(QString* why, bool newWaylandName = false);
    QString swayLog() const;

  private:
    SwayStand() = default;
    bool launch(const QString& config, QString* why);

    QTemporaryDir m_dir;
    QTemporaryDir m_clientRuntime;
    QString m_runtimeDir;
    QString m_ipcSocket;
    QByteArray m_waylandSocket;
    QString m_version;
    int m_heldName = -1; // the lock of a Wayland socket name kept from Sway
    QProcess m_sway;
};

} // namespace velmora::test

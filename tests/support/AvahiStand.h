#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velmora::test {

// A private DNS-SD world for one test: a D-Bus system bus of its own and avahi-daemon restricted to the
// loopback, in a private mount namespace (the daemon's run directory is fixed at /run/avahi-daemon).
// While it lives, DBUS_SYSTEM_BUS_ADDRESS points this process and its children at that bus. Needs root.
// Other stands on the same machine share the loopback, so each test publishes names of its own.
class AvahiStand {
  public:
    AvahiStand();
    ~AvahiStand();
    AvahiStand(const AvahiStand&) = delete;
    AvahiStand& operator=(const AvahiStand&) = delete;

    // Starts the bus and the daemon and waits for "Server startup complete". False with the reason when
    // it cannot: not root, a program missing, the namespace not permitted, the daemon ending early.
    bool start(QString* whyNot, int timeoutMs = 10000);
    // The daemon alone, for tests of a daemon that goes away and comes back; the bus stays.
    void stopDaemon();
    bool startDaemon(QString* whyNot, int timeoutMs = 10000);

    QString busAddress() const;
    QString daemonLog() const;

  private:
    QTemporaryDir dir_;
    QProcess bus_;
    QProcess daemon_;
    qint64 daemonPid_ = 0;
    int daemonRuns_ = 0;
    QByteArray savedAddress_;
    bool hadAddress_ = false;
    bool addressSet_ = false;
};

} // namespace velmora::test

#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velmora::test {

// Runs Debian's real usbmuxd for one test, so a test can prove a client speaks the real
// daemon's protocol. usbmuxd's socket path is fixed (/var/run/usbmuxd), so it runs in a
// private mount namespace with our temporary directory mounted over /run; outside, its socket
// is <temporary directory>/usbmuxd. Needs root (CI runs as root). Stopped, with its whole
// process group, when this object goes.
class RealUsbmuxd {
  public:
    RealUsbmuxd();
    ~RealUsbmuxd();
    RealUsbmuxd(const RealUsbmuxd&) = delete;
    RealUsbmuxd& operator=(const RealUsbmuxd&) = delete;

    // Starts usbmuxd and waits until its socket accepts connections. False, with a clear
    // reason in *whyNot, when it cannot: not root, usbmuxd or unshare missing, unshare or the
    // mount not permitted, or the daemon ending early.
    bool start(QString* whyNot, int timeoutMs = 10000);

    QString socketPath() const;
    // usbmuxd's own log (verbose), for failure messages.
    QString logText() const;

  private:
    void stop();

    QTemporaryDir m_dir;
    QProcess m_process;
    qint64 m_pid = 0;
};

} // namespace velmora::test

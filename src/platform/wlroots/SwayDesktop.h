#pragma once

#include "platform/Desktop.h"

#include <QProcessEnvironment>
#include <QString>
#include <memory>

namespace velmora::wlroots {

class SwaySession;

// The Sway desktop. A display for the tablet is a headless output made with `create_output` and given the
// tablet's size at 60 Hz with `output NAME mode`; its pictures come through wlr-screencopy, the pointer
// through one wlr-virtual-pointer made at start. Sway's IPC does the rest: the arrangement, the output
// events, releasing. Sway 1.8 and later unplug a released output; Sway 1.7 cannot remove one, so a
// released output is kept and made into the next display (its name remembered in
// $XDG_RUNTIME_DIR/velmora-sway-outputs, so a restarted Velmora takes it too): outputs never pile up.
// Nothing on the main thread waits for Sway: each request has a deadline.
class SwayDesktop final : public Desktop {
  public:
    // How long the making of a display may take before the answer is "no answer" (retryable).
    static constexpr int kRequestDeadlineMs = 5000;

    // ipcSocket: Sway's IPC socket; waylandSocket: the path of its Wayland socket; runtimeDir: where the
    // outputs Velmora made are remembered. Null with the reason when a socket cannot be reached.
    static std::unique_ptr<SwayDesktop> open(const QString& ipcSocket, const QByteArray& waylandSocket,
                                             const QString& runtimeDir, QString* why);
    // From a session's environment: SWAYSOCK (or Sway's socket in XDG_RUNTIME_DIR), WAYLAND_DISPLAY.
    static std::unique_ptr<SwayDesktop> open(const QProcessEnvironment& environment, QString* why);
    ~SwayDesktop() override;

    QString name() const override { return QStringLiteral("Sway"); }
    void requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) override;
    std::vector<Screen> screens() override;
    void requestMirror(const QString& screenName, QSize size, QObject* context,
                       DisplayAnswer answer) override;
    int cleanupLeftovers() override;
    DisplayConfiguration& arrangement() override;
    // Every output takes `output NAME scale S`.
    bool scalesDisplays() const override { return true; }

    // The virtual pointer exists at the compositor (windows made from now on are told of a pointer).
    bool pointerReady() const;

  private:
    explicit SwayDesktop(std::shared_ptr<SwaySession> session);
    std::shared_ptr<SwaySession> m_session;
};

// Sway's IPC socket for a session: $SWAYSOCK, else the newest sway-ipc.<uid>.*.sock of this user in
// $XDG_RUNTIME_DIR. Empty when there is none.
QString findSwaySocket(const QProcessEnvironment& environment);

} // namespace velmora::wlroots

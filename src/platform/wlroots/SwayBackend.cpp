/*
 * Describes Sway to the desktop registry. The probe looks for an IPC socket in the session's
 * environment and tests whether something accepts a connection there; open then builds the
 * SwayDesktop from the same environment.
 */
#include "platform/wlroots/SwayBackend.h"

#include "platform/wlroots/SwayDesktop.h"

#include <QLocalSocket>

namespace velmora::wlroots {

namespace {

DesktopFit probe(const SessionFacts& facts) {
    const QString socket = findSwaySocket(facts.environment);
    if (socket.isEmpty())
        return {DesktopFit::No,
                QStringLiteral("no Sway IPC socket (SWAYSOCK, or sway-ipc.*.sock in XDG_RUNTIME_DIR)")};
    // A local socket connects at once when someone listens; a stale file refuses.
    QLocalSocket probe;
    probe.connectToServer(socket);
    // Blocks the caller for up to 500 ms.
    if (!probe.waitForConnected(500))
        return {DesktopFit::No,
                QStringLiteral("Sway's IPC socket %1 does not answer: %2").arg(socket, probe.errorString())};
    // The connection was only a test; SwayDesktop::open() looks the socket up again and makes its
    // own.
    probe.abort();
    return {DesktopFit::Serves, {}};
}

} // namespace

DesktopBackend swayBackend() {
    DesktopBackend backend;
    backend.id = QStringLiteral("sway");
    backend.name = QStringLiteral("Sway");
    backend.serves = QStringLiteral("Sway on Wayland");
    backend.wayland = true;
    backend.probe = probe;
    backend.open = [](const SessionFacts& facts, std::any, QString* why) -> std::unique_ptr<Desktop> {
        return SwayDesktop::open(facts.environment, why);
    };
    return backend;
}

} // namespace velmora::wlroots

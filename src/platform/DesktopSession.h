#pragma once

#include <QString>

namespace velmora {

// Which implementation of the desktop interfaces serves this session.
enum class DesktopBackend { None, X11, Gnome };

struct DesktopChoice {
    DesktopBackend backend = DesktopBackend::None;
    QString why; // for None: what is supported and what was found
};

// What the session offers, read at start.
struct DesktopFacts {
    QString requested;        // --backend: "x11", "gnome" or empty
    QString sessionType;      // $XDG_SESSION_TYPE: "x11", "wayland", "tty", or empty
    bool hasXDisplay = false; // $DISPLAY is set
    bool mutterOnBus = false; // Mutter's display, screen-cast and remote-desktop names are on the session bus
};

// X11 where there is an X display, Mutter in a GNOME Wayland session (or with no X display but Mutter
// on the bus, as a headless GNOME session), a request overriding both. On Wayland the
// X server (Xwayland) shows no real monitors, so an X display there is no reason to pick X11.
inline DesktopChoice chooseDesktop(const DesktopFacts& facts) {
    const QString supported = QStringLiteral("Velmora supports X11 sessions and GNOME on Wayland");
    if (facts.requested == QLatin1String("x11")) return {DesktopBackend::X11, {}};
    if (facts.requested == QLatin1String("gnome")) return {DesktopBackend::Gnome, {}};
    if (!facts.requested.isEmpty())
        return {DesktopBackend::None,
                QStringLiteral("unknown backend \"%1\" (use x11 or gnome)").arg(facts.requested)};
    if (facts.sessionType == QLatin1String("wayland")) {
        if (facts.mutterOnBus) return {DesktopBackend::Gnome, {}};
        return {DesktopBackend::None,
                supported + QStringLiteral("; this Wayland session has no GNOME Mutter on its session bus")};
    }
    if (facts.hasXDisplay) return {DesktopBackend::X11, {}};
    if (facts.mutterOnBus) return {DesktopBackend::Gnome, {}};
    return {DesktopBackend::None,
            supported +
                QStringLiteral("; found no X display and no GNOME Wayland session (session type \"%1\")")
                    .arg(facts.sessionType)};
}

} // namespace velmora

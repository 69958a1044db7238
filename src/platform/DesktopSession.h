#pragma once

#include <QString>
#include <QStringList>

namespace velmora {

// Which implementation of the desktop interfaces serves this session.
enum class DesktopBackend { None, X11, Gnome };

struct DesktopChoice {
    DesktopBackend backend = DesktopBackend::None;
    QString why; // for None: what is supported and what was found
};

// The backends this build has: either may be left out at configure time (VELMORA_X11, VELMORA_GNOME).
struct BuiltDesktops {
    bool x11 = false;
    bool gnome = false;
};

// "X11, GNOME", "X11" or "GNOME", as the start line and --version name them.
inline QString builtDesktopsText(BuiltDesktops built) {
    QStringList names;
    if (built.x11) names << QStringLiteral("X11");
    if (built.gnome) names << QStringLiteral("GNOME");
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

// What the session offers, read at start.
struct DesktopFacts {
    QString requested;        // --backend: "x11", "gnome" or empty
    QString sessionType;      // $XDG_SESSION_TYPE: "x11", "wayland", "tty", or empty
    bool hasXDisplay = false; // $DISPLAY is set
    bool mutterOnBus = false; // Mutter's display, screen-cast and remote-desktop names are on the session bus
    BuiltDesktops built{true, true}; // the application gives its own build's
};

// X11 where there is an X display, Mutter in a GNOME Wayland session (or with no X display but Mutter
// on the bus, as a headless GNOME session), a request overriding both. On Wayland the
// X server (Xwayland) shows no real monitors, so an X display there is no reason to pick X11.
// A session (or a request) that needs a backend this build left out gets None and says so: falling back to
// the other backend would serve a desktop the user is not looking at.
inline DesktopChoice chooseDesktop(const DesktopFacts& facts) {
    const BuiltDesktops built = facts.built;
    const QString builtIn = QStringLiteral(" (built in: %1)").arg(builtDesktopsText(built));
    const auto leftOut = [&](const QString& need) {
        return DesktopChoice{DesktopBackend::None,
                             need + QStringLiteral(", which this Velmora was built without") + builtIn};
    };
    const QString supported =
        built.x11 && built.gnome ? QStringLiteral("Velmora supports X11 sessions and GNOME on Wayland")
        : built.x11 ? QStringLiteral("This Velmora supports X11 sessions only (built without GNOME)")
                    : QStringLiteral("This Velmora supports GNOME on Wayland only (built without X11)");
    if (facts.requested == QLatin1String("x11"))
        return built.x11 ? DesktopChoice{DesktopBackend::X11, {}}
                         : leftOut(QStringLiteral("--backend x11 asks for the X11 desktop"));
    if (facts.requested == QLatin1String("gnome"))
        return built.gnome ? DesktopChoice{DesktopBackend::Gnome, {}}
                           : leftOut(QStringLiteral("--backend gnome asks for the GNOME desktop"));
    if (!facts.requested.isEmpty()) {
        QStringList names;
        if (built.x11) names << QStringLiteral("x11");
        if (built.gnome) names << QStringLiteral("gnome");
        return {DesktopBackend::None, QStringLiteral("unknown backend \"%1\" (use %2)")
                                          .arg(facts.requested, names.join(QStringLiteral(" or ")))};
    }
    if (facts.sessionType == QLatin1String("wayland")) {
        if (!built.gnome) return leftOut(QStringLiteral("a Wayland session needs the GNOME desktop"));
        if (facts.mutterOnBus) return {DesktopBackend::Gnome, {}};
        return {DesktopBackend::None,
                supported + QStringLiteral("; this Wayland session has no GNOME Mutter on its session bus")};
    }
    if (facts.hasXDisplay) {
        if (built.x11) return {DesktopBackend::X11, {}};
        return leftOut(
            QStringLiteral("this session has an X display (session type \"%1\") and needs the X11 desktop")
                .arg(facts.sessionType));
    }
    if (facts.mutterOnBus && built.gnome) return {DesktopBackend::Gnome, {}};
    return {DesktopBackend::None,
            supported +
                QStringLiteral("; found no X display and no GNOME Wayland session (session type \"%1\")")
                    .arg(facts.sessionType)};
}

} // namespace velmora

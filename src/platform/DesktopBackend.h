#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class Desktop;

// What the session offers, read once at start.
struct SessionFacts {
    QString sessionType;             // $XDG_SESSION_TYPE: "x11", "wayland", "tty" or empty
    QString xDisplay;                // --display, else $DISPLAY; empty when there is none
    QProcessEnvironment environment; // the rest a probe may look at (WAYLAND_DISPLAY, SWAYSOCK, ...)
};

// How a backend fits the session.
struct DesktopFit {
    enum Kind { No, Serves };
    Kind kind = No;
    // For No: what was looked for and not found ("no GNOME Mutter on the session bus"), or empty when the
    // backend has nothing to say about a session of this kind.
    QString why;
    // For Serves: what the probe had to open to find out (GNOME: its connection to Mutter), handed to the
    // backend's open so that the session is reached once. Empty when it kept nothing.
    std::any opened{};
};

// One desktop backend, as its folder exports it (one function returning this, the only name of the
// backend outside its folder; the build's list of backends calls it).
struct DesktopBackend {
    QString id;           // --backend's word: "x11"
    QString name;         // "X11": log lines and "Desktops built in"
    QString serves;       // "X11 sessions": after "Velmora supports"
    bool wayland = false; // serves Wayland sessions (else sessions with an X display)
    // Whether the session is this desktop's. Cheap: the environment, a bus name or socket that answers.
    std::function<DesktopFit(const SessionFacts&)> probe;
    // The desktop, or null with a reason a user can act on. `probed`: what the probe opened when it chose
    // this backend, empty when --backend did (the backend then opens what it needs). Main thread.
    std::function<std::unique_ptr<Desktop>(const SessionFacts&, std::any probed, QString* why)> open;
};

// A backend this build was made without: only enough to say so.
struct LeftOutDesktop {
    QString id;
    QString name;
    bool wayland = false;
};

// The backends of this build, in the order a session tries them, and those left out at configure time.
struct DesktopRegistry {
    std::vector<DesktopBackend> built;
    std::vector<LeftOutDesktop> leftOut;
};

// This build's registry, made from the build's list of backends (cmake/Desktops.cmake).
const DesktopRegistry& desktopRegistry();

} // namespace velmora

#pragma once

#include "platform/Desktop.h"

#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>

namespace velmora {

// What the session offers, read once at start.
struct SessionFacts {
    QString sessionType; // $XDG_SESSION_TYPE: "x11", "wayland", "tty" or empty
    QString xDisplay;    // --display, else $DISPLAY; empty when none
    QProcessEnvironment
        environment; // the process environment (WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR...)
};

// How a backend fits the session.
struct DesktopFit {
    enum Kind { No, Fallback, Serves };
    Kind kind = No;
    QString why; // for No: what was looked for and not found, e.g. "no Sway IPC socket (SWAYSOCK)"
};

// One desktop backend, exported by its folder.
struct DesktopBackend {
    QString id;     // "x11", "gnome", "sway": --backend's word
    QString name;   // "X11", "GNOME", "Sway": log lines and "Desktops built in"
    QString serves; // "Sway and other wlroots compositors on Wayland": for "Velmora supports ..."
    bool wayland;   // serves Wayland sessions
    std::function<DesktopFit(const SessionFacts&)> probe; // cheap: environment, a socket that answers
    std::function<std::unique_ptr<Desktop>(const SessionFacts&, QString* why)> open; // main thread
};

} // namespace velmora

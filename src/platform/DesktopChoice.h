#pragma once

#include "platform/DesktopBackend.h"

#include <QString>

namespace velmora {

struct DesktopChoice {
    const DesktopBackend* backend = nullptr; // one of the registry's; null: none serves the session
    QString why;                             // for none: what is supported and what was found
    std::any probed{};                       // what the backend's probe opened, for its open
};

// The backend asked for (--backend's word, empty for none), or the first of the registry's whose probe
// says the session is its own. A session (or a request) that needs a backend this build left out gets
// none and says so: another backend would serve a desktop the user is not looking at.
DesktopChoice chooseDesktop(const DesktopRegistry& registry, const QString& requested,
                            const SessionFacts& facts);

// "X11, GNOME", as the start line and --version name the backends built in; "none" for none.
QString builtDesktopsText(const DesktopRegistry& registry);
// "x11 or gnome": the words --backend takes.
QString builtDesktopIds(const DesktopRegistry& registry);

} // namespace velmora

// Which desktop backend a session gets at start.
#include "platform/DesktopSession.h"

#include <gtest/gtest.h>

using namespace velmora;

// Runs a table of session facts through chooseDesktop and checks the backend and the explanation
// that come back. Each row stands alone, so a new rule needs only a new row.
TEST(DesktopSession, ChoosesTheBackendOfTheSession) {
    struct Case {
        const char* name;
        // Filled by position: backend asked for, session type, X display present, Mutter present.
        // The "gnome asked for in X11" row has no Mutter yet expects Gnome, so a request outranks
        // what was detected.
        DesktopFacts facts;
        DesktopBackend expected;
        const char* whyContains;
    };
    const Case cases[] = {
        {"X11 session", {{}, "x11", true, false}, DesktopBackend::X11, ""},
        {"X11 session that also runs Mutter", {{}, "x11", true, true}, DesktopBackend::X11, ""},
        {"GNOME on Wayland", {{}, "wayland", true, true}, DesktopBackend::Gnome, ""},
        {"Wayland without Mutter (Xwayland is no reason for X11)",
         {{}, "wayland", true, false},
         DesktopBackend::None,
         "no GNOME Mutter"},
        {"console with an X display given", {{}, "tty", true, false}, DesktopBackend::X11, ""},
        {"headless GNOME session (no session type, no X)", {{}, "", false, true}, DesktopBackend::Gnome, ""},
        {"nothing at all",
         {{}, "tty", false, false},
         DesktopBackend::None,
         "supports X11 sessions and GNOME"},
        {"x11 asked for on Wayland", {"x11", "wayland", true, true}, DesktopBackend::X11, ""},
        {"gnome asked for in X11", {"gnome", "x11", true, false}, DesktopBackend::Gnome, ""},
        {"an unknown backend asked for",
         {"kde", "wayland", false, true},
         DesktopBackend::None,
         "unknown backend"},
    };
    for (const Case& c : cases) {
        // The EXPECT checks below do not stop the loop, so the row's name must accompany each
        // failure.
        SCOPED_TRACE(c.name);
        const DesktopChoice choice = chooseDesktop(c.facts);
        EXPECT_EQ(choice.backend, c.expected);
        EXPECT_TRUE(choice.why.contains(QString::fromUtf8(c.whyContains))) << choice.why.toStdString();
        // A reason must be given exactly when no backend is chosen: "kde" yields None and needs
        // one, while a chosen X11 must leave it empty.
        EXPECT_EQ(choice.why.isEmpty(), c.expected != DesktopBackend::None);
    }
}

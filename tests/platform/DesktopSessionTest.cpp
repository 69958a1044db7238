// Which desktop backend a session gets at start.
#include "platform/DesktopSession.h"

#include <gtest/gtest.h>

using namespace velmora;

// Runs each row of facts through chooseDesktop and checks both the backend and the reason given
// when there is none. A new rule for the choice needs a row here.
TEST(DesktopSession, ChoosesTheBackendOfTheSession) {
    // The first flag stands for X11 and the second for GNOME, so the order of the values matters.
    const BuiltDesktops x11Only{true, false};
    const BuiltDesktops gnomeOnly{false, true};
    struct Case {
        const char* name;
        // In order: the backend asked for, the session type, whether there is an X display,
        // whether Mutter is there, and which desktops are built in. Rows with four values leave
        // the last at its default.
        DesktopFacts facts;
        DesktopBackend expected;
        // Only a part of the message, so the wording around it may change without breaking the
        // row.
        const char* whyContains;
    };
    // A backend asked for by name outranks what the session looks like: "gnome" in an X11 session
    // without Mutter still gives Gnome. Without a request the session type counts before the rest,
    // so an X11 session stays on X11 even when Mutter runs. On a console, type "tty", an X display
    // is enough for X11.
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
         "unknown backend \"kde\" (use x11 or gnome)"},

        // Builds with one backend left out: the session's own backend or none, never the other one.
        {"X11 session, X11 only", {{}, "x11", true, false, x11Only}, DesktopBackend::X11, ""},
        {"X11 session, GNOME only (Mutter on the bus is no reason)",
         {{}, "x11", true, true, gnomeOnly},
         DesktopBackend::None,
         "needs the X11 desktop, which this Velmora was built without (built in: GNOME)"},
        {"console with an X display, GNOME only",
         {{}, "tty", true, false, gnomeOnly},
         DesktopBackend::None,
         "needs the X11 desktop, which this Velmora was built without (built in: GNOME)"},
        {"GNOME on Wayland, GNOME only", {{}, "wayland", false, true, gnomeOnly}, DesktopBackend::Gnome, ""},
        {"headless GNOME session, GNOME only", {{}, "", false, true, gnomeOnly}, DesktopBackend::Gnome, ""},
        {"Wayland, X11 only (Xwayland is no reason for X11)",
         {{}, "wayland", true, false, x11Only},
         DesktopBackend::None,
         "a Wayland session needs the GNOME desktop, which this Velmora was built without (built in: X11)"},
        {"Wayland without Mutter, GNOME only",
         {{}, "wayland", false, false, gnomeOnly},
         DesktopBackend::None,
         "This Velmora supports GNOME on Wayland only (built without X11); this Wayland session has no GNOME "
         "Mutter"},
        {"nothing at all, X11 only",
         {{}, "tty", false, false, x11Only},
         DesktopBackend::None,
         "This Velmora supports X11 sessions only (built without GNOME); found no X display"},
        {"Mutter on the bus but GNOME not built",
         {{}, "", false, true, x11Only},
         DesktopBackend::None,
         "This Velmora supports X11 sessions only"},
        {"x11 asked for, X11 only", {"x11", "wayland", true, true, x11Only}, DesktopBackend::X11, ""},
        {"gnome asked for, GNOME only", {"gnome", "x11", true, false, gnomeOnly}, DesktopBackend::Gnome, ""},
        {"gnome asked for, X11 only",
         {"gnome", "wayland", false, true, x11Only},
         DesktopBackend::None,
         "--backend gnome asks for the GNOME desktop, which this Velmora was built without (built in: X11)"},
        {"x11 asked for, GNOME only",
         {"x11", "x11", true, false, gnomeOnly},
         DesktopBackend::None,
         "--backend x11 asks for the X11 desktop, which this Velmora was built without (built in: GNOME)"},
        {"an unknown backend asked for, GNOME only",
         {"kde", "wayland", false, true, gnomeOnly},
         DesktopBackend::None,
         "unknown backend \"kde\" (use gnome)"},
    };
    for (const Case& c : cases) {
        // Puts the row's name into each failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        const DesktopChoice choice = chooseDesktop(c.facts);
        EXPECT_EQ(choice.backend, c.expected);
        EXPECT_TRUE(choice.why.contains(QString::fromUtf8(c.whyContains))) << choice.why.toStdString();
        // Ties the reason to the result in both directions: a chosen backend comes with no reason,
        // and None must come with one. This catches a message left over beside a valid choice.
        EXPECT_EQ(choice.why.isEmpty(), c.expected != DesktopBackend::None);
    }
}

// The refusal messages above show the same names in their "built in:" part. X11 comes first and a
// comma with a space separates the two, whatever backend the session would get.
TEST(DesktopSession, NamesTheDesktopsBuiltIn) {
    EXPECT_EQ(builtDesktopsText({true, true}), QStringLiteral("X11, GNOME"));
    EXPECT_EQ(builtDesktopsText({true, false}), QStringLiteral("X11"));
    EXPECT_EQ(builtDesktopsText({false, true}), QStringLiteral("GNOME"));
}

// Which registered backend a session gets at start, and what is said when none does. The backends here are
// fakes shaped like the two kinds there are: one for sessions with an X display, and Wayland ones found by
// something in the environment (a compositor's bus name or socket).
#include "platform/DesktopChoice.h"

#include "platform/Desktop.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Gives one of three answers, tested in this order: a default DesktopFit for a Wayland session, No
// with a reason when there is no X display, and Serves otherwise. So a "tty" session with display
// ":0" is served. The last member, open, stays null because these tests only choose a backend and
// never open one.
DesktopBackend xBackend() {
    return {QStringLiteral("xd"),
            QStringLiteral("XD"),
            QStringLiteral("XD sessions"),
            false,
            [](const SessionFacts& f) -> DesktopFit {
                // Must come before the display test: a Wayland session often has an X display
                // through Xwayland, and that must not count as an X session. The default result
                // carries no reason, so nothing about X appears in the message for such a session.
                if (f.sessionType == QLatin1String("wayland")) return {};
                if (f.xDisplay.isEmpty()) return {DesktopFit::No, QStringLiteral("found no X display")};
                return {DesktopFit::Serves, {}};
            },
            nullptr};
}

// Serves a Wayland session, or one with no X display, whose environment has `variable`.
DesktopBackend waylandBackend(const QString& id, const QString& name, const QString& variable) {
    // The probe captures `variable` by value because it is called long after the reference passed
    // in here may have ended.
    return {id,
            name,
            name + QStringLiteral(" on Wayland"),
            true,
            [variable](const SessionFacts& f) -> DesktopFit {
                // Steps aside without a reason only when both hold: the session is not Wayland and
                // it has an X display. A "tty" session with ":0" stops here, while an empty type
                // without a display goes on to the environment test.
                if (f.sessionType != QLatin1String("wayland") && !f.xDisplay.isEmpty()) return {};
                // Only the presence of the key counts, not its value.
                if (f.environment.contains(variable)) return {DesktopFit::Serves, {}};
                return {DesktopFit::No, QStringLiteral("no %1 running").arg(variable)};
            },
            nullptr};
}

const DesktopBackend kX = xBackend();
const DesktopBackend kW = waylandBackend(QStringLiteral("wd"), QStringLiteral("WD"), QStringLiteral("WD"));
const DesktopBackend kV = waylandBackend(QStringLiteral("vd"), QStringLiteral("VD"), QStringLiteral("VD"));
// Copies its texts from kX, so it has to stay below it: constants of one file are initialised in
// the order they are written.
const LeftOutDesktop kXLeftOut{kX.id, kX.name, false};
const LeftOutDesktop kWLeftOut{kW.id, kW.name, true};

// Builds the facts by hand so that no case depends on the desktop the test runs on. Each name in
// `running` becomes an environment variable, which is what the Wayland fakes look for.
SessionFacts facts(const char* type, bool xDisplay, std::initializer_list<const char*> running = {}) {
    SessionFacts f;
    f.sessionType = QString::fromUtf8(type);
    if (xDisplay) f.xDisplay = QStringLiteral(":0");
    for (const char* name : running)
        f.environment.insert(QString::fromUtf8(name), QStringLiteral("1"));
    return f;
}

} // namespace

TEST(DesktopChoice, ChoosesTheBackendOfTheSession) {
    // The first list holds the backends built in, the second those left out. Order matters in the
    // first: with both WD and VD running, `three` must give wd because kW stands before kV.
    const DesktopRegistry both{{kX, kW}, {}};
    const DesktopRegistry xOnly{{kX}, {kWLeftOut}};
    const DesktopRegistry wOnly{{kW}, {kXLeftOut}};
    const DesktopRegistry three{{kX, kW, kV}, {}};
    struct Case {
        const char* name;
        // Only a reference, so the registries above must outlive the table.
        const DesktopRegistry& registry;
        // Empty when no backend is asked for. An id given here wins over the probes: wd is chosen
        // in an X session although its probe would step aside.
        const char* requested;
        SessionFacts facts;
        const char* expected; // the id chosen, "" for none
        // A part of the message, not the whole. An empty text is found in any string, so for rows
        // that choose a backend the last check in the loop is the one that tests `why`.
        const char* whyContains;
    };
    // For example, "nothing at all" has type "tty" and no display: the X probe answers "found no X
    // display", the WD probe passes its first test and answers "no WD running", and the message
    // joins both reasons in registry order.
    const Case cases[] = {
        {"X session", both, "", facts("x11", true), "xd", ""},
        {"X session that also runs the Wayland compositor", both, "", facts("x11", true, {"WD"}), "xd", ""},
        {"Wayland", both, "", facts("wayland", true, {"WD"}), "wd", ""},
        {"Wayland without its compositor (Xwayland is no reason for X)", both, "", facts("wayland", true), "",
         "Velmora supports XD sessions and WD on Wayland; no WD running"},
        {"console with an X display given", both, "", facts("tty", true), "xd", ""},
        {"headless compositor (no session type, no X)", both, "", facts("", false, {"WD"}), "wd", ""},
        {"nothing at all", both, "", facts("tty", false), "",
         "Velmora supports XD sessions and WD on Wayland; found no X display; no WD running (session type "
         "\"tty\")"},
        {"the second Wayland backend's session", three, "", facts("wayland", false, {"VD"}), "vd", ""},
        {"the first of two that serve", three, "", facts("wayland", false, {"VD", "WD"}), "wd", ""},
        {"no Wayland backend's session", three, "", facts("wayland", false), "",
         "Velmora supports XD sessions, WD on Wayland and VD on Wayland; no WD running; no VD running"},
        {"x asked for on Wayland", both, "xd", facts("wayland", true, {"WD"}), "xd", ""},
        {"wayland asked for in X", both, "wd", facts("x11", true), "wd", ""},
        {"an unknown backend asked for", three, "kde", facts("wayland", false, {"WD"}), "",
         "unknown backend \"kde\" (use xd or wd or vd)"},

        // Builds with a backend left out: the session's own backend or none, never the other one.
        {"X session, X only", xOnly, "", facts("x11", true), "xd", ""},
        {"X session, Wayland only (its compositor running is no reason)", wOnly, "",
         facts("x11", true, {"WD"}), "",
         "needs the XD desktop, which this Velmora was built without (built in: WD)"},
        {"console with an X display, Wayland only", wOnly, "", facts("tty", true), "",
         "this session has an X display (session type \"tty\") and needs the XD desktop, which this Velmora "
         "was built without (built in: WD)"},
        {"Wayland, Wayland only", wOnly, "", facts("wayland", false, {"WD"}), "wd", ""},
        {"headless compositor, Wayland only", wOnly, "", facts("", false, {"WD"}), "wd", ""},
        {"Wayland, X only (Xwayland is no reason for X)", xOnly, "", facts("wayland", true), "",
         "a Wayland session needs the WD desktop, which this Velmora was built without (built in: XD)"},
        {"Wayland without its compositor, Wayland only", wOnly, "", facts("wayland", false), "",
         "This Velmora supports WD on Wayland only (built without XD); no WD running"},
        {"nothing at all, X only", xOnly, "", facts("tty", false), "",
         "This Velmora supports XD sessions only (built without WD); found no X display"},
        {"its compositor running but not built", xOnly, "", facts("", false, {"WD"}), "",
         "This Velmora supports XD sessions only"},
        {"wayland asked for, X only", xOnly, "wd", facts("wayland", false, {"WD"}), "",
         "--backend wd asks for the WD desktop, which this Velmora was built without (built in: XD)"},
        {"x asked for, Wayland only", wOnly, "xd", facts("x11", true), "",
         "--backend xd asks for the XD desktop, which this Velmora was built without (built in: WD)"},
        {"an unknown backend asked for, Wayland only", wOnly, "kde", facts("wayland", false, {"WD"}), "",
         "unknown backend \"kde\" (use wd)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopChoice choice = chooseDesktop(c.registry, QString::fromUtf8(c.requested), c.facts);
        // A null QString compares equal to an empty one, so no backend matches an expected "".
        EXPECT_EQ(choice.backend ? choice.backend->id : QString(), QString::fromUtf8(c.expected));
        EXPECT_TRUE(choice.why.contains(QString::fromUtf8(c.whyContains))) << choice.why.toStdString();
        // A reason is given exactly when no backend was chosen.
        EXPECT_EQ(choice.why.isEmpty(), choice.backend != nullptr);
    }
}

// What a probe opened to find its session goes with the choice to that backend's open, and only there.
TEST(DesktopChoice, WhatTheChosenProbeOpenedGoesWithTheChoice) {
    DesktopBackend first = kW;
    // The third member is what the probe opened. The two probes carry different numbers, so a 1
    // kept from the refused backend would show up below.
    first.probe = [](const SessionFacts&) -> DesktopFit { return {DesktopFit::No, QStringLiteral("no"), 1}; };
    DesktopBackend second = kV;
    second.probe = [](const SessionFacts&) -> DesktopFit { return {DesktopFit::Serves, {}, 2}; };
    const DesktopRegistry registry{{first, second}, {}};

    const DesktopChoice probed = chooseDesktop(registry, {}, facts("wayland", false));
    // Compares addresses: the choice points into the registry's own list, so the registry has to
    // outlive it.
    ASSERT_EQ(probed.backend, &registry.built[1]);
    // Stops the test here if empty, since std::any_cast would throw on the next line.
    ASSERT_TRUE(probed.probed.has_value());
    EXPECT_EQ(std::any_cast<int>(probed.probed), 2);
    EXPECT_FALSE(chooseDesktop(registry, kV.id, facts("wayland", false)).probed.has_value())
        << "--backend probes nothing";
}

TEST(DesktopChoice, NamesTheDesktopsBuiltIn) {
    EXPECT_EQ(builtDesktopsText({{kX, kW}, {}}), QStringLiteral("XD, WD"));
    EXPECT_EQ(builtDesktopsText({{kX}, {kWLeftOut}}), QStringLiteral("XD"));
    // With nothing built in the text is "none"; the backends left out are not listed.
    EXPECT_EQ(builtDesktopsText({{}, {kXLeftOut, kWLeftOut}}), QStringLiteral("none"));
    EXPECT_EQ(builtDesktopIds({{kX, kW, kV}, {}}), QStringLiteral("xd or wd or vd"));
}

// The build's own registry: what the start line and --backend offer come from it.
TEST(DesktopChoice, TheBuildRegistersEveryBackendOnce) {
    const DesktopRegistry& registry = desktopRegistry();
    // Without this an empty registry would pass, as the loop below would check nothing.
    ASSERT_FALSE(registry.built.empty());
    QStringList ids;
    for (const DesktopBackend& b : registry.built) {
        // Looked up before the id is added, so a duplicate fails at its second appearance.
        EXPECT_FALSE(ids.contains(b.id)) << b.id.toStdString();
        ids << b.id;
        // Unlike the fakes above, a registered backend needs an open function too.
        EXPECT_TRUE(b.probe && b.open) << b.id.toStdString();
        EXPECT_FALSE(b.name.isEmpty() || b.serves.isEmpty()) << b.id.toStdString();
    }
    // Runs after the loop, when `ids` is complete: a backend is either built in or left out, not
    // both.
    for (const LeftOutDesktop& d : registry.leftOut)
        EXPECT_FALSE(ids.contains(d.id)) << d.id.toStdString();
}

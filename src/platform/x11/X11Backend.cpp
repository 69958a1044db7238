/*
 * Offers X11 to the list of backends: probe() judges by the session facts without connecting, and
 * open() makes the connection.
 */
#include "platform/x11/X11Backend.h"

#include "platform/x11/X11Desktop.h"

namespace velmora::x11 {

namespace {

DesktopFit probe(const SessionFacts& facts) {
    // Comes before the display check, because a Wayland session can have an X display too, through
    // Xwayland.
    if (facts.sessionType == QLatin1String("wayland")) return {};
    if (facts.xDisplay.isEmpty()) return {DesktopFit::No, QStringLiteral("found no X display")};
    return {DesktopFit::Serves, {}};
}

std::unique_ptr<Desktop> open(const SessionFacts& facts, std::any, QString* why) {
    QString reason;
    auto desktop = X11Desktop::open(facts.xDisplay, &reason);
    if (!desktop) *why = QStringLiteral("cannot reach the X server: ") + reason;
    return desktop;
}

} // namespace

DesktopBackend x11Backend() {
    return {QStringLiteral("x11"), QStringLiteral("X11"), QStringLiteral("X11 sessions"), false, probe, open};
}

} // namespace velmora::x11

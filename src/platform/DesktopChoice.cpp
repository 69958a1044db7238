/*
 * Chooses the desktop backend for a session, or words the reason why there is none. A requested id
 * is looked up by name alone and no probe runs; without one, a session whose kind of backend was
 * left out is turned down first, then the built backends are probed in registry order until one
 * serves. The choice points into the registry, so the registry must outlive it.
 */
#include "platform/DesktopChoice.h"

#include <QStringList>

namespace velmora {

namespace {

// "a", "a and b", "a, b and c"
QString listed(const QStringList& items) {
    // One item comes back as it is and an empty list gives an empty string, so last() below is
    // never called on an empty list.
    if (items.size() < 2) return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.last();
}

// An empty result also tells chooseDesktop that no backend of this kind was left out.
QString leftOutNames(const DesktopRegistry& registry, bool wayland) {
    QStringList names;
    for (const LeftOutDesktop& d : registry.leftOut)
        if (d.wayland == wayland) names << d.name;
    return names.join(QStringLiteral(" or "));
}

QString builtWithout(const DesktopRegistry& registry, const QString& need) {
    return need + QStringLiteral(", which this Velmora was built without (built in: %1)")
                      .arg(builtDesktopsText(registry));
}

// "Velmora supports X11 sessions and GNOME on Wayland", or with backends left out "This Velmora supports
// X11 sessions only (built without GNOME)".
QString supported(const DesktopRegistry& registry) {
    QStringList serves;
    for (const DesktopBackend& b : registry.built)
        serves << b.serves;
    if (registry.leftOut.empty()) return QStringLiteral("Velmora supports ") + listed(serves);
    QStringList without;
    for (const LeftOutDesktop& d : registry.leftOut)
        without << d.name;
    return QStringLiteral("This Velmora supports %1 only (built without %2)")
        .arg(listed(serves), listed(without));
}

bool hasBuilt(const DesktopRegistry& registry, bool wayland) {
    for (const DesktopBackend& b : registry.built)
        if (b.wayland == wayland) return true;
    return false;
}

DesktopChoice requestedBackend(const DesktopRegistry& registry, const QString& requested) {
    // Built backends are searched before the left-out ones. The choice carries nothing in probed,
    // so the backend's open has to reach the session itself.
    for (const DesktopBackend& b : registry.built)
        if (b.id == requested) return {&b, {}};
    for (const LeftOutDesktop& d : registry.leftOut)
        if (d.id == requested)
            return {
                nullptr,
                builtWithout(registry,
                             QStringLiteral("--backend %1 asks for the %2 desktop").arg(requested, d.name))};
    return {nullptr,
            QStringLiteral("unknown backend \"%1\" (use %2)").arg(requested, builtDesktopIds(registry))};
}

} // namespace

DesktopChoice chooseDesktop(const DesktopRegistry& registry, const QString& requested,
                            const SessionFacts& facts) {
    if (!requested.isEmpty()) return requestedBackend(registry, requested);
    // Any other type, "tty" or empty included, takes the non-Wayland path, where the X display
    // decides.
    const bool wayland = facts.sessionType == QLatin1String("wayland");
    // On Wayland the X server (Xwayland) shows no real monitors, so an X display there is no reason to
    // pick a backend of X sessions.
    if (wayland && !hasBuilt(registry, true) && !leftOutNames(registry, true).isEmpty())
        return {nullptr, builtWithout(registry, QStringLiteral("a Wayland session needs the %1 desktop")
                                                    .arg(leftOutNames(registry, true)))};
    // Without an X display the session still goes on to the probes, since a backend marked for
    // Wayland may recognise it even when the type is "tty".
    if (!wayland && !facts.xDisplay.isEmpty() && !hasBuilt(registry, false) &&
        !leftOutNames(registry, false).isEmpty())
        return {nullptr, builtWithout(registry, QStringLiteral(
                                                    "this session has an X display (session type \"%1\") and "
                                                    "needs the %2 desktop")
                                                    .arg(facts.sessionType, leftOutNames(registry, false)))};
    QStringList notFound;
    for (const DesktopBackend& b : registry.built) {
        DesktopFit fit = b.probe(facts);
        // The first match ends the search, so registry order decides between two backends that
        // would both serve. What the probe opened is moved along, for open to reuse.
        if (fit.kind == DesktopFit::Serves) return {&b, {}, std::move(fit.opened)};
        if (!fit.why.isEmpty()) notFound << fit.why;
    }
    // With both desktops built and one reason given, a "tty" session reads: Velmora supports X11
    // sessions and GNOME on Wayland; no GNOME Mutter on the session bus (session type "tty").
    QString why = supported(registry) + QStringLiteral("; ") + notFound.join(QStringLiteral("; "));
    if (!wayland) why += QStringLiteral(" (session type \"%1\")").arg(facts.sessionType);
    return {nullptr, why};
}

QString builtDesktopsText(const DesktopRegistry& registry) {
    QStringList names;
    for (const DesktopBackend& b : registry.built)
        names << b.name;
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

QString builtDesktopIds(const DesktopRegistry& registry) {
    QStringList ids;
    for (const DesktopBackend& b : registry.built)
        ids << b.id;
    return ids.join(QStringLiteral(" or "));
}

} // namespace velmora

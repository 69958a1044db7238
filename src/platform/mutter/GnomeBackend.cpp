/*
 * Offers GNOME as a desktop backend: the probe tries to reach Mutter and hands its connection on
 * in a std::any, and opening builds the GnomeDesktop on that connection, or on a new one if none
 * came.
 */
#include "platform/mutter/GnomeBackend.h"

#include "core/Log.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"

namespace velmora::mutter {

namespace {

DesktopFit probe(const SessionFacts& facts) {
    // Never asked with an X display alone: asking the session bus there may start one.
    if (facts.sessionType != QLatin1String("wayland") && !facts.xDisplay.isEmpty()) return {};
    // Session type "wayland" with X display ":0" still gets here, as does an empty type with no X
    // display; "x11" with ":0" has already returned.
    QString reason;
    if (auto mutter = MutterConnection::open({}, &reason)) return {DesktopFit::Serves, {}, std::move(mutter)};
    return {DesktopFit::No,
            facts.sessionType == QLatin1String("wayland")
                ? QStringLiteral("this Wayland session has no GNOME Mutter on its session bus")
                : QStringLiteral("no GNOME Mutter on the session bus")};
}

std::unique_ptr<Desktop> open(const SessionFacts&, std::any probed, QString* why) {
    // The probe's connection when it chose GNOME: Mutter is reached once.
    std::shared_ptr<MutterConnection> mutter;
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing, so only an exact type match avoids connecting again below.
    if (auto* found = std::any_cast<std::shared_ptr<MutterConnection>>(&probed)) mutter = std::move(*found);
    QString reason;
    if (!mutter) mutter = MutterConnection::open({}, &reason);
    if (!mutter) {
        *why = QStringLiteral("cannot reach GNOME's Mutter: ") + reason;
        return nullptr;
    }
    qCInfo(lcApp).noquote() << QStringLiteral("[App] Using GNOME Mutter for displays, capture and input");
    return std::make_unique<GnomeDesktop>(mutter);
}

} // namespace

DesktopBackend gnomeBackend() {
    return {QStringLiteral("gnome"),
            QStringLiteral("GNOME"),
            QStringLiteral("GNOME on Wayland"),
            true,
            probe,
            open};
}

} // namespace velmora::mutter

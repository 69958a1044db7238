#pragma once

// The desktops the built velmora has, as its start line and --version name them. VELMORA_HAS_X11 and
// VELMORA_HAS_GNOME come with the velmora_desktops library, which a test including this links.

#include <QString>
#include <QStringList>

#if !defined(VELMORA_HAS_X11) && !defined(VELMORA_HAS_GNOME)
#error "link velmora_desktops: it says which desktops velmora was built with"
#endif

namespace velmora::test {

inline QString desktopsBuiltIn() {
    QStringList names;
#ifdef VELMORA_HAS_X11
    names << QStringLiteral("X11");
#endif
#ifdef VELMORA_HAS_GNOME
    names << QStringLiteral("GNOME");
#endif
    return names.join(QStringLiteral(", "));
}

} // namespace velmora::test

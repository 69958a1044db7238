/*
 * Ends a link once, whichever side comes first.
 */
#include "TabletLink.h"

namespace velmora {

void TabletLink::close(LinkEnd why) {
    if (m_ended) return;
    // Set before release(), so a reportEnd() from inside it emits nothing.
    m_ended = true;
    release();
    emit ended(why, QString());
}

void TabletLink::reportEnd(LinkEnd why, const QString& error) {
    if (m_ended) return;
    m_ended = true;
    emit ended(why, error);
}

} // namespace velmora

/*
 * Ends a link once, whichever side acts first: ended_ is set before release() or a slot can
 * re-enter.
 */
#include "TabletLink.h"

namespace velmora {

void TabletLink::close(LinkEnd why) {
    if (ended_) return;
    ended_ = true;
    release();
    emit ended(why, QString());
}

void TabletLink::reportEnd(LinkEnd why, const QString& error) {
    if (ended_) return;
    ended_ = true;
    emit ended(why, error);
}

} // namespace velmora

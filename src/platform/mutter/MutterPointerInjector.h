#pragma once

#include "platform/PointerInjector.h"
#include "platform/mutter/MutterDesktop.h"

namespace velmora::mutter {

// Posts pointer events through the remote-desktop session of the virtual monitor under the position:
// absolute motion on that monitor's stream, so a touch lands on the tablet's monitor by construction.
// Positions on no virtual monitor of ours are refused (Mutter offers absolute motion only on a stream).
class MutterPointerInjector final : public PointerInjector {
  public:
    explicit MutterPointerInjector(std::shared_ptr<MutterDesktop> desktop);

    bool post(Event event, QPointF globalPosition) override;

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
};

} // namespace velmora::mutter

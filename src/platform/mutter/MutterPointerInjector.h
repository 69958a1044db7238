#pragma once

#include "platform/PointerInjector.h"
#include "platform/mutter/MutterDesktop.h"

#include <QPointF>
#include <QTimer>
#include <chrono>
#include <deque>

namespace velmora::mutter {

class PipeWireConsumer;

// Posts pointer events through the remote-desktop session of the virtual monitor under the position:
// absolute motion on that monitor's stream, so a touch lands on the tablet's monitor by construction.
// Positions on no virtual monitor of ours are refused (Mutter offers absolute motion only on a stream).
//
// Mutter gives the surface under the pointer the pointer focus only when it handles the motion on its
// frame clock: a button sent right behind a motion onto another window is lost (measured on the headless
// stand: a tap's press and release often never reached the window). So a button waits until the motion
// is seen to be handled: the monitor's next picture (the pointer is drawn into it, so moving it changes
// the picture), or at most kSettleLimit. Events behind a waiting one wait too, so the order holds.
// Main thread (the waits run on its event loop).
class MutterPointerInjector final : public PointerInjector {
  public:
    static constexpr std::chrono::milliseconds kSettleLimit{250};

    explicit MutterPointerInjector(std::shared_ptr<MutterDesktop> desktop);

    // True when the event was sent, or queued behind a motion to be sent shortly.
    bool post(Event event, QPointF globalPosition) override;

  private:
    struct Pending {
        Event event;
        QPointF position;
    };
    bool send(Event event, QPointF globalPosition);
    void drain();
    bool settled() const;

    std::shared_ptr<MutterDesktop> m_desktop;
    std::deque<Pending> m_pending;
    QTimer m_timer;
    QPointF m_lastPosition{-1e9, -1e9};
    std::chrono::steady_clock::time_point m_lastMove{};
    std::weak_ptr<PipeWireConsumer> m_movedOn; // the picture source of the monitor moved on last
    uint64_t m_serialAtMove = 0;
};

} // namespace velmora::mutter

#pragma once

#include "platform/PointerInjector.h"
#include "platform/mutter/MutterDesktop.h"

#include <QPointF>
#include <QTimer>
#include <chrono>
#include <deque>

namespace velmora::mutter {

// Posts pointer events through the remote-desktop session of the virtual monitor under the position:
// absolute motion on that monitor's stream, so a touch lands on the tablet's monitor by construction.
// Positions on no virtual monitor of ours are refused (Mutter offers absolute motion only on a stream).
//
// Mutter moves the pointer at once but gives the surface under it the pointer focus only when it next
// handles input on its frame clock: a button sent right behind a motion onto another window is lost
// (measured on the headless stand: a tap's press and release never reached the window). A button
// event within kSettle of a motion that moved the pointer therefore waits until then; events behind it
// wait too, so the order holds. Main thread (the waits run on its event loop).
class MutterPointerInjector final : public PointerInjector {
  public:
    static constexpr std::chrono::milliseconds kSettle{50};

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
    std::chrono::steady_clock::duration untilSettled() const;

    std::shared_ptr<MutterDesktop> m_desktop;
    std::deque<Pending> m_pending;
    QTimer m_timer;
    QPointF m_lastPosition{-1e9, -1e9};
    std::chrono::steady_clock::time_point m_lastMove{};
};

} // namespace velmora::mutter

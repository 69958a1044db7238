#pragma once

#include <QPointF>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>

namespace velmora::mutter {

class CastSession;

// The pointer over one virtual monitor: absolute motion and the left button through the remote-desktop
// session of its cast, in the stream's pixels. Nothing is asked of the compositor per event, and nothing
// waits for its answer.
//
// Mutter gives the surface under the pointer the pointer focus only when it handles the motion on its
// frame clock: a button sent right behind a motion onto another window is lost (measured on the headless
// stand: a tap's press and release often never reached the window). So a button waits until the motion
// is seen to be handled: the monitor's next picture (the pointer is drawn into it, so moving it changes
// the picture), or at most kSettleLimit. Events behind a waiting one wait too, so the order holds.
// Main thread (the waits run on its event loop).
class CastPointer {
  public:
    static constexpr std::chrono::milliseconds kSettleLimit{250};

    explicit CastPointer(std::shared_ptr<CastSession> cast);

    // True when the event was sent, or queued behind a motion to be sent shortly.
    bool move(QPointF streamPosition);
    bool button(bool pressed);

  private:
    enum class Event { Moved, LeftDown, LeftUp };
    struct Pending {
        Event event;
        QPointF position;
    };
    bool post(Event event, QPointF position);
    bool send(Event event, QPointF position);
    void drain();
    bool settled() const;

    std::shared_ptr<CastSession> m_cast;
    std::deque<Pending> m_pending;
    QTimer m_timer;
    QPointF m_lastPosition{-1e9, -1e9};
    std::chrono::steady_clock::time_point m_lastMove{};
    // The last motion's answer has come (Mutter took it); the picture serial then.
    bool m_moveAnswered = true;
    int m_moveSerial = 0;
    uint64_t m_serialAtMove = 0;
};

} // namespace velmora::mutter

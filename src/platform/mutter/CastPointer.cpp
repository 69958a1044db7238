/*
 * Sends motions and left-button events to the cast session in the order they came, holding a
 * button back until the motion before it has settled. An event goes out directly when nothing is
 * queued and it need not wait; otherwise it joins the queue, which drain empties from the front,
 * retrying on a timer.
 */
#include "platform/mutter/CastPointer.h"

#include "platform/mutter/CastSession.h"
#include "platform/pipewire/PipeWireConsumer.h"

#include <QDBusPendingCallWatcher>

namespace velmora::mutter {

CastPointer::CastPointer(std::shared_ptr<CastSession> cast) : m_cast(std::move(cast)) {
    m_timer.setSingleShot(true);
    m_timer.callOnTimeout([this] { drain(); });
}

bool CastPointer::move(QPointF streamPosition) {
    return post(Event::Moved, streamPosition);
}

bool CastPointer::button(bool pressed) {
    return post(pressed ? Event::LeftDown : Event::LeftUp,
                m_pending.empty() ? m_lastPosition : m_pending.back().position);
}

bool CastPointer::settled() const {
    // Tested first, so a missing answer or a picture that never comes delays a button by no more
    // than the limit.
    if (std::chrono::steady_clock::now() - m_lastMove >= kSettleLimit) return true;
    if (!m_moveAnswered) return false;
    const std::shared_ptr<pipewire::PipeWireConsumer> consumer = m_cast->consumer();
    // If the serial was 41 when the answer came, picture 42 settles the motion. With no working
    // consumer there is no picture to wait for.
    return !consumer || consumer->failed() || consumer->frameSerial() > m_serialAtMove;
}

bool CastPointer::post(Event event, QPointF position) {
    if (m_cast->isClosed()) return false;
    if (m_pending.empty() && (event == Event::Moved || settled())) return send(event, position);
    m_pending.push_back({event, position});
    // An active timer means the front event is already waiting, and its timeout will reach this
    // one too.
    if (!m_timer.isActive()) drain();
    return true;
}

void CastPointer::drain() {
    while (!m_pending.empty()) {
        const Pending next = m_pending.front();
        if (next.event != Event::Moved && !settled()) {
            m_timer.start(std::chrono::milliseconds(2));
            return;
        }
        m_pending.pop_front();
        send(next.event, next.position);
    }
}

bool CastPointer::send(Event event, QPointF position) {
    if (event != Event::Moved) return m_cast->pressLeftButton(event == Event::LeftDown);
    // Repeating a motion to the same place would restart the wait for a picture that may not
    // change.
    if (position == m_lastPosition) return true;
    const std::optional<QDBusPendingCall> call = m_cast->movePointerCall(position);
    if (!call) return false;
    m_lastPosition = position;
    m_lastMove = std::chrono::steady_clock::now();
    // A picture counts only once Mutter has taken the motion: one already on its way shows the old place.
    // The answer is awaited on the event loop, never here.
    m_moveAnswered = false;
    const int move = ++m_moveSerial;
    // The timer is parent and context, so the handler cannot run once this object is gone.
    auto* watcher = new QDBusPendingCallWatcher(*call, &m_timer);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &m_timer, [this, watcher, move] {
        watcher->deleteLater();
        if (move != m_moveSerial) return; // a later motion is awaited
        const std::shared_ptr<pipewire::PipeWireConsumer> consumer = m_cast->consumer();
        m_serialAtMove = consumer ? consumer->frameSerial() : 0;
        m_moveAnswered = true;
    });
    return true;
}

} // namespace velmora::mutter

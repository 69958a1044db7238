#include "platform/mutter/CastPointer.h"

#include "platform/mutter/CastSession.h"
#include "platform/mutter/PipeWireConsumer.h"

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
    if (std::chrono::steady_clock::now() - m_lastMove >= kSettleLimit) return true;
    const std::shared_ptr<PipeWireConsumer> consumer = m_cast->consumer();
    return !consumer || consumer->failed() || consumer->frameSerial() > m_serialAtMove;
}

bool CastPointer::post(Event event, QPointF position) {
    if (m_cast->isClosed()) return false;
    if (m_pending.empty() && (event == Event::Moved || settled())) return send(event, position);
    m_pending.push_back({event, position});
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
    if (position == m_lastPosition) return true;
    const std::shared_ptr<PipeWireConsumer> consumer = m_cast->consumer();
    const uint64_t serial = consumer ? consumer->frameSerial() : 0;
    if (!m_cast->movePointer(position)) return false;
    m_lastPosition = position;
    m_lastMove = std::chrono::steady_clock::now();
    m_serialAtMove = serial;
    return true;
}

} // namespace velmora::mutter

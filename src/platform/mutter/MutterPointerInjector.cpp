/*
 * Turns global positions into motion on the stream of the cast whose monitor contains them, and
 * holds buttons back until the last motion has taken effect. post sends at once what needs no wait
 * and queues the rest; drain empties the queue in order, restarting the timer while settled says
 * no. send records the position, time and picture serial that the others judge by.
 */
#include "platform/mutter/MutterPointerInjector.h"

#include "platform/mutter/CastSession.h"
#include "platform/mutter/PipeWireConsumer.h"

#include <algorithm>

namespace velmora::mutter {

MutterPointerInjector::MutterPointerInjector(std::shared_ptr<MutterDesktop> desktop)
    : m_desktop(std::move(desktop)) {
    m_timer.setSingleShot(true);
    m_timer.callOnTimeout([this] { drain(); });
}

bool MutterPointerInjector::settled() const {
    if (std::chrono::steady_clock::now() - m_lastMove >= kSettleLimit) return true;
    const auto consumer = m_movedOn.lock();
    return !consumer || consumer->failed() || consumer->frameSerial() > m_serialAtMove;
}

bool MutterPointerInjector::post(Event event, QPointF globalPosition) {
    const bool moves = globalPosition != m_lastPosition;
    // Sent directly only while nothing is queued, or it would overtake a waiting button. A button
    // also needs an unchanged position and a settled motion.
    if (m_pending.empty() && (event == Event::Moved || (!moves && settled())))
        return send(event, globalPosition);
    m_pending.push_back({event, globalPosition});
    if (!m_timer.isActive()) drain();
    return true;
}

void MutterPointerInjector::drain() {
    while (!m_pending.empty()) {
        const Pending next = m_pending.front();
        if (next.event != Event::Moved) {
            if (next.position != m_lastPosition) {
                // The button's own position first; its press waits for the focus to follow.
                send(Event::Moved, next.position);
            }
            // Looks again every 2 ms. The event stays at the front, and once its motion is sent
            // its position equals m_lastPosition, so the motion is not repeated.
            if (!settled()) {
                m_timer.start(std::chrono::milliseconds(2));
                return;
            }
        }
        m_pending.pop_front();
        send(next.event, next.position);
    }
}

bool MutterPointerInjector::send(Event event, QPointF globalPosition) {
    const auto state = m_desktop->state();
    if (!state) return false;
    for (const auto& cast : m_desktop->casts()) {
        const QRect rect = state->globalRectOf(cast->connector());
        if (rect.isEmpty()) continue;
        // The right and bottom edges (a touch at 1.0) still belong to this monitor.
        const QRectF area(rect);
        if (globalPosition.x() < area.left() || globalPosition.x() > area.right() ||
            globalPosition.y() < area.top() || globalPosition.y() > area.bottom())
            continue;
        if (globalPosition != m_lastPosition) {
            // Stream coordinates are the stream's pixels; the layout may be scaled.
            const QSize pixels = cast->size();
            // For a monitor 1280 wide at x = 1920 with a 2560 pixel stream, x = 2560 gives 640 *
            // 2560 / 1280 = 1280. The right edge, 3200, gives 2560 and is clamped to 2559, the
            // last pixel.
            const double x = std::clamp((globalPosition.x() - area.left()) * pixels.width() / area.width(),
                                        0.0, double(pixels.width() - 1));
            const double y = std::clamp((globalPosition.y() - area.top()) * pixels.height() / area.height(),
                                        0.0, double(pixels.height() - 1));
            const std::shared_ptr<PipeWireConsumer> consumer = cast->consumer();
            // Read before the motion: a picture that arrives right behind it must count as newer,
            // or settled would wait for yet another one or the time limit.
            const uint64_t serial = consumer ? consumer->frameSerial() : 0;
            if (!cast->movePointer(QPointF(x, y))) return false;
            m_lastPosition = globalPosition;
            m_lastMove = std::chrono::steady_clock::now();
            m_movedOn = consumer;
            m_serialAtMove = serial;
        }
        if (event == Event::Moved) return true;
        return cast->pressLeftButton(event == Event::LeftDown);
    }
    return false;
}

} // namespace velmora::mutter

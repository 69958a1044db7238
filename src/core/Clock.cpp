/*
 * Implements the clock on Qt: time is read as milliseconds since the SystemClock was built, and
 * callbacks come from QTimer, so the calling thread needs a running event loop.
 */
#include "Clock.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace velmora {

namespace {
class QtTimer : public Clock::Timer {
  public:
    QtTimer(int intervalMs, std::function<void()> tick) {
        m_timer.setInterval(intervalMs);
        // The connection has no context object, so it lasts as long as m_timer: destroying the
        // QtTimer ends both.
        QObject::connect(&m_timer, &QTimer::timeout, std::move(tick));
        m_timer.start();
    }

  private:
    QTimer m_timer;
};
} // namespace

SystemClock::SystemClock() : m_origin(QDeadlineTimer::current().deadline()) {}

qint64 SystemClock::nowMs() const {
    return QDeadlineTimer::current().deadline() - m_origin;
}

std::unique_ptr<Clock::Timer> SystemClock::startRepeating(int intervalMs, std::function<void()> tick) {
    return std::make_unique<QtTimer>(intervalMs, std::move(tick));
}

void SystemClock::singleShot(int delayMs, QObject* context, std::function<void()> callback) {
    QTimer::singleShot(delayMs, context, std::move(callback));
}

} // namespace velmora

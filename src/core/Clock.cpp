#include "Clock.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace velmora {

namespace {
class QtTimer : public Clock::Timer {
  public:
    QtTimer(int intervalMs, std::function<void()> tick) {
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start();
    }

  private:
    QTimer timer_;
};
} // namespace

SystemClock::SystemClock() : origin_(QDeadlineTimer::current().deadline()) {}

qint64 SystemClock::nowMs() const {
    return QDeadlineTimer::current().deadline() - origin_;
}

std::unique_ptr<Clock::Timer> SystemClock::startRepeating(int intervalMs, std::function<void()> tick) {
    return std::make_unique<QtTimer>(intervalMs, std::move(tick));
}

void SystemClock::singleShot(int delayMs, QObject* context, std::function<void()> callback) {
    QTimer::singleShot(delayMs, context, std::move(callback));
}

} // namespace velmora

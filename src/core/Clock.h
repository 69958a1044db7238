#pragma once

#include <QObject>
#include <functional>
#include <memory>

namespace velmora {

// Time and timers of the link logic, behind a seam so tests can move time by hand.
// Timer callbacks run on the thread's event loop.
class Clock {
  public:
    class Timer {
      public:
        virtual ~Timer() = default; // destroying a timer stops it
    };

    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0; // monotonic
    virtual std::unique_ptr<Timer> startRepeating(int intervalMs, std::function<void()> tick) = 0;
    // The callback does nothing once context is gone.
    virtual void singleShot(int delayMs, QObject* context, std::function<void()> callback) = 0;
};

// The real clock: a monotonic timer and QTimer.
class SystemClock : public Clock {
  public:
    SystemClock();
    qint64 nowMs() const override;
    std::unique_ptr<Timer> startRepeating(int intervalMs, std::function<void()> tick) override;
    void singleShot(int delayMs, QObject* context, std::function<void()> callback) override;

  private:
    qint64 m_origin;
};

} // namespace velmora

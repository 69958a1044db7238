#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <core/Clock.h>
#include <map>
#include <memory>

namespace velmora::test {

// Time that moves only when the test says so. Timers fire in time order as advance() passes them, and posted
// events run after each one, so queued work happens the way the real event loop would run it.
class ManualClock : public Clock {
  public:
    qint64 nowMs() const override { return now_; }

    std::unique_ptr<Timer> startRepeating(int intervalMs, std::function<void()> tick) override {
        auto entry =
            std::make_shared<Entry>(Entry{now_ + intervalMs, intervalMs, std::move(tick), nullptr, false});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }
    void singleShot(int delayMs, QObject* context, std::function<void()> callback) override {
        entries_.push_back(
            std::make_shared<Entry>(Entry{now_ + delayMs, 0, std::move(callback), context, true}));
    }

    void advance(qint64 ms) {
        const qint64 end = now_ + ms;
        for (;;) {
            QCoreApplication::sendPostedEvents();
            std::shared_ptr<Entry> next;
            for (const auto& e : entries_)
                if (!e->cancelled && e->due <= end && (!next || e->due < next->due)) next = e;
            if (!next) break;
            now_ = next->due;
            if (next->interval > 0)
                next->due += next->interval;
            else
                next->cancelled = true;
            if (!next->hasContext || next->context) next->callback();
            std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
        }
        now_ = end;
        QCoreApplication::sendPostedEvents();
    }

  private:
    struct Entry {
        qint64 due;
        int interval; // 0: fires once
        std::function<void()> callback;
        QPointer<QObject> context;
        bool hasContext;
        bool cancelled = false;
    };
    class Handle : public Timer {
      public:
        explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
        ~Handle() override { entry_->cancelled = true; }

      private:
        std::shared_ptr<Entry> entry_;
    };

    qint64 now_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

} // namespace velmora::test

#pragma once

#include "core/Clock.h"
#include "display/StreamFigures.h"
#include "display/StreamHistory.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <memory>

namespace velmora {

// What the views read of the stream while it runs: the live figures, renewed every second, and the last
// minute of them for the stream graph. The figures are fed on the capture thread; the rest lives on the
// main thread.
class StreamReadout : public QObject {
    Q_OBJECT

  public:
    explicit StreamReadout(std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~StreamReadout() override;

    // Fed by the encoder; any thread.
    StreamFigures& figures() { return m_streamFigures; }

    // Capture started (the figures start afresh and tick every second) or stopped (both go empty).
    void setRunning(bool running);

    // "60 fps · 7 ms · 4.8 Mbit/s · 0 dropped" while running; empty otherwise.
    QString liveFigures() const { return m_liveFigures; }
    // The history as the views read it (see DisplayStatus::streamHistory), its health judged against a
    // frame time of the frame-rate cap.
    QVariantList streamHistory(int frameRateCap) const;

  signals:
    void liveFiguresChanged();
    void streamHistoryChanged();

  private:
    // sample: this is the figures' second ticking, so the history gets a sample.
    void renewLiveFigures(bool sample);

    std::shared_ptr<Clock> m_clock;
    bool m_running = false;
    StreamFigures m_streamFigures;
    std::unique_ptr<Clock::Timer> m_figuresTimer;
    QString m_liveFigures;
    // The last minute of figures, a sample a second.
    StreamHistory m_history;
    std::int64_t m_droppedBefore = 0; // the dropped count at the last sample
};

} // namespace velmora

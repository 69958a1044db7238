/*
 * Turns the running figures into a line of text and a history for the views. setRunning starts or
 * stops a one-second timer, and both it and the timer go through renewLiveFigures, which stores
 * the results and emits the change signals.
 */
#include "display/StreamReadout.h"

#include <QVariantMap>

namespace velmora {

StreamReadout::StreamReadout(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)) {}

StreamReadout::~StreamReadout() = default;

void StreamReadout::setRunning(bool running) {
    m_running = running;
    if (running) {
        m_streamFigures.reset();
        // Goes back to zero together with the figures' own count; a stale value would make the
        // first sample's drops negative.
        m_droppedBefore = 0;
        m_figuresTimer = m_clock->startRepeating(1000, [this] { renewLiveFigures(true); });
    } else {
        m_figuresTimer.reset();
    }
    // Shows the fresh line at once without adding a sample for a second that has not passed; on
    // stopping, this call empties text and history.
    renewLiveFigures(false);
}

void StreamReadout::renewLiveFigures(bool sample) {
    QString next;
    if (m_running) {
        // Must be the clock StreamEncoder stamps readyAt with, or the window would not match the
        // frames.
        const StreamFigures::Figures figures =
            m_streamFigures.figures(std::chrono::steady_clock::now().time_since_epoch());
        next = StreamFigures::format(figures);
        if (sample) {
            // The figures count drops since the start, a sample those of its own second: totals of
            // 12, then 15, give 3.
            m_history.add({figures.framesPerSecond, figures.latencyMs, figures.megabitsPerSecond,
                           figures.dropped - m_droppedBefore, figures.detailLowered});
            m_droppedBefore = figures.dropped;
            emit streamHistoryChanged();
        }
    } else if (m_history.size() > 0) {
        m_history.clear();
        emit streamHistoryChanged();
    }
    if (next != m_liveFigures) {
        m_liveFigures = next;
        emit liveFiguresChanged();
    }
}

QVariantList StreamReadout::streamHistory(int frameRateCap) const {
    // At a cap of 60 this is 16.7 ms, so latency above that is strained and above 33.3 ms failing.
    // Older samples are judged by the cap passed now too.
    const double frameTimeMs = 1000.0 / frameRateCap;
    QVariantList samples;
    samples.reserve(m_history.size());
    for (int i = 0; i < m_history.size(); ++i) {
        const StreamHistory::Sample& sample = m_history.at(i);
        QString health;
        switch (StreamHistory::health(sample, frameTimeMs)) {
        case StreamHistory::Health::Good:
            health = QStringLiteral("good");
            break;
        case StreamHistory::Health::Strained:
            health = QStringLiteral("strained");
            break;
        case StreamHistory::Health::Failing:
            health = QStringLiteral("failing");
            break;
        }
        samples.append(QVariantMap{{QStringLiteral("fps"), sample.framesPerSecond},
                                   {QStringLiteral("latencyMs"), sample.latencyMs},
                                   {QStringLiteral("megabits"), sample.megabitsPerSecond},
                                   {QStringLiteral("detailLowered"), sample.detailLowered},
                                   {QStringLiteral("health"), health}});
    }
    return samples;
}

} // namespace velmora

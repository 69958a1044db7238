#pragma once

#include "platform/DisplayConfiguration.h"
#include "platform/mutter/MutterConnection.h"

#include <QPointer>
#include <deque>
#include <functional>
#include <optional>

namespace velmora::mutter {

class ApplyRun;
// The layout to apply, made from the state Mutter holds now; null with the failure, or with none when
// nothing is to change.
using LayoutPlan = std::function<std::optional<QList<LogicalMonitorConfig>>(const DisplayState&,
                                                                            ArrangementResult* failure)>;
// The whole layout with the logical monitor showing `connector` at the scale its mode supports closest to
// `wanted` (*chosen; logged when it is not `wanted`), kept touching what touched its right or bottom edge,
// its top-left corner at (0, 0). Null when nothing changes (failure untouched) or with the failure.
std::optional<QList<LogicalMonitorConfig>> layoutScaled(const DisplayState& state, const QString& connector,
                                                        double wanted, double* chosen,
                                                        ArrangementResult* failure);

// The active displays are Mutter's logical monitors (identified by their first monitor's connector), as
// Mutter last described them: read at the start, on every MonitorsChanged and when a compositor takes
// Mutter's name (none while no compositor has it). A change moves
// them with one temporary ApplyMonitorsConfig, so nothing is written to the user's saved monitor
// configuration (the saved position is ours to restore). Nothing waits for Mutter: every call is
// asynchronous, and a change is answered within kApplyDeadlineMs whatever the compositor does.
class MutterDisplayConfiguration final : public DisplayConfiguration {
    Q_OBJECT

  public:
    static constexpr int kApplyDeadlineMs = 3000;

    explicit MutterDisplayConfiguration(std::shared_ptr<MutterConnection> desktop);

    std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) const override;
    void applyOrigins(Origins origins, QObject* context, Answer answer) override;
    // Mutter rejects a configuration whose logical monitors are not adjacent or overlap.
    bool requiresTouchingLayout() const override { return true; }

    // What Mutter said last; null before its first answer and while no compositor runs.
    const std::optional<DisplayState>& state() const { return m_state; }
    // A state read by someone else (a new display's own read) is newer than the one kept.
    void stateReported(const DisplayState& state);
    // Gives the connector's logical monitor the supported scale closest to `scale`, the same way as a move
    // (temporary, within the deadline); what came of it is logged.
    void applyScale(const QString& connector, double scale);

  private slots:
    void monitorsChanged();

  private:
    friend class ApplyRun;
    void readState();
    // Changes run one at a time: each is made against the serial the one before left.
    void enqueue(ApplyRun* run);
    void runFinished(ApplyRun* run);
    void startNext();

    std::shared_ptr<MutterConnection> m_desktop;
    std::optional<DisplayState> m_state;
    QPointer<ApplyRun> m_running;
    std::deque<QPointer<ApplyRun>> m_waiting;
};

} // namespace velmora::mutter

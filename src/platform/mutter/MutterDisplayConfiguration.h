#pragma once

#include "platform/DisplayConfiguration.h"
#include "platform/mutter/MutterConnection.h"

#include <optional>

namespace velmora::mutter {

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

  private slots:
    void monitorsChanged();

  private:
    void readState();

    std::shared_ptr<MutterConnection> m_desktop;
    std::optional<DisplayState> m_state;
};

} // namespace velmora::mutter

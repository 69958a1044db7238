#pragma once

#include "platform/DisplayConfiguration.h"
#include "platform/mutter/MutterDesktop.h"

namespace velmora::mutter {

// The active displays are Mutter's logical monitors (identified by their first monitor's connector);
// a transaction moves them with one temporary ApplyMonitorsConfig, so nothing is written to the user's
// saved monitor configuration (the saved position is ours to restore).
class MutterDisplayConfiguration final : public DisplayConfiguration {
  public:
    explicit MutterDisplayConfiguration(std::shared_ptr<MutterDesktop> desktop);

    std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) override;
    std::unique_ptr<DisplayConfigurationTransaction>
    begin(DisplayConfigurationError* error = nullptr) override;
    // Mutter rejects a configuration whose logical monitors are not adjacent or overlap.
    bool requiresTouchingLayout() const override { return true; }

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
};

} // namespace velmora::mutter

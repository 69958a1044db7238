#pragma once

#include "platform/DisplayConfiguration.h"

#include <memory>

namespace velmora::x11 {

class XcbConnection;

// RandR: the active displays are the lit CRTCs (identified by their output's XID), and a
// transaction is one set of CRTC moves plus the screen resize that keeps them all on the screen.
class X11DisplayConfiguration final : public DisplayConfiguration {
  public:
    // Empty name: $DISPLAY. Null with the reason when the server does not answer.
    static std::unique_ptr<X11DisplayConfiguration> open(const QString& displayName, QString* why);
    ~X11DisplayConfiguration() override;

    std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) override;
    std::unique_ptr<DisplayConfigurationTransaction>
    begin(DisplayConfigurationError* error = nullptr) override;

  private:
    explicit X11DisplayConfiguration(std::shared_ptr<XcbConnection> connection);
    std::shared_ptr<XcbConnection> m_connection;
};

} // namespace velmora::x11

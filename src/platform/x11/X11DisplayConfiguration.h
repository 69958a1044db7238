#pragma once

#include "platform/DisplayConfiguration.h"

#include <memory>

class QSocketNotifier;

namespace velmora::x11 {

class XcbConnection;
class RandrStateCache;

// RandR: the active displays are the lit CRTCs (identified by their output's XID), read again after the
// server announced a change; a change of the arrangement is one set of CRTC moves plus the screen resize
// that keeps them all on the screen, made at once (the server is local) and answered on the next turn.
class X11DisplayConfiguration final : public DisplayConfiguration {
    Q_OBJECT

  public:
    // Empty name: $DISPLAY. Null with the reason when the server does not answer.
    static std::unique_ptr<X11DisplayConfiguration> open(const QString& displayName, QString* why);
    ~X11DisplayConfiguration() override;

    std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) const override;
    void applyOrigins(Origins origins, QObject* context, Answer answer) override;

  private:
    explicit X11DisplayConfiguration(std::shared_ptr<XcbConnection> connection);
    ArrangementResult apply(const Origins& origins);
    void noticesArrived();

    std::shared_ptr<XcbConnection> m_connection;
    std::shared_ptr<RandrStateCache> m_layout;
    std::unique_ptr<QSocketNotifier> m_notices;
};

} // namespace velmora::x11

#pragma once

#include "platform/PointerInjector.h"

#include <QString>
#include <memory>

namespace velmora::x11 {

class RandrStateCache;
class XcbConnection;

// Posts pointer events through the XTest extension: an absolute motion on the root window,
// and the left button pressed or released where the event says.
class XTestPointerInjector final : public PointerInjector {
  public:
    // Empty name: $DISPLAY. Null with the reason when the server does not answer or has no XTest.
    static std::unique_ptr<XTestPointerInjector> open(const QString& displayName, QString* why);
    ~XTestPointerInjector() override;

    bool post(Event event, QPointF globalPosition) override;

  private:
    explicit XTestPointerInjector(std::shared_ptr<XcbConnection> connection);

    std::shared_ptr<XcbConnection> m_connection;
    // Global coordinates follow the main display, which a layout change may move.
    std::unique_ptr<RandrStateCache> m_layout;
};

} // namespace velmora::x11

#pragma once

#include <QPointF>
#include <QString>
#include <memory>

namespace velmora::x11 {

class RandrStateCache;
class XcbConnection;

// Posts pointer events through the XTest extension, as if they came from hardware: an absolute motion on
// the root window, and the left button pressed or released where the event says. Positions are in global
// desktop coordinates (origin at the top-left of the main display).
class XTestPointerInjector final {
  public:
    enum class Event { Moved, LeftDown, LeftUp };

    // Empty name: $DISPLAY. Null with the reason when the server does not answer or has no XTest.
    static std::unique_ptr<XTestPointerInjector> open(const QString& displayName, QString* why);
    ~XTestPointerInjector();
    XTestPointerInjector(const XTestPointerInjector&) = delete;
    XTestPointerInjector& operator=(const XTestPointerInjector&) = delete;

    // False when the event could not be made or posted; the caller goes on with the next one.
    bool post(Event event, QPointF globalPosition);

  private:
    explicit XTestPointerInjector(std::shared_ptr<XcbConnection> connection);

    std::shared_ptr<XcbConnection> m_connection;
    // Global coordinates follow the main display, which a layout change may move.
    std::unique_ptr<RandrStateCache> m_layout;
};

} // namespace velmora::x11

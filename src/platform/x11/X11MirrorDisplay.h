#pragma once

#include "platform/x11/X11OutputDisplay.h"

#include <QSize>

namespace velmora::x11 {

// A monitor that was there before us, shown on the tablet letterboxed. Leaves the monitor as it is.
class X11MirrorDisplay final : public X11OutputDisplay {
  public:
    // target: the tablet's size, which the monitor's pictures are letterboxed to.
    X11MirrorDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                     xcb_randr_output_t output, QString outputName, QSize target,
                     std::shared_ptr<X11ScreenCapture> capture,
                     std::shared_ptr<XTestPointerInjector> pointer);
    ~X11MirrorDisplay() override;

    bool startPictures(PictureCallback onPicture, QString* why) override;
    bool movePointer(QPointF fraction) override;

  private:
    QString goneReason() const override;

    QSize m_target;
};

} // namespace velmora::x11

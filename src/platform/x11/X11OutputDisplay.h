#pragma once

#include "platform/Desktop.h"
#include "platform/x11/XcbSupport.h"

#include <QPointF>
#include <QString>
#include <memory>
#include <xcb/randr.h>

namespace velmora::x11 {

class RandrStateCache;
class X11ScreenCapture;
class XTestPointerInjector;

// A display that is one RandR output: its bounds, pictures and pointer, and its end when the output no
// longer lights.
class X11OutputDisplay : public DesktopDisplay {
  public:
    uint32_t displayID() const override { return m_output; }
    QRect bounds() const override;
    void stopPictures() override { m_pictures.stop(); }
    void forceNextPicture() override { m_pictures.force(); }
    // X11 has one DPI for the whole screen: a scale of one output's own is nothing clients would follow.
    bool setScale(double) override { return false; }
    bool setButton(bool pressed) override;

    // Called when the server's notices were read: an output no longer lit ends the display.
    void check();

  protected:
    X11OutputDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                     xcb_randr_output_t output, QString outputName, std::shared_ptr<X11ScreenCapture> capture,
                     std::shared_ptr<XTestPointerInjector> pointer);

    // Why the display ended when its output went dark.
    virtual QString goneReason() const = 0;

    // The pointer to a point of the root window.
    bool movePointerTo(QPointF rootPoint);

    std::shared_ptr<XcbConnection> m_connection;
    std::shared_ptr<RandrStateCache> m_layout;
    xcb_randr_output_t m_output;
    QString m_outputName;
    std::shared_ptr<X11ScreenCapture> m_capture;
    std::shared_ptr<XTestPointerInjector> m_pointer;
    RunningPictures m_pictures;
    QPointF m_position;
    // False after a point that is not on the display: the buttons do nothing there.
    bool m_pointerOnDisplay = true;
    bool m_ended = false;
};

} // namespace velmora::x11

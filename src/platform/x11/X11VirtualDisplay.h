#pragma once

#include "platform/x11/X11OutputDisplay.h"

#include <QSize>
#include <set>

namespace velmora::x11 {

using HeldOutputs = std::set<uint32_t>;

// An output we lit for the tablet with a mode of our own. Held while it lives, so no other display of
// ours takes the output; when it goes, the output is switched off and the mode removed.
class X11VirtualDisplay final : public X11OutputDisplay {
  public:
    // keptScreenSize: what the screen keeps when the display goes (empty: what the remaining displays need).
    X11VirtualDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                      std::shared_ptr<HeldOutputs> held, xcb_randr_output_t output, QString outputName,
                      xcb_randr_mode_t mode, QSize keptScreenSize, std::shared_ptr<X11ScreenCapture> capture,
                      std::shared_ptr<XTestPointerInjector> pointer);
    ~X11VirtualDisplay() override;

    bool startPictures(PictureCallback onPicture, QString* why) override;
    bool movePointer(QPointF fraction) override;

  private:
    QString goneReason() const override;
    void release();

    std::shared_ptr<HeldOutputs> m_held;
    xcb_randr_mode_t m_mode;
    QSize m_keptScreenSize;
};

} // namespace velmora::x11

#pragma once

#include "platform/ScreenCapture.h"

namespace velmora::x11 {

// Captures a display's rectangle of the root window through MIT-SHM (plain GetImage when the
// server cannot share memory with us). The pointer is not part of X pictures, so it is drawn in
// from the XFixes cursor image. XDamage tells when the rectangle changed.
class X11ScreenCapture final : public ScreenCapture {
  public:
    // Empty name: $DISPLAY. Each call opens its own connection, so any thread may call.
    explicit X11ScreenCapture(QString displayName = QString());

    bool probe(CaptureError* error) override;
    bool shareableContent(std::vector<CapturableDisplay>* displays, CaptureError* error) override;
    std::unique_ptr<CaptureStream> start(uint32_t displayID, const CaptureConfiguration& configuration,
                                         PictureCallback onPicture, CaptureError* error) override;

  private:
    QString m_displayName;
};

} // namespace velmora::x11

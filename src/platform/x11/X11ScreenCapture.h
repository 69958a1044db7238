#pragma once

#include "platform/ScreenCapture.h"
#include "platform/x11/CaptureClock.h"

namespace velmora::x11 {

// Captures a display's rectangle of the root window through MIT-SHM (plain GetImage when the
// server cannot share memory with us). The pointer is not part of X pictures, so it is drawn in
// from the XFixes cursor image. The capture sleeps until XDamage says the rectangle changed (or
// the cursor's image did, or a picture is forced), then takes the picture as soon as the pacing
// allows: a change waits only for the rest of the interval since the last picture.
class X11ScreenCapture final : public ScreenCapture {
  public:
    // Empty name: $DISPLAY. Each call opens its own connection, so any thread may call.
    // A null clock: the steady clock.
    explicit X11ScreenCapture(QString displayName = QString(), std::shared_ptr<CaptureClock> clock = {});

    bool capturableScreens(std::vector<CapturableDisplay>* displays, CaptureError* error) override;
    std::unique_ptr<CaptureStream> start(uint32_t displayID, const CaptureConfiguration& configuration,
                                         PictureCallback onPicture, CaptureError* error) override;

  private:
    QString m_displayName;
    std::shared_ptr<CaptureClock> m_clock;
};

} // namespace velmora::x11

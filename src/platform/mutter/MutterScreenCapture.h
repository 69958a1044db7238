#pragma once

#include "platform/ScreenCapture.h"
#include "platform/mutter/MutterDesktop.h"

namespace velmora::mutter {

// Pictures come from Mutter's screen casts over PipeWire, in shared memory. A virtual display is read
// from the cast that made it; any other monitor gets a cast of its own (RecordMonitor) for the life of
// the capture. The compositor draws the pointer into the pictures (embedded cursor mode) and sends a
// picture only when the monitor changed, so still screens cost nothing.
class MutterScreenCapture final : public ScreenCapture {
  public:
    explicit MutterScreenCapture(std::shared_ptr<MutterDesktop> desktop);

    bool shareableContent(std::vector<CapturableDisplay>* displays, CaptureError* error) override;
    std::unique_ptr<CaptureStream> start(uint32_t displayID, const CaptureConfiguration& configuration,
                                         PictureCallback onPicture, CaptureError* error) override;

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
};

} // namespace velmora::mutter

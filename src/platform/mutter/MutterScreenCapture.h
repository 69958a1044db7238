#pragma once

#include "platform/ScreenCapture.h"
#include "platform/mutter/MutterConnection.h"

#include <QObject>
#include <functional>

namespace velmora::mutter {

// Pictures come from Mutter's screen casts over PipeWire, in shared memory. A virtual display is read
// from the cast that made it; any other monitor gets a cast of its own (RecordMonitor) for the life of
// the capture. The compositor draws the pointer into the pictures (embedded cursor mode) and sends a
// picture only when the monitor changed, so still screens cost nothing.
class MutterScreenCapture final : public ScreenCapture {
  public:
    explicit MutterScreenCapture(std::shared_ptr<MutterConnection> desktop);

    // Waits for Mutter's answer (at most 5 s); capturableScreensLater does not.
    bool capturableScreens(std::vector<CapturableDisplay>* displays, CaptureError* error) override;
    // A display Velmora made only (its cast is there already); any other one is refused: its cast takes
    // several answers of Mutter's, which startLater does not wait for.
    std::unique_ptr<CaptureStream> start(uint32_t displayID, const CaptureConfiguration& configuration,
                                         PictureCallback onPicture, CaptureError* error) override;

    // The answers of the two below run on context's thread, never before the call returns, not once context
    // is gone, and within kAnswerTimeoutMs a step: a compositor that hangs holds nothing.
    using ContentAnswer =
        std::function<void(std::vector<CapturableDisplay> displays, const CaptureError& error)>;
    void capturableScreensLater(QObject* context, ContentAnswer done);
    // Any display: a virtual one from its cast, another monitor from a cast of its own for the life of the
    // capture. The stream, or null with the error.
    using StartAnswer = std::function<void(std::unique_ptr<CaptureStream> stream, const CaptureError& error)>;
    void startLater(uint32_t displayID, const CaptureConfiguration& configuration, PictureCallback onPicture,
                    QObject* context, StartAnswer done);

  private:
    static std::vector<CapturableDisplay> capturable(const DisplayState& state);

    std::shared_ptr<MutterConnection> m_desktop;
};

} // namespace velmora::mutter

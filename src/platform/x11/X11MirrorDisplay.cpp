/*
 * Mirrors a monitor whose shape may differ from the target's. Pictures pass through a scaler on
 * their way to the receiver, while pointer positions go the other way: from a fraction of the
 * target to a fraction of the monitor, then to a point that the base class posts. Both directions
 * use m_target, so a touch lands on what is seen under it.
 */
#include "platform/x11/X11MirrorDisplay.h"

#include "platform/Letterbox.h"
#include "platform/x11/X11ScreenCapture.h"

namespace velmora::x11 {

X11MirrorDisplay::X11MirrorDisplay(std::shared_ptr<XcbConnection> connection,
                                   std::shared_ptr<RandrStateCache> layout, xcb_randr_output_t output,
                                   QString outputName, QSize target,
                                   std::shared_ptr<X11ScreenCapture> capture,
                                   std::shared_ptr<XTestPointerInjector> pointer)
    : X11OutputDisplay(std::move(connection), std::move(layout), output, std::move(outputName),
                       std::move(capture), std::move(pointer)),
      m_target(target) {}

X11MirrorDisplay::~X11MirrorDisplay() {
    // Ends the pictures while the members of this class and its base still exist.
    stopPictures();
}

bool X11MirrorDisplay::startPictures(PictureCallback onPicture, QString* why) {
    // The callback shares ownership of the scaler, so the scaler lives as long as the callback
    // does.
    auto scaler = std::make_shared<LetterboxScaler>(m_target);
    return m_pictures.start(
        *m_capture, displayID(),
        [scaler, onPicture = std::move(onPicture)](const CapturedPicture& picture) {
            const CapturedPicture scaled = scaler->scale(picture);
            // A picture the scaler returns without pixels is dropped.
            if (scaled.bgra) onPicture(scaled);
        },
        why);
}

bool X11MirrorDisplay::movePointer(QPointF fraction) {
    const QRect rect = bounds();
    if (!m_pointer || rect.isEmpty()) return false;
    const std::optional<QPointF> onMonitor = Letterbox::fit(rect.size(), m_target).sourceFraction(fraction);
    if (!onMonitor) {
        m_pointerOnDisplay = false; // a bar: nothing of the monitor is there
        return false;
    }
    return movePointerTo(pointOnRect(rect, *onMonitor));
}

QString X11MirrorDisplay::goneReason() const {
    return QStringLiteral("screen %1 was switched off or unplugged").arg(m_outputName);
}

} // namespace velmora::x11

#include "platform/x11/X11VirtualDisplay.h"

#include "core/VirtualDisplayLog.h"
#include "platform/Letterbox.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrOutputAllocator.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11ScreenCapture.h"

namespace velmora::x11 {

X11VirtualDisplay::X11VirtualDisplay(std::shared_ptr<XcbConnection> connection,
                                     std::shared_ptr<RandrStateCache> layout,
                                     std::shared_ptr<HeldOutputs> held, xcb_randr_output_t output,
                                     QString outputName, xcb_randr_mode_t mode, QSize keptScreenSize,
                                     std::shared_ptr<X11ScreenCapture> capture,
                                     std::shared_ptr<XTestPointerInjector> pointer)
    : X11OutputDisplay(std::move(connection), std::move(layout), output, std::move(outputName),
                       std::move(capture), std::move(pointer)),
      m_held(std::move(held)), m_mode(mode), m_keptScreenSize(keptScreenSize) {
    m_held->insert(m_output);
}

X11VirtualDisplay::~X11VirtualDisplay() {
    stopPictures();
    release(); // also after an end: our mode is still there
    m_held->erase(m_output);
}

bool X11VirtualDisplay::startPictures(PictureCallback onPicture, QString* why) {
    return m_pictures.start(*m_capture, displayID(), std::move(onPicture), why);
}

bool X11VirtualDisplay::movePointer(QPointF fraction) {
    const QRect rect = bounds();
    if (!m_pointer || rect.isEmpty()) return false;
    return movePointerTo(pointOnRect(rect, fraction));
}

QString X11VirtualDisplay::goneReason() const {
    return QStringLiteral("output %1 was switched off").arg(m_outputName);
}

void X11VirtualDisplay::release() {
    if (m_connection->hasError()) return;
    ServerGrab grab(m_connection->get());
    auto state = RandrState::read(*m_connection);
    if (!state) return;
    // Whatever lights the output now: someone may have given it another mode (or CRTC) meanwhile,
    // and the output is still the one we lit (no other display of ours takes it while we hold it).
    const RandrOutput* output = state->output(m_output);
    const RandrCrtc* crtc = output ? state->crtc(output->crtc) : nullptr;
    if (crtc && crtc->inUse()) {
        // The screen shrinks to what the remaining displays need.
        RandrLayout layout(*state);
        layout.switchOff(crtc->id);
        if (layout.apply(*m_connection, m_keptScreenSize) != RandrLayout::Result::Applied)
            writeVirtualDisplayLine(QStringLiteral("Could not switch off output %1").arg(m_outputName));
        m_layout->invalidate();
        state = RandrState::read(*m_connection);
    }
    if (state) RandrOutputAllocator::destroyMode(*m_connection, *state, m_mode);
    writeVirtualDisplayLine(QStringLiteral("Released output %1").arg(m_outputName));
}

} // namespace velmora::x11

/*
 * Ties one RandR output to its place on the desktop, its pointer and its end. The place is looked
 * up in the shared layout cache at each call, and an empty rectangle means the output is dark;
 * setButton() and check() both rest on that.
 */
#include "platform/x11/X11OutputDisplay.h"

#include "platform/x11/RandrState.h"
#include "platform/x11/XTestPointerInjector.h"

namespace velmora::x11 {

X11OutputDisplay::X11OutputDisplay(std::shared_ptr<XcbConnection> connection,
                                   std::shared_ptr<RandrStateCache> layout, xcb_randr_output_t output,
                                   QString outputName, std::shared_ptr<X11ScreenCapture> capture,
                                   std::shared_ptr<XTestPointerInjector> pointer)
    : m_connection(std::move(connection)), m_layout(std::move(layout)), m_output(output),
      m_outputName(std::move(outputName)), m_capture(std::move(capture)), m_pointer(std::move(pointer)) {}

QRect X11OutputDisplay::bounds() const {
    const auto state = m_layout->current();
    if (!state) return QRect();
    const RandrOutput* output = state->output(m_output);
    const RandrCrtc* crtc = output ? state->crtc(output->crtc) : nullptr;
    if (!crtc || !crtc->inUse()) return QRect();
    // Root coordinates become relative to the main display: with its origin at (1920, 0), an
    // output at root x 0 gets x -1920.
    return crtc->rect.translated(-state->mainOrigin());
}

bool X11OutputDisplay::setButton(bool pressed) {
    if (!m_pointer || !m_pointerOnDisplay || bounds().isEmpty()) return false;
    return m_pointer->post(
        pressed ? XTestPointerInjector::Event::LeftDown : XTestPointerInjector::Event::LeftUp, m_position);
}

void X11OutputDisplay::check() {
    if (m_ended || !bounds().isEmpty()) return;
    // Set before the signal, so a receiver that calls check() again gets no second one.
    m_ended = true;
    emit ended(m_connection->hasError() ? QStringLiteral("the X server went away") : goneReason());
}

bool X11OutputDisplay::movePointerTo(QPointF rootPoint) {
    // Kept because setButton() posts its events at this point.
    m_position = rootPoint;
    m_pointerOnDisplay = true;
    return m_pointer->post(XTestPointerInjector::Event::Moved, m_position);
}

} // namespace velmora::x11

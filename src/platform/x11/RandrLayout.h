#pragma once

// A planned arrangement of CRTCs, applied in one go: the screen grows first so that every CRTC
// fits while it moves, then shrinks to the final size; a refusal puts everything back.

#include "platform/x11/RandrState.h"

#include <QPoint>
#include <QSize>
#include <map>

namespace velmora::x11 {

class RandrLayout {
  public:
    explicit RandrLayout(const RandrState& state);

    // Puts the display lit through this output at a global position (the main display's top-left
    // corner is global (0, 0)). False when the output lights nothing.
    bool setGlobalOrigin(xcb_randr_output_t output, QPoint globalOrigin);
    // Lights a CRTC with a mode for one output, top-left corner at a global position.
    void light(xcb_randr_crtc_t crtc, xcb_randr_output_t output, xcb_randr_mode_t mode, QSize size,
               QPoint globalOrigin);
    void switchOff(xcb_randr_crtc_t crtc);

    // Where a planned CRTC ends up, in global coordinates (before the main display is put back at the
    // origin).
    QRect plannedGlobalRect(xcb_randr_crtc_t crtc) const;

    enum class Result {
        Applied,
        DoesNotFit, // the screen would exceed what the server allows
        Refused,    // the server refused a step; everything was put back
    };

    // Applies the plan; the caller holds the server grabbed. The main display stays at the global
    // origin, the lit area starts at the root origin, and the screen becomes the lit area's size, but
    // at least minimumScreenSize.
    Result apply(const XcbConnection& c, QSize minimumScreenSize = QSize());

  private:
    struct Plan {
        QRect global; // empty when off
        xcb_randr_mode_t mode = 0;
        uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<xcb_randr_output_t> outputs;
    };

    const RandrState& m_state;
    std::map<xcb_randr_crtc_t, Plan> m_plans;
};

} // namespace velmora::x11

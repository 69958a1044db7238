/*
 * Turns a snapshot of the RandR configuration into one editable plan per CRTC and sends the server
 * the difference. The constructor fills the plans in global coordinates, the editing methods
 * change them without contacting the server, and apply converts them to root coordinates before it
 * resizes the screen and sets the CRTCs. The snapshot is held by reference and is also the record
 * used for putting things back, so it must outlive the layout and still match the server when
 * apply runs.
 */
#include "platform/x11/RandrLayout.h"

#include <algorithm>
#include <vector>

namespace velmora::x11 {

namespace {

bool setScreenSize(const XcbConnection& conn, const RandrState& state, QSize size) {
    // Keep the physical density the screen has; 96 dpi when the server reports none.
    auto mm = [](int pixels, int oldPixels, int oldMm) {
        // Growing 1920 pixels at 508 mm to 3840 gives 3840 * 508 / 1920 = 1016 mm; the lower bound
        // of 1 keeps a tiny size from becoming 0 mm.
        if (oldPixels > 0 && oldMm > 0)
            return uint32_t(std::max<int64_t>(1, int64_t(pixels) * oldMm / oldPixels));
        return uint32_t(std::max(1, int(pixels * 25.4 / 96.0)));
    };
    xcb_connection_t* c = conn.get();
    return check(c, xcb_randr_set_screen_size_checked(
                        c, conn.root(), uint16_t(size.width()), uint16_t(size.height()),
                        mm(size.width(), state.screenSize.width(), state.screenSizeMm.width()),
                        mm(size.height(), state.screenSize.height(), state.screenSizeMm.height()))) == 0;
}

// No reply and any status but success both count as a refusal. The snapshot's configTimestamp lets
// the server turn the request down if its configuration has changed since the snapshot was read.
bool setCrtc(const XcbConnection& conn, const RandrState& state, xcb_randr_crtc_t crtc, QPoint rootPos,
             xcb_randr_mode_t mode, uint16_t rotation, const std::vector<xcb_randr_output_t>& outputs) {
    xcb_connection_t* c = conn.get();
    auto r = reply(xcb_randr_set_crtc_config_reply, c,
                   xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, state.configTimestamp,
                                             int16_t(rootPos.x()), int16_t(rootPos.y()), mode, rotation,
                                             uint32_t(outputs.size()), outputs.data()));
    return r && r->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

} // namespace

RandrLayout::RandrLayout(const RandrState& state) : m_state(state) {
    const QPoint origin = state.mainOrigin();
    for (const RandrCrtc& crtc : state.crtcs) {
        Plan plan;
        if (crtc.inUse()) {
            // With the main display at root (1920, 0), a CRTC at root (0, 0) is planned at global
            // (-1920, 0). CRTCs that are off keep an empty rectangle, which is how the rest of the
            // class recognises them.
            plan.global = crtc.rect.translated(-origin);
            plan.mode = crtc.mode;
            plan.outputs = crtc.outputs;
        }
        plan.rotation = crtc.rotation;
        m_plans[crtc.id] = plan;
    }
}

bool RandrLayout::setGlobalOrigin(xcb_randr_output_t output, QPoint globalOrigin) {
    const RandrOutput* o = m_state.output(output);
    if (!o || !o->crtc) return false;
    auto it = m_plans.find(o->crtc);
    if (it == m_plans.end() || it->second.global.isEmpty()) return false;
    it->second.global.moveTopLeft(globalOrigin);
    return true;
}

void RandrLayout::light(xcb_randr_crtc_t crtc, xcb_randr_output_t output, xcb_randr_mode_t mode, QSize size,
                        QPoint globalOrigin) {
    // Creates a plan when the CRTC has none; apply skips plans whose CRTC the snapshot does not
    // know.
    Plan& plan = m_plans[crtc];
    plan.global = QRect(globalOrigin, size);
    plan.mode = mode;
    plan.rotation = XCB_RANDR_ROTATION_ROTATE_0;
    plan.outputs = {output};
}

void RandrLayout::switchOff(xcb_randr_crtc_t crtc) {
    // An empty plan has mode 0 and no outputs, which is what the server expects in a request to
    // disable a CRTC.
    m_plans[crtc] = Plan{};
}

QRect RandrLayout::plannedGlobalRect(xcb_randr_crtc_t crtc) const {
    auto it = m_plans.find(crtc);
    return it == m_plans.end() ? QRect() : it->second.global;
}

RandrLayout::Result RandrLayout::apply(const XcbConnection& conn, QSize minimumScreenSize) {
    // The main display stays where global (0, 0) is; the lit area then starts at the root origin.
    QPoint mainShift;
    // The main display is chosen from the snapshot, not from the plan; if the plan switches it
    // off, nothing is shifted.
    if (const RandrOutput* main = m_state.output(m_state.mainOutput())) {
        const QRect mainRect = plannedGlobalRect(main->crtc);
        if (!mainRect.isEmpty()) mainShift = mainRect.topLeft();
    }
    QRect lit;
    for (const auto& [id, plan] : m_plans)
        if (!plan.global.isEmpty()) lit = lit.united(plan.global.translated(-mainShift));
    // Example: main planned at (100, 0) and another display at (-1820, 0). After the shift they
    // lie at 0 and -1920, so toRoot is (1820, 0) and they land at root 1920 and 0.
    const QPoint toRoot = -mainShift - lit.topLeft();

    QSize finalSize = lit.size().expandedTo(minimumScreenSize).expandedTo(m_state.minSize);
    if (lit.isEmpty()) finalSize = minimumScreenSize.expandedTo(m_state.minSize);
    // Checked before the first request, so DoesNotFit leaves the server untouched.
    if (finalSize.width() > m_state.maxSize.width() || finalSize.height() > m_state.maxSize.height())
        return Result::DoesNotFit;

    struct Step {
        xcb_randr_crtc_t crtc;
        const RandrCrtc* before;
        const Plan* after;
        QPoint rootPos;
    };
    std::vector<Step> steps;
    for (const auto& [id, plan] : m_plans) {
        const RandrCrtc* before = m_state.crtc(id);
        if (!before) continue;
        const QPoint rootPos = plan.global.isEmpty() ? QPoint() : plan.global.topLeft() + toRoot;
        const bool wasOn = before->inUse();
        const bool isOn = !plan.global.isEmpty();
        if (!wasOn && !isOn) continue;
        if (wasOn && isOn && before->rect.topLeft() == rootPos && before->mode == plan.mode &&
            before->outputs == plan.outputs)
            continue;
        steps.push_back({id, before, &plan, rootPos});
    }
    // Switching off first frees outputs and room for the CRTCs that move or light up.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
        return a.after->global.isEmpty() && !b.after->global.isEmpty();
    });

    const QSize original = m_state.screenSize;
    // Covers old and new layout in both directions: going from 1920x1080 to 1080x1920 passes
    // through 1920x1920, because the server rejects a CRTC that reaches outside the screen.
    const QSize roomy = original.expandedTo(finalSize);
    if (roomy != original && !setScreenSize(conn, m_state, roomy)) return Result::Refused;

    size_t done = 0;
    bool ok = true;
    for (; done < steps.size(); ++done) {
        const Step& s = steps[done];
        const Plan& p = *s.after;
        if (!setCrtc(conn, m_state, s.crtc, s.rootPos, p.mode, p.rotation, p.outputs)) {
            ok = false;
            break;
        }
    }
    // Shrinking has to wait until no CRTC occupies the area that goes away.
    if (ok && finalSize != roomy) ok = setScreenSize(conn, m_state, finalSize);
    if (ok) return Result::Applied;

    // Put back what was changed, in reverse order, then the screen size.
    while (done-- > 0) {
        // The first one restored is the step before the refused one, or the last step when only
        // the shrinking failed.
        const RandrCrtc* b = steps[done].before;
        if (b->inUse())
            setCrtc(conn, m_state, b->id, b->rect.topLeft(), b->mode, b->rotation, b->outputs);
        else
            setCrtc(conn, m_state, b->id, QPoint(), 0, b->rotation, {});
    }
    if (roomy != original) setScreenSize(conn, m_state, original);
    return Result::Refused;
}

} // namespace velmora::x11

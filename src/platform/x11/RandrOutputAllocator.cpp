/*
 * Turns an unlit RandR output into a display of a requested size, and clears away what an earlier
 * run left behind. allocate() works under a server grab: it picks an output with a free CRTC,
 * finds or makes a mode for it, and lights it to the right of the main display. A refusal at one
 * of these steps ends the work and travels back to the caller as a ServerRefusal. The prefix in
 * the mode names ties the two halves together, since removeLeftovers() recognises its targets by
 * that alone. RandrState is a snapshot, so it is read again after steps that change modes or
 * outputs.
 */
#include "platform/x11/RandrOutputAllocator.h"

#include "core/VirtualDisplayLog.h"
#include "platform/x11/CvtTimings.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"

#include <algorithm>
#include <vector>

namespace velmora::x11 {

namespace {

// The output's name is part of the mode's name, so each output gets a mode of its own even at
// equal sizes: 1366x768 on HDMI-1 gives the prefix followed by "1366x768-HDMI-1". ensureMode()
// searches for this exact text, so a change of format stops it from reusing modes made before.
QString modeName(int width, int height, const QString& outputName) {
    return QStringLiteral("%1%2x%3-%4")
        .arg(QLatin1String(RandrOutputAllocator::kModePrefix))
        .arg(width)
        .arg(height)
        .arg(outputName);
}

// An id that the snapshot does not know counts as not free.
bool crtcIsFree(const RandrState& state, xcb_randr_crtc_t id) {
    const RandrCrtc* crtc = state.crtc(id);
    return crtc && crtc->mode == 0 && crtc->outputs.empty();
}

ServerRefusal noAnswer() {
    return {QStringLiteral("the X server did not answer the RandR queries"), false};
}

} // namespace

RandrOutputAllocator::RandrOutputAllocator(std::shared_ptr<XcbConnection> connection,
                                           std::shared_ptr<RandrStateCache> layout)
    : m_connection(std::move(connection)), m_layout(std::move(layout)) {}

// The mode is first taken off every output that lists it, because the server refuses to destroy a
// mode still in use. The outputs come from `state`, so it must be read after the mode was last
// added anywhere.
void RandrOutputAllocator::destroyMode(const XcbConnection& conn, const RandrState& state,
                                       xcb_randr_mode_t mode) {
    xcb_connection_t* c = conn.get();
    for (const RandrOutput& o : state.outputs)
        if (std::find(o.modes.begin(), o.modes.end(), mode) != o.modes.end())
            check(c, xcb_randr_delete_output_mode_checked(c, o.id, mode));
    check(c, xcb_randr_destroy_mode_checked(c, mode));
}

// An output that lights nothing and has a free CRTC; disconnected ones first, so a monitor the user
// switched off is not lit behind their back; never a non-desktop one (a headset). Among those, one
// other than the output handed out last, so a display that replaces another (a resize) gets an
// identifier of its own.
Refusable<RandrOutputAllocator::FreeOutput> RandrOutputAllocator::pickOutput(const RandrState& state,
                                                                             const HeldOutputs& held) const {
    std::vector<FreeOutput> candidates;
    int unlit = 0;
    for (uint8_t connection :
         {uint8_t(XCB_RANDR_CONNECTION_DISCONNECTED), uint8_t(XCB_RANDR_CONNECTION_UNKNOWN),
          uint8_t(XCB_RANDR_CONNECTION_CONNECTED)}) {
        for (const RandrOutput& o : state.outputs) {
            if (o.crtc != 0 || o.connection != connection || held.count(o.id)) continue;
            // Counted before the non-desktop and CRTC tests, so the refusal text can tell
            // "everything is lit or held" from "unlit outputs exist but none can be used".
            ++unlit;
            if (isNonDesktopOutput(*m_connection, o.id)) continue;
            auto free = std::find_if(o.possibleCrtcs.begin(), o.possibleCrtcs.end(),
                                     [&](xcb_randr_crtc_t id) { return crtcIsFree(state, id); });
            // The candidate points into `state`, which must outlive the result.
            if (free != o.possibleCrtcs.end()) candidates.push_back({&o, *free});
        }
    }
    // The first candidate that is not the last output wins. With A and B free and A handed out
    // last, B is returned; with only A free, A is returned again.
    for (const FreeOutput& candidate : candidates)
        if (candidate.output->id != m_lastOutput || candidates.size() == 1) return candidate;
    return ServerRefusal{
        QStringLiteral("no free output (%1 outputs, %2 of them unlit, none of those with a free CRTC)")
            .arg(state.outputs.size())
            .arg(unlit)};
}

// Makes a CVT mode of the size under our name.
Refusable<xcb_randr_mode_t> RandrOutputAllocator::makeMode(QSize size, const QString& name) const {
    const CvtTimings t = cvtTimings(size.width(), size.height(), 60.0);
    // randrModeInfo() narrows the values to 16 and 32 bits, so larger ones would wrap unnoticed.
    // The size limit in allocate() does not rule this out, as the dot clock grows with width times
    // height.
    if (!t.fitsXProtocol())
        return ServerRefusal{
            QStringLiteral("its timings do not fit an X mode (dot clock %1 Hz)").arg(t.dotClockHz)};
    const QByteArray nameBytes = name.toLatin1();
    // The length in the mode info and the length sent with the request both come from the encoded
    // bytes and must agree.
    const xcb_randr_mode_info_t info = randrModeInfo(t, uint16_t(nameBytes.size()));
    xcb_connection_t* c = m_connection->get();
    XcbError error;
    auto created = reply(xcb_randr_create_mode_reply, c,
                         xcb_randr_create_mode(c, m_connection->root(), info, uint32_t(nameBytes.size()),
                                               nameBytes.constData()),
                         &error);
    // An error number of 0 in the text means that no reply came and no X error was reported
    // either.
    if (!created)
        return ServerRefusal{QStringLiteral("the X server did not make the mode (X error %1)")
                                 .arg(error ? error->error_code : 0)};
    return created->mode;
}

// A mode of the size that the output lists: one of ours with its name if there is one (an earlier
// display of the same size on this output), else a new one.
Refusable<xcb_randr_mode_t> RandrOutputAllocator::ensureMode(const RandrState& state,
                                                             const RandrOutput& output, QSize size) const {
    const QString name = modeName(size.width(), size.height(), output.name);
    xcb_randr_mode_t mode = 0;
    for (const RandrMode& m : state.modes)
        if (m.name == name && m.size == size) mode = m.id;
    if (!mode) {
        const Refusable<xcb_randr_mode_t> made = makeMode(size, name);
        if (!made) return made;
        mode = *made;
    }
    // `output` was read before a new mode could be made, so a new mode goes on to be added below;
    // only a reused one can be listed already.
    if (std::find(output.modes.begin(), output.modes.end(), mode) != output.modes.end()) return mode;
    xcb_connection_t* c = m_connection->get();
    if (const int error = check(c, xcb_randr_add_output_mode_checked(c, output.id, mode))) {
        // Read afresh, because `state` may predate the mode.
        if (auto now = RandrState::read(*m_connection)) destroyMode(*m_connection, *now, mode);
        return ServerRefusal{
            QStringLiteral("output %1 did not take the mode (X error %2)").arg(output.name).arg(error)};
    }
    return mode;
}

// Lights the output right of the main display, top edges aligned; what the server refused otherwise.
std::optional<ServerRefusal> RandrOutputAllocator::lightRightOfMain(const FreeOutput& free,
                                                                    xcb_randr_mode_t mode, QSize size,
                                                                    QSize screenSizeBefore) const {
    const xcb_randr_output_t output = free.output->id;
    const QString outputName = free.output->name;
    // The caller's snapshot may lack the mode that ensureMode() just made. The layout keeps a
    // reference to this one, so it has to live as long as the layout.
    const auto state = RandrState::read(*m_connection);
    if (!state) return noAnswer();
    RandrLayout layout(*state);
    QPoint origin(0, 0);
    // QRect::right() is the last column inside the rectangle, hence the + 1: a main display 1920
    // wide has global columns 0 to 1919, so the new one starts at 1920. Without a main output the
    // display goes to the global origin.
    if (const RandrOutput* main = state->output(state->mainOutput()))
        origin = QPoint(state->crtc(main->crtc)->rect.translated(-state->mainOrigin()).right() + 1, 0);
    layout.light(free.crtc, output, mode, size, origin);
    // The old screen size is the minimum, so a larger framebuffer is not shrunk: with 4000x3000
    // before and displays covering 3200x1080, the screen stays 4000x3000.
    const RandrLayout::Result result = layout.apply(*m_connection, screenSizeBefore);
    if (result == RandrLayout::Result::Applied) return std::nullopt;
    // apply() has put the previous layout back by now, so the mode lights nothing and can go.
    if (auto now = RandrState::read(*m_connection)) destroyMode(*m_connection, *now, mode);
    return ServerRefusal{result == RandrLayout::Result::DoesNotFit
                             ? QStringLiteral("the screen would exceed %1x%2")
                                   .arg(state->maxSize.width())
                                   .arg(state->maxSize.height())
                             : QStringLiteral("the X server did not light output %1").arg(outputName)};
}

Refusable<RandrOutputAllocator::Allocation> RandrOutputAllocator::allocate(QSize size,
                                                                           const HeldOutputs& held) {
    if (size.width() <= 0 || size.height() <= 0 || size.width() > 32767 || size.height() > 32767)
        return ServerRefusal{QStringLiteral("not a size the X server can show")};
    if (m_connection->hasError())
        return ServerRefusal{QStringLiteral("the X server connection is broken"), false};
    // Held through reading, choosing and lighting, so no other client can take the output or CRTC
    // in between; RandrLayout::apply() also requires it.
    ServerGrab grab(m_connection->get());
    const auto state = RandrState::read(*m_connection);
    if (!state) return noAnswer();
    const Refusable<FreeOutput> free = pickOutput(*state, held);
    if (!free) return free.refusal();
    // Recorded before the mode is made, so after a failure the next call tries another output if
    // there is one.
    m_lastOutput = free->output->id;
    Allocation allocation{free->output->id, free->output->name, 0, QSize()};
    // A screen larger than its displays (a framebuffer set by hand) keeps its size when we leave;
    // otherwise the screen shrinks to whatever displays remain then.
    const QSize screenSizeBefore = state->screenSize;
    // keptScreenSize stays an invalid QSize when the displays fill the screen exactly.
    if (state->litArea().size() != screenSizeBefore) allocation.keptScreenSize = screenSizeBefore;

    const Refusable<xcb_randr_mode_t> mode = ensureMode(*state, *free->output, size);
    if (!mode) return mode.refusal();
    allocation.mode = *mode;
    const std::optional<ServerRefusal> unlit =
        lightRightOfMain(*free, allocation.mode, size, screenSizeBefore);
    // Done before the result is looked at, since a refused attempt may also have moved things and
    // put them back.
    m_layout->invalidate();
    if (unlit) return *unlit;
    return allocation;
}

// Matches by name prefix alone, so it would also take down displays that allocate() has handed out
// in this run; it belongs before the first of them.
int RandrOutputAllocator::removeLeftovers() {
    if (m_connection->hasError()) return 0;
    ServerGrab grab(m_connection->get());
    auto state = RandrState::read(*m_connection);
    if (!state) return 0;
    // Copies, not pointers: `state` is replaced further down while this list is still in use.
    std::vector<RandrMode> leftovers;
    for (const RandrMode& m : state->modes)
        if (m.name.startsWith(QLatin1String(kModePrefix))) leftovers.push_back(m);
    if (leftovers.empty()) return 0;

    RandrLayout layout(*state);
    bool lit = false;
    for (const RandrCrtc& crtc : state->crtcs) {
        if (crtc.inUse() && std::any_of(leftovers.begin(), leftovers.end(),
                                        [&](const RandrMode& m) { return m.id == crtc.mode; })) {
            // The CRTCs go dark before their modes are destroyed, as a mode in use cannot be.
            layout.switchOff(crtc.id);
            lit = true;
        }
    }
    if (lit && layout.apply(*m_connection) != RandrLayout::Result::Applied)
        writeVirtualDisplayLine(QStringLiteral("Could not switch off the outputs an earlier run left lit"));
    if (lit) m_layout->invalidate();
    // destroyMode() needs the outputs' current mode lists. The layout above refers to the old
    // snapshot and must not be used from here on.
    state = RandrState::read(*m_connection);
    if (!state) return 0;
    for (const RandrMode& m : leftovers) {
        destroyMode(*m_connection, *state, m.id);
        writeVirtualDisplayLine(QStringLiteral("Removed mode %1 left by an earlier run").arg(m.name));
    }
    return int(leftovers.size());
}

} // namespace velmora::x11

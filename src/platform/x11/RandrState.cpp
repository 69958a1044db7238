/*
 * Takes a snapshot of one screen's RandR configuration and keeps it until the server announces a
 * change. A read checks the extension and its version, collects the facts about the whole screen,
 * then the details of the CRTCs and outputs. The lookups afterwards work on that copy and ask the
 * server nothing. The cache subscribes to change notices when it is built, and its mutex guards
 * both the snapshot and the draining of events. Callers share a const snapshot, so one they hold
 * stays valid and unchanged after the cache drops its own.
 */
#include "platform/x11/RandrState.h"

#include <algorithm>

namespace velmora::x11 {

namespace {

// Must pass before the other RandR requests are sent: the requests for the current resources and
// the primary output exist only since 1.3.
bool hasRandr13(xcb_connection_t* c, QString* why) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) {
        if (why) *why = QStringLiteral("the X server has no RandR extension");
        return false;
    }
    auto version = reply(xcb_randr_query_version_reply, c, xcb_randr_query_version(c, 1, 6));
    // 1.2 is turned away and 1.3 passes; a major version above 1 passes whatever its minor number.
    if (!version || (version->major_version == 1 && version->minor_version < 3)) {
        if (why) *why = QStringLiteral("the X server's RandR is older than 1.3");
        return false;
    }
    return true;
}

std::vector<RandrMode> modesOf(const xcb_randr_get_screen_resources_current_reply_t* resources) {
    // Mode names are packed one after the other in the names block.
    const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(resources);
    const uint8_t* names = xcb_randr_get_screen_resources_current_names(resources);
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources);
    const int namesLength = xcb_randr_get_screen_resources_current_names_length(resources);
    std::vector<RandrMode> modes;
    int offset = 0;
    for (int i = 0; i < modeCount; ++i) {
        RandrMode m;
        m.id = modeInfos[i].id;
        m.size = QSize(modeInfos[i].width, modeInfos[i].height);
        // Clamped so that a name never reaches past the block: with 20 bytes of names, offset 15
        // and a stated length of 8, only 5 bytes are taken, and the modes after it get empty
        // names.
        const int length = std::min<int>(modeInfos[i].name_len, std::max(0, namesLength - offset));
        m.name = QString::fromLatin1(reinterpret_cast<const char*>(names) + offset, length);
        offset += length;
        modes.push_back(m);
    }
    return modes;
}

RandrCrtc crtcFrom(xcb_randr_crtc_t id, const xcb_randr_get_crtc_info_reply_t* info) {
    RandrCrtc crtc;
    crtc.id = id;
    crtc.mode = info->mode;
    crtc.rotation = info->rotation;
    // A CRTC without a mode keeps the default, empty rect, whatever position the server reports
    // for it.
    if (info->mode) crtc.rect = QRect(info->x, info->y, info->width, info->height);
    const xcb_randr_output_t* o = xcb_randr_get_crtc_info_outputs(info);
    crtc.outputs.assign(o, o + xcb_randr_get_crtc_info_outputs_length(info));
    return crtc;
}

RandrOutput outputFrom(xcb_randr_output_t id, const xcb_randr_get_output_info_reply_t* info) {
    RandrOutput output;
    output.id = id;
    // The name comes without a terminating zero, so its length has to be passed along.
    output.name = QString::fromLatin1(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                                      xcb_randr_get_output_info_name_length(info));
    output.crtc = info->crtc;
    output.connection = info->connection;
    const xcb_randr_crtc_t* pc = xcb_randr_get_output_info_crtcs(info);
    output.possibleCrtcs.assign(pc, pc + xcb_randr_get_output_info_crtcs_length(info));
    const xcb_randr_mode_t* pm = xcb_randr_get_output_info_modes(info);
    output.modes.assign(pm, pm + xcb_randr_get_output_info_modes_length(info));
    return output;
}

} // namespace

std::optional<RandrState> RandrState::read(const XcbConnection& conn, QString* why) {
    xcb_connection_t* c = conn.get();
    if (!hasRandr13(c, why)) return std::nullopt;

    const xcb_window_t root = conn.root();
    auto sizeRange =
        reply(xcb_randr_get_screen_size_range_reply, c, xcb_randr_get_screen_size_range(c, root));
    auto resources = reply(xcb_randr_get_screen_resources_current_reply, c,
                           xcb_randr_get_screen_resources_current(c, root));
    // The one answer that may be missing: primary then stays 0, which matches no output, and
    // mainOutput() falls back to its other rules.
    auto primary = reply(xcb_randr_get_output_primary_reply, c, xcb_randr_get_output_primary(c, root));
    // Asked anew at each read, because the pixel size in the connection's setup data does not
    // follow a later resize.
    auto geometry = reply(xcb_get_geometry_reply, c, xcb_get_geometry(c, root));
    if (!sizeRange || !resources || !geometry) {
        if (why) *why = QStringLiteral("the X server did not answer the RandR queries");
        return std::nullopt;
    }

    RandrState state;
    state.configTimestamp = resources->config_timestamp;
    state.screenSize = QSize(geometry->width, geometry->height);
    state.screenSizeMm = QSize(conn.screen()->width_in_millimeters, conn.screen()->height_in_millimeters);
    state.minSize = QSize(sizeRange->min_width, sizeRange->min_height);
    state.maxSize = QSize(sizeRange->max_width, sizeRange->max_height);
    state.primary = primary ? primary->output : 0;
    state.modes = modesOf(resources.get());

    // Every CRTC and output asked for before any answer is read: one round trip for all of them.
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    // The id arrays point into the resources reply, which has to stay alive until the answers
    // below are matched to their ids.
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i)
        crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < outputCount; ++i)
        outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp));

    // Cookie i belongs to crtcs[i]. One that gets no answer is left out instead of failing the
    // read, so positions in state.crtcs may differ from the server's list: look entries up by id,
    // not by index.
    for (int i = 0; i < crtcCount; ++i)
        if (auto info = reply(xcb_randr_get_crtc_info_reply, c, crtcCookies[size_t(i)]))
            state.crtcs.push_back(crtcFrom(crtcs[i], info.get()));
    for (int i = 0; i < outputCount; ++i)
        if (auto info = reply(xcb_randr_get_output_info_reply, c, outputCookies[size_t(i)]))
            state.outputs.push_back(outputFrom(outputs[i], info.get()));
    return state;
}

// The pointer leads into this state's own vector and is good only as long as the state lives. An
// output that has no CRTC carries 0, which finds nothing here and gives null.
const RandrCrtc* RandrState::crtc(xcb_randr_crtc_t id) const {
    auto it = std::find_if(crtcs.begin(), crtcs.end(), [id](const RandrCrtc& c) { return c.id == id; });
    return it == crtcs.end() ? nullptr : &*it;
}

const RandrOutput* RandrState::output(xcb_randr_output_t id) const {
    auto it = std::find_if(outputs.begin(), outputs.end(), [id](const RandrOutput& o) { return o.id == id; });
    return it == outputs.end() ? nullptr : &*it;
}

const RandrMode* RandrState::mode(xcb_randr_mode_t id) const {
    auto it = std::find_if(modes.begin(), modes.end(), [id](const RandrMode& m) { return m.id == id; });
    return it == modes.end() ? nullptr : &*it;
}

// Whether an output counts as active depends on its CRTC alone; the reported connection status
// plays no part. The pointers belong to this state.
std::vector<const RandrOutput*> RandrState::activeOutputs() const {
    std::vector<const RandrOutput*> result;
    for (const RandrOutput& o : outputs) {
        const RandrCrtc* c = crtc(o.crtc);
        if (c && c->inUse()) result.push_back(&o);
    }
    return result;
}

xcb_randr_output_t RandrState::mainOutput() const {
    const auto active = activeOutputs();
    if (active.empty()) return 0;
    for (const RandrOutput* o : active)
        if (o->id == primary) return o->id;
    // No null check is needed on the CRTC, since activeOutputs() lists only outputs whose CRTC was
    // found.
    for (const RandrOutput* o : active)
        if (crtc(o->crtc)->rect.topLeft() == QPoint(0, 0)) return o->id;
    return active.front()->id;
}

// With nothing lit, mainOutput() gives 0, the lookup finds no output, and global and root
// coordinates coincide.
QPoint RandrState::mainOrigin() const {
    const RandrOutput* o = output(mainOutput());
    return o ? crtc(o->crtc)->rect.topLeft() : QPoint(0, 0);
}

QRect RandrState::litArea() const {
    QRect area;
    // Uniting with an empty rect gives the other one, so the first lit CRTC starts the box. Gaps
    // are included: 1920x1080 at (0, 0) and 1280x1024 at (1920, 200) give 3200x1224.
    for (const RandrCrtc& c : crtcs)
        if (c.inUse()) area = area.united(c.rect);
    return area;
}

RandrStateCache::RandrStateCache(std::shared_ptr<XcbConnection> connection)
    : m_connection(std::move(connection)) {
    xcb_connection_t* c = m_connection->get();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        xcb_randr_select_input(c, m_connection->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
        // Selecting input has no reply to wait for, so without the flush the request could sit in
        // xcb's buffer and no notice would come.
        xcb_flush(c);
    }
}

// Call with m_mutex held. Whoever drains must also drop m_state, because the notices are gone
// afterwards and nobody else learns of the change.
bool RandrStateCache::drainEvents() {
    // Only RandR notices (and the errors of requests nobody checks) arrive here; any of them may mean
    // another layout.
    bool any = false;
    // Polling does not block, and it gives null on an empty queue as well as on a broken
    // connection, so the loop ends in both cases.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection->get())})
        any = true;
    return any;
}

// Draining comes before the look at m_state, so a change already announced leads to a fresh read.
// The lock is held through that read: other threads wait and then share its result. After a failed
// read m_state stays null and the next call tries again.
std::shared_ptr<const RandrState> RandrStateCache::current() {
    std::lock_guard lock(m_mutex);
    if (drainEvents()) m_state.reset();
    if (!m_state) {
        if (auto state = RandrState::read(*m_connection))
            m_state = std::make_shared<const RandrState>(std::move(*state));
    }
    return m_state;
}

void RandrStateCache::invalidate() {
    std::lock_guard lock(m_mutex);
    // Clears notices that are already here, so they do not cost a second read; one that arrives
    // later still does.
    drainEvents();
    m_state.reset();
}

// Reports only what current() and invalidate() have not already drained. It drops the snapshot but
// leaves the reading to the next current().
bool RandrStateCache::takeNotices() {
    std::lock_guard lock(m_mutex);
    if (!drainEvents()) return false;
    m_state.reset();
    return true;
}

bool isBuiltinOutputName(const QString& name) {
    // Only the start of the name counts, in any case: "eDP-1" and "edp-1" match, "DP-1" does not.
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
    return false;
}

// Anything short of a clear answer counts as a desktop output: no such atom, no reply, or a value
// of another shape.
bool isNonDesktopOutput(const XcbConnection& conn, xcb_randr_output_t output) {
    const xcb_atom_t atom = conn.atom("non-desktop");
    if (atom == XCB_ATOM_NONE) return false;
    xcb_connection_t* c = conn.get();
    // Offset and length count 32-bit units, so 0 and 1 ask for the first value only. The last two
    // arguments leave the property in place and ask for its current value, not a pending one.
    auto r = reply(xcb_randr_get_output_property_reply, c,
                   xcb_randr_get_output_property(c, output, atom, XCB_ATOM_ANY, 0, 1, false, false));
    // An output without the property answers with format 0 and ends here. The length is in bytes,
    // so one 32-bit value makes 4.
    if (!r || r->format != 32 || xcb_randr_get_output_property_data_length(r.get()) < 4) return false;
    const auto* value = reinterpret_cast<const uint32_t*>(xcb_randr_get_output_property_data(r.get()));
    return value[0] != 0;
}

} // namespace velmora::x11

#include "platform/x11/X11VirtualDisplayBackend.h"

#include "core/Log.h"
#include "platform/x11/CvtTimings.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/XcbSupport.h"

#include <algorithm>
#include <vector>

namespace velmora::x11 {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

QString modeName(int width, int height, const QString& outputName) {
    return QStringLiteral("%1%2x%3-%4")
        .arg(QLatin1String(X11VirtualDisplayBackend::kModePrefix))
        .arg(width)
        .arg(height)
        .arg(outputName);
}

bool crtcIsFree(const RandrState& state, xcb_randr_crtc_t id) {
    const RandrCrtc* crtc = state.crtc(id);
    return crtc && crtc->mode == 0 && crtc->outputs.empty();
}

// Removes a mode we made: off every output that lists it, then from the server.
void destroyMode(const XcbConnection& conn, const RandrState& state, xcb_randr_mode_t mode) {
    xcb_connection_t* c = conn.get();
    for (const RandrOutput& o : state.outputs)
        if (std::find(o.modes.begin(), o.modes.end(), mode) != o.modes.end())
            check(c, xcb_randr_delete_output_mode_checked(c, o.id, mode));
    check(c, xcb_randr_destroy_mode_checked(c, mode));
}

class X11VirtualDisplay final : public VirtualDisplay {
  public:
    X11VirtualDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                      std::shared_ptr<HeldOutputs> held, xcb_randr_output_t output, QString outputName,
                      xcb_randr_mode_t mode, QSize keptScreenSize)
        : m_connection(std::move(connection)), m_layout(std::move(layout)), m_held(std::move(held)),
          m_output(output), m_outputName(std::move(outputName)), m_mode(mode),
          m_keptScreenSize(keptScreenSize) {
        m_held->insert(m_output);
    }

    ~X11VirtualDisplay() override {
        release();
        m_held->erase(m_output);
    }

    uint32_t displayID() const override { return m_output; }

    QRect bounds() const override {
        const auto state = m_layout->current();
        if (!state) return QRect();
        const RandrOutput* output = state->output(m_output);
        const RandrCrtc* crtc = output ? state->crtc(output->crtc) : nullptr;
        if (!crtc || !crtc->inUse()) return QRect();
        return crtc->rect.translated(-state->mainOrigin());
    }

  private:
    void release() {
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
                log(QStringLiteral("Could not switch off output %1").arg(m_outputName));
            m_layout->invalidate();
            state = RandrState::read(*m_connection);
        }
        if (state) destroyMode(*m_connection, *state, m_mode);
        log(QStringLiteral("Released output %1").arg(m_outputName));
    }

    std::shared_ptr<XcbConnection> m_connection;
    std::shared_ptr<RandrStateCache> m_layout;
    std::shared_ptr<HeldOutputs> m_held;
    xcb_randr_output_t m_output;
    QString m_outputName;
    xcb_randr_mode_t m_mode;
    QSize m_keptScreenSize;
};

void refuse(QSize size, const QString& why) {
    log(QStringLiteral("Refused %1x%2: %3").arg(size.width()).arg(size.height()).arg(why));
}

void refuseWithoutAnswer() {
    log(QStringLiteral("Refused: the X server did not answer the RandR queries"));
}

struct FreeOutput {
    const RandrOutput* output = nullptr;
    xcb_randr_crtc_t crtc = 0; // a free one the output can use
};

// An output that lights nothing and has a free CRTC; disconnected ones first, so a monitor the user
// switched off is not lit behind their back; never a non-desktop one (a headset). Among those, one
// other than the output handed out last, so a display that replaces another (a resize) gets an
// identifier of its own. Null output when there is none; the refusal is logged.
FreeOutput pickOutput(const XcbConnection& conn, const RandrState& state, const HeldOutputs& held,
                      xcb_randr_output_t lastOutput, QSize size) {
    std::vector<FreeOutput> candidates;
    int unlit = 0;
    for (uint8_t connection :
         {uint8_t(XCB_RANDR_CONNECTION_DISCONNECTED), uint8_t(XCB_RANDR_CONNECTION_UNKNOWN),
          uint8_t(XCB_RANDR_CONNECTION_CONNECTED)}) {
        for (const RandrOutput& o : state.outputs) {
            if (o.crtc != 0 || o.connection != connection || held.count(o.id)) continue;
            ++unlit;
            if (isNonDesktopOutput(conn, o.id)) continue;
            auto free = std::find_if(o.possibleCrtcs.begin(), o.possibleCrtcs.end(),
                                     [&](xcb_randr_crtc_t id) { return crtcIsFree(state, id); });
            if (free != o.possibleCrtcs.end()) candidates.push_back({&o, *free});
        }
    }
    for (const FreeOutput& candidate : candidates)
        if (candidate.output->id != lastOutput || candidates.size() == 1) return candidate;
    refuse(size,
           QStringLiteral("no free output (%1 outputs, %2 of them unlit, none of those with a free CRTC)")
               .arg(state.outputs.size())
               .arg(unlit));
    return {};
}

// Makes a CVT mode of the size under our name. 0 when the server refuses; the refusal is logged.
xcb_randr_mode_t makeMode(const XcbConnection& conn, QSize size, const QString& name) {
    const CvtTimings t = cvtTimings(size.width(), size.height(), 60.0);
    if (!t.fitsXProtocol()) {
        refuse(size, QStringLiteral("its timings do not fit an X mode (dot clock %1 Hz)").arg(t.dotClockHz));
        return 0;
    }
    const QByteArray nameBytes = name.toLatin1();
    const xcb_randr_mode_info_t info = randrModeInfo(t, uint16_t(nameBytes.size()));
    xcb_connection_t* c = conn.get();
    XcbError error;
    auto created =
        reply(xcb_randr_create_mode_reply, c,
              xcb_randr_create_mode(c, conn.root(), info, uint32_t(nameBytes.size()), nameBytes.constData()),
              &error);
    if (!created) {
        refuse(size, QStringLiteral("the X server did not make the mode (X error %1)")
                         .arg(error ? error->error_code : 0));
        return 0;
    }
    return created->mode;
}

// A mode of the size that the output lists: one of ours with its name if there is one (an earlier
// display of the same size on this output), else a new one. 0 when the server refuses; the refusal
// is logged.
xcb_randr_mode_t ensureMode(const XcbConnection& conn, const RandrState& state, const RandrOutput& output,
                            QSize size) {
    const QString name = modeName(size.width(), size.height(), output.name);
    xcb_randr_mode_t mode = 0;
    for (const RandrMode& m : state.modes)
        if (m.name == name && m.size == size) mode = m.id;
    if (!mode) mode = makeMode(conn, size, name);
    if (!mode) return 0;
    if (std::find(output.modes.begin(), output.modes.end(), mode) != output.modes.end()) return mode;
    xcb_connection_t* c = conn.get();
    if (const int error = check(c, xcb_randr_add_output_mode_checked(c, output.id, mode))) {
        refuse(size,
               QStringLiteral("output %1 did not take the mode (X error %2)").arg(output.name).arg(error));
        if (auto now = RandrState::read(conn)) destroyMode(conn, *now, mode);
        return 0;
    }
    return mode;
}

// Lights the output right of the main display, top edges aligned. False when the server refuses;
// the refusal is logged.
bool lightRightOfMain(const XcbConnection& conn, const FreeOutput& free, xcb_randr_mode_t mode, QSize size,
                      QSize screenSizeBefore) {
    const xcb_randr_output_t output = free.output->id;
    const QString outputName = free.output->name;
    const auto state = RandrState::read(conn);
    if (!state) {
        refuseWithoutAnswer();
        return false;
    }
    RandrLayout layout(*state);
    QPoint origin(0, 0);
    if (const RandrOutput* main = state->output(state->mainOutput()))
        origin = QPoint(state->crtc(main->crtc)->rect.translated(-state->mainOrigin()).right() + 1, 0);
    layout.light(free.crtc, output, mode, size, origin);
    const RandrLayout::Result result = layout.apply(conn, screenSizeBefore);
    if (result == RandrLayout::Result::Applied) return true;
    refuse(size, result == RandrLayout::Result::DoesNotFit
                     ? QStringLiteral("the screen would exceed %1x%2")
                           .arg(state->maxSize.width())
                           .arg(state->maxSize.height())
                     : QStringLiteral("the X server did not light output %1").arg(outputName));
    if (auto now = RandrState::read(conn)) destroyMode(conn, *now, mode);
    return false;
}

} // namespace

std::unique_ptr<X11VirtualDisplayBackend> X11VirtualDisplayBackend::open(const QString& displayName,
                                                                         QString* why) {
    std::shared_ptr<XcbConnection> connection = XcbConnection::open(displayName, why);
    if (!connection || !RandrState::read(*connection, why)) return nullptr;
    return std::unique_ptr<X11VirtualDisplayBackend>(new X11VirtualDisplayBackend(std::move(connection)));
}

X11VirtualDisplayBackend::X11VirtualDisplayBackend(std::shared_ptr<XcbConnection> connection)
    : m_connection(connection), m_layout(std::make_shared<RandrStateCache>(std::move(connection))),
      m_held(std::make_shared<HeldOutputs>()) {}

X11VirtualDisplayBackend::~X11VirtualDisplayBackend() = default;

std::unique_ptr<VirtualDisplay> X11VirtualDisplayBackend::create(int32_t pixelWidth, int32_t pixelHeight,
                                                                 const QString& name) {
    const QSize size(pixelWidth, pixelHeight);
    if (pixelWidth <= 0 || pixelHeight <= 0 || pixelWidth > 32767 || pixelHeight > 32767) {
        refuse(size, QStringLiteral("not a size the X server can show"));
        return nullptr;
    }
    if (m_connection->hasError()) {
        log(QStringLiteral("Refused: the X server connection is broken"));
        return nullptr;
    }
    ServerGrab grab(m_connection->get());
    const auto state = RandrState::read(*m_connection);
    if (!state) {
        refuseWithoutAnswer();
        return nullptr;
    }
    const FreeOutput free = pickOutput(*m_connection, *state, *m_held, m_lastOutput, size);
    if (!free.output) return nullptr;
    m_lastOutput = free.output->id;
    const QString outputName = free.output->name;
    // A screen larger than its displays (a framebuffer set by hand) keeps its size when we leave;
    // otherwise the screen shrinks to whatever displays remain then.
    const QSize screenSizeBefore = state->screenSize;
    const QSize keptScreenSize = state->litArea().size() == screenSizeBefore ? QSize() : screenSizeBefore;

    const xcb_randr_mode_t mode = ensureMode(*m_connection, *state, *free.output, size);
    if (!mode) return nullptr;
    const bool lit = lightRightOfMain(*m_connection, free, mode, size, screenSizeBefore);
    m_layout->invalidate();
    if (!lit) return nullptr;
    log(QStringLiteral("Lit output %1 at %2x%3 for \"%4\"")
            .arg(outputName)
            .arg(pixelWidth)
            .arg(pixelHeight)
            .arg(name));
    return std::make_unique<X11VirtualDisplay>(m_connection, m_layout, m_held, free.output->id, outputName,
                                               mode, keptScreenSize);
}

int X11VirtualDisplayBackend::cleanupLeftovers() {
    if (m_connection->hasError()) return 0;
    ServerGrab grab(m_connection->get());
    auto state = RandrState::read(*m_connection);
    if (!state) return 0;
    std::vector<RandrMode> leftovers;
    for (const RandrMode& m : state->modes)
        if (m.name.startsWith(QLatin1String(kModePrefix))) leftovers.push_back(m);
    if (leftovers.empty()) return 0;

    RandrLayout layout(*state);
    bool lit = false;
    for (const RandrCrtc& crtc : state->crtcs) {
        if (crtc.inUse() && std::any_of(leftovers.begin(), leftovers.end(),
                                        [&](const RandrMode& m) { return m.id == crtc.mode; })) {
            layout.switchOff(crtc.id);
            lit = true;
        }
    }
    if (lit && layout.apply(*m_connection) != RandrLayout::Result::Applied)
        log(QStringLiteral("Could not switch off the outputs an earlier run left lit"));
    if (lit) m_layout->invalidate();
    state = RandrState::read(*m_connection);
    if (!state) return 0;
    for (const RandrMode& m : leftovers) {
        destroyMode(*m_connection, *state, m.id);
        log(QStringLiteral("Removed mode %1 left by an earlier run").arg(m.name));
    }
    return int(leftovers.size());
}

} // namespace velmora::x11

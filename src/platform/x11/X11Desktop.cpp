#include "platform/x11/X11Desktop.h"

#include "core/Log.h"
#include "platform/Letterbox.h"
#include "platform/x11/CvtTimings.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/XTestPointerInjector.h"
#include "platform/x11/XcbSupport.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::x11 {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

QString modeName(int width, int height, const QString& outputName) {
    return QStringLiteral("%1%2x%3-%4")
        .arg(QLatin1String(X11Desktop::kModePrefix))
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

// The reason of the last refusal on this thread, for the answer to the request that caused it.
thread_local QString lastRefusal;

void refuse(QSize size, const QString& why) {
    lastRefusal = why;
    log(QStringLiteral("Refused %1x%2: %3").arg(size.width()).arg(size.height()).arg(why));
}

void refuseWithoutAnswer() {
    lastRefusal = QStringLiteral("the X server did not answer the RandR queries");
    log(QStringLiteral("Refused: ") + lastRefusal);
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

// A display that is one RandR output: its bounds, pictures and pointer, and its end when the output no
// longer lights.
class X11OutputDisplay : public DesktopDisplay {
  public:
    uint32_t displayID() const override { return m_output; }

    QRect bounds() const override {
        const auto state = m_layout->current();
        if (!state) return QRect();
        const RandrOutput* output = state->output(m_output);
        const RandrCrtc* crtc = output ? state->crtc(output->crtc) : nullptr;
        if (!crtc || !crtc->inUse()) return QRect();
        return crtc->rect.translated(-state->mainOrigin());
    }

    void stopPictures() override { m_pictures.stop(); }
    void forceNextPicture() override { m_pictures.force(); }

    // X11 has one DPI for the whole screen: a scale of one output's own is nothing clients would follow.
    bool setScale(double) override { return false; }

    bool setButton(bool pressed) override {
        if (!m_pointer || !m_pointerOnDisplay || bounds().isEmpty()) return false;
        return m_pointer->post(pressed ? XTestPointerInjector::Event::LeftDown
                                       : XTestPointerInjector::Event::LeftUp,
                               m_position);
    }

    // Called when the server's notices were read: an output no longer lit ends the display.
    void check() {
        if (m_ended || !bounds().isEmpty()) return;
        m_ended = true;
        emit ended(m_connection->hasError() ? QStringLiteral("the X server went away") : goneReason());
    }

  protected:
    X11OutputDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                     xcb_randr_output_t output, QString outputName, std::shared_ptr<X11ScreenCapture> capture,
                     std::shared_ptr<XTestPointerInjector> pointer)
        : m_connection(std::move(connection)), m_layout(std::move(layout)), m_output(output),
          m_outputName(std::move(outputName)), m_capture(std::move(capture)), m_pointer(std::move(pointer)) {}

    // Why the display ended when its output went dark.
    virtual QString goneReason() const = 0;

    // The pointer to a point of the root window.
    bool movePointerTo(QPointF rootPoint) {
        m_position = rootPoint;
        m_pointerOnDisplay = true;
        return m_pointer->post(XTestPointerInjector::Event::Moved, m_position);
    }

    std::shared_ptr<XcbConnection> m_connection;
    std::shared_ptr<RandrStateCache> m_layout;
    xcb_randr_output_t m_output;
    QString m_outputName;
    std::shared_ptr<X11ScreenCapture> m_capture;
    std::shared_ptr<XTestPointerInjector> m_pointer;
    RunningPictures m_pictures;
    QPointF m_position;
    // False after a point that is not on the display: the buttons do nothing there.
    bool m_pointerOnDisplay = true;
    bool m_ended = false;
};

class X11VirtualDisplay final : public X11OutputDisplay {
  public:
    X11VirtualDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                      std::shared_ptr<HeldOutputs> held, xcb_randr_output_t output, QString outputName,
                      xcb_randr_mode_t mode, QSize keptScreenSize, std::shared_ptr<X11ScreenCapture> capture,
                      std::shared_ptr<XTestPointerInjector> pointer)
        : X11OutputDisplay(std::move(connection), std::move(layout), output, std::move(outputName),
                           std::move(capture), std::move(pointer)),
          m_held(std::move(held)), m_mode(mode), m_keptScreenSize(keptScreenSize) {
        m_held->insert(m_output);
    }

    ~X11VirtualDisplay() override {
        stopPictures();
        release(); // also after an end: our mode is still there
        m_held->erase(m_output);
    }

    bool startPictures(PictureCallback onPicture, QString* why) override {
        return m_pictures.start(*m_capture, displayID(), std::move(onPicture), why);
    }

    bool movePointer(QPointF fraction) override {
        const QRect rect = bounds();
        if (!m_pointer || rect.isEmpty()) return false;
        return movePointerTo(pointOnRect(rect, fraction));
    }

  private:
    QString goneReason() const override {
        return QStringLiteral("output %1 was switched off").arg(m_outputName);
    }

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

    std::shared_ptr<HeldOutputs> m_held;
    xcb_randr_mode_t m_mode;
    QSize m_keptScreenSize;
};

// A monitor that was there before us, shown on the tablet letterboxed. Leaves the monitor as it is.
class X11MirrorDisplay final : public X11OutputDisplay {
  public:
    X11MirrorDisplay(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout,
                     xcb_randr_output_t output, QString outputName, QSize target,
                     std::shared_ptr<X11ScreenCapture> capture, std::shared_ptr<XTestPointerInjector> pointer)
        : X11OutputDisplay(std::move(connection), std::move(layout), output, std::move(outputName),
                           std::move(capture), std::move(pointer)),
          m_target(target) {}

    ~X11MirrorDisplay() override { stopPictures(); }

    bool startPictures(PictureCallback onPicture, QString* why) override {
        auto scaler = std::make_shared<LetterboxScaler>(m_target);
        return m_pictures.start(
            *m_capture, displayID(),
            [scaler, onPicture = std::move(onPicture)](const CapturedPicture& picture) {
                const CapturedPicture scaled = scaler->scale(picture);
                if (scaled.bgra) onPicture(scaled);
            },
            why);
    }

    bool movePointer(QPointF fraction) override {
        const QRect rect = bounds();
        if (!m_pointer || rect.isEmpty()) return false;
        const std::optional<QPointF> onMonitor =
            Letterbox::fit(rect.size(), m_target).sourceFraction(fraction);
        if (!onMonitor) {
            m_pointerOnDisplay = false; // a bar: nothing of the monitor is there
            return false;
        }
        return movePointerTo(pointOnRect(rect, *onMonitor));
    }

  private:
    QString goneReason() const override {
        return QStringLiteral("screen %1 was switched off or unplugged").arg(m_outputName);
    }

    QSize m_target;
};

std::unique_ptr<X11Desktop> X11Desktop::open(const QString& displayName, QString* why) {
    std::shared_ptr<XcbConnection> connection = XcbConnection::open(displayName, why);
    if (!connection || !RandrState::read(*connection, why)) return nullptr;
    std::unique_ptr<X11Desktop> desktop(new X11Desktop(displayName, std::move(connection)));
    desktop->m_arrangement = X11DisplayConfiguration::open(displayName, why);
    if (!desktop->m_arrangement) return nullptr;
    QString noPointer;
    desktop->m_pointer = XTestPointerInjector::open(displayName, &noPointer);
    if (!desktop->m_pointer) log(QStringLiteral("Touches cannot move the pointer: ") + noPointer);
    return desktop;
}

X11Desktop::X11Desktop(QString displayName, std::shared_ptr<XcbConnection> connection)
    : m_displayName(std::move(displayName)), m_connection(connection),
      m_layout(std::make_shared<RandrStateCache>(std::move(connection))),
      m_held(std::make_shared<HeldOutputs>()), m_capture(std::make_shared<X11ScreenCapture>(m_displayName)) {
    // The cache asked for RandR notices; reading them as they come tells when an output went.
    m_notices = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->get()),
                                                  QSocketNotifier::Read);
    QObject::connect(m_notices.get(), &QSocketNotifier::activated, m_notices.get(),
                     [this] { checkDisplays(); });
}

X11Desktop::~X11Desktop() = default;

DisplayConfiguration& X11Desktop::arrangement() {
    return *m_arrangement;
}

void X11Desktop::checkDisplays() {
    m_layout->current(); // reads the notices
    // A connection that broke stays readable: one last look, then no more.
    if (m_connection->hasError()) m_notices->setEnabled(false);
    std::erase_if(m_displays, [](const QPointer<X11OutputDisplay>& d) { return d.isNull(); });
    for (const QPointer<X11OutputDisplay>& display : std::vector(m_displays))
        if (display) display->check();
}

std::vector<Desktop::Screen> X11Desktop::screens() {
    std::vector<Screen> screens;
    const auto state = m_layout->current();
    if (!state || m_connection->hasError()) return screens;
    const QPoint origin = state->mainOrigin();
    for (const RandrOutput* output : state->activeOutputs())
        if (!m_held->count(output->id))
            screens.push_back({output->name, state->crtc(output->crtc)->rect.translated(-origin)});
    return screens;
}

void X11Desktop::requestMirror(const QString& screenName, QSize size, QObject* context,
                               DisplayAnswer answer) {
    std::unique_ptr<DesktopDisplay> display;
    QString why;
    const auto state = m_layout->current();
    const RandrOutput* found = nullptr;
    if (state && !m_connection->hasError())
        for (const RandrOutput* output : state->activeOutputs())
            if (output->name == screenName && !m_held->count(output->id)) found = output;
    if (size.isEmpty()) {
        why = QStringLiteral("not a size to show a screen at");
    } else if (!found) {
        why = unknownScreen(screenName);
    } else {
        auto mirror = std::make_unique<X11MirrorDisplay>(m_connection, m_layout, found->id, found->name, size,
                                                         m_capture, m_pointer);
        m_displays.push_back(mirror.get());
        display = std::move(mirror);
    }
    answerLater(context, std::move(display), {why, false}, std::move(answer));
}

void X11Desktop::requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) {
    QString why;
    std::unique_ptr<DesktopDisplay> display = create(size.width(), size.height(), name, &why);
    // The answer comes on a later turn, as on desktops that make displays asynchronously.
    // An X server answers or breaks the connection: nothing here is worth asking again.
    answerLater(context, std::move(display), {why, false}, std::move(answer));
}

std::unique_ptr<DesktopDisplay> X11Desktop::create(int32_t pixelWidth, int32_t pixelHeight,
                                                   const QString& name, QString* why) {
    lastRefusal.clear();
    auto created = createDisplay(pixelWidth, pixelHeight, name);
    if (!created && why) *why = lastRefusal.isEmpty() ? QStringLiteral("the X server refused") : lastRefusal;
    return created;
}

std::unique_ptr<DesktopDisplay> X11Desktop::createDisplay(int32_t pixelWidth, int32_t pixelHeight,
                                                          const QString& name) {
    const QSize size(pixelWidth, pixelHeight);
    if (pixelWidth <= 0 || pixelHeight <= 0 || pixelWidth > 32767 || pixelHeight > 32767) {
        refuse(size, QStringLiteral("not a size the X server can show"));
        return nullptr;
    }
    if (m_connection->hasError()) {
        lastRefusal = QStringLiteral("the X server connection is broken");
        log(QStringLiteral("Refused: ") + lastRefusal);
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
    auto display =
        std::make_unique<X11VirtualDisplay>(m_connection, m_layout, m_held, free.output->id, outputName, mode,
                                            keptScreenSize, m_capture, m_pointer);
    m_displays.push_back(display.get());
    return display;
}

int X11Desktop::cleanupLeftovers() {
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

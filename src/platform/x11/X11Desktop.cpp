/*
 * Lights outputs for the tablet, mirrors screens that are already lit, and has its displays check
 * themselves when the server reports a change. The layout cache, the capture and the pointer are
 * shared with the displays it makes. The set of held outputs keeps the tablet's own outputs from
 * being allocated again, listed as screens or mirrored. Displays belong to whoever receives them;
 * the desktop only watches them through QPointers, which turn null when a display is destroyed.
 */
#include "platform/x11/X11Desktop.h"

#include "core/VirtualDisplayLog.h"
#include "platform/x11/RandrOutputAllocator.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/X11MirrorDisplay.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11VirtualDisplay.h"
#include "platform/x11/XTestPointerInjector.h"
#include "platform/x11/XcbSupport.h"

#include <QSocketNotifier>
#include <vector>

namespace velmora::x11 {

std::unique_ptr<X11Desktop> X11Desktop::open(const QString& displayName, QString* why) {
    std::shared_ptr<XcbConnection> connection = XcbConnection::open(displayName, why);
    // The state read here is thrown away: it only proves that RandR is usable before anything is
    // built on it.
    if (!connection || !RandrState::read(*connection, why)) return nullptr;
    std::unique_ptr<X11Desktop> desktop(new X11Desktop(displayName, std::move(connection)));
    // Gets the display name, not the connection, and opens its own: a RandrStateCache consumes its
    // connection's events, so two caches on one connection would take each other's notices.
    desktop->m_arrangement = X11DisplayConfiguration::open(displayName, why);
    if (!desktop->m_arrangement) return nullptr;
    QString noPointer;
    desktop->m_pointer = XTestPointerInjector::open(displayName, &noPointer);
    if (!desktop->m_pointer)
        writeVirtualDisplayLine(QStringLiteral("Touches cannot move the pointer: ") + noPointer);
    return desktop;
}

// Members are set up in the order the class declares them: m_connection copies the pointer before
// the next initializer moves it away, and the allocator needs both m_connection and m_layout. The
// capture uses m_displayName because the parameter has been moved from by then.
X11Desktop::X11Desktop(QString displayName, std::shared_ptr<XcbConnection> connection)
    : m_displayName(std::move(displayName)), m_connection(connection),
      m_layout(std::make_shared<RandrStateCache>(std::move(connection))),
      m_held(std::make_shared<HeldOutputs>()),
      m_allocator(std::make_unique<RandrOutputAllocator>(m_connection, m_layout)),
      m_capture(std::make_shared<X11ScreenCapture>(m_displayName)) {
    // The cache asked for RandR notices; reading them as they come tells when an output went.
    m_notices = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->get()),
                                                  QSocketNotifier::Read);
    QObject::connect(m_notices.get(), &QSocketNotifier::activated, m_notices.get(),
                     [this] { checkDisplays(); });
}

// Defined here, where the types that the header only forward-declares are complete, as their
// unique_ptrs need. Members go in reverse order, so the notifier is gone before this object lets
// go of the connection whose descriptor it watches.
X11Desktop::~X11Desktop() = default;

DisplayConfiguration& X11Desktop::arrangement() {
    return *m_arrangement;
}

void X11Desktop::checkDisplays() {
    m_layout->current(); // reads the notices
    // A connection that broke stays readable: one last look, then no more.
    if (m_connection->hasError()) m_notices->setEnabled(false);
    // Drops the entries of displays their owners have destroyed, so the list does not grow with
    // each request.
    std::erase_if(m_displays, [](const QPointer<X11OutputDisplay>& d) { return d.isNull(); });
    // Walks a copy, so a display added to the list during a check cannot invalidate the loop; the
    // null test skips one destroyed meanwhile.
    for (const QPointer<X11OutputDisplay>& display : std::vector(m_displays))
        if (display) display->check();
}

std::vector<Desktop::Screen> X11Desktop::screens() {
    std::vector<Screen> screens;
    const auto state = m_layout->current();
    if (!state || m_connection->hasError()) return screens;
    const QPoint origin = state->mainOrigin();
    // Positions are relative to the main display: with the main one at root (1920, 0), a screen at
    // root (0, 0) is reported at (-1920, 0).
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
    // Points into the snapshot that state keeps alive, so it stays good to the end of this method
    // even if the cache reads a newer one.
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
        // Noted before the move below, which leaves mirror null.
        m_displays.push_back(mirror.get());
        display = std::move(mirror);
    }
    // Success and failure both end here: a refusal passes a null display and the reason in why.
    answerLater(context, std::move(display), {why, false}, std::move(answer));
}

void X11Desktop::requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) {
    QString why;
    std::unique_ptr<DesktopDisplay> display = create(size.width(), size.height(), name, &why);
    // The answer comes on a later turn, as on desktops that make displays asynchronously.
    // An X server answers or breaks the connection: nothing here is worth asking again.
    answerLater(context, std::move(display), {why, false}, std::move(answer));
}

// Runs to the end before it returns. A refusal is logged, handed to the caller if why is given,
// and answered with null; nothing is added to m_displays then.
std::unique_ptr<DesktopDisplay> X11Desktop::create(int32_t pixelWidth, int32_t pixelHeight,
                                                   const QString& name, QString* why) {
    const QSize size(pixelWidth, pixelHeight);
    const Refusable<RandrOutputAllocator::Allocation> lit = m_allocator->allocate(size, *m_held);
    if (!lit) {
        const ServerRefusal& refusal = lit.refusal();
        // A refusal about the size is logged as "Refused 2560x1600: " and the reason, another one
        // without the numbers.
        writeVirtualDisplayLine(
            refusal.aboutSize
                ? QStringLiteral("Refused %1x%2: %3").arg(pixelWidth).arg(pixelHeight).arg(refusal.why)
                : QStringLiteral("Refused: ") + refusal.why);
        if (why) *why = refusal.why;
        return nullptr;
    }
    writeVirtualDisplayLine(QStringLiteral("Lit output %1 at %2x%3 for \"%4\"")
                                .arg(lit->outputName)
                                .arg(pixelWidth)
                                .arg(pixelHeight)
                                .arg(name));
    auto display =
        std::make_unique<X11VirtualDisplay>(m_connection, m_layout, m_held, lit->output, lit->outputName,
                                            lit->mode, lit->keptScreenSize, m_capture, m_pointer);
    m_displays.push_back(display.get());
    return display;
}

int X11Desktop::cleanupLeftovers() {
    return m_allocator->removeLeftovers();
}

} // namespace velmora::x11

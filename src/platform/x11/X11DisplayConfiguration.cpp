#include "platform/x11/X11DisplayConfiguration.h"

#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/XcbSupport.h"

#include <QSocketNotifier>

namespace velmora::x11 {

std::unique_ptr<X11DisplayConfiguration> X11DisplayConfiguration::open(const QString& displayName,
                                                                       QString* why) {
    std::shared_ptr<XcbConnection> connection = XcbConnection::open(displayName, why);
    if (!connection) return nullptr;
    if (!RandrState::read(*connection, why)) return nullptr;
    return std::unique_ptr<X11DisplayConfiguration>(new X11DisplayConfiguration(std::move(connection)));
}

X11DisplayConfiguration::X11DisplayConfiguration(std::shared_ptr<XcbConnection> connection)
    : m_connection(connection), m_layout(std::make_shared<RandrStateCache>(std::move(connection))) {
    m_notices = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->get()),
                                                  QSocketNotifier::Read);
    connect(m_notices.get(), &QSocketNotifier::activated, this, &X11DisplayConfiguration::noticesArrived);
}

X11DisplayConfiguration::~X11DisplayConfiguration() = default;

void X11DisplayConfiguration::noticesArrived() {
    // Nothing is asked of the server here: the layout is read when someone wants it, so a server that
    // stopped answering cannot hold the main thread through a notice.
    const bool changed = m_layout->takeNotices();
    // A connection that broke stays readable: one last look, then no more.
    if (m_connection->hasError()) m_notices->setEnabled(false);
    if (changed || m_connection->hasError()) emit displaysChanged();
}

std::vector<ActiveDisplay> X11DisplayConfiguration::activeDisplays(int maxCount) const {
    std::vector<ActiveDisplay> result;
    // The notices already on the connection are read without asking the server anything.
    const auto state = m_layout->current();
    if (!state || m_connection->hasError()) return result;
    const xcb_randr_output_t main = state->mainOutput();
    const QPoint origin = state->mainOrigin();
    for (const RandrOutput* output : state->activeOutputs()) {
        const RandrCrtc* crtc = state->crtc(output->crtc);
        ActiveDisplay display;
        display.displayID = output->id;
        display.bounds = crtc->rect.translated(-origin);
        const RandrMode* mode = state->mode(crtc->mode);
        display.pixelSize = mode ? mode->size : crtc->rect.size();
        display.isMain = output->id == main;
        display.isBuiltin = isBuiltinOutputName(output->name);
        display.name = output->name;
        // The main display leads the list, the others keep the server's order.
        result.insert(display.isMain ? result.begin() : result.end(), display);
    }
    if (maxCount >= 0 && result.size() > size_t(maxCount)) result.resize(size_t(maxCount));
    return result;
}

ArrangementResult X11DisplayConfiguration::apply(const Origins& origins) {
    if (m_connection->hasError())
        return {ArrangementFailure::NoAnswer, QStringLiteral("the connection to the X server broke")};
    ServerGrab grab(m_connection->get());
    const auto state = RandrState::read(*m_connection);
    if (!state) return {ArrangementFailure::NoAnswer, QString()};
    RandrLayout layout(*state);
    for (const auto& [displayID, origin] : origins) {
        if (!layout.setGlobalOrigin(displayID, origin))
            return {ArrangementFailure::InvalidLayout, QStringLiteral("no active output %1").arg(displayID)};
    }
    switch (layout.apply(*m_connection)) {
    case RandrLayout::Result::Applied:
        m_layout->invalidate();
        return {};
    case RandrLayout::Result::DoesNotFit:
        return {ArrangementFailure::InvalidLayout, QStringLiteral("the layout does not fit the screen")};
    case RandrLayout::Result::Refused:
        break;
    }
    return {ArrangementFailure::Refused, QString()};
}

void X11DisplayConfiguration::applyOrigins(Origins origins, QObject* context, Answer answer) {
    // The server is on this machine and answers at once: applied now, answered on the next turn.
    answerLater(context, apply(origins), std::move(answer));
}

} // namespace velmora::x11

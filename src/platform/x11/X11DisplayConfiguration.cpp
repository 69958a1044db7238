#include "platform/x11/X11DisplayConfiguration.h"

#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/XcbSupport.h"

#include <map>

namespace velmora::x11 {

namespace {

class Transaction final : public DisplayConfigurationTransaction {
  public:
    explicit Transaction(std::shared_ptr<XcbConnection> connection) : m_connection(std::move(connection)) {}

    void configureOrigin(uint32_t displayID, int32_t x, int32_t y) override {
        if (m_open) m_origins[displayID] = QPoint(x, y);
    }

    DisplayConfigurationError complete() override {
        if (!m_open) return DisplayConfigurationError::InvalidOperation;
        m_open = false;
        if (m_connection->hasError()) return DisplayConfigurationError::InvalidConnection;
        ServerGrab grab(m_connection->get());
        const auto state = RandrState::read(*m_connection);
        if (!state) return DisplayConfigurationError::InvalidConnection;
        RandrLayout layout(*state);
        for (const auto& [displayID, origin] : m_origins) {
            if (!layout.setGlobalOrigin(displayID, origin)) return DisplayConfigurationError::IllegalArgument;
        }
        switch (layout.apply(*m_connection)) {
        case RandrLayout::Result::Applied:
            return DisplayConfigurationError::None;
        case RandrLayout::Result::DoesNotFit:
            return DisplayConfigurationError::IllegalArgument;
        case RandrLayout::Result::Refused:
            break;
        }
        return DisplayConfigurationError::Failure;
    }

    void cancel() override {
        m_open = false;
        m_origins.clear();
    }

  private:
    std::shared_ptr<XcbConnection> m_connection;
    std::map<uint32_t, QPoint> m_origins;
    bool m_open = true;
};

} // namespace

std::unique_ptr<X11DisplayConfiguration> X11DisplayConfiguration::open(const QString& displayName,
                                                                       QString* why) {
    std::shared_ptr<XcbConnection> connection = XcbConnection::open(displayName, why);
    if (!connection) return nullptr;
    if (!RandrState::read(*connection, why)) return nullptr;
    return std::unique_ptr<X11DisplayConfiguration>(new X11DisplayConfiguration(std::move(connection)));
}

X11DisplayConfiguration::X11DisplayConfiguration(std::shared_ptr<XcbConnection> connection)
    : m_connection(std::move(connection)) {}

X11DisplayConfiguration::~X11DisplayConfiguration() = default;

std::vector<ActiveDisplay> X11DisplayConfiguration::activeDisplays(int maxCount) {
    std::vector<ActiveDisplay> result;
    const auto state = RandrState::read(*m_connection);
    if (!state) return result;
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

std::unique_ptr<DisplayConfigurationTransaction>
X11DisplayConfiguration::begin(DisplayConfigurationError* error) {
    if (m_connection->hasError()) {
        if (error) *error = DisplayConfigurationError::InvalidConnection;
        return nullptr;
    }
    if (error) *error = DisplayConfigurationError::None;
    return std::make_unique<Transaction>(m_connection);
}

} // namespace velmora::x11

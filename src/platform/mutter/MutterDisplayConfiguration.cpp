#include "platform/mutter/MutterDisplayConfiguration.h"

#include <QDBusMessage>
#include <QHash>
#include <climits>

namespace velmora::mutter {

namespace {

constexpr uint kTemporary = 1; // ApplyMonitorsConfig's method: applied now, never stored
// The arrangement is asked for and changed on the main thread, waiting for the answer (the interface is a
// synchronous one): a short deadline bounds what a hung compositor can hold it for.
constexpr int kArrangementTimeoutMs = 1500;

class MutterTransaction final : public DisplayConfigurationTransaction {
  public:
    explicit MutterTransaction(std::shared_ptr<MutterDesktop> desktop) : m_desktop(std::move(desktop)) {}

    void configureOrigin(uint32_t displayID, int32_t x, int32_t y) override {
        if (m_open) m_origins.insert(displayID, QPoint(x, y));
    }

    DisplayConfigurationError complete() override {
        if (!m_open) return DisplayConfigurationError::InvalidOperation;
        m_open = false;
        const auto state = m_desktop->state(nullptr, kArrangementTimeoutMs);
        if (!state) return DisplayConfigurationError::InvalidConnection;
        const QPoint origin = state->primaryOrigin();
        QList<LogicalMonitorConfig> layout;
        QHash<uint32_t, QPoint> unplaced = m_origins;
        for (const LogicalMonitorInfo& l : state->logicalMonitors) {
            LogicalMonitorConfig c;
            c.x = l.x;
            c.y = l.y;
            c.scale = l.scale;
            c.transform = l.transform;
            c.primary = l.primary;
            for (const MonitorSpec& monitor : l.monitors) {
                const MonitorInfo* m = state->monitor(monitor.connector);
                const MonitorMode* mode = m ? state->currentMode(*m) : nullptr;
                if (!mode) return DisplayConfigurationError::Failure;
                c.monitors.push_back({monitor.connector, mode->id, {}});
                const uint32_t id = displayIdOfConnector(monitor.connector);
                if (const auto it = unplaced.find(id); it != unplaced.end()) {
                    c.x = it->x() + origin.x();
                    c.y = it->y() + origin.y();
                    unplaced.erase(it);
                }
            }
            layout.push_back(c);
        }
        if (!unplaced.isEmpty()) return DisplayConfigurationError::IllegalArgument;
        // Mutter wants the layout's top-left corner at (0, 0).
        int left = INT_MAX, top = INT_MAX;
        for (const LogicalMonitorConfig& c : layout) {
            left = std::min(left, c.x);
            top = std::min(top, c.y);
        }
        for (LogicalMonitorConfig& c : layout) {
            c.x -= left;
            c.y -= top;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                                           QStringLiteral("ApplyMonitorsConfig"));
        call.setArguments({state->serial, kTemporary, QVariant::fromValue(layout), QVariantMap()});
        const QDBusMessage answer = m_desktop->bus().call(call, QDBus::Block, kArrangementTimeoutMs);
        if (answer.type() == QDBusMessage::ReplyMessage) return DisplayConfigurationError::None;
        const QString name = answer.errorName();
        if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
            name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            return DisplayConfigurationError::InvalidConnection;
        if (name == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs"))
            return DisplayConfigurationError::IllegalArgument;
        return DisplayConfigurationError::Failure;
    }

    void cancel() override {
        m_open = false;
        m_origins.clear();
    }

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
    QHash<uint32_t, QPoint> m_origins;
    bool m_open = true;
};

} // namespace

MutterDisplayConfiguration::MutterDisplayConfiguration(std::shared_ptr<MutterDesktop> desktop)
    : m_desktop(std::move(desktop)) {}

std::vector<ActiveDisplay> MutterDisplayConfiguration::activeDisplays(int maxCount) {
    const auto state = m_desktop->state(nullptr, kArrangementTimeoutMs);
    if (!state) return {};
    std::vector<ActiveDisplay> displays = state->activeDisplays();
    if (int(displays.size()) > maxCount) displays.resize(size_t(std::max(0, maxCount)));
    return displays;
}

std::unique_ptr<DisplayConfigurationTransaction>
MutterDisplayConfiguration::begin(DisplayConfigurationError* error) {
    if (!m_desktop->state(nullptr, kArrangementTimeoutMs)) {
        if (error) *error = DisplayConfigurationError::InvalidConnection;
        return nullptr;
    }
    if (error) *error = DisplayConfigurationError::None;
    return std::make_unique<MutterTransaction>(m_desktop);
}

} // namespace velmora::mutter

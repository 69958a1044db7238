#include "platform/mutter/MutterDisplayConfiguration.h"

#include "core/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QPointer>
#include <climits>

namespace velmora::mutter {

namespace {

constexpr uint kTemporary = 1; // ApplyMonitorsConfig's method: applied now, never stored
constexpr int kStateTimeoutMs = 3000;

bool isNoAnswer(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The whole layout with the displays of `origins` moved, its top-left corner at (0, 0) as Mutter wants it.
// Null with the failure when a display asked for is not there.
std::optional<QList<LogicalMonitorConfig>> layoutWith(const DisplayState& state,
                                                      const DisplayConfiguration::Origins& origins,
                                                      ArrangementResult* failure) {
    const QPoint origin = state.primaryOrigin();
    QList<LogicalMonitorConfig> layout;
    DisplayConfiguration::Origins unplaced = origins;
    for (const LogicalMonitorInfo& l : state.logicalMonitors) {
        LogicalMonitorConfig c;
        c.x = l.x;
        c.y = l.y;
        c.scale = l.scale;
        c.transform = l.transform;
        c.primary = l.primary;
        for (const MonitorSpec& monitor : l.monitors) {
            const MonitorInfo* m = state.monitor(monitor.connector);
            const MonitorMode* mode = m ? state.currentMode(*m) : nullptr;
            if (!mode) {
                *failure = {ArrangementFailure::Refused,
                            QStringLiteral("monitor %1 has no current mode").arg(monitor.connector)};
                return std::nullopt;
            }
            c.monitors.push_back({monitor.connector, mode->id, {}});
            if (const auto it = unplaced.find(displayIdOfConnector(monitor.connector));
                it != unplaced.end()) {
                c.x = it->second.x() + origin.x();
                c.y = it->second.y() + origin.y();
                unplaced.erase(it);
            }
        }
        layout.push_back(c);
    }
    if (!unplaced.empty()) {
        *failure = {ArrangementFailure::InvalidLayout,
                    QStringLiteral("no monitor with the identifier %1").arg(unplaced.begin()->first)};
        return std::nullopt;
    }
    int left = INT_MAX, top = INT_MAX;
    for (const LogicalMonitorConfig& c : layout) {
        left = std::min(left, c.x);
        top = std::min(top, c.y);
    }
    for (LogicalMonitorConfig& c : layout) {
        c.x -= left;
        c.y -= top;
    }
    return layout;
}

// One change under way: read the current state (its serial is what Mutter checks), apply, read the new
// state. Each step gets what is left of one deadline.
class ApplyRun final : public QObject {
  public:
    ApplyRun(MutterDisplayConfiguration* owner, std::shared_ptr<MutterConnection> desktop,
             DisplayConfiguration::Origins origins, QObject* context, DisplayConfiguration::Answer answer)
        : QObject(owner), m_owner(owner), m_desktop(std::move(desktop)), m_origins(std::move(origins)),
          m_context(context), m_answer(std::move(answer)),
          m_deadline(MutterDisplayConfiguration::kApplyDeadlineMs) {}

    void start() {
        DisplayState::readLater(m_desktop->bus(), this, left(),
                                [this](std::optional<DisplayState> state, const QString& why) {
                                    if (!state) return finish({ArrangementFailure::NoAnswer, why});
                                    m_owner->stateReported(*state);
                                    apply(*state);
                                });
    }

  private:
    int left() const { return int(std::max<qint64>(1, m_deadline.remainingTime())); }

    void apply(const DisplayState& state) {
        ArrangementResult failure;
        const auto layout = layoutWith(state, m_origins, &failure);
        if (!layout) return finish(failure);
        QDBusMessage call =
            QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                                           QStringLiteral("ApplyMonitorsConfig"));
        call.setArguments({state.serial, kTemporary, QVariant::fromValue(*layout), QVariantMap()});
        auto* watcher = new QDBusPendingCallWatcher(m_desktop->bus().asyncCall(call, left()), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            watcher->deleteLater();
            const QDBusMessage answer = watcher->reply();
            if (answer.type() != QDBusMessage::ReplyMessage) {
                const QString name = answer.errorName();
                const ArrangementFailure failure =
                    isNoAnswer(name) ? ArrangementFailure::NoAnswer
                    : name == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs")
                        ? ArrangementFailure::InvalidLayout
                        : ArrangementFailure::Refused;
                return finish({failure, answer.errorMessage()});
            }
            // Answered once the new layout is known, so the caller reads it at once.
            DisplayState::readLater(m_desktop->bus(), this, left(),
                                    [this](std::optional<DisplayState> state, const QString&) {
                                        if (state) m_owner->stateReported(*state);
                                        finish({});
                                    });
        });
    }

    void finish(const ArrangementResult& result) {
        if (m_context) m_answer(result);
        deleteLater();
    }

    MutterDisplayConfiguration* m_owner;
    std::shared_ptr<MutterConnection> m_desktop;
    DisplayConfiguration::Origins m_origins;
    QPointer<QObject> m_context;
    DisplayConfiguration::Answer m_answer;
    QDeadlineTimer m_deadline;
};

} // namespace

MutterDisplayConfiguration::MutterDisplayConfiguration(std::shared_ptr<MutterConnection> desktop)
    : m_desktop(std::move(desktop)) {
    m_desktop->bus().connect(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                             QStringLiteral("MonitorsChanged"), this, SLOT(monitorsChanged()));
    // A compositor that died took its monitors along; one that takes its place sends no MonitorsChanged for
    // the layout it starts with.
    auto* watcher = new QDBusServiceWatcher(kDisplayConfigService, m_desktop->bus(),
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (!newOwner.isEmpty()) {
                    readState();
                } else if (m_state) {
                    m_state.reset();
                    emit displaysChanged();
                }
            });
    readState();
}

std::vector<ActiveDisplay> MutterDisplayConfiguration::activeDisplays(int maxCount) const {
    if (!m_state) return {};
    std::vector<ActiveDisplay> displays = m_state->activeDisplays();
    if (int(displays.size()) > maxCount) displays.resize(size_t(std::max(0, maxCount)));
    return displays;
}

void MutterDisplayConfiguration::stateReported(const DisplayState& state) {
    m_state = state;
    emit displaysChanged();
}

void MutterDisplayConfiguration::monitorsChanged() {
    readState();
}

void MutterDisplayConfiguration::readState() {
    DisplayState::readLater(m_desktop->bus(), this, kStateTimeoutMs,
                            [this](std::optional<DisplayState> state, const QString& why) {
                                if (!state) {
                                    qCInfo(lcDisplay).noquote()
                                        << QStringLiteral("[VirtualDisplay] GNOME did not tell the new "
                                                          "monitor layout: ") +
                                               why;
                                    return;
                                }
                                stateReported(*state);
                            });
}

void MutterDisplayConfiguration::applyOrigins(Origins origins, QObject* context, Answer answer) {
    // Every step is an asynchronous call, so the answer never comes before this returns.
    auto* run = new ApplyRun(this, m_desktop, std::move(origins), context, std::move(answer));
    run->start();
}

} // namespace velmora::mutter

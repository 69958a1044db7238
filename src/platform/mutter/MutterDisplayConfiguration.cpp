/*
 * Keeps the last known monitor layout and changes it through Mutter's ApplyMonitorsConfig.
 * Successful reads, whether prompted by a bus notice or made by a change, end in stateReported,
 * which stores the state and emits displaysChanged. Changes of position or scale are queued as
 * runs, one active at a time; a run reads a fresh state, lets its plan build a complete layout
 * from it, applies that and reads again. A queued change therefore builds on what the ones before
 * it left.
 */
#include "platform/mutter/MutterDisplayConfiguration.h"

#include "core/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QPointer>
#include <QStringList>
#include <climits>
#include <cmath>

namespace velmora::mutter {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

constexpr uint kTemporary = 1; // ApplyMonitorsConfig's method: applied now, never stored
constexpr int kStateTimeoutMs = 3000;

// Errors that mean nobody answered, as opposed to Mutter answering with a refusal; apply() reports
// the two differently.
bool isNoAnswer(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The layout as Mutter holds it now, in its layout coordinates; null with the failure when a monitor has no
// mode to give it.
std::optional<QList<LogicalMonitorConfig>> currentLayout(const DisplayState& state,
                                                         ArrangementResult* failure) {
    // One entry for each logical monitor, in the order of state.logicalMonitors; layoutScaled
    // finds its entry by that index, so nothing may be skipped or sorted here.
    QList<LogicalMonitorConfig> layout;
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
            // The call replaces the whole configuration, so one monitor without a mode gives up
            // the layout rather than sending it with that monitor left out.
            if (!mode) {
                *failure = {ArrangementFailure::Refused,
                            QStringLiteral("monitor %1 has no current mode").arg(monitor.connector)};
                return std::nullopt;
            }
            c.monitors.push_back({monitor.connector, mode->id, {}});
        }
        layout.push_back(c);
    }
    return layout;
}

// Its top-left corner at (0, 0), as Mutter wants it.
void moveToOrigin(QList<LogicalMonitorConfig>& layout) {
    // Monitors at x -800 and 0 move to 0 and 800: the distances between them stay. An empty layout
    // runs neither loop, so the start values are never subtracted.
    int left = INT_MAX, top = INT_MAX;
    for (const LogicalMonitorConfig& c : layout) {
        left = std::min(left, c.x);
        top = std::min(top, c.y);
    }
    for (LogicalMonitorConfig& c : layout) {
        c.x -= left;
        c.y -= top;
    }
}

// The whole layout with the displays of `origins` moved. Null with the failure when a display asked for is
// not there.
std::optional<QList<LogicalMonitorConfig>> layoutWith(const DisplayState& state,
                                                      const DisplayConfiguration::Origins& origins,
                                                      ArrangementResult* failure) {
    std::optional<QList<LogicalMonitorConfig>> layout = currentLayout(state, failure);
    if (!layout) return std::nullopt;
    // Origins are relative to the primary monitor, the layout's coordinates are not. With the
    // primary at (1920, 0), a display asked for at (-800, 0) goes to (1120, 0).
    const QPoint origin = state.primaryOrigin();
    DisplayConfiguration::Origins unplaced = origins;
    for (LogicalMonitorConfig& c : *layout)
        for (const MonitorAssignment& monitor : c.monitors)
            if (const auto it = unplaced.find(displayIdOfConnector(monitor.connector));
                it != unplaced.end()) {
                c.x = it->second.x() + origin.x();
                c.y = it->second.y() + origin.y();
                unplaced.erase(it);
            }
    // Displays found were struck off above; one left over fails the whole request, so the others
    // are not moved either.
    if (!unplaced.empty()) {
        *failure = {ArrangementFailure::InvalidLayout,
                    QStringLiteral("no monitor with the identifier %1").arg(unplaced.begin()->first)};
        return std::nullopt;
    }
    moveToOrigin(*layout);
    return layout;
}

// The scale of the mode's supported ones closest to `wanted` (`wanted` itself when Mutter lists none).
double closestSupportedScale(const MonitorMode& mode, double wanted) {
    if (mode.supportedScales.isEmpty()) return wanted;
    // Only a strictly smaller distance replaces the choice, so on a tie the scale listed first
    // stays. With 1, 1.25 and 1.5 offered, 1.4 gives 1.5 (0.1 away against 0.15).
    double closest = mode.supportedScales.front();
    for (const double supported : mode.supportedScales)
        if (std::abs(supported - wanted) < std::abs(closest - wanted)) closest = supported;
    return closest;
}

// Where a logical monitor goes when its size changes: it keeps touching what touched its right or bottom
// edge (the main monitor, when the tablet's is left of or above it).
QPoint keptTouching(const DisplayState& state, const LogicalMonitorInfo& changed, QRect before, QSize after) {
    // QRect's right() is the last column inside, hence the + 1 below. A monitor at x 0, 1000 wide,
    // with a neighbour starting at 1000 has right() 999; shrunk to 800 it moves to x 200 and still
    // ends at the neighbour. With no neighbour there the top-left corner stays.
    QPoint at = before.topLeft();
    for (const LogicalMonitorInfo& other : state.logicalMonitors) {
        if (&other == &changed) continue;
        const QRect r = state.layoutRect(other);
        // Touching takes a shared edge and an overlap along it; monitors that meet only at a
        // corner do not count.
        if (r.left() == before.right() + 1 && r.bottom() >= before.top() && r.top() <= before.bottom())
            at.setX(before.right() + 1 - after.width());
        if (r.top() == before.bottom() + 1 && r.right() >= before.left() && r.left() <= before.right())
            at.setY(before.bottom() + 1 - after.height());
    }
    return at;
}

} // namespace

// Returns nothing in two cases the caller tells apart by `failure`: left untouched when the
// monitor already has the scale (within 1e-6, as both are floating-point), filled when the monitor
// is not in the layout or the layout cannot be built.
std::optional<QList<LogicalMonitorConfig>> layoutScaled(const DisplayState& state, const QString& connector,
                                                        double wanted, double* chosen,
                                                        ArrangementResult* failure) {
    const LogicalMonitorInfo* logical = state.logicalMonitorOf(connector);
    const MonitorInfo* monitor = state.monitor(connector);
    const MonitorMode* mode = monitor ? state.currentMode(*monitor) : nullptr;
    if (!logical || !mode) {
        *failure = {ArrangementFailure::InvalidLayout,
                    QStringLiteral("monitor %1 is not in GNOME's layout").arg(connector)};
        return std::nullopt;
    }
    const double scale = closestSupportedScale(*mode, wanted);
    *chosen = scale;
    if (scale != wanted) {
        QStringList offered;
        for (const double s : mode->supportedScales)
            offered << QString::number(s);
        log(QStringLiteral("GNOME offers monitor %1 no scale %2 (its scales: %3): using %4")
                .arg(connector, QString::number(wanted), offered.join(QStringLiteral(", ")),
                     QString::number(scale)));
    }
    if (std::abs(logical->scale - scale) < 1e-6) return std::nullopt;
    std::optional<QList<LogicalMonitorConfig>> layout = currentLayout(state, failure);
    if (!layout) return std::nullopt;
    LogicalMonitorInfo rescaled = *logical;
    rescaled.scale = scale;
    const QPoint at =
        keptTouching(state, *logical, state.layoutRect(*logical), state.layoutRect(rescaled).size());
    // The offset of `logical` in state.logicalMonitors is also its index in the new layout, as
    // currentLayout keeps the order: the third monitor has offset 2 in both.
    LogicalMonitorConfig& c = (*layout)[qsizetype(logical - state.logicalMonitors.constData())];
    c.scale = scale;
    c.x = at.x();
    c.y = at.y();
    // A monitor that grew may now start below zero: at x 0, going from 1000 to 1200 wide beside a
    // neighbour at 1000, it lands at -200. The shift puts it at 0 and the neighbour at 1200.
    moveToOrigin(*layout);
    return layout;
}

// One change under way: read the current state (its serial is what Mutter checks), apply the layout the plan
// makes of it, read the new state. Each step gets what is left of one deadline, counted from the request:
// changes run one after another (each needs the serial the one before left), so one waiting gets less.
class ApplyRun final : public QObject {
  public:
    ApplyRun(MutterDisplayConfiguration* owner, std::shared_ptr<MutterConnection> desktop, LayoutPlan plan,
             QObject* context, DisplayConfiguration::Answer answer)
        : QObject(owner), m_owner(owner), m_desktop(std::move(desktop)), m_plan(std::move(plan)),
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
    // Once the deadline has passed the remaining time is 0; the floor of 1 ms keeps the timeout
    // positive, so a late run still makes its call and ends through the ordinary answer.
    int left() const { return int(std::max<qint64>(1, m_deadline.remainingTime())); }

    void apply(const DisplayState& state) {
        ArrangementResult failure;
        const auto layout = m_plan(state, &failure);
        if (!layout) return finish(failure); // no failure: there is nothing to change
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
                                        // Mutter has already taken the change, so a failed read
                                        // here still ends in success; the owner then keeps the
                                        // state it had.
                                        if (state) m_owner->stateReported(*state);
                                        finish({});
                                    });
        });
    }

    void finish(const ArrangementResult& result) {
        // Only schedules the deletion, so the members stay usable below. The owner is told before
        // the caller, and whether or not the context still exists, so the queue goes on even when
        // the answer is dropped.
        deleteLater();
        m_owner->runFinished(this);
        if (m_context) m_answer(result);
    }

    // The owner is also the QObject parent, so a run still queued or waiting for an answer is
    // deleted with it and this plain pointer does not outlive its target.
    MutterDisplayConfiguration* m_owner;
    std::shared_ptr<MutterConnection> m_desktop;
    LayoutPlan m_plan;
    QPointer<QObject> m_context;
    DisplayConfiguration::Answer m_answer;
    QDeadlineTimer m_deadline;
};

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
                // A new owner means a compositor has taken the name, and its layout is read; an
                // empty one means the name is gone. Listeners hear of that only if there was a
                // layout to lose.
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
    // Keeps the first maxCount entries; a negative count is taken as 0, where a plain cast to
    // size_t would give a huge size.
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
                                    // The last known layout stays in place until a later read
                                    // succeeds.
                                    qCInfo(lcDisplay).noquote()
                                        << QStringLiteral("[VirtualDisplay] GNOME did not tell the new "
                                                          "monitor layout: ") +
                                               why;
                                    return;
                                }
                                stateReported(*state);
                            });
}

// The plan is called after the run has read the state, so origins are placed relative to the
// primary monitor as it stands then, not as it stood at the request.
void MutterDisplayConfiguration::applyOrigins(Origins origins, QObject* context, Answer answer) {
    enqueue(new ApplyRun(
        this, m_desktop,
        [origins = std::move(origins)](const DisplayState& state, ArrangementResult* failure) {
            return layoutWith(state, origins, failure);
        },
        context, std::move(answer)));
}

void MutterDisplayConfiguration::applyScale(const QString& connector, double scale) {
    // Shared by both lambdas: the plan writes the scale it settled on, the answer logs it. It
    // starts as the wanted scale, which is what gets logged when the run fails before its plan is
    // asked.
    auto chosen = std::make_shared<double>(scale);
    enqueue(new ApplyRun(
        this, m_desktop,
        [connector, scale, chosen](const DisplayState& state, ArrangementResult* failure) {
            return layoutScaled(state, connector, scale, chosen.get(), failure);
        },
        this,
        [connector, chosen](const ArrangementResult& result) {
            const QString scaleText = QString::number(*chosen);
            log(result.applied() ? QStringLiteral("Monitor %1 at scale %2").arg(connector, scaleText)
                                 : QStringLiteral("GNOME did not take scale %1 for monitor %2: %3")
                                       .arg(scaleText, connector, describeArrangementResult(result)));
        }));
}

void MutterDisplayConfiguration::enqueue(ApplyRun* run) {
    // Every step is an asynchronous call, so the answer never comes before this returns.
    m_waiting.push_back(run);
    if (!m_running) startNext();
}

void MutterDisplayConfiguration::runFinished(ApplyRun* run) {
    if (m_running == run) m_running = nullptr;
    startNext();
}

void MutterDisplayConfiguration::startNext() {
    // Ends as soon as one run is started; that run's runFinished comes back here for the next. An
    // entry that is null is dropped and the loop takes the one after it.
    while (!m_running && !m_waiting.empty()) {
        m_running = m_waiting.front();
        m_waiting.pop_front();
        if (m_running) m_running->start();
    }
}

} // namespace velmora::mutter

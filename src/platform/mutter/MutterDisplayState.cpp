/*
 * Reads Mutter's GetCurrentState answer into a DisplayState and works out display identifiers and
 * rectangles from it. The blocking read and readLater both register the wire types first and then
 * meet in fromAnswer, which checks the signature before decoding and the ranges after it. The
 * lookups build on each other: a logical monitor leads through its connector to a monitor and its
 * current mode, which gives layoutRect its size. activeDisplays and globalRectOf then shift that
 * rectangle by primaryOrigin, so their coordinates agree.
 */
#include "platform/mutter/MutterDisplayState.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmora::mutter {

// Qt D-Bus reads structures through these (found by argument-dependent lookup, so not in an unnamed
// namespace); the field order is the wire order.
QDBusArgument& operator<<(QDBusArgument& a, const MonitorSpec& s) {
    a.beginStructure();
    a << s.connector << s.vendor << s.product << s.serial;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MonitorSpec& s) {
    a.beginStructure();
    a >> s.connector >> s.vendor >> s.product >> s.serial;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MonitorMode& m) {
    a.beginStructure();
    a << m.id << m.width << m.height << m.refreshRate << m.preferredScale << m.supportedScales
      << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MonitorMode& m) {
    a.beginStructure();
    a >> m.id >> m.width >> m.height >> m.refreshRate >> m.preferredScale >> m.supportedScales >>
        m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MonitorInfo& m) {
    a.beginStructure();
    a << m.id << m.modes << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MonitorInfo& m) {
    a.beginStructure();
    a >> m.id >> m.modes >> m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const LogicalMonitorInfo& l) {
    a.beginStructure();
    a << l.x << l.y << l.scale << l.transform << l.primary << l.monitors << l.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, LogicalMonitorInfo& l) {
    a.beginStructure();
    a >> l.x >> l.y >> l.scale >> l.transform >> l.primary >> l.monitors >> l.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MonitorAssignment& m) {
    a.beginStructure();
    a << m.connector << m.modeId << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MonitorAssignment& m) {
    a.beginStructure();
    a >> m.connector >> m.modeId >> m.properties;
    a.endStructure();
    return a;
}
// Unlike LogicalMonitorInfo this ends with the monitors, without properties, and each monitor is a
// connector with a mode id instead of a full MonitorSpec.
QDBusArgument& operator<<(QDBusArgument& a, const LogicalMonitorConfig& l) {
    a.beginStructure();
    a << l.x << l.y << l.scale << l.transform << l.primary << l.monitors;
    a.endStructure();
    return a;
}
// qDBusRegisterMetaType needs both operators for a type, even for one that is only sent.
const QDBusArgument& operator>>(const QDBusArgument& a, LogicalMonitorConfig& l) {
    a.beginStructure();
    a >> l.x >> l.y >> l.scale >> l.transform >> l.primary >> l.monitors;
    a.endStructure();
    return a;
}

void registerDisplayConfigTypes() {
    static std::once_flag once;
    // A list is a type of its own to Qt, so each list needs an entry besides that of its element.
    // call_once lets readers on several threads arrive here together.
    std::call_once(once, [] {
        qDBusRegisterMetaType<MonitorSpec>();
        qDBusRegisterMetaType<QList<MonitorSpec>>();
        qDBusRegisterMetaType<QList<double>>();
        qDBusRegisterMetaType<MonitorMode>();
        qDBusRegisterMetaType<QList<MonitorMode>>();
        qDBusRegisterMetaType<MonitorInfo>();
        qDBusRegisterMetaType<QList<MonitorInfo>>();
        qDBusRegisterMetaType<LogicalMonitorInfo>();
        qDBusRegisterMetaType<QList<LogicalMonitorInfo>>();
        qDBusRegisterMetaType<MonitorAssignment>();
        qDBusRegisterMetaType<QList<MonitorAssignment>>();
        qDBusRegisterMetaType<LogicalMonitorConfig>();
        qDBusRegisterMetaType<QList<LogicalMonitorConfig>>();
    });
}

uint32_t displayIdOfConnector(const QString& connector) {
    // FNV-1a: the same connector gives the same number in every process.
    uint32_t hash = 2166136261u;
    // The cast keeps bytes from 128 up from being sign-extended where char is signed, and the
    // unsigned product wraps by definition. The number would differ between platforms otherwise.
    for (const char c : connector.toUtf8()) {
        hash ^= uint8_t(c);
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

namespace {
// GetCurrentState's out arguments: serial, monitors, logical monitors, properties.
const QString kGetCurrentStateSignature =
    QStringLiteral("ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}");

// Far beyond any real display, yet small enough that rectangles built from them (a size divided by a scale,
// moved by a position) stay well inside an int.
constexpr int kMaxModeSide = 1 << 16;
constexpr int kMaxPosition = 1 << 24;
// At this scale the largest mode side becomes 65536 * 64 = 4194304. Added to the largest position,
// 16777216, that is 20971520, about a hundredth of what an int holds.
constexpr double kMinScale = 1.0 / 64;
constexpr double kMaxScale = 64;

bool plausibleGeometry(const DisplayState& state) {
    for (const MonitorInfo& m : state.monitors)
        for (const MonitorMode& mode : m.modes)
            if (mode.width < 0 || mode.width > kMaxModeSide || mode.height < 0 || mode.height > kMaxModeSide)
                return false;
    // A NaN scale would pass the range comparisons, since each of them is false for it; that is
    // why finiteness is tested on its own.
    for (const LogicalMonitorInfo& l : state.logicalMonitors) {
        // Widened first, because the absolute value of INT_MIN does not fit an int.
        if (std::abs(qint64(l.x)) > kMaxPosition || std::abs(qint64(l.y)) > kMaxPosition) return false;
        // A scale of 0 or below is not applied (layoutRect).
        if (!std::isfinite(l.scale) || (l.scale > 0 && (l.scale < kMinScale || l.scale > kMaxScale)))
            return false;
    }
    return true;
}
} // namespace

std::optional<DisplayState> DisplayState::read(const QDBusConnection& bus, QString* why, int timeoutMs) {
    registerDisplayConfigTypes();
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                                       QStringLiteral("GetCurrentState"));
    // Blocks this thread without running its event loop. An error or a timeout comes back as a
    // message too, which fromAnswer turns into the reason.
    return fromAnswer(bus.call(call, QDBus::Block, timeoutMs), why);
}

void DisplayState::readLater(const QDBusConnection& bus, QObject* context, int timeoutMs,
                             std::function<void(std::optional<DisplayState>, QString)> done) {
    registerDisplayConfigTypes();
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kDisplayConfigService, kDisplayConfigPath, kDisplayConfigInterface,
                                       QStringLiteral("GetCurrentState"));
    // The context owns the watcher: if it is destroyed first, the answer is dropped and `done`
    // never runs.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        QString why;
        std::optional<DisplayState> state = fromAnswer(watcher->reply(), &why);
        done(std::move(state), why);
    });
}

std::optional<DisplayState> DisplayState::fromAnswer(const QDBusMessage& answer, QString* why) {
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 4) {
        if (why)
            *why = answer.type() == QDBusMessage::ErrorMessage
                       ? answer.errorMessage()
                       : QStringLiteral("unexpected answer to GetCurrentState");
        return std::nullopt;
    }
    // Reading a structure where the answer holds something else crashes inside libdbus: the shape is checked
    // whole before anything is read.
    if (answer.signature() != kGetCurrentStateSignature) {
        if (why) *why = QStringLiteral("unexpected answer to GetCurrentState");
        return std::nullopt;
    }
    const QList<QVariant> args = answer.arguments();
    DisplayState state;
    state.serial = args[0].toUInt();
    // Qt hands over compound arguments undecoded, as a QDBusArgument, and these lines run the
    // operators above on them. The serial is a plain number and comes ready.
    args[1].value<QDBusArgument>() >> state.monitors;
    args[2].value<QDBusArgument>() >> state.logicalMonitors;
    QVariantMap properties;
    args[3].value<QDBusArgument>() >> properties;
    // A compositor that does not send the property is treated as using the logical mode.
    state.layoutMode = properties.value(QStringLiteral("layout-mode"), 1u).toUInt();
    // Checked before the state is handed out, so layoutRect can calculate with a state from here
    // without overflowing an int.
    if (!plausibleGeometry(state)) {
        if (why) *why = QStringLiteral("GetCurrentState gave sizes or positions no display has");
        return std::nullopt;
    }
    return state;
}

// The pointer leads into this state's own list and is good only while the state lives unchanged.
// Null when the connector is unknown.
const MonitorInfo* DisplayState::monitor(const QString& connector) const {
    for (const MonitorInfo& m : monitors)
        if (m.id.connector == connector) return &m;
    return nullptr;
}

// A monitor that is switched off has no mode marked current and gives null, which callers must
// expect. A missing property reads as false.
const MonitorMode* DisplayState::currentMode(const MonitorInfo& m) const {
    for (const MonitorMode& mode : m.modes)
        if (mode.properties.value(QStringLiteral("is-current")).toBool()) return &mode;
    return nullptr;
}

QRect DisplayState::layoutRect(const LogicalMonitorInfo& logical) const {
    if (logical.monitors.isEmpty()) return {};
    const MonitorInfo* m = monitor(logical.monitors.front().connector);
    const MonitorMode* mode = m ? currentMode(*m) : nullptr;
    if (!mode) return {};
    int width = mode->width;
    int height = mode->height;
    // Transforms 1, 3, 5 and 7 turn the picture a quarter.
    if (logical.transform % 2 == 1) std::swap(width, height);
    // A 3840x2160 mode with transform 1 and scale 1.5 has been turned to 2160x3840 and is now
    // divided to 1440x2560. Adding 0.5 rounds to the nearest: 1366 / 1.25 = 1092.8 gives 1093. In
    // physical mode the size stays in pixels.
    if (layoutMode == 1 && logical.scale > 0) {
        width = int(width / logical.scale + 0.5);
        height = int(height / logical.scale + 0.5);
    }
    return QRect(logical.x, logical.y, width, height);
}

// Falls back to the first logical monitor when none is marked primary, and to (0, 0) when there
// are none at all.
QPoint DisplayState::primaryOrigin() const {
    for (const LogicalMonitorInfo& l : logicalMonitors)
        if (l.primary) return QPoint(l.x, l.y);
    return logicalMonitors.isEmpty() ? QPoint()
                                     : QPoint(logicalMonitors.front().x, logicalMonitors.front().y);
}

std::vector<ActiveDisplay> DisplayState::activeDisplays() const {
    std::vector<ActiveDisplay> displays;
    const QPoint origin = primaryOrigin();
    for (const LogicalMonitorInfo& l : logicalMonitors) {
        if (l.monitors.isEmpty()) continue;
        // Mirrored monitors count as one display, known by the connector of the first.
        const MonitorInfo* m = monitor(l.monitors.front().connector);
        const MonitorMode* mode = m ? currentMode(*m) : nullptr;
        if (!mode) continue;
        ActiveDisplay d;
        d.displayID = displayIdOfConnector(m->id.connector);
        // With the primary at (1280, 0), a display at layout position (0, 0) gets bounds starting
        // at (-1280, 0).
        d.bounds = layoutRect(l).translated(-origin);
        // The mode's own size, neither turned nor scaled, unlike bounds.
        d.pixelSize = QSize(mode->width, mode->height);
        d.isMain = l.primary;
        d.isBuiltin = m->properties.value(QStringLiteral("is-builtin")).toBool();
        d.name = m->id.connector;
        displays.push_back(d);
    }
    // Stable, so the other displays keep the order Mutter gave them.
    std::stable_partition(displays.begin(), displays.end(), [](const ActiveDisplay& d) { return d.isMain; });
    return displays;
}

const LogicalMonitorInfo* DisplayState::logicalMonitorOf(const QString& connector) const {
    // Looks at every monitor of a group, so a mirrored connector that is not the first is found
    // too.
    for (const LogicalMonitorInfo& l : logicalMonitors)
        for (const MonitorSpec& s : l.monitors)
            if (s.connector == connector) return &l;
    return nullptr;
}

QRect DisplayState::globalRectOf(const QString& connector) const {
    const LogicalMonitorInfo* l = logicalMonitorOf(connector);
    // An empty rectangle from layoutRect stays empty after the shift, so callers can test isEmpty
    // whether the connector is not shown or has no current mode.
    return l ? layoutRect(*l).translated(-primaryOrigin()) : QRect();
}

} // namespace velmora::mutter

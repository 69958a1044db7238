#pragma once

#include "platform/DisplayConfiguration.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace velmora::mutter {

inline const QString kDisplayConfigService = QStringLiteral("org.gnome.Mutter.DisplayConfig");
inline const QString kDisplayConfigPath = QStringLiteral("/org/gnome/Mutter/DisplayConfig");
inline const QString kDisplayConfigInterface = QStringLiteral("org.gnome.Mutter.DisplayConfig");

// The wire types of org.gnome.Mutter.DisplayConfig, as GetCurrentState and ApplyMonitorsConfig spell them.
struct MonitorSpec { // (ssss)
    QString connector, vendor, product, serial;
};
struct MonitorMode { // (siiddada{sv})
    QString id;
    int width = 0, height = 0;
    double refreshRate = 0, preferredScale = 1;
    QList<double> supportedScales;
    QVariantMap properties;
};
struct MonitorInfo { // ((ssss)a(siiddada{sv})a{sv})
    MonitorSpec id;
    QList<MonitorMode> modes;
    QVariantMap properties;
};
struct LogicalMonitorInfo { // (iiduba(ssss)a{sv})
    int x = 0, y = 0;
    double scale = 1;
    uint transform = 0;
    bool primary = false;
    QList<MonitorSpec> monitors;
    QVariantMap properties;
};
struct MonitorAssignment { // (ssa{sv})
    QString connector, modeId;
    QVariantMap properties;
};
struct LogicalMonitorConfig { // (iiduba(ssa{sv}))
    int x = 0, y = 0;
    double scale = 1;
    uint transform = 0;
    bool primary = false;
    QList<MonitorAssignment> monitors;
};

// Registers the types above with Qt D-Bus; safe to call more than once.
void registerDisplayConfigTypes();

// The identifier a display is known by: derived from its connector name ("Meta-1", "HDMI-1"), which
// stays the same for the life of the monitor. Never 0.
uint32_t displayIdOfConnector(const QString& connector);

// One answer of GetCurrentState.
struct DisplayState {
    uint serial = 0;
    QList<MonitorInfo> monitors;
    QList<LogicalMonitorInfo> logicalMonitors;
    uint layoutMode = 1; // 1: logical (sizes divided by the scale), 2: physical

    // Waits for the answer, at most timeoutMs; null with the reason when the compositor does not answer.
    static std::optional<DisplayState> read(const QDBusConnection& bus, QString* why = nullptr,
                                            int timeoutMs = 5000);
    // Asks without waiting: `done` runs on the event loop of the calling thread with the state, or null and
    // the reason (also when the compositor does not answer within the timeout).
    static void readLater(const QDBusConnection& bus, QObject* context, int timeoutMs,
                          std::function<void(std::optional<DisplayState>, QString why)> done);
    // The state in an answer to GetCurrentState; null with the reason for an error, an answer of another
    // shape (checked by its signature before anything is read) or sizes and positions no display has.
    static std::optional<DisplayState> fromAnswer(const QDBusMessage& answer, QString* why = nullptr);

    const MonitorInfo* monitor(const QString& connector) const;
    const MonitorMode* currentMode(const MonitorInfo& monitor) const;
    // The logical monitor's rectangle in the compositor's layout coordinates.
    QRect layoutRect(const LogicalMonitorInfo& logical) const;
    QPoint primaryOrigin() const;
    // The active displays in global coordinates (origin at the primary monitor), main first.
    std::vector<ActiveDisplay> activeDisplays() const;
    // The logical monitor showing the connector, or null.
    const LogicalMonitorInfo* logicalMonitorOf(const QString& connector) const;
    // Where the connector's monitor lies in global coordinates; empty when it is not shown.
    QRect globalRectOf(const QString& connector) const;
};

} // namespace velmora::mutter

Q_DECLARE_METATYPE(velmora::mutter::MonitorSpec)
Q_DECLARE_METATYPE(velmora::mutter::MonitorMode)
Q_DECLARE_METATYPE(velmora::mutter::MonitorInfo)
Q_DECLARE_METATYPE(velmora::mutter::LogicalMonitorInfo)
Q_DECLARE_METATYPE(velmora::mutter::MonitorAssignment)
Q_DECLARE_METATYPE(velmora::mutter::LogicalMonitorConfig)

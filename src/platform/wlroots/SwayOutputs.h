#pragma once

#include <QJsonDocument>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::wlroots {

// One output as GET_OUTPUTS reports it. Positions are Sway's layout coordinates.
struct SwayOutput {
    uint32_t id = 0; // the tree node's id: unique while Sway runs, never 0
    QString name;    // "HEADLESS-2", "HDMI-A-1"
    bool active = false;
    QRect rect; // logical, in the layout; empty when inactive
    QSize modeSize;

    bool operator==(const SwayOutput&) const = default;
};

struct SwayVersion {
    int major = 0;
    int minor = 0;
    // `output NAME unplug` came with Sway 1.8.
    bool canUnplug() const { return major > 1 || (major == 1 && minor >= 8); }
};

// Each returns nothing with the reason when the reply does not have the shape Sway's IPC documents.
std::optional<std::vector<SwayOutput>> parseOutputs(const QJsonDocument& reply, QString* why);
std::optional<SwayVersion> parseVersion(const QJsonDocument& reply, QString* why);
// A RUN_COMMAND reply: an array with {"success": bool, "error": text} per command. True when all
// succeeded; else false with Sway's words (or what was wrong with the reply).
bool commandSucceeded(const QJsonDocument& reply, QString* why);

} // namespace velmora::wlroots

/*
 * Turns Sway's JSON replies into plain values and refuses those that do not fit. The parsers keep
 * no state, and each writes *why only when it fails. Numbers pass isInt() before toInt() is used,
 * because toInt() gives 0 for a missing or fractional value, which would look like a real 0.
 */
#include "platform/wlroots/SwayOutputs.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <limits>

namespace velmora::wlroots {

namespace {

// True for a JSON number that is whole and fits an int: 1920 and 1920.0 pass, while 1920.5, the
// string "1920" and a missing key do not.
bool isInt(const QJsonValue& v) {
    const double d = v.toDouble(std::numeric_limits<double>::quiet_NaN());
    return v.isDouble() && d == double(qint64(d)) && d >= std::numeric_limits<int>::min() &&
           d <= std::numeric_limits<int>::max();
}

// Negative x and y are accepted, as for an output left of the layout's origin. A negative size is
// refused, a size of 0 is not.
std::optional<QRect> rectOf(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    for (const char* key : {"x", "y", "width", "height"})
        if (!isInt(o.value(QLatin1String(key)))) return std::nullopt;
    const QRect rect(o.value(QLatin1String("x")).toInt(), o.value(QLatin1String("y")).toInt(),
                     o.value(QLatin1String("width")).toInt(), o.value(QLatin1String("height")).toInt());
    if (rect.width() < 0 || rect.height() < 0) return std::nullopt;
    return rect;
}

} // namespace

// All or nothing: one bad entry discards the whole list, so a caller cannot mistake a partly read
// list for a full one.
std::optional<std::vector<SwayOutput>> parseOutputs(const QJsonDocument& reply, QString* why) {
    if (!reply.isArray()) {
        *why = QStringLiteral("Sway's output list is not a JSON array");
        return std::nullopt;
    }
    std::vector<SwayOutput> outputs;
    for (const QJsonValue& entry : reply.array()) {
        const QJsonObject o = entry.toObject();
        SwayOutput output;
        const QJsonValue id = o.value(QLatin1String("id"));
        const std::optional<QRect> rect = rectOf(o.value(QLatin1String("rect")));
        if (!entry.isObject() || !o.value(QLatin1String("name")).isString() ||
            !o.value(QLatin1String("active")).isBool() || !isInt(id) || id.toInt() <= 0 || !rect) {
            *why = QStringLiteral("an output in Sway's list lacks its id, name, active or rect");
            return std::nullopt;
        }
        output.id = uint32_t(id.toInt());
        output.name = o.value(QLatin1String("name")).toString();
        output.active = o.value(QLatin1String("active")).toBool();
        // An inactive output must still carry a well-formed rect, but its values are not kept.
        if (output.active) output.rect = *rect;
        const QJsonObject mode = o.value(QLatin1String("current_mode")).toObject();
        // A missing current mode is no error: modeSize then stays the default, invalid QSize.
        if (isInt(mode.value(QLatin1String("width"))) && isInt(mode.value(QLatin1String("height"))))
            output.modeSize = QSize(mode.value(QLatin1String("width")).toInt(),
                                    mode.value(QLatin1String("height")).toInt());
        outputs.push_back(output);
    }
    return outputs;
}

std::optional<SwayVersion> parseVersion(const QJsonDocument& reply, QString* why) {
    // object() is empty when the reply is not an object, so that case fails the same check.
    const QJsonObject o = reply.object();
    if (!isInt(o.value(QLatin1String("major"))) || !isInt(o.value(QLatin1String("minor")))) {
        *why = QStringLiteral("Sway's version answer lacks major and minor");
        return std::nullopt;
    }
    return SwayVersion{o.value(QLatin1String("major")).toInt(), o.value(QLatin1String("minor")).toInt()};
}

bool commandSucceeded(const QJsonDocument& reply, QString* why) {
    if (!reply.isArray() || reply.array().isEmpty()) {
        *why = QStringLiteral("Sway's command answer is not a list of results");
        return false;
    }
    // Refusals are gathered over the whole list: one success, one refusal saying "bad mode" and
    // one without text give "Sway: bad mode; refused without a reason".
    QStringList errors;
    for (const QJsonValue& entry : reply.array()) {
        const QJsonValue success = entry.toObject().value(QLatin1String("success"));
        if (!success.isBool()) {
            *why = QStringLiteral("Sway's command answer has a result without \"success\"");
            return false;
        }
        if (success.toBool()) continue;
        const QString error = entry.toObject().value(QLatin1String("error")).toString();
        errors << (error.isEmpty() ? QStringLiteral("refused without a reason") : error);
    }
    if (errors.isEmpty()) return true;
    *why = QStringLiteral("Sway: ") + errors.join(QStringLiteral("; "));
    return false;
}

} // namespace velmora::wlroots

/*
 * Translates between the JSON text on the WebSocket and typed values, keeping no state. decode()
 * limits the size, parses, and picks a reader by the "type" field; a reader yields nothing if a
 * field is missing, of the wrong type or out of range, so callers can use a decoded message
 * without checking ranges again. Unknown fields are ignored. The ServerMessage functions build the
 * opposite direction.
 */
#include "BrowserMessages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace velmora::browser {

namespace PageMessage {

namespace {

// A JSON number that is a whole number in [low, high].
std::optional<int> wholeNumber(const QJsonValue& value, int low, int high) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // The range is checked before the cast, since converting a double that int cannot hold is
    // undefined. 2.0 passes as 2, while 2.5 is refused.
    if (!std::isfinite(number) || number != std::floor(number) || number < low || number > high)
        return std::nullopt;
    return int(number);
}

// A coordinate: finite, and near enough to the canvas that it still means something there.
std::optional<float> fraction(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // Values somewhat outside 0 to 1 are let through: -0.2 and 1.3 pass, 17 does not.
    if (!std::isfinite(number) || std::fabs(number) > 16) return std::nullopt;
    return float(number);
}

// Shared by hello and screen. The lower bound of 1 rules out an empty display.
std::optional<Screen> screenOf(const QJsonObject& object) {
    const auto width = wholeNumber(object.value(QLatin1String("width")), 1, kMaxScreenSide);
    const auto height = wholeNumber(object.value(QLatin1String("height")), 1, kMaxScreenSide);
    if (!width || !height) return std::nullopt;
    return Screen{*width, *height};
}

std::optional<Message> helloOf(const QJsonObject& object) {
    const QJsonValue name = object.value(QLatin1String("name"));
    // An empty name is accepted here; the link provider puts "Browser" in its place. The size
    // counts UTF-16 units, so an emoji takes two or more.
    if (!name.isString() || name.toString().size() > kMaxNameLength) return std::nullopt;
    const auto screen = screenOf(object);
    if (!screen) return std::nullopt;
    return Hello{name.toString(), screen->width, screen->height};
}

std::optional<Message> pairOf(const QJsonObject& object) {
    const QJsonValue secret = object.value(QLatin1String("secret"));
    // An overlong secret makes the message undecodable, so it is dropped without being tried as a
    // pairing code.
    if (!secret.isString() || secret.toString().size() > 128) return std::nullopt;
    return Pair{secret.toString().toLatin1()};
}

std::optional<Message> touchOf(const QJsonObject& object) {
    const auto kind = wholeNumber(object.value(QLatin1String("kind")), 0, 2);
    const auto x = fraction(object.value(QLatin1String("x")));
    const auto y = fraction(object.value(QLatin1String("y")));
    if (!kind || !x || !y) return std::nullopt;
    return Touch{*kind, *x, *y};
}

} // namespace

std::optional<Message> decode(const QByteArray& text) {
    // Checked before parsing, so an oversized message costs no JSON work.
    if (text.size() > kMaxMessageBytes) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    // A missing or non-text type becomes an empty string, which matches no branch and ends in
    // nullopt.
    const QString type = object.value(QLatin1String("type")).toString();
    if (type == QLatin1String("hello")) return helloOf(object);
    if (type == QLatin1String("screen")) {
        if (auto screen = screenOf(object)) return Message(*screen);
        return std::nullopt;
    }
    if (type == QLatin1String("pair")) return pairOf(object);
    if (type == QLatin1String("touch")) return touchOf(object);
    if (type == QLatin1String("ack")) return Ack{};
    if (type == QLatin1String("pong")) return Pong{};
    return std::nullopt;
}

} // namespace PageMessage

namespace ServerMessage {

namespace {
// QJsonDocument escapes quotes and control characters, so names and reasons can hold any text.
// typed("ping") gives {"type":"ping"}.
QString compact(QJsonObject object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
QString typed(const char* type) {
    return compact({{QStringLiteral("type"), QLatin1String(type)}});
}
} // namespace

QString presence(const QString& computerName) {
    return compact(
        {{QStringLiteral("type"), QStringLiteral("presence")}, {QStringLiteral("name"), computerName}});
}
QString ping() {
    return typed("ping");
}
// Sent as "pair", the same word the page uses for its answer with the secret; the direction tells
// them apart.
QString needsPairing() {
    return typed("pair");
}
QString welcome() {
    return typed("welcome");
}
QString waiting() {
    return typed("waiting");
}
QString paired(const QByteArray& ticket) {
    return compact({{QStringLiteral("type"), QStringLiteral("paired")},
                    {QStringLiteral("ticket"), QString::fromLatin1(ticket)}});
}
QString refused(const QString& reason) {
    return compact({{QStringLiteral("type"), QStringLiteral("refused")}, {QStringLiteral("reason"), reason}});
}

} // namespace ServerMessage

} // namespace velmora::browser

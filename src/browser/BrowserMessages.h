#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

namespace velmora::browser {

// What a page may say over its WebSocket, as JSON text: one object with a "type". Anything else, a
// message past kMaxMessageBytes, a field of the wrong kind, a size out of range or a coordinate that is not
// finite decodes to nothing.
namespace PageMessage {

constexpr qsizetype kMaxMessageBytes = 1024;
constexpr qsizetype kMaxNameLength = 64;
constexpr int kMaxScreenSide = 16384;

// {"type":"hello","name":…,"width":…,"height":…}: the page's name and canvas in device pixels.
struct Hello {
    QString name;
    int width = 0;
    int height = 0;
};
// {"type":"screen","width":…,"height":…}: the canvas changed size.
struct Screen {
    int width = 0;
    int height = 0;
};
// {"type":"pair","secret":…}: the one-time secret from the address the user opened.
struct Pair {
    QByteArray secret;
};
// {"type":"touch","kind":0|1|2,"x":…,"y":…}: fractions of the canvas.
struct Touch {
    int kind = 0;
    float x = 0;
    float y = 0;
};
// {"type":"ack"}: one video frame decoded. {"type":"pong"}: the heartbeat's answer.
struct Ack {};
struct Pong {};

using Message = std::variant<Hello, Screen, Pair, Touch, Ack, Pong>;

std::optional<Message> decode(const QByteArray& text);

} // namespace PageMessage

// What Velmora says to a page, as JSON text (video frames go as binary messages of their own).
namespace ServerMessage {
QString presence(const QString& computerName);
QString ping();
QString needsPairing(); // no remembered credential came with the upgrade
QString welcome();      // the link is up: frames follow
QString waiting();      // proven, but a tablet has the display
QString paired(const QByteArray& ticket);
QString refused(const QString& reason);
} // namespace ServerMessage

} // namespace velmora::browser

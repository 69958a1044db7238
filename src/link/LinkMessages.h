#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace velmora {

// The typed messages of the link: one frame each over USB and WiFi; a browser's link turns those it
// needs into the page's own messages.
enum class LinkMessageType : uint32_t {
    Text = 100,        // tablet → desktop: UTF-8 text, logged
    Ping = 102,        // desktop → tablet: heartbeat probe, no payload
    Pong = 103,        // tablet → desktop: heartbeat answer, payload ignored
    ScreenInfo = 104,  // tablet → desktop: int32 BE width, int32 BE height
    DeviceInfo = 105,  // tablet → desktop: UTF-8 model name
    MacPresence = 106, // desktop → tablet: UTF-8 computer name
    VideoFrame = 200,  // desktop → tablet: one Annex-B H.264 access unit
    TouchEvent = 201,  // tablet → desktop: uint8 kind, float32 LE x, float32 LE y
};

struct ScreenInfo {
    int32_t width = 0;
    int32_t height = 0;
};

// The screen a tablet is taken to have until it reports its own: the first display is made at this size.
inline constexpr ScreenInfo kAssumedTabletScreen{2048, 1536};

struct TouchEvent {
    static constexpr uint8_t kClick = 2; // any other kind is a pointer move
    uint8_t kind = 0;
    float x = 0; // fraction of the tablet's width, 0 = left edge; not range-checked
    float y = 0; // fraction of the tablet's height, 0 = top edge
};

namespace LinkMessages {

// Short payloads decode to nothing; bytes past the fixed layout are ignored.
std::optional<ScreenInfo> decodeScreenInfo(const QByteArray& payload);
QByteArray encodeScreenInfo(const ScreenInfo& info);
std::optional<TouchEvent> decodeTouchEvent(const QByteArray& payload);
QByteArray encodeTouchEvent(const TouchEvent& touch);
// The whole payload as UTF-8; nothing when it is not valid UTF-8.
std::optional<QString> decodeText(const QByteArray& payload);
// The same, for a text that will be cut to `length` characters: only its start is decoded, enough for more
// than `length` (so the cut still shows), and the rest is checked without being decoded.
std::optional<QString> decodeTextStart(const QByteArray& payload, qsizetype length);
// The computer's name as UTF-8, or "Mac" when there is none.
QByteArray encodePresence(const QString& computerName);

} // namespace LinkMessages

} // namespace velmora

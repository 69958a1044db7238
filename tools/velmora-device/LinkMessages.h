#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace velmora::device {

// Link message types shared by both transports.
enum class MessageType : quint32 {
    EndOfStream = 0,   // framing only: the peer is done
    Text = 100,        // tablet -> Mac, UTF-8, no terminator
    Ping = 102,        // Mac -> tablet, no payload
    Pong = 103,        // tablet -> Mac, payload ignored by the Mac
    ScreenInfo = 104,  // tablet -> Mac, int32 BE width, int32 BE height
    DeviceInfo = 105,  // tablet -> Mac, UTF-8 model name
    MacPresence = 106, // Mac -> tablet, UTF-8 computer name
    VideoFrame = 200,  // Mac -> tablet, one Annex-B H.264 access unit
    TouchEvent = 201,  // tablet -> Mac, uint8 kind, float32 LE x, float32 LE y
};

constexpr quint32 toWire(MessageType t) {
    return static_cast<quint32>(t);
}

// Touch kinds as the Mac reads them: 2 clicks, every other value only moves the pointer.
constexpr quint8 kTouchMove = 0;
constexpr quint8 kTouchClick = 2;

// 8 bytes: width and height as signed 32-bit big-endian integers.
QByteArray screenInfoPayload(qint32 width, qint32 height);

// 9 bytes: kind, then x and y as IEEE-754 single precision little-endian fractions of the screen.
QByteArray touchEventPayload(quint8 kind, float x, float y);

// Decodes UTF-8 strictly; nullopt when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

} // namespace velmora::device

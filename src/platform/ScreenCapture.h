#pragma once

#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace velmora {

// One captured picture. The bytes belong to the capture and are valid only during the callback.
struct CapturedPicture {
    const uint8_t* bgra = nullptr; // blue, green, red, then a padding byte to be read as opaque
    int stride = 0;                // bytes from one row to the next
    int width = 0;
    int height = 0;
    std::chrono::nanoseconds timestamp{0}; // steady clock, when the picture was taken
    // Rows [changedTop, changedBottom) hold everything that may differ from the previous picture this
    // stream delivered; the default is all of them. A consumer that skips a picture must treat the next
    // one as changed everywhere.
    int changedTop = 0;
    int changedBottom = std::numeric_limits<int>::max();
};

struct CaptureError {
    static constexpr int kNoServer = 1;        // the display server does not answer
    static constexpr int kDisplayNotFound = 2; // no active display has the identifier
    static constexpr int kUnsupported = 3;     // the server lacks what capture needs

    int code = 0;
    QString description;
};

struct CapturableDisplay {
    uint32_t displayID = 0;
    QRect bounds; // global coordinates
};

struct CaptureConfiguration {
    int maxPicturesPerSecond = 60;
    bool showsCursor = true;
};

// A running capture of one display. Destroying it stops it.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;

    // The next picture is delivered even if nothing changed (a newly connected tablet needs one).
    // Any thread.
    virtual void forceNextPicture() = 0;
    // Stops the capture; no callback runs after this returns (called from within the callback,
    // none runs after the current one). The stream must not be destroyed from within the callback.
    virtual void stop() = 0;
};

// Captures displays. Pictures are delivered on the capture's own thread, at most
// maxPicturesPerSecond a second, and only when the display's picture or the pointer over it
// changed (or a picture was forced). The first picture always comes.
class ScreenCapture {
  public:
    using PictureCallback = std::function<void(const CapturedPicture&)>;

    virtual ~ScreenCapture() = default;

    // The displays that can be captured now.
    virtual bool capturableScreens(std::vector<CapturableDisplay>* displays, CaptureError* error) = 0;
    // Starts capturing the display; null with the error when it cannot.
    virtual std::unique_ptr<CaptureStream> start(uint32_t displayID,
                                                 const CaptureConfiguration& configuration,
                                                 PictureCallback onPicture, CaptureError* error) = 0;
};

} // namespace velmora

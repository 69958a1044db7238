#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

// One active display. Global coordinates: origin at the top-left of the main display, y downwards.
struct ActiveDisplay {
    uint32_t displayID = 0; // the system's identifier of the display
    QRect bounds;           // in global coordinates
    QSize pixelSize;        // of the display's current mode
    bool isMain = false;
    bool isBuiltin = false;
    QString name; // the system's name of the display (a connector name on X11)
};

// Why a display configuration failed. The values follow CoreGraphics' error numbers, so the
// number written in a log line means the same thing on every platform.
enum class DisplayConfigurationError : int {
    None = 0,
    Failure = 1000,           // the system refused the change
    IllegalArgument = 1001,   // unknown display, or a layout the system cannot hold
    InvalidConnection = 1002, // the display server does not answer
    InvalidOperation = 1010,  // the transaction was already completed or cancelled
};

// One change of the arrangement: origins are collected, then applied together by complete().
// Destroying an open transaction cancels it.
class DisplayConfigurationTransaction {
  public:
    virtual ~DisplayConfigurationTransaction() = default;

    // Asks for the display's top-left corner at (x, y) in global coordinates. Nothing moves before
    // complete().
    virtual void configureOrigin(uint32_t displayID, int32_t x, int32_t y) = 0;
    // Applies every requested origin at once; on failure nothing has changed.
    virtual DisplayConfigurationError complete() = 0;
    // Drops the requested origins.
    virtual void cancel() = 0;
};

// The displays of the desktop and their arrangement.
class DisplayConfiguration {
  public:
    virtual ~DisplayConfiguration() = default;

    // The active displays, main display first, at most maxCount of them. Empty when the system does not
    // answer.
    virtual std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) = 0;
    // Null with the error when no configuration can be made.
    virtual std::unique_ptr<DisplayConfigurationTransaction>
    begin(DisplayConfigurationError* error = nullptr) = 0;
    // Whether the system refuses layouts in which a display neither touches another along an edge nor
    // stays clear of overlapping it (Mutter does; X11 takes gaps).
    virtual bool requiresTouchingLayout() const { return false; }
};

} // namespace velmora

#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>

namespace velmora {

// One extra display made for the tablet. It exists while this object exists; destroying it
// removes the display from the desktop.
class VirtualDisplay {
  public:
    virtual ~VirtualDisplay() = default;

    // The system's identifier: what the display list and capture know the display by. Never 0.
    virtual uint32_t displayID() const = 0;
    // Where the display lies now, in global coordinates (origin at the top-left of the main display).
    // Empty once the display has gone (for instance switched off by someone else).
    virtual QRect bounds() const = 0;
};

// Makes virtual displays.
class VirtualDisplayBackend {
  public:
    virtual ~VirtualDisplayBackend() = default;

    // A display of exactly pixelWidth x pixelHeight at 60 Hz, placed right of the main display with
    // top edges aligned. Null when the system refuses; the reason is logged.
    virtual std::unique_ptr<VirtualDisplay> create(int32_t pixelWidth, int32_t pixelHeight,
                                                   const QString& name) = 0;

    // Removes what an earlier run left behind when it ended without releasing its displays.
    // Returns how many leftovers were removed.
    virtual int cleanupLeftovers() = 0;
};

} // namespace velmora

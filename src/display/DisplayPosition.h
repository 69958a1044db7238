#pragma once

#include <QString>
#include <cstdint>
#include <memory>

class QSettings;

namespace velmora {

class DisplayConfiguration;

// Where the user last put the virtual display, and putting a new display back there. The arrangement
// view writes the two keys after every move it made; the display manager restores them on every
// creation. Main thread.
class DisplayPosition {
  public:
    // Global coordinates (origin at the main display's top-left corner, y downwards) of the virtual
    // display's top-left corner; integers; a missing key reads 0.
    static inline const QString kKeyX = QStringLiteral("virtualDisplayX");
    static inline const QString kKeyY = QStringLiteral("virtualDisplayY");

    // The application's defaults: organisation "Velmora", application "VelmoraMac", in
    // $XDG_CONFIG_HOME (else ~/.config).
    static std::unique_ptr<QSettings> openDefaults();

    // Moves the display to the saved origin; with none saved (both 0, or a value that is no 32-bit
    // integer) right of the main display, top edges aligned.
    static void restoreSavedPosition(uint32_t displayID, DisplayConfiguration& configuration,
                                     QSettings& defaults);

    // Moves one display's top-left corner to (x, y) in one configuration transaction. A transaction
    // that cannot begin is dropped silently; one that fails to complete is logged and cancelled.
    // Returns true when the display was moved.
    static bool applyPosition(DisplayConfiguration& configuration, uint32_t displayID, int32_t x, int32_t y);
};

} // namespace velmora

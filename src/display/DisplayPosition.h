#pragma once

#include "platform/DisplayConfiguration.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace velmora {

// Where the user last put the virtual display, and putting a new display back there. The arrangement
// view writes the two keys after every move it made; the display manager restores them on every
// creation. Main thread.
class DisplayPosition {
  public:
    // Global coordinates (origin at the main display's top-left corner, y downwards) of the virtual
    // display's top-left corner; integers; a missing key reads 0.
    static inline const QString kKeyX = QStringLiteral("virtualDisplayX");
    static inline const QString kKeyY = QStringLiteral("virtualDisplayY");

    // The application's defaults, under the organisation and application names set on the application.
    static std::unique_ptr<QSettings> openDefaults();

    // Stores the origin a move put the display at, for the next creation.
    static void savePosition(QSettings& defaults, int32_t x, int32_t y);

    // Asks for the display at the saved origin; with none saved (both 0, or a value that is no 32-bit
    // integer) right of the main display, top edges aligned. A line says how it went once the desktop
    // answered (see applyPosition).
    static void restoreSavedPosition(uint32_t displayID, DisplayConfiguration& configuration,
                                     QSettings& defaults, QObject* context);

    // Asks for one display's top-left corner at (x, y); the answer comes as DisplayConfiguration's does.
    static void moveDisplay(DisplayConfiguration& configuration, uint32_t displayID, int32_t x, int32_t y,
                            QObject* context, DisplayConfiguration::Answer answer);

    // moveDisplay, and a line about the restore once it happened or failed. `done` (optional) gets whether
    // the display was moved.
    static void applyPosition(DisplayConfiguration& configuration, uint32_t displayID, int32_t x, int32_t y,
                              QObject* context, std::function<void(bool moved)> done = {});
};

} // namespace velmora

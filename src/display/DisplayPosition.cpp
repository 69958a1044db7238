/*
 * Keeps the virtual display's origin in the settings and asks the desktop to put a new display
 * back there. Restoring reads both coordinates, chooses between them and a place beside the main
 * display, and sends the result through the same move request as any other placement. The outcome
 * arrives in a callback, so a return from these functions does not mean that the display has
 * moved.
 */
#include "display/DisplayPosition.h"

#include "core/Log.h"

#include <QSettings>
#include <cstdio>
#include <limits>
#include <optional>

namespace velmora {

namespace {

void writeLine(const QString& line) {
    qCInfo(lcArrangement).noquote() << line;
}

// A stored integer as a 32-bit coordinate: missing reads 0, anything else that is no 32-bit integer
// is not a position.
std::optional<int32_t> readCoordinate(const QSettings& defaults, const QString& key) {
    // The value may come back as text, depending on the storage format, so it is converted and not
    // type-checked. 3000000000 converts to 64 bits but exceeds the 32-bit maximum of 2147483647,
    // so it is rejected, not wrapped to a negative coordinate.
    const QVariant value = defaults.value(key);
    if (!value.isValid()) return 0;
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return int32_t(number);
}

} // namespace

std::unique_ptr<QSettings> DisplayPosition::openDefaults() {
    return std::make_unique<QSettings>();
}

void DisplayPosition::savePosition(QSettings& defaults, int32_t x, int32_t y) {
    defaults.setValue(kKeyX, x);
    defaults.setValue(kKeyY, y);
    // Written out now, so that the position survives a process that ends abruptly.
    defaults.sync();
}

void DisplayPosition::restoreSavedPosition(uint32_t displayID, DisplayConfiguration& configuration,
                                           QSettings& defaults, QObject* context) {
    const std::optional<int32_t> x = readCoordinate(defaults, kKeyX);
    const std::optional<int32_t> y = readCoordinate(defaults, kKeyY);
    // One bad coordinate discards the pair, but one zero does not: (-1920, 0) is a valid place
    // left of the main display.
    if (x && y && (*x != 0 || *y != 0)) {
        applyPosition(configuration, displayID, *x, *y, context);
        return;
    }
    // (0, 0) would put the display over the main one: it means "never placed".
    int32_t rightEdge = 0;
    // A main display at x 0 and 2560 wide gives 2560, the first column past it. If no display is
    // marked as main, the edge stays 0. The fallback is not saved, so it is worked out again on
    // each restore until a position is stored.
    for (const ActiveDisplay& display : configuration.activeDisplays()) {
        if (display.isMain) {
            rightEdge = int32_t(display.bounds.x() + display.bounds.width());
            break;
        }
    }
    applyPosition(configuration, displayID, rightEdge, 0, context);
}

void DisplayPosition::moveDisplay(DisplayConfiguration& configuration, uint32_t displayID, int32_t x,
                                  int32_t y, QObject* context, DisplayConfiguration::Answer answer) {
    configuration.applyOrigins({{displayID, QPoint(x, y)}}, context, std::move(answer));
}

void DisplayPosition::applyPosition(DisplayConfiguration& configuration, uint32_t displayID, int32_t x,
                                    int32_t y, QObject* context, std::function<void(bool moved)> done) {
    // The coordinates and done are captured by value, because the answer may come after this call
    // has returned.
    moveDisplay(configuration, displayID, x, y, context,
                [x, y, done = std::move(done)](const ArrangementResult& result) {
                    if (!result.applied())
                        writeLine(QStringLiteral("[DisplayArrangement] Failed to restore position: %1")
                                      .arg(describeArrangementResult(result)));
                    else
                        writeLine(QStringLiteral("[DisplayArrangement] Restored display position to (%1, %2)")
                                      .arg(x)
                                      .arg(y));
                    // Called on failure too, with false, so a caller waiting for the outcome is
                    // not left hanging.
                    if (done) done(result.applied());
                });
}

} // namespace velmora

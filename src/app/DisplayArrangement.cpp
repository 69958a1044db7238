/*
 * Keeps a snapshot of the active displays for the arrangement map and turns a finished drag on
 * that map into a move of the virtual display. A refresh replaces the snapshot, and the frame and
 * the list for the view are computed from it on request. A move does not rely on the snapshot for
 * positions: it reads the displays again, works out the new origin and asks the desktop. Only when
 * the desktop reports success is the position saved and announced, and a delayed refresh then
 * brings the map up to date.
 */
#include "DisplayArrangement.h"

#include "ArrangementGeometry.h"
#include "core/Log.h"
#include "display/DisplayPosition.h"

#include <QTimer>
#include <QVariantMap>

namespace velmora {

namespace {
// The order of the tests decides: a built-in panel that is also the main display is called "Main",
// not "Built-in".
QString nameFor(const ActiveDisplay& d, bool isVirtual) {
    // The virtual display is the tablet even when the user made it the main display.
    if (isVirtual) return QStringLiteral("iPad");
    if (d.isMain) return QStringLiteral("Main");
    if (d.isBuiltin) return QStringLiteral("Built-in");
    return QStringLiteral("External");
}

} // namespace

// The configuration and the settings are borrowed, not owned, and have to outlive this object.
// Either may be null, and the function may be empty; the methods below check before using them.
DisplayArrangement::DisplayArrangement(DisplayConfiguration* configuration, QSettings* settings,
                                       std::function<uint32_t()> virtualDisplayID, QObject* parent)
    : ArrangementStatus(parent), m_configuration(configuration), m_settings(settings),
      m_virtualDisplayId(std::move(virtualDisplayID)) {}

// Computed anew from the whole snapshot at each call, so it changes with any refresh. A drag has
// to be converted with the frame it was drawn with.
QRectF DisplayArrangement::frame() const {
    std::vector<QRectF> bounds;
    bounds.reserve(m_displays.size());
    for (const DisplayInfo& d : m_displays)
        bounds.push_back(d.bounds);
    return arrangement::calculateFrame(bounds, QSizeF(arrangement::kMapWidth, arrangement::kMapHeight));
}

qreal DisplayArrangement::mapWidth() const {
    return arrangement::kMapWidth;
}
qreal DisplayArrangement::mapHeight() const {
    return arrangement::kMapHeight;
}

// Every rectangle is scaled with the one frame taken at the start, which keeps the displays'
// places and sizes on the map in proportion to each other.
QVariantList DisplayArrangement::displaysForView() const {
    const QRectF f = frame();
    QVariantList list;
    for (const DisplayInfo& d : m_displays) {
        const QRectF r = arrangement::scaledRect(d.bounds, f);
        list.append(QVariantMap{
            {QStringLiteral("id"), d.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("displayID"), d.displayID},
            {QStringLiteral("name"), d.name},
            {QStringLiteral("isMain"), d.isMain},
            {QStringLiteral("isVirtual"), d.isVirtual},
            {QStringLiteral("pixelWidth"), d.pixelWidth},
            {QStringLiteral("pixelHeight"), d.pixelHeight},
            {QStringLiteral("mapX"), r.x()},
            {QStringLiteral("mapY"), r.y()},
            {QStringLiteral("mapWidth"), r.width()},
            {QStringLiteral("mapHeight"), r.height()},
        });
    }
    return list;
}

// An already empty map stays silent, so repeated calls cause no needless redraw.
void DisplayArrangement::clear() {
    if (m_displays.empty()) return;
    m_displays.clear();
    emit displaysChanged();
}

void DisplayArrangement::refreshDisplays() {
    const uint32_t virtualID = m_virtualDisplayId ? m_virtualDisplayId() : 0;
    std::vector<DisplayInfo> list;
    if (m_configuration) {
        for (const ActiveDisplay& a : m_configuration->activeDisplays(kMaxDisplays)) {
            // Holds the snapshot to kMaxDisplays even if the configuration returns more than it
            // was asked for.
            if (int(list.size()) == kMaxDisplays) break;
            DisplayInfo d;
            d.id = QUuid::createUuid();
            d.displayID = a.displayID;
            d.bounds = QRectF(a.bounds);
            d.isMain = a.isMain;
            // Without a mode the display's own size in pixels is what we have.
            const QSize pixels =
                a.pixelSize.isValid() && !a.pixelSize.isEmpty() ? a.pixelSize : a.bounds.size();
            d.pixelWidth = pixels.width();
            d.pixelHeight = pixels.height();
            // 0 means there is no virtual display. Without the first test, a display whose own ID
            // is 0 would then be taken for the tablet.
            d.isVirtual = virtualID != 0 && a.displayID == virtualID;
            d.name = nameFor(a, d.isVirtual);
            list.push_back(std::move(d));
        }
    }
    // The new list is built aside and swapped in whole before the signal, so a view reading it
    // from displaysChanged finds it complete. With no configuration the list is empty, and the
    // signal is still sent.
    m_displays = std::move(list);
    emit displaysChanged();

    qCInfo(lcArrangement).noquote() << QStringLiteral(
                                           "[DisplayArrangement] Found %1 displays, virtual ID: %2")
                                           .arg(m_displays.size())
                                           .arg(virtualID);
    for (const DisplayInfo& d : m_displays)
        qCInfo(lcArrangement).noquote()
            << (QStringLiteral("  - %1: ID=%2, %3x%4, virtual=%5")
                    .arg(d.name)
                    .arg(d.displayID)
                    .arg(d.pixelWidth)
                    .arg(d.pixelHeight)
                    .arg(d.isVirtual ? QStringLiteral("true") : QStringLiteral("false")));
}

// The translation is in map points and the frame is the one the map was drawn with; together they
// give the distance in global coordinates. False means that nothing was asked of the desktop.
bool DisplayArrangement::applyNewPosition(QSizeF translation, const QRectF& frame) {
    const uint32_t virtualID = m_virtualDisplayId ? m_virtualDisplayId() : 0;
    if (virtualID == 0 || !m_configuration) return false;

    // The display's bounds as the system sees them now, not as the map last drew them.
    QRectF current;
    bool found = false;
    std::vector<QRect> others;
    // Asks for up to 40 displays, not the map's 10, so the virtual display is found, and the
    // others are counted as neighbours, even where the map left them out.
    for (const ActiveDisplay& a : m_configuration->activeDisplays(kMaxDisplays * 4)) {
        if (a.displayID == virtualID) {
            current = QRectF(a.bounds);
            found = true;
        } else {
            others.push_back(a.bounds);
        }
    }
    if (!found) {
        // Gone since the map was drawn (switched off, or replaced by a display of another size).
        qCInfo(lcArrangement).noquote()
            << QStringLiteral(
                   "[DisplayArrangement] Cannot move display %1: it is not among the active displays")
                   .arg(virtualID);
        return false;
    }
    QPoint origin = arrangement::originAfterDrag(current, translation, frame);
    // Desktops without this rule get the dropped origin as it is, gaps and overlaps included.
    if (m_configuration->requiresTouchingLayout()) {
        // A drop that leaves a gap (or an overlap) would be refused as a whole; move it to the nearest
        // place that the system accepts, so the map and the saved origin show where it really went.
        const QPoint snapped = arrangement::nearestTouchingOrigin(
            others, QRect(origin, QSize(int(current.width()), int(current.height()))));
        if (snapped != origin) {
            qCInfo(lcArrangement).noquote()
                << QStringLiteral("[DisplayArrangement] Snapped the drop from (%1, %2) to (%3, %4) so the "
                                  "displays touch")
                       .arg(origin.x())
                       .arg(origin.y())
                       .arg(snapped.x())
                       .arg(snapped.y());
            origin = snapped;
        }
    }

    // The callback may run after this method has returned, so it captures the final origin by
    // value: that is the snapped place if the drop was snapped.
    DisplayPosition::moveDisplay(
        *m_configuration, virtualID, origin.x(), origin.y(), this,
        [this, origin](const ArrangementResult& result) {
            if (!result.applied()) {
                // The map still draws the display where the desktop has it.
                qCInfo(lcArrangement).noquote()
                    << QStringLiteral("[DisplayArrangement] Failed to move display: ") +
                           describeArrangementResult(result);
                // Leaving here skips the save, the signal and the refresh, so a refused place is
                // never kept as the display's position.
                return;
            }
            qCInfo(lcArrangement).noquote()
                << QStringLiteral("[DisplayArrangement] Moved display to (%1, %2)")
                       .arg(origin.x())
                       .arg(origin.y());
            if (m_settings) DisplayPosition::savePosition(*m_settings, origin.x(), origin.y());
            emit moved(origin.x(), origin.y());
            // Waits 300 ms before reading the displays again. Because the timer is tied to this
            // object, the refresh is dropped if the object is destroyed first.
            QTimer::singleShot(kRefreshDelayMs, this, &DisplayArrangement::refreshDisplays);
        });
    // True says that the move was requested, not that it succeeded; the outcome reaches the
    // callback above.
    return true;
}

} // namespace velmora

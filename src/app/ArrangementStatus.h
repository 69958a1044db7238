#pragma once

#include <QObject>
#include <QVariantList>
#include <qqmlintegration.h>

namespace velmora {

// The arrangement map's displays and the commands the map gives. DisplayArrangement is the real one; view
// tests pass a stand-in the compiler checks against this.
class ArrangementStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    // One map per display, in the system's order: id, displayID, name, isMain, isVirtual,
    // pixelWidth, pixelHeight, and mapX/mapY/mapWidth/mapHeight (where it is drawn).
    Q_PROPERTY(QVariantList displays READ displaysForView NOTIFY displaysChanged)

  public:
    using QObject::QObject;

    virtual QVariantList displaysForView() const = 0;

    // Re-reads the active displays.
    Q_INVOKABLE virtual void refreshDisplays() = 0;
    // Forgets the displays, as a freshly built map starts.
    Q_INVOKABLE virtual void clear() = 0;
    // A finished drag of the virtual display by (dx, dy) map points. False when there is nothing to move;
    // true when the move was asked for (the desktop answers later).
    Q_INVOKABLE virtual bool applyNewPosition(qreal dx, qreal dy) = 0;

  signals:
    void displaysChanged();
};

} // namespace velmora

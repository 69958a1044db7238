#pragma once

#include "ArrangementStatus.h"
#include "platform/DisplayConfiguration.h"

#include <QPointer>
#include <QRectF>
#include <QUuid>
#include <QVariantList>
#include <functional>
#include <vector>

class QSettings;

namespace velmora {

// One active display as the arrangement map sees it.
struct DisplayInfo {
    QUuid id; // new for every refresh
    uint32_t displayID = 0;
    QRectF bounds; // global coordinates
    qint64 pixelWidth = 0;
    qint64 pixelHeight = 0;
    bool isMain = false;
    bool isVirtual = false;
    QString name; // "iPad", "Main", "Built-in" or "External"
};

// The state behind the arrangement map: the displays of the last refresh, their places on the map,
// and the move of the virtual display that a finished drag asks for. The drawing is QML's.
class DisplayArrangement : public ArrangementStatus {
    Q_OBJECT
    Q_PROPERTY(QRectF frame READ frame NOTIFY displaysChanged)
    Q_PROPERTY(qreal mapWidth READ mapWidth CONSTANT)
    Q_PROPERTY(qreal mapHeight READ mapHeight CONSTANT)

  public:
    static constexpr int kMaxDisplays = 10;
    static constexpr int kRefreshDelayMs = 300;

    // virtualDisplayID reads the virtual display manager's displayID (0: none). settings holds
    // "virtualDisplayX"/"virtualDisplayY".
    DisplayArrangement(DisplayConfiguration* configuration, QSettings* settings,
                       std::function<uint32_t()> virtualDisplayID, QObject* parent = nullptr);

    const std::vector<DisplayInfo>& displays() const { return m_displays; }
    QVariantList displaysForView() const override;
    QRectF frame() const;
    qreal mapWidth() const;
    qreal mapHeight() const;

    // Re-reads the active displays and writes a summary.
    void refreshDisplays() override;
    void clear() override;
    // A finished drag of the virtual display by `translation` map points, drawn with `frame`. Asks the
    // desktop for the move and returns true, or false when there is nothing to move; the desktop's answer
    // comes later (`moved` on success, a log line on failure).
    bool applyNewPosition(QSizeF translation, const QRectF& frame);
    bool applyNewPosition(qreal dx, qreal dy) override { return applyNewPosition(QSizeF(dx, dy), frame()); }

  signals:
    // A move the desktop applied; the refresh follows kRefreshDelayMs later.
    void moved(int x, int y);

  private:
    DisplayConfiguration* m_configuration;
    QSettings* m_settings;
    std::function<uint32_t()> m_virtualDisplayId;
    std::vector<DisplayInfo> m_displays;
};

} // namespace velmora

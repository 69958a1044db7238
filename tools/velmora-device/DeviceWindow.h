#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>

namespace velmora::device {

class Device;

// Shows the latest decoded picture, scaled to fit. A press and release without a drag is a
// click (touch kind 2) where it was released; dragging with the button held sends moves (kind 0).
class DeviceWindow : public QWidget {
    Q_OBJECT
  public:
    explicit DeviceWindow(Device& device, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QRectF pictureRect() const;
    void touch(quint8 kind, const QPointF& pos, bool clamp);

    Device& m_device;
    QImage m_image;
    bool m_repaintQueued = false;
    bool m_pressed = false;
    bool m_dragging = false;
    QPointF m_pressPos;
};

} // namespace velmora::device

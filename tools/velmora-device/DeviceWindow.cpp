/*
 * Paints the newest decoded picture and turns left-button mouse input into touches. A decoded
 * picture arms one timer; when it fires, the image is fetched and a repaint scheduled. Painting
 * and touch mapping go through the same picture rectangle, so a touch matches what is seen under
 * the cursor. Press, move and release share two flags that separate a click from a drag.
 */
#include "DeviceWindow.h"

#include "Device.h"
#include "LinkMessages.h"
#include "TouchMapping.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace velmora::device {

namespace {
// Movement below this many pixels between press and release is still a click.
constexpr double kDragThreshold = 4.0;
// Pictures may come faster than a repaint is worth; convert at most this often.
constexpr int kRepaintIntervalMs = 16;
} // namespace

DeviceWindow::DeviceWindow(Device& device, QWidget* parent) : QWidget(parent), device_(device) {
    setWindowTitle(QStringLiteral("Velmora device"));
    setMouseTracking(false);
    const QSize screen = device.screenSize();
    // A 1920x1080 screen opens as 1024x576; the default 2048x1536 fills 1024x768 exactly.
    resize(screen.isValid() ? screen.scaled(1024, 768, Qt::KeepAspectRatio) : QSize(1024, 768));
    connect(&device, &Device::pictureDecoded, this, [this] {
        // Pictures arriving while the timer runs need no timer of their own: the image is fetched
        // on expiry, so it is the newest by then.
        if (repaintQueued_) return;
        repaintQueued_ = true;
        QTimer::singleShot(kRepaintIntervalMs, this, [this] {
            repaintQueued_ = false;
            image_ = device_.latestImage();
            update();
        });
    });
}

QRectF DeviceWindow::pictureRect() const {
    // Before the first picture, the tablet's screen stands in for it.
    const QSizeF size = image_.isNull() ? QSizeF(device_.screenSize()) : QSizeF(image_.size());
    return fitRect(size, QRectF(rect()));
}

void DeviceWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull()) {
        painter.setPen(Qt::gray);
        painter.drawText(rect(), Qt::AlignCenter,
                         device_.isConnected() ? tr("Waiting for video") : tr("Waiting for the computer"));
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), image_);
}

void DeviceWindow::touch(quint8 kind, const QPointF& pos, bool clamp) {
    const auto fraction = touchFraction(pictureRect(), pos, clamp);
    if (!fraction || !device_.isConnected()) return;
    device_.sendTouch(kind, float(fraction->x()), float(fraction->y()));
}

void DeviceWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    dragging_ = false;
    pressPos_ = event->position();
}

void DeviceWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    // The distance is |dx| + |dy|: 2 right and 2 down makes 4 and starts a drag. Once dragging,
    // moving back near the press point still sends moves.
    if (!dragging_ && (event->position() - pressPos_).manhattanLength() < kDragThreshold) return;
    dragging_ = true;
    touch(kTouchMove, event->position(), true);
}

void DeviceWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // A drag ends with one last clamped move at the release point, never with a click.
    if (dragging_)
        touch(kTouchMove, event->position(), true);
    else
        touch(kTouchClick, event->position(), false);
    dragging_ = false;
}

} // namespace velmora::device

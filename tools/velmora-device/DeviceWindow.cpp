/*
 * Paints the newest decoded picture and turns left-button gestures into touches for the device.
 * Painting and touch mapping share one picture rectangle, so a position is measured against the
 * picture as drawn. A press sends nothing by itself: the gesture becomes moves once it passes the
 * drag threshold, or a click on release.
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

DeviceWindow::DeviceWindow(Device& device, QWidget* parent) : QWidget(parent), m_device(device) {
    setWindowTitle(QStringLiteral("Velmora device"));
    setMouseTracking(false);
    const QSize screen = device.screenSize();
    resize(screen.isValid() ? screen.scaled(1024, 768, Qt::KeepAspectRatio) : QSize(1024, 768));
    connect(&device, &Device::pictureDecoded, this, [this] {
        if (m_repaintQueued) return;
        m_repaintQueued = true;
        QTimer::singleShot(kRepaintIntervalMs, this, [this] {
            m_repaintQueued = false;
            // Fetched when the timer fires, not when the signal came, so a burst of pictures costs
            // one conversion and shows the newest.
            m_image = m_device.latestImage();
            update();
        });
    });
}

QRectF DeviceWindow::pictureRect() const {
    // Before the first picture, the tablet's screen stands in for it.
    const QSizeF size = m_image.isNull() ? QSizeF(m_device.screenSize()) : QSizeF(m_image.size());
    return fitRect(size, QRectF(rect()));
}

void DeviceWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull()) {
        painter.setPen(Qt::gray);
        painter.drawText(rect(), Qt::AlignCenter,
                         m_device.isConnected() ? tr("Waiting for video") : tr("Waiting for the computer"));
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), m_image);
}

// Sends nothing when the position yields no fraction or no computer is connected.
void DeviceWindow::touch(quint8 kind, const QPointF& pos, bool clamp) {
    const auto fraction = touchFraction(pictureRect(), pos, clamp);
    if (!fraction || !m_device.isConnected()) return;
    m_device.sendTouch(kind, float(fraction->x()), float(fraction->y()));
}

void DeviceWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_pressed = true;
    m_dragging = false;
    m_pressPos = event->position();
}

void DeviceWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) return;
    // The distance is horizontal plus vertical: 2 right and 1 down gives 3, still a click; 2 and 2
    // gives 4 and starts a drag. Once started, a drag stays one even if the pointer returns to the
    // press point.
    if (!m_dragging && (event->position() - m_pressPos).manhattanLength() < kDragThreshold) return;
    m_dragging = true;
    touch(kTouchMove, event->position(), true);
}

void DeviceWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) return;
    m_pressed = false;
    // A drag ends with a last move at the release point; no separate release is sent.
    if (m_dragging)
        touch(kTouchMove, event->position(), true);
    else
        touch(kTouchClick, event->position(), false);
    m_dragging = false;
}

} // namespace velmora::device

// A Qt client of a test stand's display server (X11 or Wayland, as QT_QPA_PLATFORM says), run as its own
// process:
//   window W H  shows a test picture full-screen on the monitor of W x H and prints "SHOWN", then
//               "PRESS x y" / "RELEASE x y" for each left click (window coordinates); reads "mark" on
//               standard input, turns the small mark (markRect) on or off, drawing only its rectangle
//               again, and prints "CHANGED" once it is drawn;
//   animate W H shows the test picture the same way and reads commands on standard input: "move" moves a
//               block and a band at about 60 changes a second, "pause" stops, "change" makes one small
//               change and prints "CHANGED <steady clock ns>" once it is drawn, "mark" turns the small
//               mark (markRect) on or off, drawing only its rectangle again, and prints "CHANGED" the
//               same way.
#include "TestPattern.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QRegion>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class PatternWindow : public QRasterWindow {
  public:
    void command(const QByteArray& line) {
        if (line != "mark") return;
        m_marked = !m_marked;
        m_reportChange = true;
        update(velmora::test::markRect(size())); // only the mark's rectangle is damaged
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QImage picture = velmora::test::testPattern(size());
        painter.drawImage(0, 0, picture);
        if (m_marked) painter.fillRect(velmora::test::markRect(size()), velmora::test::markColor());
        if (m_reportChange) {
            m_reportChange = false;
            QTimer::singleShot(0, this, [] { say(QStringLiteral("CHANGED")); });
        }
        if (!m_shown && size() == screen()->size()) {
            m_shown = true;
            // Printed after this frame is committed: the next event loop turn.
            QTimer::singleShot(0, this, [this] {
                say(QStringLiteral("SHOWN %1 %2x%3").arg(screen()->name()).arg(width()).arg(height()));
            });
        }
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton)
            say(QStringLiteral("PRESS %1 %2").arg(e->position().x()).arg(e->position().y()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton)
            say(QStringLiteral("RELEASE %1 %2").arg(e->position().x()).arg(e->position().y()));
    }

  private:
    bool m_shown = false;
    bool m_marked = false;
    bool m_reportChange = false;
};

// The pipeline benchmark's moving picture, drawn by a Wayland client as a desktop's would be.
class AnimatedWindow : public QRasterWindow {
  public:
    AnimatedWindow() {
        m_timer.setInterval(16);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { step(); });
    }
    void command(const QByteArray& line) {
        if (line == "move") {
            m_timer.start();
        } else if (line == "pause") {
            m_timer.stop();
        } else if (line == "change") {
            m_reportChange = true;
            step();
        } else if (line == "mark") {
            m_marked = !m_marked;
            m_reportChange = true;
            // Only the mark is drawn again, as a toolkit repaints what changed.
            update(velmora::test::markRect(size()));
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (m_background.size() != size()) m_background = velmora::test::testPattern(size());
        painter.drawImage(0, 0, m_background);
        velmora::test::paintAnimated(painter, size(), m_step, m_marked);
        if (!m_shown && size() == screen()->size()) {
            m_shown = true;
            QTimer::singleShot(0, this, [] { say(QStringLiteral("SHOWN")); });
        }
        if (m_reportChange) {
            m_reportChange = false;
            QTimer::singleShot(0, this, [] {
                say(QStringLiteral("CHANGED %1")
                        .arg(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()));
            });
        }
    }

  private:
    // Only where the block and the band were and are is drawn again, as in the X11 benchmark's picture.
    void step() {
        const auto [oldBlock, oldBand] = velmora::test::animatedRects(size(), m_step);
        const auto [block, band] = velmora::test::animatedRects(size(), ++m_step);
        update(QRegion(oldBlock) + oldBand + block + band);
    }

    QTimer m_timer;
    QImage m_background;
    int m_step = 0;
    bool m_shown = false;
    bool m_reportChange = false;
    bool m_marked = false;
};

QScreen* screenOfSize(QSize size) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->size() == size) return screen;
    return nullptr;
}

// Shows a window of this kind full-screen on the monitor of `size`, its commands read from standard input.
template <typename Window> int show(int argc, char** argv, QSize size) {
    QGuiApplication app(argc, argv);
    QScreen* target = screenOfSize(size);
    if (!target) {
        say(QStringLiteral("NO-SCREEN"));
        return 2;
    }
    Window w;
    w.setScreen(target);
    w.setGeometry(target->geometry());
    w.showFullScreen();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &w, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            w.command(pending.left(end).trimmed());
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const QSize size(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    if (QByteArray(argv[1]) == "window") return show<PatternWindow>(argc, argv, size);
    if (QByteArray(argv[1]) == "animate") return show<AnimatedWindow>(argc, argv, size);
    return 2;
}

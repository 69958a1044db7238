// A client of the test session, run as its own process:
//   window W H  shows a test picture full-screen on the monitor of W x H and prints "SHOWN", then
//               "PRESS x y" / "RELEASE x y" for each left click (window coordinates);
//   hold W H    makes a virtual display of W x H through the Mutter backend, prints "READY <id>" and
//               waits to be killed.
#include "TestPattern.h"
#include "platform/mutter/MutterDesktop.h"
#include "platform/mutter/MutterVirtualDisplayBackend.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>
#include <cstdio>

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class PatternWindow : public QRasterWindow {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QImage picture = velmora::test::testPattern(size());
        painter.drawImage(0, 0, picture);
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
    void mouseMoveEvent(QMouseEvent* e) override {
        say(QStringLiteral("MOVE %1 %2").arg(e->position().x()).arg(e->position().y()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton)
            say(QStringLiteral("RELEASE %1 %2").arg(e->position().x()).arg(e->position().y()));
    }

  private:
    bool m_shown = false;
};

int window(int argc, char** argv, QSize size) {
    QGuiApplication app(argc, argv);
    QScreen* target = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->size() == size)
            target = screen;
    if (!target) {
        say(QStringLiteral("NO-SCREEN"));
        return 2;
    }
    PatternWindow w;
    w.setScreen(target);
    w.setGeometry(target->geometry());
    w.showFullScreen();
    return app.exec();
}

int hold(int argc, char** argv, QSize size) {
    QCoreApplication app(argc, argv);
    QString why;
    auto desktop = velmora::mutter::MutterDesktop::open({}, &why);
    if (!desktop) {
        say(QStringLiteral("FAILED ") + why);
        return 2;
    }
    velmora::mutter::MutterVirtualDisplayBackend backend(desktop);
    auto display = backend.create(size.width(), size.height(), QStringLiteral("held"));
    if (!display) {
        say(QStringLiteral("FAILED create"));
        return 2;
    }
    say(QStringLiteral("READY %1").arg(display->displayID()));
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const QSize size(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    if (QByteArray(argv[1]) == "window")
        return window(argc, argv, size);
    if (QByteArray(argv[1]) == "hold")
        return hold(argc, argv, size);
    return 2;
}

// A client of the test Sway, run as its own process (root, the Wayland socket by its path):
//   window OUTPUT  shows the test picture full-screen on the output called OUTPUT and prints "SHOWN WxH";
//                  then "PRESS x y" / "RELEASE x y" for each left click (window coordinates); reads "mark"
//                  on standard input, turns the small mark (markRect) on or off and prints "CHANGED" once
//                  it is drawn.
#include "TestPattern.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class PatternWindow : public QRasterWindow {
  public:
    void toggleMark() {
        m_marked = !m_marked;
        m_report = true;
        update(velmora::test::markRect(size())); // only the mark's rectangle is damaged
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(0, 0, velmora::test::testPattern(size()));
        if (m_marked) painter.fillRect(velmora::test::markRect(size()), velmora::test::markColor());
        if (!m_shown && size() == screen()->size()) {
            m_shown = true;
            QTimer::singleShot(0, this,
                               [this] { say(QStringLiteral("SHOWN %1x%2").arg(width()).arg(height())); });
        }
        if (m_report) {
            m_report = false;
            QTimer::singleShot(0, this, [] { say(QStringLiteral("CHANGED")); });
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
    bool m_report = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || QByteArray(argv[1]) != "window") return 2;
    QGuiApplication app(argc, argv);
    const QString name = QString::fromLocal8Bit(argv[2]);
    QScreen* target = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name) target = screen;
    if (!target) {
        say(QStringLiteral("NO-SCREEN"));
        return 2;
    }
    PatternWindow w;
    w.setScreen(target);
    w.setGeometry(target->geometry());
    w.showFullScreen();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &w, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return QCoreApplication::quit();
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            if (pending.left(end).trimmed() == "mark") w.toggleMark();
    });
    return app.exec();
}

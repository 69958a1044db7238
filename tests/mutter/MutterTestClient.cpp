// A process of the test session that holds a display (the pictures the tests look at come from
// picture_client):
//   hold W H    makes a virtual display of W x H through the Mutter backend, prints "READY <id>" and
//               waits to be killed.
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

int hold(int argc, char** argv, QSize size) {
    QCoreApplication app(argc, argv);
    QString why;
    auto desktop = velmora::mutter::MutterConnection::open({}, &why);
    if (!desktop) {
        say(QStringLiteral("FAILED ") + why);
        return 2;
    }
    velmora::mutter::GnomeDesktop backend(desktop);
    std::unique_ptr<velmora::DesktopDisplay> display; // goes before the backend
    backend.requestDisplay(
        size, QStringLiteral("held"), &app,
        [&](std::unique_ptr<velmora::DesktopDisplay> made, const velmora::Desktop::Refusal& no) {
            if (!made) {
                say(QStringLiteral("FAILED create: ") + no.why);
                QCoreApplication::exit(2);
                return;
            }
            display = std::move(made);
            say(QStringLiteral("READY %1").arg(display->displayID()));
        });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const QSize size(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    if (QByteArray(argv[1]) == "hold") return hold(argc, argv, size);
    return 2;
}

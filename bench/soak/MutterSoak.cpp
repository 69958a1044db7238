// GNOME display soak on the headless Mutter stand (tests/mutter's): the display manager over the GNOME
// desktop, as the application wires it, makes a display, waits for its first encoded picture, removes it
// and waits until the compositor's monitor is gone, again and again. Prints the process's figures before
// the first cycle, after it, every tenth and at the end, and the time per cycle. Then PipeWire and
// WirePlumber are restarted while a display streams, and it prints what became of the display (ended with its
// reason, or kept streaming) and whether a display asked for afterwards streams.
//
//   cmake --build build/dev --target soak_mutter && build/dev/bench/soak/soak_mutter [cycles, default 30]
//
// The product's own log goes to standard error. Exits 77 when the stand cannot start.

#include "MutterStand.h"
#include "SoakFigures.h"
#include "Wait.h"
#include "display/VirtualDisplayManager.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"
#include "platform/mutter/MutterDisplayConfiguration.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr int kStreamTimeoutMs = 20000;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    QString why;
    auto stand = test::MutterStand::start(&why);
    if (!stand) {
        std::printf("no headless Mutter stand: %s\n", qPrintable(why));
        return 77;
    }
    auto desktop = mutter::MutterConnection::open({stand->busAddress(), stand->pipewireRemote()}, &why);
    if (!desktop) {
        std::printf("GNOME's interfaces are not there: %s\n", qPrintable(why));
        return 1;
    }
    mutter::GnomeDesktop backend(desktop);
    mutter::MutterDisplayConfiguration configuration(desktop);
    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    std::atomic<int> frames{0};
    auto manager = std::make_unique<VirtualDisplayManager>(
        1280, 800, QStringLiteral("Velmora iPad"), DisplayPlatform{&backend, &defaults, nullptr},
        FrameSink{[&frames](QByteArray) { ++frames; }, {}});
    const size_t monitorsBefore = configuration.activeDisplays().size();

    auto streams = [&] {
        frames = 0;
        manager->createDisplay();
        return test::waitUntil([&] { return manager->isCapturing() && frames > 0; }, kStreamTimeoutMs);
    };
    auto removed = [&] {
        manager->destroyDisplay();
        return test::waitUntil(
            [&] {
                return !manager->isCapturing() && !manager->isDisplayCreated() &&
                       configuration.activeDisplays().size() == monitorsBefore;
            },
            kStreamTimeoutMs);
    };

    CycleTimes times;
    ProcessFigures::now().print("start");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        times.start();
        if (!streams()) {
            std::printf("cycle %d: no picture: %s\n", cycle, qPrintable(manager->status()));
            return 1;
        }
        if (!removed()) {
            std::printf("cycle %d: the display did not go: %s\n", cycle, qPrintable(manager->status()));
            return 1;
        }
        times.stop();
        if (cycle == 1 || cycle % 10 == 0)
            ProcessFigures::now().print(qPrintable(QStringLiteral("cycle %1").arg(cycle)));
    }
    QCoreApplication::sendPostedEvents();
    ProcessFigures::now().print("end");
    times.print();

    // PipeWire restarts under a streaming display.
    std::printf("pipewire restart while streaming:\n");
    QStringList report;
    bool restarted = false;
    if (!streams()) {
        report << QStringLiteral("no picture before the restart: ") + manager->status();
    } else {
        QElapsedTimer elapsed;
        elapsed.start();
        restarted = stand->restartPipeWire(&why);
        report << (restarted
                       ? QStringLiteral("PipeWire and WirePlumber back after %1 ms").arg(elapsed.elapsed())
                       : QStringLiteral("PipeWire did not come back: ") + why);
        // Either the display ends (with its reason), or pictures keep coming: the time a stream needs.
        frames = 0;
        test::waitUntil([&] { return !manager->isDisplayCreated() || frames > 0; }, kStreamTimeoutMs);
        if (!manager->isDisplayCreated())
            report << QStringLiteral("the display ended after %1 ms: \"%2\"")
                          .arg(elapsed.elapsed())
                          .arg(manager->status());
        else if (frames > 0)
            report << QStringLiteral("the display kept streaming (%1 pictures after the restart)")
                          .arg(int(frames));
        else
            report << QStringLiteral("the display neither ended nor streamed within %1 s: \"%2\"")
                          .arg(kStreamTimeoutMs / 1000)
                          .arg(manager->status());
        if (manager->isDisplayCreated()) removed();
        const bool again = streams();
        report << QStringLiteral("a display asked for after the restart %1: \"%2\"")
                      .arg(again ? QStringLiteral("streams") : QStringLiteral("does not stream"),
                           manager->status());
        if (again) removed();
    }
    for (const QString& line : report)
        std::printf("  %s\n", qPrintable(line));
    manager.reset();
    return restarted ? 0 : 1;
}

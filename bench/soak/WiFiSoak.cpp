// WiFi connect/disconnect soak: the connection manager against the simulated tablet (velmora-device
// --wifi) found through a private avahi-daemon, as in tests/wifi. Each cycle the tablet drops the
// connection ("disconnect") and the manager links again on its reconnect ticks (a manual clock drives
// them). Prints the process's figures before the first cycle, after it, every twentieth and at the end,
// and the time per cycle. The product's own log goes to standard error.
//
//   cmake --build build/dev --target soak_wifi && build/dev/bench/soak/soak_wifi [cycles, default 60]
//
// Needs root (the stand's daemon runs in a mount namespace of its own); exits 77 when the stand is missing.

#include "AvahiStand.h"
#include "DeviceSim.h"
#include "ManualClock.h"
#include "SoakFigures.h"
#include "Wait.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <link/ConnectionManager.h>
#include <unistd.h>
#include <wifi/WiFiLinkProvider.h>
#include <wifi/WiFiTrust.h>

using namespace velmora;
using namespace velmora::bench;
using namespace velmora::test;

namespace {

int connections(DeviceSim& device) {
    int n = 0;
    for (const QJsonObject& e : device.events())
        n += e.value("event") == "connected" ? 1 : 0;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    AvahiStand stand;
    QString why;
    if (!stand.start(&why)) {
        std::printf("no DNS-SD stand: %s\n", qPrintable(why));
        return 77;
    }
    const QString name = QStringLiteral("Soak %1").arg(::getpid());
    DeviceSim::Options options;
    options.args = {QStringLiteral("--wifi"), name};
    auto device = DeviceSim::start(options, &why);
    if (!device || !device->waitForEvent("published", 10000)) {
        std::printf("the simulated tablet did not start: %s\n", qPrintable(why));
        return 1;
    }

    auto clock = std::make_shared<ManualClock>();
    WiFiTrust trust;
    trust.trust(name);
    ConnectionManager::Dependencies deps;
    deps.clock = clock;
    deps.computerName = [] { return QStringLiteral("Studio"); };
    deps.providers.push_back(
        std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{{}, &trust, clock}));
    ConnectionManager manager(std::move(deps));
    if (!waitUntil([&] { return manager.isConnected(); }, 15000)) {
        std::printf("the first link did not come up:\n%s\n", qPrintable(manager.log()));
        return 1;
    }

    CycleTimes times;
    ProcessFigures::now().print("start");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        times.start();
        const int before = connections(*device);
        const qsizetype from = device->eventCount();
        // The manager may link again at once (its first reconnect attempt needs no tick): the tablet's own
        // account of the drop is what shows the link ended.
        if (!device->command(QStringLiteral("disconnect")).ok ||
            !device->waitForEvent("disconnected", 10000, from)) {
            std::printf("cycle %d: the link did not end\n%s\n", cycle, qPrintable(manager.log().right(2000)));
            return 1;
        }
        // The reconnect ticks, a second of the manager's clock at a time, until the tablet is linked again.
        auto linked = [&] { return manager.isConnected() && connections(*device) > before; };
        for (int tick = 0; tick < 60 && !waitUntil(linked, 300); ++tick)
            clock->advance(1000);
        if (!linked() || !device->waitForEvent("presence", 5000, from)) {
            std::printf("cycle %d: not linked again\n%s\n", cycle, qPrintable(manager.log().right(2000)));
            return 1;
        }
        times.stop();
        if (cycle == 1 || cycle % 20 == 0)
            ProcessFigures::now().print(qPrintable(QStringLiteral("cycle %1").arg(cycle)));
    }
    // Whatever the last cycle left for the event loop is done before the end figures.
    QCoreApplication::sendPostedEvents();
    ProcessFigures::now().print("end");
    times.print();
    return 0;
}

// The host side of the video path at the tablet's size on GNOME Wayland, in the X11 benchmark's terms.
//
//   cmake --build <build dir> --target pipeline_bench_mutter && <build
//   dir>/bench/pipeline/pipeline_bench_mutter [seconds]
//
// On a private headless Mutter (with PipeWire and WirePlumber) it creates a 2048x1536 virtual display
// through VirtualDisplayManager and the Mutter backends; a Wayland client window full-screen on it moves
// a block and a band at about 60 changes a second, and the benchmark prints:
//   moving    frames a second the pipeline delivered, CPU per frame and in % of one core (this process
//             less its main thread, which only waits), the bit rate
//   latency   a single change on a still display (drawn by the client) until its encoded payload is
//             ready: p50, p99
//   still     CPU in % of one core while nothing changes
// Mutter's own work (compositing, the copy into the PipeWire buffer) counts for neither side, as the X
// server's does not in the X11 benchmark. ffmpeg has no PipeWire grabber in Debian 12, so there is no
// ffmpeg line here.

#include "BenchMeasure.h"
#include "MutterStand.h"
#include "Wait.h"
#include "display/VirtualDisplayManager.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterDesktop.h"
#include "platform/mutter/MutterDisplayConfiguration.h"
#include "platform/mutter/MutterScreenCapture.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <random>

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr QSize kSize(2048, 1536);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;

    QString why;
    auto stand = test::MutterStand::start(&why);
    if (!stand) {
        std::fprintf(stderr, "no headless Mutter: %s\n", qPrintable(why));
        return 1;
    }
    auto desktop = mutter::MutterDesktop::open({stand->busAddress(), stand->pipewireRemote()}, &why);
    if (!desktop) {
        std::fprintf(stderr, "Mutter: %s\n", qPrintable(why));
        return 1;
    }
    mutter::GnomeDesktop backend(desktop);
    mutter::MutterDisplayConfiguration configuration(desktop);
    mutter::MutterScreenCapture capture(desktop);
    QTemporaryDir settingsDir;
    QSettings defaults(settingsDir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);

    DisplayPlatform platform;
    platform.desktop = &backend;
    platform.defaults = &defaults;
    Payloads payloads;
    auto manager = std::make_unique<VirtualDisplayManager>(
        kSize.width(), kSize.height(), QStringLiteral("Velmora iPad"), platform,
        FrameSink{[&](QByteArray payload) { payloads.add(payload); }, {}});
    const double firstPictureMs = timeToFirstPicture(*manager, payloads, 30000);
    if (firstPictureMs < 0) {
        std::fprintf(stderr, "no picture came: %s\n", qPrintable(manager->status()));
        return 1;
    }
    std::printf("time to first picture: %.1f ms (display asked for -> first encoded picture)\n",
                firstPictureMs);
    const QRect rect = *manager->virtualDisplayBounds();
    std::printf("mutter virtual monitor: %dx%d at (%d, %d), %d s per phase\n", rect.width(), rect.height(),
                rect.x(), rect.y(), seconds);

    test::StandClient animator(
        *stand, QStringLiteral(VELMORA_MUTTER_TEST_CLIENT),
        {QStringLiteral("animate"), QString::number(kSize.width()), QString::number(kSize.height())}, true);
    if (!animator.waitForLine(QStringLiteral("SHOWN"))) {
        std::fprintf(stderr, "the animating window did not show\n");
        return 1;
    }
    animator.write("move");
    test::spinEventLoop(1000); // warm up: encoder made, rate control settled

    {
        const size_t frames0 = payloads.count();
        const qint64 bytes0 = payloads.byteCount();
        const double cpu0 = processCpuSeconds(), mainCpu0 = threadCpuSeconds();
        const auto t0 = SteadyClock::now();
        test::spinEventLoop(seconds * 1000);
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0 - (threadCpuSeconds() - mainCpu0);
        const double frames = double(payloads.count() - frames0);
        std::printf("velmora  moving   %6.1f fps  %6.2f ms CPU/frame  %5.1f %% of a core  %5.2f Mbit/s\n",
                    frames / elapsed, frames > 0 ? cpu * 1000 / frames : 0.0, cpu * 100 / elapsed,
                    double(payloads.byteCount() - bytes0) * 8 / elapsed / 1e6);
    }

    animator.write("pause");
    test::spinEventLoop(300);
    {
        std::vector<double> latencies;
        std::mt19937 random(7);
        const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
        while (SteadyClock::now() < end) {
            const size_t before = payloads.count();
            animator.write("change");
            const auto changed = animator.waitForLine(QStringLiteral("CHANGED"), 2000);
            if (!changed || !test::waitUntil([&] { return payloads.count() > before; }, 2000)) continue;
            const SteadyClock::time_point drawn{
                std::chrono::nanoseconds(changed->section(' ', 1).toLongLong())};
            latencies.push_back(std::chrono::duration<double, std::milli>(payloads.last() - drawn).count());
            test::spinEventLoop(20 + int(random() % 30)); // off the capture's rhythm
        }
        std::printf(
            "velmora  latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> payload ready)\n",
            latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));
    }

    {
        test::spinEventLoop(300);
        const size_t frames0 = payloads.count();
        const double cpu0 = processCpuSeconds(), mainCpu0 = threadCpuSeconds();
        const auto t0 = SteadyClock::now();
        test::spinEventLoop(seconds * 1000 / 2);
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0 - (threadCpuSeconds() - mainCpu0);
        std::printf("velmora  still    %6.1f fps  %5.2f %% of a core\n",
                    double(payloads.count() - frames0) / elapsed, cpu * 100 / elapsed);
    }
    manager.reset();
    return 0;
}

// The host side of the video path at the tablet's size on Sway, against a plain wlr-screencopy client of
// the same output.
//
//   cmake --build <build dir> --target sway_pipeline_bench && taskset -c 0,1 <build
//   dir>/bench/sway/sway_pipeline_bench [seconds] [--no-x11]
//
// Needs root (the stand runs Sway as nobody, and the X11 comparison starts a dummy Xorg). On a private
// headless Sway (tests/support/SwayStand, pixman) it makes a 2388x1668 display through
// VirtualDisplayManager and the Sway desktop; a Wayland client full-screen on it moves a block and a band
// at about 60 changes a second (picture_client animate, the X11 benchmark's "block" picture), and it prints:
//   first     the tablet's screen size (the display asked for) until its first encoded picture
//   peer      sway_screencopy_peer on the same output at the same time: pictures a second, Sway's ceiling
//   moving    Velmora's pictures a second alone and beside the peer, CPU a picture and % of a core (this
//             process less its main thread, which only waits), the bit rate
//   latency   a single change drawn by the client on a still output until its encoded payload is ready
//             (and until the peer's next picture of it): p50, p99
//   x11       CPU a picture of the X11 pipeline for the same picture at the same size (pipeline_bench
//             --picture block, run here with the same cores); --no-x11 leaves it out
//   goals     each against its goal, met or not
// Sway's own work (compositing, the copy into the buffers) counts for neither side. The machine may be
// shared: run it on cores nothing else uses, and more than once.

#include "BenchMeasure.h"
#include "MutterStand.h"
#include "SwayStand.h"
#include "Wait.h"
#include "display/VirtualDisplayManager.h"
#include "platform/DisplayConfiguration.h"
#include "platform/wlroots/SwayDesktop.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sched.h>

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr QSize kSize(2388, 1668); // a 12.9-inch iPad Pro

// sway_screencopy_peer, its pictures' ready times as it printed them.
class ScreencopyPeer {
  public:
    ScreencopyPeer(const QByteArray& waylandSocket, const QString& output) {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral(VELMORA_SCREENCOPY_PEER),
                        {QString::fromLocal8Bit(waylandSocket), output});
    }
    ~ScreencopyPeer() {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool waitForFirst(QString* why) {
        if (test::waitUntil([&] { return count() > 0 || m_process.state() == QProcess::NotRunning; },
                            10000) &&
            count() > 0)
            return true;
        *why = QStringLiteral("no picture came to sway_screencopy_peer: ") +
               QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed();
        return false;
    }
    size_t count() const { return m_ready.size(); }
    int failures() const { return m_failures; }
    std::optional<SteadyClock::time_point> firstAfter(SteadyClock::time_point t) const {
        const auto it = std::upper_bound(m_ready.begin(), m_ready.end(), t);
        if (it == m_ready.end()) return std::nullopt;
        return *it;
    }

  private:
    void read() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("READY "))
                m_ready.emplace_back(std::chrono::nanoseconds(line.mid(6).toLongLong()));
            else if (line == "FAILED")
                ++m_failures;
        }
    }
    QProcess m_process;
    std::vector<SteadyClock::time_point> m_ready;
    int m_failures = 0;
};

struct Moving {
    double fps = 0, cpuMsPerPicture = 0, corePercent = 0, mbits = 0, peerFps = 0;
};

// Velmora's pictures and CPU over `seconds` (and the peer's pictures, when there is one).
Moving measureMoving(Payloads& payloads, const ScreencopyPeer* peer, int seconds) {
    const size_t frames0 = payloads.count(), peer0 = peer ? peer->count() : 0;
    const qint64 bytes0 = payloads.byteCount();
    const double cpu0 = processCpuSeconds(), mainCpu0 = threadCpuSeconds();
    const auto t0 = SteadyClock::now();
    test::spinEventLoop(seconds * 1000);
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0 - (threadCpuSeconds() - mainCpu0);
    const double frames = double(payloads.count() - frames0);
    Moving m;
    m.fps = frames / elapsed;
    m.cpuMsPerPicture = frames > 0 ? cpu * 1000 / frames : 0;
    m.corePercent = cpu * 100 / elapsed;
    m.mbits = double(payloads.byteCount() - bytes0) * 8 / elapsed / 1e6;
    if (peer) m.peerFps = double(peer->count() - peer0) / elapsed;
    return m;
}

void printMoving(const char* what, const Moving& m) {
    std::printf("velmora  moving %-8s %6.1f fps  %6.2f ms CPU/picture  %5.1f %% of a core  %5.2f Mbit/s\n",
                what, m.fps, m.cpuMsPerPicture, m.corePercent, m.mbits);
}

struct Latency {
    std::vector<double> velmora, peer;
};

// Single changes on a still output, off the capture's rhythm, for `seconds`.
Latency measureLatency(test::StandClient& animator, Payloads& payloads, const ScreencopyPeer* peer,
                       int seconds) {
    Latency l;
    std::mt19937 random(7);
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < end) {
        const size_t before = payloads.count();
        animator.write("change");
        const auto changed = animator.waitForLine(QStringLiteral("CHANGED"), 2000);
        if (!changed || !test::waitUntil([&] { return payloads.count() > before; }, 2000)) continue;
        const SteadyClock::time_point drawn{std::chrono::nanoseconds(changed->section(' ', 1).toLongLong())};
        l.velmora.push_back(std::chrono::duration<double, std::milli>(payloads.last() - drawn).count());
        if (peer && test::waitUntil([&] { return peer->firstAfter(drawn).has_value(); }, 2000))
            l.peer.push_back(
                std::chrono::duration<double, std::milli>(*peer->firstAfter(drawn) - drawn).count());
        test::spinEventLoop(20 + int(random() % 30));
    }
    return l;
}

// The X11 pipeline's CPU a picture for the same picture and size, from pipeline_bench's moving line; 0 when
// it did not run.
double x11CpuPerPicture(int seconds, QString* why) {
#ifndef VELMORA_X11_PIPELINE_BENCH
    Q_UNUSED(seconds);
    *why = QStringLiteral("built without the X11 backend");
    return 0;
#else
    QProcess bench;
    bench.start(QStringLiteral(VELMORA_X11_PIPELINE_BENCH),
                {QString::number(seconds), QStringLiteral("--size"),
                 QStringLiteral("%1x%2").arg(kSize.width()).arg(kSize.height()), QStringLiteral("--picture"),
                 QStringLiteral("block")});
    if (!bench.waitForFinished(seconds * 20000 + 60000)) {
        bench.kill();
        bench.waitForFinished();
        *why = QStringLiteral("pipeline_bench did not finish");
        return 0;
    }
    const QString out = QString::fromLocal8Bit(bench.readAllStandardOutput());
    const auto match =
        QRegularExpression(QStringLiteral(R"(velmora  moving +([\d.]+) fps +([\d.]+) ms CPU/frame)"))
            .match(out);
    if (!match.hasMatch()) {
        *why = QStringLiteral("pipeline_bench printed no moving line: ") +
               QString::fromLocal8Bit(bench.readAllStandardError()).right(300);
        return 0;
    }
    std::printf("x11      moving          %6.1f fps  %6.2f ms CPU/picture  (pipeline_bench --picture block, "
                "same size)\n",
                match.captured(1).toDouble(), match.captured(2).toDouble());
    // Its whole moving line (the bit rate says how alike the pictures are), first picture and latency.
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("time to first picture")) ||
            line.startsWith(QLatin1String("velmora  latency")) ||
            line.startsWith(QLatin1String("velmora  moving  ")))
            std::printf("x11      %s\n", qPrintable(line));
    return match.captured(2).toDouble();
#endif
}

const char* met(bool yes) {
    return yes ? "met" : "MISSED";
}

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The display's output, by its pixels; a scaled output's layout rectangle is smaller.
const ActiveDisplay* displayOf(wlroots::SwayDesktop& desktop) {
    static std::vector<ActiveDisplay> displays;
    displays = desktop.arrangement().activeDisplays();
    for (const ActiveDisplay& d : displays)
        if (d.pixelSize == kSize) return &d;
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10;
    bool withX11 = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-x11"))
            withX11 = false;
        else
            seconds = std::max(2, atoi(argv[i]));
    }
    std::printf("cores: %d (this process's affinity), %d s per phase; a shared machine: expect noise\n",
                cores(), seconds);

    QString why;
    auto stand = test::SwayStand::start(&why);
    if (!stand) return std::fprintf(stderr, "no headless Sway: %s\n", qPrintable(why)), 1;
    auto desktop =
        wlroots::SwayDesktop::open(stand->ipcSocket(), stand->waylandSocket(), stand->runtimeDir(), &why);
    if (!desktop) return std::fprintf(stderr, "Sway: %s\n", qPrintable(why)), 1;
    QTemporaryDir settingsDir;
    QSettings defaults(settingsDir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    DisplayPlatform platform;
    platform.desktop = desktop.get();
    platform.defaults = &defaults;
    Payloads payloads;
    auto manager = std::make_unique<VirtualDisplayManager>(
        kSize.width(), kSize.height(), QStringLiteral("Velmora iPad"), platform,
        FrameSink{[&](QByteArray payload) { payloads.add(payload); }, {}});
    const double firstPictureMs = timeToFirstPicture(*manager, payloads, 30000);
    if (firstPictureMs < 0)
        return std::fprintf(stderr, "no picture came: %s\n", qPrintable(manager->status())), 1;
    const ActiveDisplay* display = displayOf(*desktop);
    if (!display)
        return std::fprintf(stderr, "no output of %dx%d pixels\n", kSize.width(), kSize.height()), 1;
    const QString output = display->name;
    const QSize logical = display->bounds.size(); // what the client's screen is
    std::printf("sway %s, output %s %dx%d pixels, %dx%d in the layout\n", qPrintable(stand->version()),
                qPrintable(output), kSize.width(), kSize.height(), logical.width(), logical.height());
    std::printf("first    %.1f ms (display asked for -> first encoded picture)\n", firstPictureMs);

    stand->command(QStringLiteral("focus output ") + output);
    test::StandClient animator(
        stand->clientEnvironment(), QStringLiteral(VELMORA_PICTURE_CLIENT),
        {QStringLiteral("animate"), QString::number(logical.width()), QString::number(logical.height())});
    if (!animator.waitForLine(QStringLiteral("SHOWN")))
        return std::fprintf(stderr, "the window did not show\n"), 1;
    animator.write("move");
    test::spinEventLoop(1000); // warm up: encoder made, rate control settled
    const Moving alone = measureMoving(payloads, nullptr, seconds);
    printMoving("alone", alone);

    auto peer = std::make_unique<ScreencopyPeer>(stand->waylandSocket(), output);
    if (!peer->waitForFirst(&why)) return std::fprintf(stderr, "%s\n", qPrintable(why)), 1;
    test::spinEventLoop(500);
    const Moving beside = measureMoving(payloads, peer.get(), seconds);
    printMoving("+peer", beside);
    std::printf(
        "peer     moving          %6.1f fps  (sway_screencopy_peer, same output, same time; %d refused)\n",
        beside.peerFps, peer->failures());

    animator.write("pause");
    test::spinEventLoop(300);
    const Latency latency = measureLatency(animator, payloads, peer.get(), seconds);
    std::printf("velmora  latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> payload ready)\n",
                latency.velmora.size(), percentile(latency.velmora, 0.5), percentile(latency.velmora, 0.99));
    std::printf(
        "peer     latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> its picture ready)\n",
        latency.peer.size(), percentile(latency.peer, 0.5), percentile(latency.peer, 0.99));
    peer.reset();
    manager.reset();

    const double x11Cpu = withX11 ? x11CpuPerPicture(seconds, &why) : 0;
    if (withX11 && x11Cpu <= 0) std::printf("x11      no figure: %s\n", qPrintable(why));
    const double ratio = beside.peerFps > 0 ? beside.fps / beside.peerFps : 0;
    const double p50 = percentile(latency.velmora, 0.5);
    std::printf(
        "goals    pictures a second velmora/peer %.2f (goal >= 0.95: %s)  latency p50 %.2f ms (goal <= 10: "
        "%s)  ",
        ratio, met(ratio >= 0.95), p50, met(!latency.velmora.empty() && p50 <= 10));
    if (x11Cpu > 0)
        std::printf("CPU/picture sway/x11 %.2f (goal <= 1.2: %s)  ", alone.cpuMsPerPicture / x11Cpu,
                    met(alone.cpuMsPerPicture <= 1.2 * x11Cpu));
    std::printf("first picture %.1f ms (goal <= 100: %s)\n", firstPictureMs, met(firstPictureMs <= 100));
    return 0;
}

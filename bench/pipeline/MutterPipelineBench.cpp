// The host side of the video path at the tablet's size on GNOME Wayland, in the X11 benchmark's terms.
//
//   cmake --build <build dir> --target pipeline_bench_mutter && <build
//   dir>/bench/pipeline/pipeline_bench_mutter [seconds] [--malloc-tunables] [--no-peer]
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
//
// The software-rendered compositor is the ceiling here, so beside Velmora a plain consumer of the same
// PipeWire node (gst-launch-1.0 pipewiresrc ! fakesink, gstreamer1.0-pipewire and gstreamer1.0-tools)
// runs alongside in the moving and latency phases and its pictures are counted:
//   peer      its frames a second and Velmora's ratio to them; its latency is a change drawn until
//             its line for the next buffer reaches this process (an upper bound: stdout in between)
//   mutter    the compositor's minor page faults a second and per picture
// --no-peer leaves the peer out (Velmora alone on the compositor).
// --malloc-tunables starts Mutter with GLIBC_TUNABLES raising glibc's mmap and trim thresholds, so a
// picture-sized buffer is not mapped and unmapped each frame (docs/gnome-performance.md).

#include "BenchMeasure.h"
#include "MutterStand.h"
#include "Wait.h"
#include "display/VirtualDisplayManager.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"
#include "platform/mutter/MutterScreenCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <random>

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr QSize kSize(2048, 1536);

// What docs/gnome-performance.md recommends: blocks up to 32 MiB (a 2048x1536 picture is 12 MiB) come
// from the heap and are reused, and freed memory up to 256 MiB is kept instead of given back.
constexpr const char* kMallocTunables =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456";

// The screen cast's node on the stand's PipeWire (the only video it offers), or 0.
uint pipewireVideoSource(const test::MutterStand& stand) {
    QProcess dump;
    dump.setProcessEnvironment(stand.environment());
    dump.start(QStringLiteral("pw-dump"), {});
    if (!dump.waitForFinished(10000)) return 0;
    const QJsonArray objects = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    for (const QJsonValue& object : objects) {
        const QJsonObject props = object[QLatin1String("info")][QLatin1String("props")].toObject();
        const QString mediaClass = props[QLatin1String("media.class")].toString();
        // Mutter's cast is a stream of its own, not a device.
        if (object[QLatin1String("type")].toString() == QLatin1String("PipeWire:Interface:Node") &&
            (mediaClass == QLatin1String("Stream/Output/Video") ||
             mediaClass == QLatin1String("Video/Source")))
            return uint(object[QLatin1String("id")].toInt());
    }
    return 0;
}

// A plain consumer of the node: gst-launch-1.0 with a fakesink that prints a line per buffer (no
// conversion, no copy), each line's arrival noted.
class Peer {
  public:
    static std::unique_ptr<Peer> start(const test::MutterStand& stand, uint node, QString* why) {
        for (const char* program : {"gst-launch-1.0", "stdbuf"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
                return nullptr;
            }
        std::unique_ptr<Peer> peer(new Peer);
        peer->m_process.setProcessEnvironment(stand.environment());
        peer->m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&peer->m_process, &QProcess::readyReadStandardOutput,
                         [p = peer.get()] { p->read(); });
        // Line-buffered, so a line leaves gst-launch with its buffer.
        peer->m_process.start(QStringLiteral("stdbuf"),
                              {QStringLiteral("-oL"), QStringLiteral("gst-launch-1.0"), QStringLiteral("-v"),
                               QStringLiteral("pipewiresrc"), QStringLiteral("path=%1").arg(node),
                               QStringLiteral("do-timestamp=true"), QStringLiteral("!"),
                               // Without caps pipewiresrc offers Mutter no format and never links.
                               QStringLiteral("video/x-raw"), QStringLiteral("!"), QStringLiteral("fakesink"),
                               QStringLiteral("silent=false"), QStringLiteral("sync=false")});
        if (!peer->m_process.waitForStarted(5000)) {
            *why = peer->m_process.errorString();
            return nullptr;
        }
        return peer;
    }
    ~Peer() {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Waits for the first buffer, which comes only once the picture moves.
    bool waitForFirst(QString* why) {
        if (!test::waitUntil([&] { return count() > 0 || m_process.state() == QProcess::NotRunning; },
                             10000) ||
            count() == 0) {
            *why = QStringLiteral("no buffer came to gst-launch-1.0 pipewiresrc (is gstreamer1.0-pipewire "
                                  "installed?): ") +
                   QString::fromLocal8Bit(m_process.readAllStandardError() + m_lastLine).right(400);
            return false;
        }
        return true;
    }
    size_t count() const { return m_arrivals.size(); }
    // The first buffer seen after t, if one came.
    std::optional<SteadyClock::time_point> firstAfter(SteadyClock::time_point t) const {
        const auto it = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), t);
        if (it == m_arrivals.end()) return std::nullopt;
        return *it;
    }

  private:
    Peer() = default;
    void read() {
        while (m_process.canReadLine())
            if (const QByteArray line = m_process.readLine(); line.contains("last-message = chain"))
                m_arrivals.push_back(SteadyClock::now());
            else
                m_lastLine = line.trimmed();
    }
    QProcess m_process;
    std::vector<SteadyClock::time_point> m_arrivals;
    QByteArray m_lastLine; // for a failure message
};

// The process's minor page faults so far (field 10 of /proc/PID/stat), or -1.
long long minorFaults(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold spaces; the fields after it are plain.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 7 ? fields[7].toLongLong() : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10;
    bool tunables = false, withPeer = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--malloc-tunables") == 0)
            tunables = true;
        else if (std::strcmp(argv[i], "--no-peer") == 0)
            withPeer = false;
        else
            seconds = std::max(2, atoi(argv[i]));
    }

    QString why;
    QProcessEnvironment mutterEnvironment;
    if (tunables)
        mutterEnvironment.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(kMallocTunables));
    std::printf("mutter malloc: %s\n", tunables ? kMallocTunables : "glibc defaults");
    auto stand = test::MutterStand::start(&why, mutterEnvironment);
    if (!stand) {
        std::fprintf(stderr, "no headless Mutter: %s\n", qPrintable(why));
        return 1;
    }
    auto desktop = mutter::MutterConnection::open({stand->busAddress(), stand->pipewireRemote()}, &why);
    if (!desktop) {
        std::fprintf(stderr, "Mutter: %s\n", qPrintable(why));
        return 1;
    }
    mutter::GnomeDesktop backend(desktop);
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
        *stand, QStringLiteral(VELMORA_PICTURE_CLIENT),
        {QStringLiteral("animate"), QString::number(kSize.width()), QString::number(kSize.height())}, true);
    if (!animator.waitForLine(QStringLiteral("SHOWN"))) {
        std::fprintf(stderr, "the animating window did not show\n");
        return 1;
    }
    std::unique_ptr<Peer> peer;
    if (!withPeer)
        why = QStringLiteral("--no-peer");
    else if (const uint node = pipewireVideoSource(*stand); node == 0)
        why = QStringLiteral("no video source node found with pw-dump");
    else
        peer = Peer::start(*stand, node, &why);
    if (!peer) std::printf("peer: none, no peer figures (%s)\n", qPrintable(why));

    animator.write("move");
    if (peer && !peer->waitForFirst(&why)) {
        peer.reset();
        std::printf("peer: none, no peer figures (%s)\n", qPrintable(why));
    }
    test::spinEventLoop(1000); // warm up: encoder made, rate control settled

    double velmoraFps = 0, peerFps = 0;
    {
        const size_t frames0 = payloads.count();
        const size_t peerFrames0 = peer ? peer->count() : 0;
        const long long faults0 = minorFaults(stand->mutterPid());
        const qint64 bytes0 = payloads.byteCount();
        const double cpu0 = processCpuSeconds(), mainCpu0 = threadCpuSeconds();
        const auto t0 = SteadyClock::now();
        test::spinEventLoop(seconds * 1000);
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0 - (threadCpuSeconds() - mainCpu0);
        const double frames = double(payloads.count() - frames0);
        const long long faults = minorFaults(stand->mutterPid()) - faults0;
        velmoraFps = frames / elapsed;
        std::printf("velmora  moving   %6.1f fps  %6.2f ms CPU/frame  %5.1f %% of a core  %5.2f Mbit/s\n",
                    velmoraFps, frames > 0 ? cpu * 1000 / frames : 0.0, cpu * 100 / elapsed,
                    double(payloads.byteCount() - bytes0) * 8 / elapsed / 1e6);
        if (peer) {
            const double peerFrames = double(peer->count() - peerFrames0);
            peerFps = peerFrames / elapsed;
            std::printf("peer     moving   %6.1f fps  (gst-launch-1.0 pipewiresrc ! fakesink, same node, "
                        "alongside)\n",
                        peerFps);
        }
        if (faults0 >= 0 && faults >= 0) {
            const double pictures = peer && peerFps > 0 ? peerFps * elapsed : frames;
            std::printf("mutter   moving   %8.0f page faults a second  %7.0f per picture\n", faults / elapsed,
                        pictures > 0 ? faults / pictures : 0.0);
        }
    }

    animator.write("pause");
    test::spinEventLoop(300);
    {
        std::vector<double> latencies, peerLatencies;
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
            if (peer && test::waitUntil([&] { return peer->firstAfter(drawn).has_value(); }, 2000))
                peerLatencies.push_back(
                    std::chrono::duration<double, std::milli>(*peer->firstAfter(drawn) - drawn).count());
            test::spinEventLoop(20 + int(random() % 30)); // off the capture's rhythm
        }
        std::printf(
            "velmora  latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> payload ready)\n",
            latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));
        if (peer) {
            const double frameMs = peerFps > 0 ? 1000 / peerFps : 0;
            QString latency =
                QStringLiteral("peer latency not measurable: no buffer reached it after a change");
            if (!peerLatencies.empty()) {
                std::printf("peer     latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> its "
                            "buffer line read here)\n",
                            peerLatencies.size(), percentile(peerLatencies, 0.5),
                            percentile(peerLatencies, 0.99));
                latency = QStringLiteral(
                              "latency p50 %1 ms against the peer's, a frame is %2 ms (goal: within one)")
                              .arg(QString::asprintf("%+.2f", percentile(latencies, 0.5) -
                                                                  percentile(peerLatencies, 0.5)))
                              .arg(frameMs, 0, 'f', 1);
            }
            std::printf("velmora %.1f fps, peer %.1f fps, ratio %.2f (goal >= 0.9); %s\n", velmoraFps,
                        peerFps, peerFps > 0 ? velmoraFps / peerFps : 0.0, qPrintable(latency));
        }
    }
    peer.reset();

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

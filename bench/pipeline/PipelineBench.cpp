// The host side of the video path at the tablet's size, next to the tool users would reach for.
//
//   cmake --build <build dir> --target pipeline_bench && <build dir>/bench/pipeline/pipeline_bench [seconds]
//       [--size WxH] [--picture block|busy|text|scroll|box]
//
// Needs root (it starts a dummy Xorg) and ffmpeg on the PATH. On a private dummy Xorg it creates a
// 2048x1536 (or WxH) virtual display through VirtualDisplayManager, keeps a picture moving on it from
// another X client at about 60 changes a second (block: a block moving over stripes and a narrow bar;
// busy: about half the picture changing in detail, as in the end-to-end benchmark; text: a character
// typed a frame; scroll: a photo scrolling 4 rows a frame over the whole display; box: a 320x240 box
// moving on a still photo), and prints:
//   moving    frames a second the pipeline delivered, CPU per frame and in % of one core (this process
//             less the drawing client's thread and the benchmark's own main thread, which only waits),
//             the bit rate; and the phase's start and end on CLOCK_MONOTONIC, to cut a perf profile
//             to it (docs/encoder-profile.md)
//   latency   a single change on a still display until its encoded payload is ready: p50, p99
//   still     CPU in % of one core while nothing changes
//   split     the same moving picture through the capture and the encoder driven here, per picture:
//             capture (taken → delivered: damage, pointer, MIT-SHM copy), conversion (BGRA → I420),
//             x264 (to the payload), and in all picture taken → payload ready; the share of rows
//             converted, CPU, fps, and x264's PSNR and SSIM of its pictures against their input (what
//             the tablet decodes is the same picture), the share encoded at lowered detail. Four ways
//             side by side, taking turns every half second: every row converted, only the changed rows
//             (both on one thread), the product's settings before the quantiser was reused and the
//             detail adapted ("before"), and the product's settings. The ways encode different pictures
//             of the same animation, so their PSNR differs by a few tenths of a dB even with the same
//             settings.
// then runs `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency ...` over the same
// region for the same time with the same animation, and prints its frames a second, CPU and bit rate.
// The X server's own work (MIT-SHM copies) counts for neither side. Last, one "goals" line: CPU a picture
// against ffmpeg's, pictures a second, the product's host latency in the split phase and its PSNR against
// the way before. bench/goals.sh runs this for every picture but the block, and the end-to-end benchmark.

#include "BenchMeasure.h"
#include "MovingPictures.h"
#include "Wait.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "display/VideoEncoder.h"
#include "display/VirtualDisplayManager.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/X11ScreenCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <sched.h>
#include <span>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmora;
using namespace velmora::bench;

namespace {

enum class Motion { Block, Busy, Text, Scroll, Box };

const char* motionName(Motion motion) {
    switch (motion) {
    case Motion::Busy:
        return "busy";
    case Motion::Text:
        return "text";
    case Motion::Scroll:
        return "scroll";
    case Motion::Box:
        return "box";
    case Motion::Block:
        break;
    }
    return "block";
}

// CPU seconds of another process so far (user + system), from /proc.
double childCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the command: state is field 3, utime 14, stime 15 (1-based, in the whole line).
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The 1, 5 and 15 minute load averages.
QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "?";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? fields[0] + " " + fields[1] + " " + fields[2] : QByteArray("?");
}

// Cores this process may run on (taskset), which the drawing client, the X server and ffmpeg share.
int coresAllowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// What a picture is judged by: the most CPU a picture against ffmpeg's, the fewest pictures a second.
struct Goal {
    double cpuRatio = 0.6;
    int picturesPerSecond = 60;
};

Goal goalFor(Motion motion) {
    return motion == Motion::Box ? Goal{0.4, 60} : Goal{};
}

// Moves a block and scrolls a band of stripes over the display from its own X connection and thread.
class Animator {
  public:
    Animator(const QString& displayName, QRect rootRect, Motion motion) : m_rect(rootRect) {
        m_thread = std::jthread([this, displayName, motion](std::stop_token stop) {
            QString why;
            auto connection = x11::XcbConnection::open(displayName, &why);
            if (!connection) return;
            test::TestWindow window(*connection, m_rect, 0, 0x203040);
            for (int s = 0; s < 16; ++s)
                window.fill(QRect(s * m_rect.width() / 16, 0, m_rect.width() / 16, m_rect.height()),
                            uint32_t(0x101828 + s * 0x080604));
            const xcb_gcontext_t gc = xcb_generate_id(connection->get());
            xcb_create_gc(connection->get(), gc, window.id(), 0, nullptr);
            std::unique_ptr<Photo> photo;
            if (motion == Motion::Scroll || motion == Motion::Box)
                photo = std::make_unique<Photo>(connection->get(), window.id(), gc, m_rect.size());
            BoxOnPhoto box;
            m_ready = true;
            for (int i = 0; !stop.stop_requested(); ++i) {
                if (m_paused) {
                    if (m_pendingChange.exchange(false)) {
                        window.fill(QRect(40 + (i % 10) * 60, 40, 48, 48),
                                    uint32_t(0x10000 * (i % 200) + 0x40));
                        m_changedAt = SteadyClock::now();
                        m_changeDone = true;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    m_threadCpu = threadCpuSeconds();
                    continue;
                }
                if (motion == Motion::Busy) {
                    drawBusyFrame(connection->get(), window, gc, m_rect.size(), i);
                } else if (motion == Motion::Text) {
                    typeCharacter(window, i);
                } else if (motion == Motion::Scroll) {
                    drawScrollingPhoto(connection->get(), window.id(), gc, *photo, m_rect.size(), i);
                } else if (motion == Motion::Box) {
                    box.draw(connection->get(), window.id(), gc, *photo, m_rect.size(), i);
                } else {
                    const int block = 256;
                    const int x = (i * 16) % (m_rect.width() - block),
                              y = (i * 9) % (m_rect.height() - block);
                    window.fill(QRect(m_lastBlock), 0x203040);
                    m_lastBlock = QRect(x, y, block, block);
                    window.fill(m_lastBlock, uint32_t(0xf0c020 ^ (i * 0x010203)));
                    window.fill(QRect((i * 8) % m_rect.width(), m_rect.height() - 200, 64, 200),
                                uint32_t(i * 0x030507));
                }
                m_threadCpu = threadCpuSeconds();
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
    }

    bool ready() const { return m_ready; }
    void setPaused(bool paused) { m_paused = paused; }
    // One small change while paused; returns when the server has drawn it, with the time it did.
    SteadyClock::time_point change() {
        m_changeDone = false;
        m_pendingChange = true;
        while (!m_changeDone)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return m_changedAt;
    }
    double cpuSeconds() const { return m_threadCpu; }

  private:
    QRect m_rect;
    QRect m_lastBlock;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_pendingChange{false};
    std::atomic<bool> m_changeDone{false};
    SteadyClock::time_point m_changedAt;
    std::atomic<double> m_threadCpu{0};
    std::jthread m_thread;
};

void sleepMs(int ms) {
    test::spinEventLoop(ms);
}

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One way of encoding in the split phase, and what it measured.
struct SplitWay {
    const char* name = "";
    VideoEncoderTuning tuning;
    std::unique_ptr<VideoEncoder> encoder;
    std::vector<double> capture, conversion, x264, total, psnr, ssim;
    double rowShare = 0; // sum over pictures of the share of rows converted
    int lowered = 0;     // pictures encoded with lowered detail
    double cpu = 0, seconds = 0;
    qint64 bytes = 0;
    bool missed = true; // pictures went to another way since this one's last
    SteadyClock::time_point payloadAt;
};

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

// What the summary takes from the split phase: the product's way and today's before it.
struct SplitResult {
    double productP50 = 0, productP99 = 0, productPsnr = 0, beforePsnr = 0, beforeP99 = 0, productSsim = 0;
};

// The capture and the encoder driven here on the display, with per-picture times; the ways take turns.
SplitResult splitPhase(const QString& displayName, QRect rect, const Animator& animator, int seconds) {
    QString why;
    auto configuration = x11::X11DisplayConfiguration::open(displayName, &why);
    uint32_t displayID = 0;
    for (const ActiveDisplay& d : configuration->activeDisplays(16))
        if (d.bounds == rect) displayID = d.displayID;
    SplitWay ways[4];
    ways[0].name = "every row";
    ways[0].tuning.convertChangedRowsOnly = ways[0].tuning.markUnchangedMacroblocks = false;
    ways[0].tuning.conversionThreads = 1;
    ways[1].name = "changed rows";
    ways[1].tuning.markUnchangedMacroblocks = false;
    ways[1].tuning.conversionThreads = 1;
    for (SplitWay& way : std::span(ways, 2)) {
        way.tuning.quantiserEstimateEvery = 1;
        way.tuning.detail = VideoEncoderTuning::Detail::Full;
    }
    ways[2].name = "before";
    ways[2].tuning.quantiserEstimateEvery = 1;
    ways[2].tuning.detail = VideoEncoderTuning::Detail::Full;
    ways[3].name = "product";
    for (SplitWay& way : ways)
        way.tuning.measureQuality = true; // the same cost for every way
    std::mutex mutex;
    std::size_t current = 0;
    x11::X11ScreenCapture capture(displayName);
    CaptureError error;
    auto stream = capture.start(
        displayID, {},
        [&](const CapturedPicture& picture) {
            const auto delivered = SteadyClock::now();
            std::lock_guard lock(mutex);
            SplitWay& way = ways[current];
            for (SplitWay& other : ways)
                if (&other != &way) other.missed = true;
            if (!way.encoder) {
                way.encoder = std::make_unique<VideoEncoder>(picture.width, picture.height, way.tuning);
                way.encoder->onEncodedData = [&way](QByteArray payload) {
                    way.payloadAt = SteadyClock::now();
                    way.bytes += payload.size();
                };
            }
            const bool whole = std::exchange(way.missed, false);
            const int top = whole ? 0 : std::clamp(picture.changedTop, 0, picture.height);
            const int bottom =
                whole ? picture.height : std::clamp(picture.changedBottom, top, picture.height);
            const auto start = SteadyClock::now();
            way.encoder->encode(
                BgraPicture{picture.bgra, picture.stride, picture.width, picture.height, top, bottom},
                picture.timestamp);
            const auto conversion = way.encoder->lastConversionTime();
            const SteadyClock::time_point taken(picture.timestamp);
            way.capture.push_back(ms(delivered - taken));
            way.conversion.push_back(ms(conversion));
            way.x264.push_back(ms(way.payloadAt - start - conversion));
            way.total.push_back(ms(way.payloadAt - taken));
            way.psnr.push_back(way.encoder->lastPsnr());
            way.ssim.push_back(way.encoder->lastSsim());
            way.lowered += way.encoder->detailLowered() ? 1 : 0;
            way.rowShare += way.tuning.convertChangedRowsOnly ? double(bottom - top) / picture.height : 1.0;
        },
        &error);
    if (!stream) {
        std::printf("split    capture could not start: %s\n", qPrintable(error.description));
        return {};
    }
    // Every encoder made and settled, then counting starts.
    for (std::size_t k = 0; k < std::size(ways); ++k) {
        {
            std::lock_guard lock(mutex);
            current = k;
        }
        sleepMs(500);
    }
    {
        std::lock_guard lock(mutex);
        for (SplitWay& way : ways) {
            way.capture.clear(), way.conversion.clear(), way.x264.clear(), way.total.clear();
            way.psnr.clear(), way.ssim.clear();
            way.rowShare = 0;
            way.lowered = 0;
            way.bytes = 0;
        }
    }
    for (int turn = 0; turn < seconds * 2; ++turn) {
        for (std::size_t k = 0; k < std::size(ways); ++k) {
            {
                std::lock_guard lock(mutex);
                current = (std::size_t(turn) + k) % std::size(ways);
            }
            const double cpu0 = processCpuSeconds(), drawCpu0 = animator.cpuSeconds(),
                         mainCpu0 = threadCpuSeconds();
            const auto t0 = SteadyClock::now();
            sleepMs(500);
            std::lock_guard lock(mutex);
            SplitWay& way = ways[current];
            way.seconds += std::chrono::duration<double>(SteadyClock::now() - t0).count();
            way.cpu += processCpuSeconds() - cpu0 - (animator.cpuSeconds() - drawCpu0) -
                       (threadCpuSeconds() - mainCpu0);
        }
    }
    stream->stop();
    for (const SplitWay& way : ways) {
        const double frames = double(way.total.size());
        std::printf(
            "split    %-12s %5.1f fps  rows %5.1f %%  capture p50 %5.2f  conversion p50 %5.2f  x264 p50 "
            "%5.2f  all p50 %5.2f p99 %5.2f ms  %5.2f ms CPU/frame  %5.1f %% of a core  %5.2f Mbit/s  "
            "PSNR %5.2f dB  SSIM %.4f  detail lowered %5.1f %%\n",
            way.name, frames / way.seconds, frames > 0 ? way.rowShare * 100 / frames : 0.0,
            percentile(way.capture, 0.5), percentile(way.conversion, 0.5), percentile(way.x264, 0.5),
            percentile(way.total, 0.5), percentile(way.total, 0.99),
            frames > 0 ? way.cpu * 1000 / frames : 0.0, way.cpu * 100 / way.seconds,
            double(way.bytes) * 8 / way.seconds / 1e6, mean(way.psnr), mean(way.ssim),
            frames > 0 ? way.lowered * 100 / frames : 0.0);
    }
    const SplitWay& before = ways[2];
    const SplitWay& product = ways[std::size(ways) - 1];
    return {percentile(product.total, 0.5),
            percentile(product.total, 0.99),
            mean(product.psnr),
            mean(before.psnr),
            percentile(before.total, 0.99),
            mean(product.ssim)};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10;
    QSize size(2048, 1536);
    Motion motion = Motion::Block;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return std::fprintf(stderr, "--size WxH\n"), 2;
            size = QSize(w, h);
        } else if (!std::strcmp(argv[i], "--picture") && i + 1 < argc) {
            ++i;
            motion = Motion::Block;
            for (Motion m : {Motion::Busy, Motion::Text, Motion::Scroll, Motion::Box})
                if (!std::strcmp(argv[i], motionName(m))) motion = m;
        } else {
            seconds = std::max(2, atoi(argv[i]));
        }
    }

    QString why;
    auto server = test::XServer::startDummyXorg(&why);
    if (!server) {
        std::fprintf(stderr, "no dummy Xorg: %s\n", qPrintable(why));
        return 1;
    }
    auto backend = x11::X11Desktop::open(server->displayName(), &why);
    auto configuration = x11::X11DisplayConfiguration::open(server->displayName(), &why);
    x11::X11ScreenCapture capture(server->displayName());
    QTemporaryDir settingsDir;
    QSettings defaults(settingsDir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    if (!backend || !configuration) {
        std::fprintf(stderr, "X11 services: %s\n", qPrintable(why));
        return 1;
    }
    {
        // The pointer rests on the main display.
        auto c = x11::XcbConnection::open(server->displayName(), &why);
        xcb_warp_pointer(c->get(), XCB_NONE, c->root(), 0, 0, 0, 0, 10, 10);
        xcb_flush(c->get());
    }

    DisplayPlatform platform;
    platform.desktop = backend.get();
    platform.defaults = &defaults;
    Payloads payloads;
    auto manager = std::make_unique<VirtualDisplayManager>(
        size.width(), size.height(), QStringLiteral("Velmora iPad"), platform,
        FrameSink{[&](QByteArray payload) { payloads.add(payload); }, {}});
    const double firstPictureMs = timeToFirstPicture(*manager, payloads, 20000);
    if (firstPictureMs < 0) {
        std::fprintf(stderr, "no picture came: %s\n", qPrintable(manager->status()));
        return 1;
    }
    std::printf("time to first picture: %.1f ms (display asked for -> first encoded picture)\n",
                firstPictureMs);
    const QRect rect = *manager->virtualDisplayBounds();
    std::printf("display %s: %dx%d at (%d, %d), %s picture, %d s per phase, %d cores of %ld, load %s\n",
                qPrintable(server->displayName()), rect.width(), rect.height(), rect.x(), rect.y(),
                motionName(motion), seconds, coresAllowed(), sysconf(_SC_NPROCESSORS_ONLN),
                loadAverage().constData());

    Animator animator(server->displayName(), rect, motion);
    test::waitUntil([&] { return animator.ready(); }, 10000);
    sleepMs(1000); // warm up: encoder made, rate control settled

    // What the summary at the end compares.
    double velmoraFps = 0, velmoraCpuPerFrame = 0, velmoraCore = 0, ffmpegFps = 0, ffmpegCpuPerFrame = 0,
           ffmpegCore = 0;

    // Moving picture.
    {
        const size_t frames0 = payloads.count();
        const qint64 bytes0 = payloads.byteCount();
        const double cpu0 = processCpuSeconds(), drawCpu0 = animator.cpuSeconds(),
                     mainCpu0 = threadCpuSeconds();
        const auto t0 = SteadyClock::now();
        sleepMs(seconds * 1000);
        const auto t1 = SteadyClock::now();
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        const double cpu =
            processCpuSeconds() - cpu0 - (animator.cpuSeconds() - drawCpu0) - (threadCpuSeconds() - mainCpu0);
        const double frames = double(payloads.count() - frames0);
        // The steady clock is CLOCK_MONOTONIC: perf record -k CLOCK_MONOTONIC, then perf report --time.
        std::printf("velmora  moving phase from %.3f to %.3f s (CLOCK_MONOTONIC)\n",
                    std::chrono::duration<double>(t0.time_since_epoch()).count(),
                    std::chrono::duration<double>(t1.time_since_epoch()).count());
        velmoraFps = frames / elapsed;
        velmoraCpuPerFrame = frames > 0 ? cpu * 1000 / frames : 0.0;
        velmoraCore = cpu * 100 / elapsed;
        std::printf("velmora  moving   %6.1f fps  %6.2f ms CPU/frame  %5.1f %% of a core  %5.2f Mbit/s\n",
                    frames / elapsed, frames > 0 ? cpu * 1000 / frames : 0.0, cpu * 100 / elapsed,
                    double(payloads.byteCount() - bytes0) * 8 / elapsed / 1e6);
    }

    // Single changes on a still display.
    animator.setPaused(true);
    sleepMs(300);
    {
        std::vector<double> latencies;
        std::mt19937 random(7);
        const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
        while (SteadyClock::now() < end) {
            const size_t before = payloads.count();
            const auto changed = animator.change();
            if (!test::waitUntil([&] { return payloads.count() > before; }, 2000)) continue;
            latencies.push_back(std::chrono::duration<double, std::milli>(payloads.last() - changed).count());
            sleepMs(20 + int(random() % 30)); // off the capture's rhythm
        }
        std::printf(
            "velmora  latency  %zu changes  p50 %.2f ms  p99 %.2f ms  (change drawn -> payload ready)\n",
            latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));
    }

    // Still picture.
    {
        sleepMs(300);
        const size_t frames0 = payloads.count();
        const double cpu0 = processCpuSeconds(), drawCpu0 = animator.cpuSeconds(),
                     mainCpu0 = threadCpuSeconds();
        const auto t0 = SteadyClock::now();
        sleepMs(seconds * 1000 / 2);
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cpu =
            processCpuSeconds() - cpu0 - (animator.cpuSeconds() - drawCpu0) - (threadCpuSeconds() - mainCpu0);
        std::printf("velmora  still    %6.1f fps  %5.2f %% of a core\n",
                    double(payloads.count() - frames0) / elapsed, cpu * 100 / elapsed);
    }

    // Where the time goes, with the capture and the encoder driven here.
    animator.setPaused(false);
    manager->stopCapture();
    const SplitResult split = splitPhase(server->displayName(), rect, animator, seconds);

    // The same region and animation through ffmpeg's x11grab and libx264.
    {
        QProcess ffmpeg;
        ffmpeg.setProgram(QStringLiteral("ffmpeg"));
        const QString input =
            QStringLiteral("%1+%2,%3").arg(server->displayName()).arg(rect.x()).arg(rect.y());
        ffmpeg.setArguments({"-hide_banner",
                             "-nostats",
                             "-progress",
                             "pipe:2",
                             "-f",
                             "x11grab",
                             "-framerate",
                             "60",
                             "-video_size",
                             QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
                             "-i",
                             input,
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-tune",
                             "zerolatency",
                             "-profile:v",
                             "main",
                             "-pix_fmt",
                             "yuv420p",
                             "-bf",
                             "0",
                             "-g",
                             "30",
                             "-b:v",
                             "5M",
                             "-f",
                             "h264",
                             "-"});
        qint64 outBytes = 0;
        QByteArray errText;
        QObject::connect(&ffmpeg, &QProcess::readyReadStandardOutput,
                         [&] { outBytes += ffmpeg.readAllStandardOutput().size(); });
        QObject::connect(&ffmpeg, &QProcess::readyReadStandardError,
                         [&] { errText += ffmpeg.readAllStandardError(); });
        ffmpeg.start();
        if (!ffmpeg.waitForStarted(5000)) {
            std::printf("ffmpeg   could not start: %s\n", qPrintable(ffmpeg.errorString()));
            return 0;
        }
        auto lastFrame = [&] {
            const qsizetype at = errText.lastIndexOf("\nframe=");
            return at < 0
                       ? 0
                       : errText.mid(at + 7, errText.indexOf('\n', at + 1) - at - 7).trimmed().toLongLong();
        };
        sleepMs(2000); // warm up
        for (const bool moving : {true, false}) {
            animator.setPaused(!moving);
            sleepMs(300);
            const qint64 frames0 = lastFrame();
            const qint64 bytes0 = outBytes;
            const double cpu0 = childCpuSeconds(ffmpeg.processId());
            const auto t0 = SteadyClock::now();
            sleepMs((moving ? seconds : seconds / 2) * 1000);
            const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
            const double cpu = childCpuSeconds(ffmpeg.processId()) - cpu0;
            const double frames = double(lastFrame() - frames0);
            if (moving) {
                ffmpegFps = frames / elapsed;
                ffmpegCpuPerFrame = frames > 0 ? cpu * 1000 / frames : 0.0;
                ffmpegCore = cpu * 100 / elapsed;
            }
            std::printf("ffmpeg   %s  %6.1f fps  %6.2f ms CPU/frame  %5.1f %% of a core  %5.2f Mbit/s\n",
                        moving ? "moving" : "still ", frames / elapsed,
                        frames > 0 ? cpu * 1000 / frames : 0.0, cpu * 100 / elapsed,
                        double(outBytes - bytes0) * 8 / elapsed / 1e6);
        }
        ffmpeg.write("q");
        ffmpeg.closeWriteChannel();
        if (!ffmpeg.waitForFinished(5000)) ffmpeg.kill();
        std::printf(
            "ffmpeg   latency  not measured: x11grab encodes every tick, so a change cannot be told apart\n");
    }
    // The figures the encoder work is judged by, in one place: the moving picture's CPU against ffmpeg's
    // in the same run, its pictures a second, the host latency of the product's way in the split phase
    // (picture taken -> payload ready) and its PSNR and SSIM against the way before.
    const Goal goal = goalFor(motion);
    std::printf(
        "goals    %s %dx%d on %d cores  CPU/picture velmora/ffmpeg %.2f (%% of a core %.2f; goal <= %.2f)  "
        "%.1f pictures/s (ffmpeg %.1f; goal >= %d)  host latency p50 %.2f p99 %.2f ms (before p99 "
        "%.2f)  PSNR %.2f dB (before %.2f: %+.2f)  SSIM %.4f\n",
        motionName(motion), rect.width(), rect.height(), coresAllowed(),
        ffmpegCpuPerFrame > 0 ? velmoraCpuPerFrame / ffmpegCpuPerFrame : 0.0,
        ffmpegCore > 0 ? velmoraCore / ffmpegCore : 0.0, goal.cpuRatio, velmoraFps, ffmpegFps,
        goal.picturesPerSecond, split.productP50, split.productP99, split.beforeP99, split.productPsnr,
        split.beforePsnr, split.productPsnr - split.beforePsnr, split.productSsim);
    std::printf("load at the end %s\n", loadAverage().constData());
    manager.reset();
    return 0;
}

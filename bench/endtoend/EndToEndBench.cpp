// A change drawn on the virtual display until the simulated tablet has decoded a picture showing it.
//
//   cmake --build <build dir> --target endtoend_bench && <build dir>/bench/endtoend/endtoend_bench [seconds]
//       [--size WxH] [--window]
//
// Needs root (it starts a dummy Xorg). Runs the real velmora binary headless with --stats, the usbmuxd
// simulator and velmora-device (2048x1536 or the given size, probing a small square) on loopback. With
// --window velmora runs with its window open on the dummy Xorg's main display instead of headless. Every ~100
// ms the benchmark paints the square a new colour and notes the time the server had drawn it; the tablet's
// frame events say when it decoded a picture and what colour the square had there (CLOCK_MONOTONIC on
// both sides). Two pictures, each for the given time (default 10 s):
//   busy   large areas change every 1/60 s besides the square
//   text   only small changes: a character cell typed at a caret, and the square
// For each it prints end-to-end p50/p99, the host latency velmora reports (--stats, change captured →
// payload ready, mean of its 1-s figures), frames a second and bit rate as received, and the PSNR of the
// tablet's last picture against the screen once the picture stands still, and velmora's memory (VmRSS,
// and VmHWM: the most it ever held).

#include "ChangeLatency.h"
#include "DeviceSim.h"
#include "MovingPictures.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr QRect kSquare(64, 64, 48, 48); // display coordinates
constexpr QRect kProbe(80, 80, 16, 16);  // inside the square, clear of its blurred edges
constexpr uint32_t kColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

// PSNR over R, G and B of the decoded picture against the display as the server holds it.
double psnr(const QImage& decoded, xcb_connection_t* c, xcb_window_t root, QRect rect) {
    auto image =
        x11::reply(xcb_get_image_reply, c,
                   xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(rect.x()), int16_t(rect.y()),
                                 uint16_t(rect.width()), uint16_t(rect.height()), ~0u));
    if (!image || decoded.size() != rect.size()) return 0;
    const uint8_t* screen = xcb_get_image_data(image.get());
    const QImage rgb = decoded.convertToFormat(QImage::Format_RGB32);
    double squared = 0;
    for (int y = 0; y < rect.height(); ++y) {
        const uint8_t* s = screen + size_t(y) * size_t(rect.width()) * 4;
        const uint8_t* d = rgb.constScanLine(y);
        for (int x = 0; x < rect.width() * 4; ++x) {
            if (x % 4 == 3) continue;
            const double diff = double(s[x]) - double(d[x]);
            squared += diff * diff;
        }
    }
    const double mse = squared / (double(rect.width()) * rect.height() * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// VmRSS and VmHWM of a process in MiB.
std::pair<double, double> residentMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    double rss = 0, peak = 0;
    if (!status.open(QIODevice::ReadOnly)) return {0, 0};
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2) continue;
        if (fields[0] == "VmRSS:") rss = fields[1].toDouble() / 1024;
        if (fields[0] == "VmHWM:") peak = fields[1].toDouble() / 1024;
    }
    return {rss, peak};
}

struct Change {
    qint64 drawnAt;
    uint32_t rgb;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10;
    QSize tablet(2048, 1536);
    bool withWindow = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return std::fprintf(stderr, "--size WxH\n"), 2;
            tablet = QSize(w, h);
        } else if (!std::strcmp(argv[i], "--window")) {
            withWindow = true;
        } else {
            seconds = std::max(2, atoi(argv[i]));
        }
    }

    QString why;
    auto x = XServer::startDummyXorg(&why);
    if (!x) {
        std::fprintf(stderr, "no dummy Xorg: %s\n", qPrintable(why));
        return 1;
    }
    auto config = x11::X11DisplayConfiguration::open(x->displayName(), &why);
    UsbmuxSim mux;
    if (!config || !mux.start({}, &why)) {
        std::fprintf(stderr, "stand: %s\n", qPrintable(why));
        return 1;
    }
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.expectCleanExit = false;
    options.args = {"--screen", QStringLiteral("%1x%2").arg(tablet.width()).arg(tablet.height()), "--probe",
                    QStringLiteral("%1,%2,%3x%4")
                        .arg(kProbe.x())
                        .arg(kProbe.y())
                        .arg(kProbe.width())
                        .arg(kProbe.height())};
    auto device = DeviceSim::start(options, &why);
    if (!device) {
        std::fprintf(stderr, "velmora-device: %s\n", qPrintable(why));
        return 1;
    }
    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", x->displayName());
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
    if (withWindow) velmora.environment().insert("QT_QPA_PLATFORM", "xcb");
    const QStringList arguments = withWindow ? QStringList{"--stats"} : QStringList{"--headless", "--stats"};
    const QString running = withWindow ? "[App] Velmora is running" : "[App] Velmora is running headless";
    if (!velmora.start(arguments, &why) ||
        !velmora.waitForLine(QRegularExpression(QRegularExpression::escape(running) + "$"))) {
        std::fprintf(stderr, "velmora: %s\n%s\n", qPrintable(why), qPrintable(velmora.output()));
        return 1;
    }
    mux.command("attach 5 2345=" + device->endpoint());
    std::optional<ActiveDisplay> display;
    waitUntil(
        [&] {
            for (const ActiveDisplay& d : config->activeDisplays(16))
                if (d.pixelSize == tablet && !d.isMain) display = d;
            return display.has_value();
        },
        30000);
    const auto firstFrame = device->waitForEvent(
        [](const QJsonObject& e) { return e["event"] == "frame" && e["decoded"].toBool(); }, 30000);
    if (!display || !firstFrame) {
        std::fprintf(stderr, "no stream:\n%s\n%s\n", qPrintable(velmora.output()),
                     qPrintable(device->output()));
        return 1;
    }
    const QRect rect = display->bounds;
    std::printf("display %s: %dx%d at (%d, %d), %d s per picture, velmora %s, loopback, shared cores: expect "
                "noise\n",
                qPrintable(x->displayName()), rect.width(), rect.height(), rect.x(), rect.y(), seconds,
                withWindow ? "with its window open" : "headless");

    auto connection = x11::XcbConnection::open(x->displayName(), &why);
    xcb_warp_pointer(connection->get(), XCB_NONE, connection->root(), 0, 0, 0, 0, 10, 10); // off the tablet
    TestWindow window(*connection, rect, 0, 0x303030);
    window.fill(QRect(QPoint(0, 0), rect.size()), 0x303030);
    const xcb_gcontext_t gc = xcb_generate_id(connection->get());
    xcb_create_gc(connection->get(), gc, window.id(), 0, nullptr);

    for (const bool busy : {true, false}) {
        spinEventLoop(1500); // settle
        qsizetype seen = device->eventCount();
        const int statsFrom = int(velmora.output().size());
        std::deque<Change> pending;
        std::vector<double> latencies;
        qint64 bytes = 0, frames = 0;
        const auto start = SteadyClock::now();
        const auto end = start + std::chrono::seconds(seconds);
        auto nextChange = start;
        int colour = 0;
        for (int i = 0; SteadyClock::now() < end; ++i) {
            if (busy)
                bench::drawBusyFrame(connection->get(), window, gc, rect.size(), i); // below the square
            else if (i % 6 == 0)
                bench::typeCharacter(window, i / 6);
            if (SteadyClock::now() >= nextChange) {
                const uint32_t rgb = kColours[colour++ % std::size(kColours)];
                window.fill(kSquare, rgb);
                pending.push_back({nowNs(), rgb});
                nextChange = SteadyClock::now() + std::chrono::milliseconds(90 + (i * 37) % 40);
            }
            const QList<QJsonObject> events = device->events();
            for (; seen < events.size(); ++seen) {
                const QJsonObject& e = events[seen];
                if (e["event"] != "frame") continue;
                ++frames;
                bytes += e["bytes"].toInteger();
                if (!e["decoded"].toBool()) continue;
                const qint64 decodedAt = e["decodedAt"].toString().toLongLong();
                const QColor probe(e["probe"].toString());
                // A later change shown first means the earlier one was never seen on its own.
                while (!pending.empty() && decodedAt > pending.front().drawnAt) {
                    auto match = std::find_if(pending.begin(), pending.end(), [&](const Change& c) {
                        return decodedAt > c.drawnAt && bench::nearColour(probe, c.rgb);
                    });
                    if (match == pending.end()) break;
                    latencies.push_back(double(decodedAt - match->drawnAt) / 1e6);
                    pending.erase(pending.begin(), match + 1);
                }
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();

        // Host latency as velmora itself reports it while streaming.
        std::vector<double> host;
        static const QRegularExpression stats(QStringLiteral("\\[Stats\\] (\\d+) fps \u00B7 (\\d+) ms"));
        for (auto it = stats.globalMatch(velmora.output().mid(statsFrom)); it.hasNext();)
            host.push_back(it.next().captured(2).toDouble());
        double hostMean = 0;
        for (double h : host)
            hostMean += h / double(host.size());

        // Quality of the picture the tablet ends on.
        spinEventLoop(1000);
        const QString png = device->tempPath() + "/last.png";
        double quality = 0;
        if (device->command("snapshot " + png).ok)
            quality = psnr(QImage(png), connection->get(), connection->root(), rect);

        const auto [rss, peak] = residentMiB(velmora.processId());
        std::printf(
            "%s  end to end  %zu changes  p50 %6.2f ms  p99 %6.2f ms   host (--stats) %5.1f ms over %zu "
            "reports   %5.1f fps  %5.2f Mbit/s  PSNR %.1f dB   RSS %.0f MiB (peak %.0f)\n",
            busy ? "busy" : "text", latencies.size(), bench::percentile(latencies, 0.5),
            bench::percentile(latencies, 0.99), hostMean, host.size(), double(frames) / elapsed,
            double(bytes) * 8 / elapsed / 1e6, quality, rss, peak);
    }
    mux.command("detach 5");
    velmora.stop();
    return 0;
}

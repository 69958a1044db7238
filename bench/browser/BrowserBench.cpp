// A change drawn on the virtual display until a browser page has decoded a picture showing it, beside the
// same for the simulated tablet over USB.
//
//   cmake --build <build dir> --target browser_bench && taskset -c 0,1 <build
//   dir>/bench/browser/browser_bench
//       [seconds]
//
// Needs root (a dummy Xorg), Debian's chromium and tests/browser's npm packages (scripts/bootstrap.sh). Runs
// the real velmora binary headless with browser displays on; page.mjs opens the pairing address in Chromium
// with a 2048x1536 viewport, and the page tells when each picture came out and what colour a probed square
// had there. Then a simulated tablet of 2048x1536 is plugged in over USB (usbmux-sim, velmora-device) and
// takes the display. Every ~100 ms the benchmark paints the square a new colour and notes when the server
// had drawn it. For each path two pictures, each for the given time (default 10 s):
//   busy   large areas change every 1/60 s besides the square
//   text   only small changes: a character cell typed at a caret, and the square
// and for each change-to-decoded p50/p99 and pictures decoded a second, beside the goals.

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
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <sched.h>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr QSize kSize(2048, 1536);
constexpr QRect kSquare(64, 64, 48, 48); // display coordinates
constexpr QRect kProbe(80, 80, 16, 16);  // inside the square, clear of its blurred edges
constexpr uint32_t kColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};

double realtimeMs() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) /
           1000;
}

double monotonicMs() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch())
                      .count()) /
           1000;
}

// One picture decoded at the far end, in the clock of its path's nowMs.
struct Shown {
    double atMs;
    QColor colour;
};

// Where pictures are decoded: its clock and the pictures decoded since last asked.
struct Path {
    const char* name;
    std::function<double()> nowMs;
    std::function<std::vector<Shown>()> take;
};

struct Figures {
    size_t changes = 0;
    double p50 = 0, p99 = 0, perSecond = 0;
};

struct Canvas {
    xcb_connection_t* connection;
    TestWindow* window;
    xcb_gcontext_t gc;
};

struct Change {
    double drawnMs;
    uint32_t rgb;
};

// Matches the pictures shown to the changes drawn: a later change shown first means the earlier one was
// never seen on its own.
void match(std::deque<Change>& pending, const Shown& shown, std::vector<double>& latencies) {
    while (!pending.empty() && shown.atMs > pending.front().drawnMs) {
        auto found = std::find_if(pending.begin(), pending.end(), [&](const Change& c) {
            return shown.atMs > c.drawnMs && bench::nearColour(shown.colour, c.rgb);
        });
        if (found == pending.end()) break;
        latencies.push_back(shown.atMs - found->drawnMs);
        pending.erase(pending.begin(), found + 1);
    }
}

Figures measure(const Path& path, const Canvas& canvas, bool busy, int seconds) {
    spinEventLoop(1500); // settle
    path.take();
    std::deque<Change> pending;
    std::vector<double> latencies;
    size_t pictures = 0;
    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextChange = start;
    int colour = 0;
    for (int i = 0; SteadyClock::now() < end; ++i) {
        if (busy)
            bench::drawBusyFrame(canvas.connection, *canvas.window, canvas.gc, kSize, i); // below the square
        else if (i % 6 == 0)
            bench::typeCharacter(*canvas.window, i / 6);
        if (SteadyClock::now() >= nextChange) {
            const uint32_t rgb = kColours[colour++ % std::size(kColours)];
            canvas.window->fill(kSquare, rgb); // fill() waits until the server has drawn it
            pending.push_back({path.nowMs(), rgb});
            nextChange = SteadyClock::now() + std::chrono::milliseconds(90 + (i * 37) % 40);
        }
        QCoreApplication::processEvents();
        for (const Shown& shown : path.take()) {
            ++pictures;
            match(pending, shown, latencies);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return {latencies.size(), bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.99),
            double(pictures) / elapsed};
}

void report(const Path& path, bool busy, const Figures& f) {
    if (busy)
        std::printf(
            "%-8s busy  %4zu changes  p50 %6.2f ms  p99 %6.2f ms  %5.1f pictures/s   (goal >= 55/s)\n",
            path.name, f.changes, f.p50, f.p99, f.perSecond);
    else
        std::printf(
            "%-8s text  %4zu changes  p50 %6.2f ms  p99 %6.2f ms  %5.1f pictures/s   (goals p50 <= 12 "
            "ms, p99 <= 30 ms)\n",
            path.name, f.changes, f.p50, f.p99, f.perSecond);
    std::fflush(stdout);
}

// The benchmark's Chromium on the page: page.mjs, run by the Node.js tests/browser pins where it is.
class BrowserPage {
  public:
    bool open(const QString& address, QString* why) {
        const QString source = QStringLiteral(VELMORA_SOURCE_DIR);
        const QString pinned = source + "/tests/browser/node_modules/.bin/node";
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QFileInfo(pinned).isExecutable() ? pinned : QStringLiteral("node"),
                        {source + "/bench/browser/page.mjs", address, QString::number(kSize.width()),
                         QString::number(kSize.height()),
                         QStringLiteral("%1,%2,%3x%4")
                             .arg(kProbe.x())
                             .arg(kProbe.y())
                             .arg(kProbe.width())
                             .arg(kProbe.height())});
        if (!waitUntil([&] { return read(), m_ready || m_process.state() == QProcess::NotRunning; }, 60000) ||
            !m_ready) {
            *why = QStringLiteral("page.mjs did not open the page");
            return false;
        }
        return true;
    }
    ~BrowserPage() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) m_process.kill();
    }

    std::vector<Shown> take() {
        read();
        return std::exchange(m_shown, {});
    }

  private:
    void read() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line == "READY") m_ready = true;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.contains("at")) m_shown.push_back({o["at"].toDouble(), QColor(o["colour"].toString())});
        }
    }

    QProcess m_process;
    bool m_ready = false;
    std::vector<Shown> m_shown;
};

int coresToRunOn() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

bool waitForDisplay(x11::X11DisplayConfiguration& config, QRect* bounds) {
    return waitUntil(
        [&] {
            for (const ActiveDisplay& d : config.activeDisplays(16))
                if (d.pixelSize == kSize && !d.isMain) *bounds = d.bounds;
            return !bounds->isEmpty();
        },
        30000);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    QString why;
    auto x = XServer::startDummyXorg(&why);
    auto config = x ? x11::X11DisplayConfiguration::open(x->displayName(), &why) : nullptr;
    UsbmuxSim mux;
    if (!config || !mux.start({}, &why)) return std::fprintf(stderr, "stand: %s\n", qPrintable(why)), 1;

    QTcpServer probe; // a free port
    probe.listen(QHostAddress::LocalHost);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", x->displayName());
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
    static const QRegularExpression pairing(QStringLiteral("^Pair a browser: https://[^/]+/(#\\S+)$"));
    const auto line = velmora.start({"--headless", "--browser-displays", "on", "--browser-port", port}, &why)
                          ? velmora.waitForLine(pairing, 20000)
                          : std::nullopt;
    if (!line)
        return std::fprintf(stderr, "velmora: %s\n%s\n", qPrintable(why), qPrintable(velmora.output())), 1;

    BrowserPage page;
    QRect bounds;
    if (!page.open("https://127.0.0.1:" + port + "/" + pairing.match(*line).captured(1), &why) ||
        !waitForDisplay(*config, &bounds))
        return std::fprintf(stderr, "no browser display: %s\n%s\n", qPrintable(why),
                            qPrintable(velmora.output())),
               1;
    std::printf(
        "display %dx%d at (%d, %d), %d s per picture, velmora headless, loopback, on %d cores (taskset); "
        "a shared machine: expect noise\n",
        bounds.width(), bounds.height(), bounds.x(), bounds.y(), seconds, coresToRunOn());

    auto connection = x11::XcbConnection::open(x->displayName(), &why);
    xcb_warp_pointer(connection->get(), XCB_NONE, connection->root(), 0, 0, 0, 0, 10, 10); // off the display
    TestWindow window(*connection, bounds, 0, 0x303030);
    window.fill(QRect(QPoint(0, 0), bounds.size()), 0x303030);
    const xcb_gcontext_t gc = xcb_generate_id(connection->get());
    xcb_create_gc(connection->get(), gc, window.id(), 0, nullptr);
    const Canvas canvas{connection->get(), &window, gc};

    const Path browser{"browser", realtimeMs, [&] { return page.take(); }};
    for (const bool busy : {true, false})
        report(browser, busy, measure(browser, canvas, busy, seconds));

    // The tablet over USB takes the display from the page; same size, same window.
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.expectCleanExit = false;
    options.args = {"--screen", QStringLiteral("%1x%2").arg(kSize.width()).arg(kSize.height()), "--probe",
                    QStringLiteral("%1,%2,%3x%4")
                        .arg(kProbe.x())
                        .arg(kProbe.y())
                        .arg(kProbe.width())
                        .arg(kProbe.height())};
    auto device = DeviceSim::start(options, &why);
    if (!device || !mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok") ||
        !device->waitForEvent(
            [](const QJsonObject& e) { return e["event"] == "frame" && e["decoded"].toBool(); }, 30000))
        return std::fprintf(stderr, "no tablet stream: %s\n%s\n", qPrintable(why),
                            qPrintable(velmora.output())),
               1;
    qsizetype seen = device->eventCount();
    const Path usb{"USB", monotonicMs, [&] {
                       std::vector<Shown> shown;
                       const QList<QJsonObject> events = device->events();
                       for (; seen < events.size(); ++seen) {
                           const QJsonObject& e = events[seen];
                           if (e["event"] == "frame" && e["decoded"].toBool())
                               shown.push_back({double(e["decodedAt"].toString().toLongLong()) / 1e6,
                                                QColor(e["probe"].toString())});
                       }
                       return shown;
                   }};
    for (const bool busy : {true, false})
        report(usb, busy, measure(usb, canvas, busy, seconds));
    mux.command("detach 5");
    velmora.stop();
    return 0;
}

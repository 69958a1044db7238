// Velmora's resident memory while it streams a busy picture to the simulated tablet: headless, with its main
// window open, after the window is closed, and once more opened and closed (what a close gives back must
// not creep up).
//
//   cmake --build <build dir> --target memory_bench && <build dir>/bench/memory/memory_bench [seconds]
//       [--size WxH] [--smaps]
//
// Needs root (it starts a dummy Xorg). Runs the real velmora binary (headless, then with its window on the
// dummy Xorg's main display through xcb, with whatever Qt Quick backend velmora picks itself), the usbmuxd
// simulator and velmora-device (2048x1536 or the given size) on loopback. Each phase streams for the given
// time (default 8 s) and prints VmRSS at its end, the median of the last three 1-s readings, how much of the
// process's memory is anonymous (and how much of that sits in transparent huge pages), file pages and
// shared memory at that moment, and VmHWM.
// The window is closed the way a window manager's close button does it, and opened again by a second launch.
// With --smaps each phase also lists where the memory is: resident MiB by mapping (heap, anonymous, each
// library), the largest first, and the sizes of the largest anonymous mappings (x264's frames, the encoder's
// picture).

#include "DeviceSim.h"
#include "MovingPictures.h"
#include "TopLevelWindows.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A field of a /proc/PID file of "Name: value kB" lines (status, smaps_rollup) in MiB.
double fieldMiB(qint64 pid, const char* file, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == field + ':') return fields[1].toDouble() / 1024;
    }
    return 0;
}

double statusMiB(qint64 pid, const QByteArray& field) {
    return fieldMiB(pid, "status", field);
}

struct Stand {
    std::unique_ptr<XServer> x;
    std::unique_ptr<x11::X11DisplayConfiguration> config;
    UsbmuxSim mux;
    std::unique_ptr<DeviceSim> device;
    QSize tablet;
};

// Paints the busy picture on the tablet's display for the given time, about 60 times a second, reading the
// process's VmRSS every second; the median of the last three readings.
double streamFor(const Stand& stand, QRect rect, int seconds, qint64 pid) {
    QString why;
    auto connection = x11::XcbConnection::open(stand.x->displayName(), &why);
    TestWindow window(*connection, rect, 0, 0x303030);
    const xcb_gcontext_t gc = xcb_generate_id(connection->get());
    xcb_create_gc(connection->get(), gc, window.id(), 0, nullptr);
    std::vector<double> readings;
    const auto start = SteadyClock::now();
    auto nextReading = start + std::chrono::seconds(1);
    for (int i = 0; SteadyClock::now() < start + std::chrono::seconds(seconds); ++i) {
        bench::drawBusyFrame(connection->get(), window, gc, rect.size(), i);
        if (SteadyClock::now() >= nextReading) {
            readings.push_back(statusMiB(pid, "VmRSS"));
            nextReading += std::chrono::seconds(1);
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    if (readings.size() > 3) readings.erase(readings.begin(), readings.end() - 3);
    std::sort(readings.begin(), readings.end());
    return readings.empty() ? 0 : readings[readings.size() / 2];
}

// Starts velmora, attaches the tablet and waits for its display and the first decoded picture.
std::optional<QRect> startStreaming(Stand& stand, VelmoraProcess& velmora, bool headless) {
    QString why;
    velmora.environment().insert("DISPLAY", stand.x->displayName());
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + stand.mux.socketPath());
    if (!headless) velmora.environment().insert("QT_QPA_PLATFORM", "xcb");
    const QString running = headless ? "[App] Velmora is running headless" : "[App] Velmora is running";
    if (!velmora.start(headless ? QStringList{"--headless"} : QStringList{}, &why) ||
        !velmora.waitForLine(QRegularExpression(QRegularExpression::escape(running) + "$"))) {
        std::fprintf(stderr, "velmora: %s\n%s\n", qPrintable(why), qPrintable(velmora.output()));
        return std::nullopt;
    }
    const qsizetype seen = stand.device->eventCount();
    stand.mux.command("attach 5 2345=" + stand.device->endpoint());
    std::optional<QRect> rect;
    waitUntil(
        [&] {
            for (const ActiveDisplay& d : stand.config->activeDisplays(16))
                if (d.pixelSize == stand.tablet && !d.isMain) rect = d.bounds;
            return rect.has_value();
        },
        30000);
    const bool decoded = waitUntil(
        [&] {
            const QList<QJsonObject> events = stand.device->events();
            for (qsizetype i = seen; i < events.size(); ++i)
                if (events[i]["event"] == "frame" && events[i]["decoded"].toBool()) return true;
            return false;
        },
        30000);
    if (!rect || !decoded) {
        std::fprintf(stderr, "no stream:\n%s\n%s\n", qPrintable(velmora.output()),
                     qPrintable(stand.device->output()));
        return std::nullopt;
    }
    return rect;
}

void stopStreaming(Stand& stand, VelmoraProcess& velmora) {
    stand.mux.command("detach 5");
    velmora.stop();
}

bool listMappings = false;

// Resident kB by what is mapped (a file's name, [heap], or anonymous), from /proc/PID/smaps.
void printMappings(qint64 pid) {
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly)) return;
    QMap<QByteArray, double> residentKiB;
    QByteArray current, range;
    std::vector<std::pair<double, QByteArray>> anonymous; // each anonymous mapping: resident kB, range
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields[0].isEmpty()) continue;
        if (fields[0].contains('-') && !fields[0].endsWith(':')) {
            current = fields.size() >= 6 ? fields[5].split('/').last() : QByteArray("[anonymous]");
            range = fields[0];
        } else if (fields[0] == "Rss:" && fields.size() >= 2) {
            residentKiB[current] += fields[1].toDouble();
            if (current == "[anonymous]") anonymous.push_back({fields[1].toDouble(), range});
        }
    }
    std::sort(anonymous.rbegin(), anonymous.rend());
    std::printf("    largest anonymous mappings (MiB):");
    for (size_t i = 0; i < anonymous.size() && i < 12; ++i)
        std::printf(" %.1f", anonymous[i].first / 1024);
    std::printf("\n");
    std::vector<std::pair<double, QByteArray>> sorted;
    for (auto it = residentKiB.cbegin(); it != residentKiB.cend(); ++it)
        sorted.push_back({it.value(), it.key()});
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < 14; ++i)
        std::printf("    %7.1f MiB  %s\n", sorted[i].first / 1024, sorted[i].second.constData());
}

void print(const char* phase, double rss, qint64 pid) {
    // Anonymous memory is the process's own; file pages (its libraries' code) are shared and clean.
    std::printf("%-32s VmRSS %6.1f MiB (anonymous %5.1f of it in huge pages %4.1f, files %5.1f, shared "
                "memory %5.1f)   "
                "VmHWM %6.1f MiB\n",
                phase, rss, statusMiB(pid, "RssAnon"), fieldMiB(pid, "smaps_rollup", "AnonHugePages"),
                statusMiB(pid, "RssFile"), statusMiB(pid, "RssShmem"), statusMiB(pid, "VmHWM"));
    if (listMappings) printMappings(pid);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 8;
    Stand stand;
    stand.tablet = QSize(2048, 1536);
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return std::fprintf(stderr, "--size WxH\n"), 2;
            stand.tablet = QSize(w, h);
        } else if (!std::strcmp(argv[i], "--smaps")) {
            listMappings = true;
        } else {
            seconds = std::max(4, atoi(argv[i]));
        }
    }

    QString why;
    stand.x = XServer::startDummyXorg(&why);
    if (!stand.x) return std::fprintf(stderr, "no dummy Xorg: %s\n", qPrintable(why)), 1;
    stand.config = x11::X11DisplayConfiguration::open(stand.x->displayName(), &why);
    if (!stand.config || !stand.mux.start({}, &why))
        return std::fprintf(stderr, "stand: %s\n", qPrintable(why)), 1;
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.expectCleanExit = false;
    options.args = {"--screen", QStringLiteral("%1x%2").arg(stand.tablet.width()).arg(stand.tablet.height())};
    stand.device = DeviceSim::start(options, &why);
    if (!stand.device) return std::fprintf(stderr, "velmora-device: %s\n", qPrintable(why)), 1;
    std::printf(
        "display %s, tablet %dx%d, busy picture, %d s a phase, loopback, shared cores: expect noise\n",
        qPrintable(stand.x->displayName()), stand.tablet.width(), stand.tablet.height(), seconds);
    std::fflush(stdout);

    {
        VelmoraProcess velmora;
        const std::optional<QRect> rect = startStreaming(stand, velmora, true);
        if (!rect) return 1;
        print("headless, streaming", streamFor(stand, *rect, seconds, velmora.processId()),
              velmora.processId());
        stopStreaming(stand, velmora);
    }

    VelmoraProcess velmora;
    const std::optional<QRect> rect = startStreaming(stand, velmora, false);
    if (!rect) return 1;
    const qint64 pid = velmora.processId();
    TopLevelWindows windows(stand.x->displayName());
    auto viewable = [&] {
        const xcb_window_t w = windows.findTopLevel("Velmora");
        return w != XCB_WINDOW_NONE && windows.isViewable(w);
    };
    if (!waitUntil(viewable, 20000)) return std::fprintf(stderr, "the window did not come up\n"), 1;
    print("window open, streaming", streamFor(stand, *rect, seconds, pid), pid);
    for (const char* phase : {"window closed, streaming", "window closed again, streaming"}) {
        windows.requestClose(windows.findTopLevel("Velmora"));
        if (!waitUntil([&] { return !viewable(); }, 10000))
            return std::fprintf(stderr, "closing did not hide the window\n"), 1;
        print(phase, streamFor(stand, *rect, seconds, pid), pid);
        if (std::strcmp(phase, "window closed again, streaming") == 0) break;
        QString out;
        velmora.runOnce({}, &out); // a second launch brings the window back
        if (!waitUntil(viewable, 20000)) return std::fprintf(stderr, "the window did not come back\n"), 1;
        print("window opened again, streaming", streamFor(stand, *rect, seconds, pid), pid);
    }
    stopStreaming(stand, velmora);
    return 0;
}

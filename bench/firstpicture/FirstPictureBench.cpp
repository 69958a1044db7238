// The time from the tablet's screen size message to its first decoded picture, on X11, and where it goes:
// on the first connection (the display is made for it) and on a reconnection (the display is there).
//
//   cmake --build <build dir> --target firstpicture_bench && <build
//   dir>/bench/firstpicture/firstpicture_bench
//       [runs] [--size WxH] [--window]
//
// Needs root (it starts a dummy Xorg). Runs the real velmora binary headless (with --window: with its
// window open on the dummy Xorg's main display, whose drawing shares the main thread), the usbmuxd simulator
// and velmora-device (2388x1668 or the given size) on loopback; each run starts velmora afresh, attaches the
// tablet and then has the tablet drop the link twice (velmora connects again by itself). All clocks are
// CLOCK_MONOTONIC: the tablet's screen-sent, frame receivedAt and decodedAt, and velmora's log lines
// (VELMORA_LOG_MONOTONIC) with its keyframe trace (velmora.display.keyframes). The stages:
//   link           the tablet's screen size sent  -> velmora's "iPad screen" line
//   display        -> "Capture started" (the display made and its capture set up; a reconnection has none)
//   first capture  -> the keyframe's picture at the encoder (reconnection: from the "iPad screen" line)
//   encoder open   -> x264 opened for the new stream (a reconnection keeps its encoder: 0)
//   first encode   -> the keyframe encoded
//   sending        -> the frame in at the tablet
//   decoding       -> decoded at the tablet
// Prints each run and the median and range of each case.

#include "DeviceSim.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr int kStages = 7;
constexpr std::array<const char*, kStages> kStageNames = {
    "link", "display", "first capture", "encoder open", "first encode", "sending", "decoding"};
using Stages = std::array<double, kStages>; // ms each

// The time (microseconds) of velmora's first line at index >= from that matches; velmora's lines start
// with it.
std::optional<qint64> lineTime(VelmoraProcess& velmora, const QRegularExpression& pattern, int from) {
    const QStringList lines = velmora.lines();
    for (int i = from; i < lines.size(); ++i) {
        if (!pattern.match(lines[i]).hasMatch()) continue;
        return lines[i].section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    return std::nullopt;
}

qint64 microseconds(const QJsonObject& event, const char* key) {
    return event[QLatin1String(key)].toString().toLongLong() / 1000;
}

// Waits for the first decoded picture of a connection that starts at event index from, and takes the
// stages from the events and from velmora's lines at index >= lineFrom. Empty when something is missing.
std::optional<Stages> measure(DeviceSim& device, VelmoraProcess& velmora, qsizetype from, int lineFrom,
                              bool displayMade) {
    const auto screen = device.waitForEvent("screen-sent", 30000, from);
    const auto frame = device.waitForEvent(
        [](const QJsonObject& e) { return e["event"] == "frame" && e["decoded"].toBool(); }, 30000, from);
    if (!screen || !frame) return std::nullopt;
    // The keyframe's encoded line comes right after its frame went out: wait until it is in the log.
    std::optional<qint64> encoded;
    waitUntil(
        [&] { return bool(encoded = lineTime(velmora, QRegularExpression("Keyframe encoded$"), lineFrom)); },
        5000);
    const auto heard = lineTime(velmora, QRegularExpression("\\[Velmora\\] iPad screen: "), lineFrom);
    const auto started =
        displayMade ? lineTime(velmora, QRegularExpression("\\[VirtualDisplay\\] Capture started$"), lineFrom)
                    : heard;
    const auto taken = lineTime(velmora, QRegularExpression("Keyframe picture, taken at"), lineFrom);
    const auto opened =
        displayMade ? lineTime(velmora, QRegularExpression("Keyframe encoder opened$"), lineFrom) : taken;
    if (!encoded || !heard || !started || !taken || !opened) return std::nullopt;
    const qint64 sent = microseconds(*screen, "at"), received = microseconds(*frame, "receivedAt"),
                 decoded = microseconds(*frame, "decodedAt");
    const std::array<qint64, kStages + 1> at = {sent,    *heard,   *started, *taken,
                                                *opened, *encoded, received, decoded};
    Stages stages{};
    for (int i = 0; i < kStages; ++i)
        stages[size_t(i)] = double(at[size_t(i) + 1] - at[size_t(i)]) / 1000;
    return stages;
}

double total(const Stages& s) {
    double sum = 0;
    for (double ms : s)
        sum += ms;
    return sum;
}

void printStages(const char* label, const Stages& s) {
    std::printf("%-26s %7.1f ms  =", label, total(s));
    for (int i = 0; i < kStages; ++i)
        std::printf("  %s %.1f", kStageNames[size_t(i)], s[size_t(i)]);
    std::printf("\n");
    std::fflush(stdout);
}

// The median and range of the totals, and the median of each stage.
void printSummary(const char* label, std::vector<Stages> runs) {
    if (runs.empty()) {
        std::printf("first picture, %s: no figures\n", label);
        return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> totals;
    for (const Stages& s : runs)
        totals.push_back(total(s));
    std::printf("first picture, %-13s median %6.1f ms (%.1f-%.1f over %zu runs) =", label, median(totals),
                *std::min_element(totals.begin(), totals.end()),
                *std::max_element(totals.begin(), totals.end()), runs.size());
    for (int i = 0; i < kStages; ++i) {
        std::vector<double> stage;
        for (const Stages& s : runs)
            stage.push_back(s[size_t(i)]);
        std::printf("  %s %.1f", kStageNames[size_t(i)], median(stage));
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    QSize tablet(2388, 1668);
    bool withWindow = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return std::fprintf(stderr, "--size WxH\n"), 2;
            tablet = QSize(w, h);
        } else if (!std::strcmp(argv[i], "--window")) {
            withWindow = true;
        } else {
            runs = std::max(1, atoi(argv[i]));
        }
    }

    QString why;
    auto x = XServer::startDummyXorg(&why);
    if (!x) return std::fprintf(stderr, "no dummy Xorg: %s\n", qPrintable(why)), 1;
    UsbmuxSim mux;
    if (!mux.start({}, &why)) return std::fprintf(stderr, "usbmux-sim: %s\n", qPrintable(why)), 1;
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.expectCleanExit = false;
    options.args = {"--screen", QStringLiteral("%1x%2").arg(tablet.width()).arg(tablet.height())};
    auto device = DeviceSim::start(options, &why);
    if (!device) return std::fprintf(stderr, "velmora-device: %s\n", qPrintable(why)), 1;
    std::printf("display %s, tablet %dx%d, velmora %s, loopback, shared cores: expect noise\n",
                qPrintable(x->displayName()), tablet.width(), tablet.height(),
                withWindow ? "with its window open" : "headless");

    std::vector<Stages> made, again;
    for (int run = 0; run < runs; ++run) {
        VelmoraProcess velmora;
        velmora.environment().insert("DISPLAY", x->displayName());
        velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
        velmora.environment().insert("VELMORA_LOG_MONOTONIC", "1");
        velmora.environment().insert("QT_LOGGING_RULES", "velmora.display.keyframes.debug=true");
        if (withWindow) velmora.environment().insert("QT_QPA_PLATFORM", "xcb");
        const QString running = withWindow ? "[App] Velmora is running" : "[App] Velmora is running headless";
        if (!velmora.start(withWindow ? QStringList{} : QStringList{"--headless"}, &why) ||
            !velmora.waitForLine(QRegularExpression(QRegularExpression::escape(running) + "$"))) {
            std::fprintf(stderr, "velmora: %s\n%s\n", qPrintable(why), qPrintable(velmora.output()));
            return 1;
        }
        spinEventLoop(300); // idle, as a running velmora is when a tablet comes
        qsizetype from = device->eventCount();
        int lineFrom = int(velmora.lines().size());
        mux.command("attach 5 2345=" + device->endpoint());
        const auto first = measure(*device, velmora, from, lineFrom, true);
        if (!first) {
            std::fprintf(stderr, "no first picture:\n%s\n%s\n", qPrintable(velmora.output()),
                         qPrintable(device->output()));
            return 1;
        }
        printStages("display made", *first);
        made.push_back(*first);
        for (int reconnection = 0; reconnection < 2; ++reconnection) {
            spinEventLoop(500); // streaming a still picture
            from = device->eventCount();
            lineFrom = int(velmora.lines().size());
            device->command("disconnect");
            const auto next = measure(*device, velmora, from, lineFrom, false);
            if (!next) {
                std::fprintf(stderr, "no picture after reconnecting:\n%s\n", qPrintable(velmora.output()));
                return 1;
            }
            printStages("reconnection", *next);
            again.push_back(*next);
        }
        mux.command("detach 5");
        velmora.stop();
    }
    printSummary("display made", made);
    printSummary("reconnection", again);
    return 0;
}

// How long one capture of a 2048x1536 display takes, on a private Xvfb of that size.
//
//   cmake --build <build dir> --target capture_bench && <build dir>/bench/capture/capture_bench [pictures]
//
// Prints milliseconds per capture (median and 90th percentile) for:
//   shm-get-image   the MIT-SHM request alone (what a picture costs the X server and us)
//   get-image       plain GetImage, the fallback without shared memory
//   stream          whole pictures through X11ScreenCapture, forced back to back with no rate limit,
//                   cursor drawn in: the cost of one delivered picture

#include "XServer.h"
#include "platform/x11/ShmSegment.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/XcbSupport.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 2048;
constexpr int kHeight = 1536;

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-14s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-14s %4zu captures  median %.3f ms  p90 %.3f ms\n", what, ms.size(), ms[ms.size() / 2],
                ms[ms.size() * 9 / 10]);
}

template <typename Fn> std::vector<double> timeEach(int count, Fn&& fn) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!fn()) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;

    QString why;
    auto server = test::XServer::startXvfb(&why, QSize(kWidth, kHeight));
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", qPrintable(why));
        return 1;
    }
    auto connection = x11::XcbConnection::open(server->displayName(), &why);
    if (!connection) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    xcb_connection_t* c = connection->get();
    const xcb_window_t root = connection->root();

    auto segment = x11::ShmSegment::create(c, size_t(kWidth) * kHeight * 4);
    if (segment) {
        report("shm-get-image", timeEach(pictures, [&] {
                   return x11::reply(xcb_shm_get_image_reply, c,
                                     xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0)) !=
                          nullptr;
               }));
    } else {
        std::printf("shm-get-image  unavailable (no MIT-SHM)\n");
    }
    report("get-image", timeEach(pictures, [&] {
               return x11::reply(xcb_get_image_reply, c,
                                 xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kWidth, kHeight,
                                               ~0u)) != nullptr;
           }));

    x11::X11ScreenCapture capture(server->displayName());
    std::vector<CapturableDisplay> displays;
    CaptureError error;
    if (!capture.capturableScreens(&displays, &error) || displays.empty()) {
        std::fprintf(stderr, "no display to capture: %s\n", qPrintable(error.description));
        return 1;
    }
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> arrivals;
    CaptureStream* running = nullptr;
    CaptureConfiguration configuration;
    configuration.maxPicturesPerSecond = 1000000; // no rate limit: measure the pictures themselves
    auto stream = capture.start(
        displays.front().displayID, configuration,
        [&](const CapturedPicture&) {
            std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
            if (running) running->forceNextPicture();
            done.notify_all();
        },
        &error);
    if (!stream) {
        std::fprintf(stderr, "capture failed: %s\n", qPrintable(error.description));
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        running = stream.get();
        running->forceNextPicture();
        done.wait_for(lock, std::chrono::seconds(60), [&] { return int(arrivals.size()) > pictures; });
        running = nullptr;
    }
    stream->stop();
    std::vector<double> ms;
    for (size_t i = 1; i < arrivals.size(); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    report("stream", ms);
    return 0;
}

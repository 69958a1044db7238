// Everything the tablet may send, through ConnectionManager::handleReceivedFrame, with a display that
// records where touches point. Checked: every point is finite and on the display (fractions 0 to 1); the
// log keeps a bounded number of lines and bytes; the text that reaches the system log holds no control
// characters and stays short.

#include "FuzzSupport.h"
#include "SystemLog.h"
#include "core/TouchSurface.h"
#include "link/ConnectionManager.h"
#include "link/LinkLog.h"

#include <ManualClock.h>
#include <algorithm>
#include <cmath>
#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

using namespace velmora;
using velmora::fuzz::forgetSystemLog;
using velmora::fuzz::systemLog;

namespace {

constexpr qsizetype kLineBound = LinkLog::kMaxLineLength;

// The display the touches act on: records the points, as fractions of the display.
struct Recorder : TouchSurface {
    bool hasDisplay = true;
    std::vector<QPointF> points;
    bool pointAt(QPointF fraction) override {
        points.push_back(fraction);
        return hasDisplay;
    }
    bool click() override { return hasDisplay; }
};

const uint32_t kTypes[] = {100, 102, 103, 104, 105, 106, 200, 201};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    Recorder surface;
    surface.hasDisplay = in.ConsumeBool();
    auto clock = std::make_shared<velmora::test::ManualClock>();
    ConnectionDependencies deps;
    deps.clock = clock;
    deps.touches = &surface;
    deps.computerName = [] { return QStringLiteral("fuzz"); };
    {
        ConnectionManager manager(std::move(deps));
        while (in.remaining_bytes() > 0) {
            const uint32_t type = in.ConsumeBool()
                                      ? kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]
                                      : in.ConsumeIntegral<uint32_t>();
            QByteArray payload;
            if (type == 201 && in.ConsumeBool()) {
                // A touch built from raw floats: NaN, infinities and huge values come often.
                payload.resize(9);
                payload[0] = char(in.ConsumeIntegral<uint8_t>());
                const uint32_t x = in.ConsumeIntegral<uint32_t>(), y = in.ConsumeIntegral<uint32_t>();
                std::memcpy(payload.data() + 1, &x, 4);
                std::memcpy(payload.data() + 5, &y, 4);
            } else if (in.ConsumeBool()) {
                // Read straight into the payload: a string of libFuzzer's helper reserves all that is left of
                // the input (up to 4 KiB) for every message, which cost a seventh of the time.
                payload.resize(
                    qsizetype(std::min(in.ConsumeIntegralInRange<size_t>(0, 4096), in.remaining_bytes())));
                payload.resize(qsizetype(in.ConsumeData(payload.data(), size_t(payload.size()))));
                // Many short lines in one message, as a hostile tablet would send.
                if (in.ConsumeBool()) payload = payload.repeated(in.ConsumeIntegralInRange(1, 400));
                if (payload.isNull()) payload = QByteArray("", 0);
            }
            manager.handleReceivedFrame(type, payload);
        }
        clock->advance(1);
        QCoreApplication::sendPostedEvents();

        for (const QPointF& point : surface.points) {
            FUZZ_CHECK(std::isfinite(point.x()) && std::isfinite(point.y()), "a point that is not finite");
            FUZZ_CHECK(point.x() >= 0 && point.x() <= 1 && point.y() >= 0 && point.y() <= 1,
                       "(%g, %g) off the display", point.x(), point.y());
        }
        const QString log = manager.log();
        const qsizetype lines = log.count(QLatin1Char('\n'));
        FUZZ_CHECK(lines <= ConnectionManager::kMaxLogLines, "the log holds %lld lines", (long long)lines);
        FUZZ_CHECK(log.size() <= ConnectionManager::kMaxLogLines * (kLineBound + 1),
                   "the log holds %lld characters", (long long)log.size());
        for (const QByteArray& line : systemLog()) {
            FUZZ_CHECK(line.size() <= 4 * kLineBound, "a system log line of %lld bytes",
                       (long long)line.size());
            for (char c : line)
                FUZZ_CHECK(uchar(c) >= 0x20 && c != 0x7f, "a control character (0x%02x) in the system log",
                           uchar(c));
        }
    }
    QCoreApplication::sendPostedEvents();
    forgetSystemLog();
    return 0;
}

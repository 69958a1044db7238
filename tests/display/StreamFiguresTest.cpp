// The live figures from known sequences of frames.

#include "display/StreamFigures.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Time = StreamFigures::Time;

struct Sent {
    Time takenAt;
    Time readyAt;
    std::int64_t bytes;
    bool detailLowered = false;
};

// The computed numbers are checked against expected and the text format() makes of them against
// line, so a wrong sum and a wrong wording fail separately.
struct Case {
    const char* name;
    std::vector<Sent> frames;
    int dropped;
    Time now;
    StreamFigures::Figures expected;
    const char* line;
};

// Frame i is taken at start + i * period and is ready latency later. With 60 frames at 16 666 666
// ns the last is taken at about 983.3 ms and, with 7 ms of latency, ready at 990.3 ms, so all of
// them count at 999 ms.
std::vector<Sent> steady(int count, Time period, Time latency, std::int64_t bytes, Time start = 0ms) {
    std::vector<Sent> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back({start + i * period, start + i * period + latency, bytes});
    return frames;
}

TEST(StreamFigures, ComputesTheFiguresOfTheLastSecond) {
    // 60 frames 1/60 s apart, 7 ms each, 10 000 bytes: 4.8 Mbit/s.
    const auto sixty = steady(60, Time(1000000000LL / 60), 7ms, 10000);
    // Latencies of 4 and 10 ms average to 7; bytes 5 000 and 15 000 average as above.
    std::vector<Sent> uneven;
    // Fifteen frames of each kind: 30 * 10 000 bytes * 8 is 2.4 Mbit. The last is taken at 957 ms
    // and ready at 967 ms, before the 990 ms the case asks about.
    for (int i = 0; i < 30; ++i) {
        const Time at = i * 33ms;
        uneven.push_back({at, at + (i % 2 ? 10ms : 4ms), i % 2 ? 15000 : 5000});
    }
    // Two seconds of frames: only the last second counts.
    auto old = steady(60, Time(1000000000LL / 60), 5ms, 50000);
    // Asked at 1999 ms, the window reaches back to 999 ms: the first of these frames is inside,
    // while the last older one, ready at about 988 ms, is outside.
    const auto recent = steady(60, Time(1000000000LL / 60), 7ms, 10000, 1s);
    old.insert(old.end(), recent.begin(), recent.end());
    // One picture of the last second at lowered detail says so; one before that window does not.
    auto loweredOnce = sixty;
    loweredOnce[30].detailLowered = true;
    auto loweredBefore = old;
    loweredBefore[10].detailLowered = true;

    // A detail flag left out of the expected figures is false. The still screen shows that drops
    // do not age: at 5 s every frame has left the window, yet the 3 drops remain.
    const Case cases[] = {
        {"sixty a second",
         sixty,
         0,
         999ms,
         {60, 7, 4.8, 0},
         "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"},
        {"uneven",
         uneven,
         2,
         990ms,
         {30, 7, 2.4, 2},
         "30 fps \u00B7 7 ms \u00B7 2.4 Mbit/s \u00B7 2 dropped"},
        {"older frames leave the window",
         old,
         0,
         1999ms,
         {60, 7, 4.8, 0},
         "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"},
        {"a still screen",
         sixty,
         3,
         5s,
         {0, 0, 0, 3},
         "0 fps \u00B7 0 ms \u00B7 0.0 Mbit/s \u00B7 3 dropped"},
        {"nothing yet", {}, 0, 0ms, {0, 0, 0, 0}, "0 fps \u00B7 0 ms \u00B7 0.0 Mbit/s \u00B7 0 dropped"},
        {"detail lowered in the window",
         loweredOnce,
         0,
         999ms,
         {60, 7, 4.8, 0, true},
         "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped \u00B7 detail lowered"},
        {"detail lowered only before the window",
         loweredBefore,
         0,
         1999ms,
         {60, 7, 4.8, 0, false},
         "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFigures figures;
        for (const Sent& s : c.frames)
            figures.addFrame(s.takenAt, s.readyAt, s.bytes, s.detailLowered);
        for (int i = 0; i < c.dropped; ++i)
            figures.addDropped();
        const auto f = figures.figures(c.now);
        EXPECT_NEAR(f.framesPerSecond, c.expected.framesPerSecond, 1e-9);
        EXPECT_NEAR(f.latencyMs, c.expected.latencyMs, 1e-9);
        EXPECT_NEAR(f.megabitsPerSecond, c.expected.megabitsPerSecond, 1e-9);
        EXPECT_EQ(f.dropped, c.expected.dropped);
        EXPECT_EQ(f.detailLowered, c.expected.detailLowered);
        EXPECT_EQ(StreamFigures::format(f), QString::fromUtf8(c.line));
    }
}

TEST(StreamFigures, FramesNotYetReadyAndAResetDoNotCount) {
    StreamFigures figures;
    figures.addFrame(0ms, 5ms, 1000);
    figures.addFrame(10ms, 500ms, 1000);
    // One frame gives 1 although only 100 ms have passed: the rate is per full second, not per
    // time elapsed.
    EXPECT_NEAR(figures.figures(100ms).framesPerSecond, 1, 1e-9) << "a frame ready later was counted";
    figures.addDropped();
    figures.reset();
    // Both frames were ready within the second before 600 ms, so without the reset they and the
    // drop would show here.
    const auto f = figures.figures(600ms);
    EXPECT_EQ(f.framesPerSecond, 0);
    EXPECT_EQ(f.dropped, 0);
}

} // namespace
} // namespace velmora

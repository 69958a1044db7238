// The last minute of figures the window draws, the colour each second gets, and the stream's quality
// choices brought into range.

#include "display/StreamHistory.h"

#include "display/StreamQuality.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Health = StreamHistory::Health;
using Sample = StreamHistory::Sample;

// A sample whose every figure tells which second it was.
Sample second(int n) {
    // second(7) is {7, 0.7, 0.07, 1}. The first three figures differ for every n and dropped
    // cycles through 0, 1 and 2, so a sample read from the wrong place does not match.
    return {double(n), double(n) / 10, double(n) / 100, n % 3};
}

TEST(StreamHistory, KeepsTheLastMinuteOldestFirst) {
    struct Case {
        const char* name;
        int added;
        // From 60 samples on this is added - 59: 61 added leaves 2 to 61, and 197 added leaves 138
        // to 197. The empty case does not use it.
        int firstKept; // the second the oldest kept sample is of
    };
    const Case cases[] = {
        {"empty", 0, 0},           {"one", 1, 1},
        {"under a minute", 59, 1}, {"a minute exactly", 60, 1},
        {"one over", 61, 2},       {"several minutes, wrapped many times", 60 * 3 + 17, 60 * 2 + 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHistory history;
        for (int n = 1; n <= c.added; ++n)
            history.add(second(n));
        const int kept = std::min(c.added, StreamHistory::kCapacity);
        // A wrong size ends the test here, since the loop below would otherwise read places that
        // hold no sample.
        ASSERT_EQ(history.size(), kept);
        for (int i = 0; i < kept; ++i) {
            const Sample expected = second(c.firstKept + i);
            EXPECT_EQ(history.at(i).framesPerSecond, expected.framesPerSecond) << "at " << i;
            EXPECT_EQ(history.at(i).latencyMs, expected.latencyMs) << "at " << i;
            EXPECT_EQ(history.at(i).megabitsPerSecond, expected.megabitsPerSecond) << "at " << i;
            EXPECT_EQ(history.at(i).dropped, expected.dropped) << "at " << i;
        }
    }
}

TEST(StreamHistory, ClearedItStartsAfresh) {
    StreamHistory history;
    // 75 is more than the 60 kept, so clear() is tried on a history that has already let its
    // oldest samples go.
    for (int n = 1; n <= 75; ++n)
        history.add(second(n));
    history.clear();
    EXPECT_EQ(history.size(), 0);
    // 500 and 501 lie outside 1 to 75, so a sample left from before cannot pass for a new one.
    history.add(second(500));
    history.add(second(501));
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history.at(0).framesPerSecond, 500);
    EXPECT_EQ(history.at(1).framesPerSecond, 501);
}

TEST(StreamHistory, ColoursASecondByDropsLatencyAndDetailAgainstTheFrameTime) {
    // About 16.7 and 33.3 ms: a latency of 20 ms is over one frame time at 60 fps but within one
    // at 30.
    const double at60 = 1000.0 / 60, at30 = 1000.0 / 30;
    struct Case {
        const char* name;
        Sample sample;
        double frameTimeMs;
        Health expected;
    };
    // Latency up to one frame time is good, up to two strained, beyond that failing. Drops are
    // measured against shown plus dropped pictures: 6 of 61 is 9.8 % and strained, 6 of 60 is a
    // tenth and failing. The worst cause decides, so one drop with 40 ms is failing. With no
    // pictures and no drops that share would be 0 / 0, and the result must still be good.
    const Case cases[] = {
        {"smooth", {60, 8, 5, 0}, at60, Health::Good},
        {"idle screen: no pictures at all", {0, 0, 0, 0}, at60, Health::Good},
        {"latency just at a frame time", {60, at60, 5, 0}, at60, Health::Good},
        {"latency over a frame time", {60, at60 + 0.1, 5, 0}, at60, Health::Strained},
        {"the same latency within a 30 fps frame", {30, 20, 5, 0}, at30, Health::Good},
        {"latency at two frame times", {60, 2 * at60, 5, 0}, at60, Health::Strained},
        {"latency over two frame times", {60, 2 * at60 + 0.1, 5, 0}, at60, Health::Failing},
        {"one dropped of 60", {59, 8, 5, 1}, at60, Health::Strained},
        {"just under a tenth dropped", {55, 8, 5, 6}, at60, Health::Strained},
        {"a tenth dropped", {54, 8, 5, 6}, at60, Health::Failing},
        {"all dropped", {0, 0, 0, 12}, at60, Health::Failing},
        {"drops and slow", {59, 40, 5, 1}, at60, Health::Failing},
        {"smooth with detail lowered to keep it so", {60, 8, 5, 0, true}, at60, Health::Strained},
        {"detail lowered and a tenth dropped", {54, 8, 5, 6, true}, at60, Health::Failing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamHistory::health(c.sample, c.frameTimeMs), c.expected);
    }
}

TEST(StreamQuality, OutOfRangeChoicesAreBroughtInAndSaidSo) {
    struct Case {
        const char* name;
        bool bitRate; // else the frame-rate cap
        int given;
        int expected;
        const char* note; // empty: in range, nothing said
    };
    // A bit rate goes to the nearer end of 2 to 20. A cap goes to the nearer of 30 and 60, and 45,
    // equally far from both, goes up. 2147483647 is the largest 32-bit int, so adding to it would
    // overflow.
    const Case cases[] = {
        {"default bit rate", true, 5, 5, ""},
        {"lowest", true, 2, 2, ""},
        {"highest", true, 20, 20, ""},
        {"below", true, 1, 2, "Bit rate 1 Mbit/s is out of range (2 to 20): using 2 Mbit/s"},
        {"negative", true, -40, 2, "Bit rate -40 Mbit/s is out of range (2 to 20): using 2 Mbit/s"},
        {"above", true, 21, 20, "Bit rate 21 Mbit/s is out of range (2 to 20): using 20 Mbit/s"},
        {"far above", true, 2147483647, 20,
         "Bit rate 2147483647 Mbit/s is out of range (2 to 20): using 20 Mbit/s"},
        {"30", false, 30, 30, ""},
        {"60", false, 60, 60, ""},
        {"0", false, 0, 30, "Frame rate cap 0 is neither 30 nor 60: using 30"},
        {"44", false, 44, 30, "Frame rate cap 44 is neither 30 nor 60: using 30"},
        {"45", false, 45, 60, "Frame rate cap 45 is neither 30 nor 60: using 60"},
        {"120", false, 120, 60, "Frame rate cap 120 is neither 30 nor 60: using 60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so text from an earlier one cannot stand in for a missing note, and a
        // value in range must leave it empty.
        QString note;
        const int result = c.bitRate ? StreamQuality::clampBitRate(c.given, &note)
                                     : StreamQuality::clampFrameRateCap(c.given, &note);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(note.toStdString(), c.note);
    }
}

} // namespace
} // namespace velmora

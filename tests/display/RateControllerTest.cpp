// The quantiser a frame against a simulated encoder: sizes that follow the quantiser (not exactly as the
// controller's model assumes), keyframes every 30 frames, pictures 1/60 s apart.

#include "display/RateController.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds period(1000000000LL / 60);
constexpr int keyframeInterval = 30;

// What a kind of picture costs: bits of a whole picture at quantiser 0, halved every 5 steps (the
// controller assumes 6), with the floor a frame never goes below (x264's headers and skipped blocks).
struct Content {
    double interBits;    // a frame whose changed rows are all new
    double keyBits;      // a keyframe
    double changedShare; // of the rows, every picture
    double floorBits = 800;
};

// The encoder's side: the size of a frame at qp, with a little deterministic noise, and what the
// picture's unchanged part was last coded at (coding it more finely costs the whole picture).
class SimulatedEncoder {
  public:
    int bytes(const Content& content, bool keyframe, int qp) {
        m_seed = m_seed * 1664525u + 1013904223u;
        const double noise = 0.85 + 0.3 * double(m_seed >> 8) / double(1u << 24);
        double bits;
        if (keyframe) {
            bits = content.keyBits * std::exp2(-qp / 5.0);
            m_pictureQp = qp;
        } else {
            bits = content.interBits * content.changedShare * std::exp2(-qp / 5.0);
            if (qp < m_pictureQp) {
                bits += content.keyBits * (std::exp2(-qp / 5.0) - std::exp2(-m_pictureQp / 5.0));
                m_pictureQp = qp;
            }
            if (content.changedShare >= 1) m_pictureQp = qp;
        }
        return int(std::max(bits, content.floorBits) * noise / 8);
    }

  private:
    std::uint32_t m_seed = 12345;
    int m_pictureQp = RateController::highestQp;
};

// Drives a controller over pictures [from, to) of content; returns the bits of the frames encoded.
struct Stream {
    RateController controller;
    SimulatedEncoder encoder;
    int picture = 0;
    int encodedSinceKeyframe = keyframeInterval;
    int skipped = 0;
    int encoded = 0;
    int largestQpStep = 0;
    int lastQp = -1;
    double largestFrameBits = 0;

    Stream(int kbit) : controller(kbit, 60, 1000, 2388 * 1668) {}

    double pictures(const Content& content, int count) {
        double bits = 0;
        for (int end = picture + count; picture < end; ++picture) {
            const auto at = picture * period;
            const bool keyframe = encodedSinceKeyframe >= keyframeInterval;
            const std::optional<int> qp = controller.quantiserFor(at, keyframe, content.changedShare);
            if (!qp) {
                ++skipped;
                continue;
            }
            EXPECT_GE(*qp, RateController::lowestQp);
            EXPECT_LE(*qp, RateController::highestQp);
            const int size = encoder.bytes(content, keyframe, *qp);
            controller.encoded(at, keyframe, *qp, content.changedShare, size);
            encodedSinceKeyframe = keyframe ? 1 : encodedSinceKeyframe + 1;
            bits += 8.0 * size;
            largestFrameBits = std::max(largestFrameBits, 8.0 * size);
            ++encoded;
        }
        return bits;
    }
};

struct SteadyCase {
    std::string name;
    Content content;
    int kbit;
    // The bit rate over the last 5 of 10 s is within 10 % of the setting, or (content too easy to
    // fill the rate even at the finest quantiser) below it.
    bool fillsTheRate;
    bool skips; // even the highest quantiser is too big for the rate
};

void PrintTo(const SteadyCase& c, std::ostream* os) {
    *os << c.name << " at " << c.kbit << " kbit/s";
}

class SteadyPictureTest : public testing::TestWithParam<SteadyCase> {};

// A steady kind of picture: the rate settles at the setting within a few seconds, with no pictures
// skipped unless the highest quantiser cannot keep it.
TEST_P(SteadyPictureTest, BitRateSettlesAtTheSetting) {
    const SteadyCase& c = GetParam();
    Stream run(c.kbit);
    run.pictures(c.content, 300);
    const int skippedBefore = run.skipped;
    const double mbit = run.pictures(c.content, 300) / 5 / 1e6;
    const double setting = c.kbit / 1000.0;
    RecordProperty("mbit_per_s", std::to_string(mbit));
    if (c.fillsTheRate) {
        EXPECT_NEAR(mbit, setting, 0.1 * setting);
    } else {
        EXPECT_LT(mbit, 1.1 * setting);
    }
    EXPECT_LE(run.controller.fullnessAt(run.picture * period), run.controller.capacity());
    if (c.skips) {
        EXPECT_GT(run.skipped - skippedBefore, 30) << "of 300 pictures";
        EXPECT_GT(run.encoded, 60) << "the frame rate drops, pictures still come";
    } else {
        EXPECT_EQ(run.skipped, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SteadyPictureTest,
    testing::Values(
        // Every row changing, fits 5 Mbit/s around quantiser 30.
        SteadyCase{"BusyAt5Mbit", {5.3e6, 2.7e7, 1.0}, 5000, true, false},
        SteadyCase{"BusyAt20Mbit", {5.3e6, 2.7e7, 1.0}, 20000, true, false},
        // A window dragged: a quarter of the rows.
        SteadyCase{"WindowAt5Mbit", {5.3e6, 2.7e7, 0.25}, 5000, true, false},
        // Typed text: two character rows; the page gets finer until the finest quantiser.
        SteadyCase{"TextAt5Mbit", {5.3e6, 2.7e7, 0.01}, 5000, false, false},
        // Every pixel changing at the lowest rate: even the highest quantiser is twice the budget.
        SteadyCase{"BusyBeyondTheHighestQuantiser", {5.3e6, 2.7e7, 1.0, 70000}, 2000, true, true}),
    [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

// One busy frame among typed text: it comes out far larger than predicted (~0.9 s of the link), the
// pictures after it are skipped or coarse only until the link has taken it, then the text goes on.
TEST(RateController, SuddenBusyFrameIsPaidBackWithinASecondAndAHalf) {
    Stream run(5000);
    const Content text{5.3e6, 2.7e7, 0.01};
    const Content busy{5.3e7, 2.7e7, 1.0};
    run.pictures(text, 120);
    const double before = run.controller.fullnessAt(run.picture * period);
    run.pictures(busy, 1);
    const double after = run.controller.fullnessAt(run.picture * period);
    EXPECT_GT(after - before, 0.2 * run.controller.capacity()) << "the busy frame should be a surprise";
    run.pictures(text, 90);
    EXPECT_LT(run.controller.fullnessAt(run.picture * period), 0.5 * run.controller.capacity());
    const int skippedBefore = run.skipped;
    run.pictures(text, 120);
    EXPECT_EQ(run.skipped, skippedBefore) << "text again, nothing skipped";
}

// The buffer over full: pictures are skipped while it is, and every picture is encoded again once
// the content fits the rate.
TEST(RateController, OverFullBufferSkipsThenResumes) {
    Stream run(2000);
    const Content tooBusy{5.3e6, 2.7e7, 1.0, 70000}; // ~2x the budget at the highest quantiser
    const Content light{5.3e6, 2.7e7, 0.05};
    run.pictures(tooBusy, 240);
    EXPECT_GT(run.skipped, 60);
    const double capacity = run.controller.capacity();
    EXPECT_LE(run.controller.fullnessAt(run.picture * period), capacity);
    // While the buffer holds more than its capacity no picture is encoded.
    RateController full(2000, 60, 1000, 2388 * 1668);
    full.encoded(0ns, true, 40, 1.0, int(1.5 * capacity / 8));
    EXPECT_FALSE(full.quantiserFor(period, false, 0.05).has_value());
    EXPECT_TRUE(full.quantiserFor(2s, false, 0.05).has_value()) << "drained by then";

    run.pictures(light, 60); // the buffer empties
    const int skippedBefore = run.skipped, encodedBefore = run.encoded;
    run.pictures(light, 120);
    EXPECT_EQ(run.skipped, skippedBefore);
    EXPECT_EQ(run.encoded - encodedBefore, 120);
}

} // namespace
} // namespace velmora

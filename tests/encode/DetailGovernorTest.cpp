// When the encoder spends less detail to keep the frame-rate cap, and when it returns to full detail.

#include "encode/DetailGovernor.h"

#include <gtest/gtest.h>
#include <vector>

namespace velmora {
namespace {

using Duration = DetailGovernor::Duration;

// A stretch of pictures that each took the same share of the budget.
struct Stretch {
    double share;
    int pictures;
};

// Feeds the stretches; returns whether detail was lowered after each picture.
std::vector<bool> feed(DetailGovernor& governor, const std::vector<Stretch>& stretches) {
    std::vector<bool> lowered;
    for (const Stretch& stretch : stretches)
        for (int i = 0; i < stretch.pictures; ++i) {
            const bool before = governor.detailLowered();
            const bool changed = governor.encoded(
                Duration(static_cast<Duration::rep>(stretch.share * double(governor.budget().count()))));
            EXPECT_EQ(changed, governor.detailLowered() != before) << "picture " << lowered.size();
            lowered.push_back(governor.detailLowered());
        }
    return lowered;
}

// The first picture at which the state is `lowered` from then on to the end, or -1.
int settledAt(const std::vector<bool>& states, bool lowered) {
    int at = -1;
    for (int i = int(states.size()) - 1; i >= 0 && states[std::size_t(i)] == lowered; --i)
        at = i;
    return at;
}

constexpr int kAveraged = DetailGovernor::kAveragedPictures;
constexpr int kCalm = DetailGovernor::kCalmPictures;

TEST(DetailGovernor, LowersAndRaisesWithHysteresis) {
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        bool loweredAtEnd;
        // The final state is reached in [notBefore, by]; by < 0: not looked at.
        int notBefore = 0, by = -1;
    };
    const Case cases[] = {
        {"within budget: full detail throughout", {{0.9, 600}}, false, 0, 0},
        {"one slow keyframe among fast pictures", {{0.3, 20}, {3.0, 1}, {0.3, 40}}, false, 0, 0},
        {"over budget: lowered once the average is", {{0.4, 20}, {1.3, 40}}, true, 21, 20 + 2 * kAveraged},
        {"over budget from the first picture: after a full average",
         {{1.5, 40}},
         true,
         kAveraged - 1,
         kAveraged - 1},
        {"lowered, then between calm and budget: stays lowered",
         {{1.5, 20}, {0.7, 2000}},
         true,
         kAveraged - 1,
         kAveraged - 1},
        {"lowered, then calm: full detail again",
         {{1.5, 20}, {0.2, 200}},
         false,
         20 + kCalm,
         20 + kCalm + 2 * kAveraged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetailGovernor governor(60);
        const std::vector<bool> states = feed(governor, c.stretches);
        EXPECT_EQ(states.back(), c.loweredAtEnd);
        if (c.by < 0) continue;
        const int at = settledAt(states, c.loweredAtEnd);
        EXPECT_GE(at, c.notBefore);
        EXPECT_LE(at, c.by);
    }
}

TEST(DetailGovernor, ReturnsOnlyAfterACalmSecond) {
    DetailGovernor governor(60);
    feed(governor, {{1.5, 20}});
    ASSERT_TRUE(governor.detailLowered());
    // The average falls below the calm share a few pictures into the calm; from then on a second's worth.
    const std::vector<bool> states = feed(governor, {{0.1, 200}});
    const int raisedAt = settledAt(states, false);
    ASSERT_GT(raisedAt, 0);
    EXPECT_GE(raisedAt, kCalm - 1);
    EXPECT_LE(raisedAt, kCalm + 2 * kAveraged);
    // A busy picture in the calm starts the count again.
    DetailGovernor interrupted(60);
    feed(interrupted, {{1.5, 20}});
    const std::vector<bool> again = feed(interrupted, {{0.1, kCalm - 5}, {5.0, 1}, {0.1, kCalm - 5}});
    EXPECT_TRUE(again.back());
}

TEST(DetailGovernor, WaitsLongerAfterARaiseItHadToTakeBack) {
    // A picture that needs the lower detail: over budget at full, calm at lowered. Each swing back
    // doubles the calm needed, up to a bound, so the swings come further and further apart.
    DetailGovernor governor(60);
    std::vector<int> calmBeforeRaise;
    for (int swing = 0; swing < 7; ++swing) {
        feed(governor, {{1.5, 20}});
        ASSERT_TRUE(governor.detailLowered());
        int pictures = 0;
        while (governor.detailLowered() && pictures < 10000) {
            governor.encoded(governor.budget() / 5);
            ++pictures;
        }
        calmBeforeRaise.push_back(pictures);
    }
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_GT(calmBeforeRaise[i], calmBeforeRaise[i - 1] * 3 / 2) << "swing " << i;
    EXPECT_GE(calmBeforeRaise.back(), DetailGovernor::kMaxCalmPictures);
    EXPECT_LE(calmBeforeRaise.back(), DetailGovernor::kMaxCalmPictures + 2 * kAveraged);
}

TEST(DetailGovernor, BudgetFollowsTheFrameRateCap) {
    const Duration at60 = DetailGovernor(60).budget(), at30 = DetailGovernor(30).budget();
    EXPECT_EQ(at30.count(), 2 * at60.count());
    EXPECT_NEAR(double(at60.count()) / 1e6, 1000.0 / 60 * DetailGovernor::kBudgetShare, 0.01);
    // A picture that is too slow for 60 fits 30.
    DetailGovernor governor(60);
    governor.setFrameRateCap(30);
    feed(governor, {{0.9, 100}});
    EXPECT_FALSE(governor.detailLowered());
    for (int i = 0; i < 100; ++i)
        governor.encoded(at60 * 3 / 2);
    EXPECT_FALSE(governor.detailLowered());
}

} // namespace
} // namespace velmora

// The letterbox every mirrored screen goes through: where the picture lies on the tablet, where a touch
// lands on the monitor, and the scaled picture's bars.

#include "platform/Letterbox.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace velmora {
namespace {

TEST(Letterbox, FitsThePictureWholeAndCentred) {
    struct Case {
        const char* name;
        QSize source, target;
        QRect picture;
    };
    const Case cases[] = {
        {"wider monitor: bars above and below", {1440, 900}, {1024, 768}, {0, 64, 1024, 640}},
        {"16:9 on a 4:3 tablet, scaled up", {1920, 1080}, {2048, 1536}, {0, 192, 2048, 1152}},
        {"portrait monitor: bars left and right", {768, 1024}, {1024, 768}, {224, 0, 576, 768}},
        {"same aspect, scaled up: no bars", {800, 600}, {2048, 1536}, {0, 0, 2048, 1536}},
        {"same size: no bars", {1024, 768}, {1024, 768}, {0, 0, 1024, 768}},
        {"a sliver still gets a pixel", {1, 1000}, {100, 100}, {49, 0, 1, 100}},
        {"no source: all bar", {0, 0}, {1024, 768}, {}},
        {"no target: nothing", {1440, 900}, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Letterbox box = Letterbox::fit(c.source, c.target);
        EXPECT_EQ(box.picture, c.picture);
        if (!c.picture.isEmpty()) {
            EXPECT_TRUE(QRect(QPoint(), c.target).contains(box.picture)) << "the picture stays on the target";
        }
    }
}

TEST(Letterbox, MapsTouchesThroughThePictureAndDropsThoseOnABar) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        QSize source, target;
        QPointF touch;
        std::optional<QPointF> onSource;
    };
    const Case cases[] = {
        {"centre to centre", {1440, 900}, {1024, 768}, {0.5, 0.5}, QPointF(0.5, 0.5)},
        {"top bar", {1440, 900}, {1024, 768}, {0.5, 0.02}, std::nullopt},
        {"bottom bar", {1440, 900}, {1024, 768}, {0.5, 0.98}, std::nullopt},
        {"bottom-right corner is bar", {1440, 900}, {1024, 768}, {1.0, 1.0}, std::nullopt},
        {"first row of the picture", {1440, 900}, {1024, 768}, {0.0, 64.0 / 767}, QPointF(0.0, 0.0)},
        {"last row of the picture", {1440, 900}, {1024, 768}, {1.0, 703.0 / 767}, QPointF(1.0, 1.0)},
        {"three quarters across", {1440, 900}, {1024, 768}, {0.75, 0.5}, QPointF(0.75, 0.5)},
        {"portrait: left bar", {768, 1024}, {1024, 768}, {0.1, 0.5}, std::nullopt},
        {"portrait: right bar", {768, 1024}, {1024, 768}, {0.9, 0.5}, std::nullopt},
        {"portrait: centre", {768, 1024}, {1024, 768}, {0.5, 0.5}, QPointF(0.5, 0.5)},
        {"no bars: corners stay corners", {800, 600}, {2048, 1536}, {1.0, 0.0}, QPointF(1.0, 0.0)},
        {"beyond the screen is clamped to it", {800, 600}, {2048, 1536}, {1.5, -0.5}, QPointF(1.0, 0.0)},
        {"not a number", {1440, 900}, {1024, 768}, {nan, 0.5}, std::nullopt},
        {"no source", {0, 0}, {1024, 768}, {0.5, 0.5}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QPointF> mapped = Letterbox::fit(c.source, c.target).sourceFraction(c.touch);
        ASSERT_EQ(mapped.has_value(), c.onSource.has_value());
        if (!mapped) continue;
        // Within a pixel of the monitor.
        EXPECT_NEAR(mapped->x(), c.onSource->x(), 1.0 / c.source.width());
        EXPECT_NEAR(mapped->y(), c.onSource->y(), 1.0 / c.source.height());
    }
}

// A picture of two colours side by side, as a capture delivers it (with a wider stride than its rows).
struct TwoHalves {
    int width, height, stride;
    std::vector<uint8_t> bytes;
    TwoHalves(int w, int h, uint32_t left, uint32_t right) : width(w), height(h), stride(w * 4 + 64) {
        bytes.assign(size_t(stride) * h, 0x55);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                std::memcpy(&bytes[size_t(y) * stride + size_t(x) * 4], x < w / 2 ? &left : &right, 4);
    }
    CapturedPicture picture() const {
        CapturedPicture p;
        p.bgra = bytes.data();
        p.stride = stride;
        p.width = width;
        p.height = height;
        return p;
    }
};

uint32_t pixelAt(const CapturedPicture& p, int x, int y) {
    uint32_t value;
    std::memcpy(&value, p.bgra + size_t(y) * p.stride + size_t(x) * 4, 4);
    return value;
}

// libyuv's bilinear filter may take a channel of 255 to 253: each channel within 3 of the colour's.
::testing::AssertionResult near(uint32_t actual, uint32_t expected) {
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int((actual >> shift) & 0xff) - int((expected >> shift) & 0xff)) > 3)
            return ::testing::AssertionFailure() << std::hex << actual << " is not " << expected;
    return ::testing::AssertionSuccess();
}

TEST(LetterboxScaler, ScalesIntoBlackBarsAndFollowsANewSourceSize) {
    constexpr uint32_t kBlack = 0xff000000, kRed = 0xffff0000, kBlue = 0xff0000ff;
    LetterboxScaler scaler(QSize(1024, 768));
    struct Case {
        const char* name;
        QSize source;
        QRect picture; // where the picture must lie on the tablet
    };
    // The second source size follows the first in the same scaler: the old picture's place must become bar.
    const Case cases[] = {
        {"wide monitor", {1440, 900}, {0, 64, 1024, 640}},
        {"portrait monitor after it", {600, 800}, {224, 0, 576, 768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TwoHalves source(c.source.width(), c.source.height(), kRed, kBlue);
        const CapturedPicture out = scaler.scale(source.picture());
        ASSERT_NE(out.bgra, nullptr);
        ASSERT_EQ(out.width, 1024);
        ASSERT_EQ(out.height, 768);
        EXPECT_EQ(out.changedTop, 0);
        EXPECT_GE(out.changedBottom, 768);
        const QRect r = c.picture;
        // Bars: just outside the picture on each side it does not fill, and the corners.
        for (QPoint bar : {QPoint(0, 0), QPoint(1023, 767), QPoint(r.left() - 1, r.center().y()),
                           QPoint(r.right() + 1, r.center().y()), QPoint(r.center().x(), r.top() - 1),
                           QPoint(r.center().x(), r.bottom() + 1)}) {
            if (r.contains(bar) || !QRect(0, 0, 1024, 768).contains(bar)) continue;
            EXPECT_EQ(pixelAt(out, bar.x(), bar.y()), kBlack) << bar.x() << "," << bar.y() << " is bar";
        }
        // The picture: its left half red and its right half blue, up to its edges.
        EXPECT_TRUE(near(pixelAt(out, r.left(), r.top()), kRed));
        EXPECT_TRUE(near(pixelAt(out, r.left() + r.width() / 4, r.center().y()), kRed));
        EXPECT_TRUE(near(pixelAt(out, r.right() - r.width() / 4, r.center().y()), kBlue));
        EXPECT_TRUE(near(pixelAt(out, r.right(), r.bottom()), kBlue));
    }
    EXPECT_EQ(scaler.scale(CapturedPicture{}).bgra, nullptr) << "no source, no picture";
}

} // namespace
} // namespace velmora

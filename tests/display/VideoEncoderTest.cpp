#include "display/VideoEncoder.h"

#include "H264TestDecoder.h"

#include <QStringList>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libyuv/compare.h>
#include <libyuv/convert_from_argb.h>
#include <string>
#include <thread>
#include <vector>

using velmora::BgraPicture;
using velmora::VideoEncoder;
using velmora::VideoEncoderTuning;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::microseconds framePeriod{16667}; // capture runs at up to 60 pictures a second

// A smooth gradient with two rectangles moving across it; rows padded beyond width * 4 bytes to
// prove the encoder honours the stride.
struct TestPicture {
    int width, height, stride;
    std::vector<std::uint8_t> bgra;

    TestPicture(int w, int h, int frame) : width(w), height(h), stride(w * 4 + 64) {
        bgra.resize(std::size_t(stride) * h);
        const int rw = std::max(w / 8, 1), rh = std::max(h / 8, 1);
        const int ax = (frame * 24) % std::max(w - rw, 1), ay = (frame * 12) % std::max(h - rh, 1);
        const int bx = w - rw - (frame * 16) % std::max(w - rw, 1), by = (h - rh) / 2;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* p = bgra.data() + std::size_t(y) * stride;
            for (int x = 0; x < w; ++x, p += 4) {
                p[0] = std::uint8_t(x * 255 / w);
                p[1] = std::uint8_t(y * 255 / h);
                p[2] = std::uint8_t(96 + (x + y) * 64 / (w + h));
                p[3] = 255;
                if (x >= ax && x < ax + rw && y >= ay && y < ay + rh) {
                    p[0] = 240, p[1] = 240, p[2] = 32;
                } else if (x >= bx && x < bx + rw && y >= by && y < by + rh) {
                    p[0] = 20, p[1] = 40, p[2] = 220;
                }
            }
        }
    }

    BgraPicture view() const { return {bgra.data(), stride, width, height}; }
};

// PSNR over Y, U and V of the decoded picture's top-left width x height against the source as the
// encoder's own BGRA to I420 conversion sees it.
double psnr(const TestPicture& source, const DecodedPicture& decoded) {
    const int w = source.width, h = source.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch), v(std::size_t(cw) * ch);
    libyuv::ARGBToI420(source.bgra.data(), source.stride, y.data(), w, u.data(), cw, v.data(), cw, w, h);
    const int dcw = (decoded.width + 1) / 2;
    return libyuv::I420Psnr(y.data(), w, u.data(), cw, v.data(), cw, decoded.y.data(), decoded.width,
                            decoded.u.data(), dcw, decoded.v.data(), dcw, w, h);
}

std::vector<int> unitTypes(const std::vector<QByteArray>& units) {
    std::vector<int> types;
    for (const QByteArray& unit : units)
        types.push_back(nalType(unit));
    return types;
}

bool isIdrPayload(const QByteArray& payload) {
    for (const QByteArray& unit : splitAnnexB(payload))
        if (nalType(unit) == 5) return true;
    return false;
}

struct StreamCase {
    std::string name;
    int width, height, frames, threads;
    VideoEncoderTuning::Detail detail = VideoEncoderTuning{}.detail;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.width << 'x' << c.height << ", " << c.frames << " frames, " << c.threads << " thread(s)";
}

class EncodedStreamTest : public testing::TestWithParam<StreamCase> {};

// Every payload is checked as the tablet will take it: structure of the units, then FFmpeg decodes it
// and must give back exactly one picture at once, of the right size, close to the source.
TEST_P(EncodedStreamTest, EveryPayloadDecodesToItsPictureAtOnce) {
    const StreamCase& c = GetParam();
    VideoEncoder encoder(c.width, c.height, VideoEncoderTuning{.threads = c.threads, .detail = c.detail});
    ASSERT_TRUE(encoder.isWorking());
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };
    H264TestDecoder decoder;
    const int evenWidth = c.width + (c.width & 1), evenHeight = c.height + (c.height & 1);

    int lastIdr = -1;
    double lowestPsnr = 1000;
    for (int i = 0; i < c.frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const TestPicture picture(c.width, c.height, i);
        encoder.encode(picture.view(), i * framePeriod);
        ASSERT_EQ(payloads.size(), std::size_t(i + 1)) << "one payload per picture, before encode returns";
        const QByteArray& payload = payloads.back();

        const std::vector<QByteArray> units = splitAnnexB(payload);
        ASSERT_FALSE(units.empty()) << "payload does not start with 00 00 00 01";
        const std::vector<int> types = unitTypes(units);
        const bool idr = isIdrPayload(payload);
        if (i == 0) {
            ASSERT_TRUE(idr) << "the stream starts with a keyframe";
        }
        std::size_t firstSlice = 0;
        if (idr) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            ASSERT_GE(units[0].size(), 2);
            EXPECT_EQ(std::uint8_t(units[0][1]), 77) << "profile_idc: Main";
            EXPECT_LE(i - lastIdr, 30) << "keyframes at least every 30 frames";
            lastIdr = i;
            firstSlice = 2;
        }
        ASSERT_EQ(types.size() - firstSlice, std::size_t(c.threads)) << "one slice unit per thread";
        for (std::size_t u = firstSlice; u < units.size(); ++u) {
            EXPECT_EQ(types[u], idr ? 5 : 1);
            EXPECT_NE(sliceType(units[u]), 1) << "B slice";
        }

        const std::vector<DecodedPicture> decoded = decoder.decode(payload);
        ASSERT_EQ(decoded.size(), 1u) << "no reordering delay";
        EXPECT_NE(decoded[0].type, 'B');
        ASSERT_EQ(decoded[0].width, evenWidth);
        ASSERT_EQ(decoded[0].height, evenHeight);
        lowestPsnr = std::min(lowestPsnr, psnr(picture, decoded[0]));

        if (c.width & 1) {
            // The padding column repeats the last one; black or garbage there would show as an edge.
            double difference = 0;
            for (int row = 0; row < c.height; ++row) {
                const std::uint8_t* line = decoded[0].y.data() + std::size_t(row) * evenWidth;
                difference += std::abs(line[c.width] - line[c.width - 1]);
            }
            EXPECT_LT(difference / c.height, 4.0);
        }
    }
    EXPECT_LT(c.frames - 1 - lastIdr, 30) << "keyframes at least every 30 frames";
    EXPECT_TRUE(decoder.flush().empty()) << "the decoder held pictures back";
    EXPECT_GE(lowestPsnr, 35.0);
    RecordProperty("lowest_psnr_db", std::to_string(lowestPsnr));
    if (c.detail != VideoEncoderTuning::Detail::Adaptive) {
        EXPECT_EQ(encoder.detailLowered(), c.detail == VideoEncoderTuning::Detail::Lowered);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EncodedStreamTest,
    testing::Values(StreamCase{"VGA_61Frames", 640, 480, 61, 1}, StreamCase{"VGA_TwoSlices", 640, 480, 12, 2},
                    StreamCase{"iPad2048x1536", 2048, 1536, 6, 1},
                    StreamCase{"iPadPro2388x1668", 2388, 1668, 4, 1},
                    StreamCase{"OddSize1023x767", 1023, 767, 8, 1},
                    StreamCase{"OddSizeTwoSlices", 333, 201, 8, 2},
                    // Quantisers reused and coarser, a shorter motion search.
                    StreamCase{"VGA_LoweredDetail", 640, 480, 61, 2, VideoEncoderTuning::Detail::Lowered},
                    StreamCase{"VGA_FullDetail", 640, 480, 61, 2, VideoEncoderTuning::Detail::Full}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A 640 x 480 stream in one slice (exact unit lists), each payload decoded as it comes: one picture out of
// every payload, close to its source.
struct DecodedStream {
    VideoEncoder encoder{640, 480, VideoEncoderTuning{.threads = 1}};
    H264TestDecoder decoder;
    QByteArray last;
    int frame = 0;

    DecodedStream() {
        encoder.onEncodedData = [this](QByteArray payload) { last = std::move(payload); };
    }
    // Encodes the next picture; its payload.
    QByteArray next() {
        const TestPicture picture(640, 480, frame);
        last.clear();
        encoder.encode(picture.view(), frame++ * framePeriod);
        const std::vector<DecodedPicture> decoded = decoder.decode(last);
        EXPECT_EQ(decoded.size(), 1u) << "picture " << frame - 1;
        if (!decoded.empty()) {
            EXPECT_GE(psnr(picture, decoded.front()), 30.0) << "picture " << frame - 1;
        }
        return last;
    }
};

TEST(VideoEncoder, RequestedKeyframeIsNextPayload) {
    DecodedStream stream;
    for (int i = 0; i < 4; ++i)
        stream.next();
    EXPECT_FALSE(isIdrPayload(stream.last));

    stream.encoder.requestKeyframe();
    EXPECT_EQ(unitTypes(splitAnnexB(stream.next())), (std::vector<int>{7, 8, 5}));
    EXPECT_EQ(unitTypes(splitAnnexB(stream.next())), (std::vector<int>{1})) << "the request is used up";

    // A tablet connecting asks from the main thread while the capture thread encodes.
    std::thread([&] { stream.encoder.requestKeyframe(); }).join();
    EXPECT_EQ(unitTypes(splitAnnexB(stream.next())), (std::vector<int>{7, 8, 5}));
}

// A new bit rate goes on the same stream: a keyframe next, every picture still decoded by the decoder that
// had the stream before, and the rate the encoder reports; a rate of nothing is refused and changes nothing.
TEST(VideoEncoder, NewBitRateStartsWithAKeyframeOnTheSameStream) {
    DecodedStream stream;
    VideoEncoder& encoder = stream.encoder;
    EXPECT_EQ(encoder.bitRate(), 5000) << "the default";
    for (int i = 0; i < 4; ++i)
        stream.next();
    for (const int kbit : {12000, 2000}) {
        SCOPED_TRACE(kbit);
        EXPECT_TRUE(encoder.setBitRate(kbit));
        EXPECT_EQ(encoder.bitRate(), kbit);
        EXPECT_TRUE(isIdrPayload(stream.next())) << "the new rate starts with a keyframe";
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(isIdrPayload(stream.next()));
    }
    EXPECT_TRUE(encoder.setBitRate(2000)) << "the same rate again";
    EXPECT_FALSE(isIdrPayload(stream.next())) << "the same rate is no new start";
    EXPECT_FALSE(encoder.setBitRate(0));
    EXPECT_EQ(encoder.bitRate(), 2000);
    EXPECT_FALSE(isIdrPayload(stream.next()));
}

TEST(VideoEncoder, PictureOfAnotherSizeIsDropped) {
    VideoEncoder encoder(640, 480);
    int calls = 0;
    encoder.onEncodedData = [&](QByteArray) { ++calls; };
    encoder.encode(TestPicture(320, 240, 0).view(), 0us);
    encoder.encode(BgraPicture{nullptr, 640 * 4, 640, 480}, 0us);
    EXPECT_EQ(calls, 0);
    encoder.encode(TestPicture(640, 480, 0).view(), 0us);
    EXPECT_EQ(calls, 1);
}

TEST(VideoEncoder, RepeatedOrBackwardTimestampsStillEncode) {
    VideoEncoder encoder(320, 240);
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };
    H264TestDecoder decoder;
    const std::chrono::microseconds stamps[] = {100ms, 100ms, 50ms, 200ms};
    for (int i = 0; i < 4; ++i) {
        encoder.encode(TestPicture(320, 240, i).view(), stamps[i]);
        ASSERT_EQ(payloads.size(), std::size_t(i + 1));
        EXPECT_EQ(decoder.decode(payloads.back()).size(), 1u);
    }
}

// A picture whose rows [top, bottom) are changed from the source: blue and yellow stripes, far from
// the gradient in luma and in chroma, so rows left as they were stand out in every plane.
TestPicture withChangedRows(TestPicture picture, int top, int bottom, int seed) {
    for (int y = top; y < bottom; ++y) {
        std::uint8_t* p = picture.bgra.data() + std::size_t(y) * picture.stride;
        for (int x = 0; x < picture.width; ++x, p += 4) {
            const bool blue = ((x + seed) / 24 + y / 6) % 2 == 0;
            p[0] = blue ? 250 : 10, p[1] = blue ? 30 : 230, p[2] = std::uint8_t(blue ? 20 + seed : 240);
        }
    }
    return picture;
}

// The largest mean absolute difference of any row of any plane between the decoded picture and the
// source converted whole.
double worstRowDifference(const TestPicture& source, const DecodedPicture& decoded) {
    const int w = source.width, h = source.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch), v(std::size_t(cw) * ch);
    libyuv::ARGBToI420(source.bgra.data(), source.stride, y.data(), w, u.data(), cw, v.data(), cw, w, h);
    const int dcw = (decoded.width + 1) / 2;
    struct Plane {
        const std::vector<std::uint8_t>& want;
        const std::vector<std::uint8_t>& got;
        int width, height, gotStride;
    };
    double worst = 0;
    for (const Plane& plane : {Plane{y, decoded.y, w, h, decoded.width}, Plane{u, decoded.u, cw, ch, dcw},
                               Plane{v, decoded.v, cw, ch, dcw}}) {
        for (int row = 0; row < plane.height; ++row) {
            double sum = 0;
            for (int x = 0; x < plane.width; ++x)
                sum += std::abs(int(plane.want[std::size_t(row) * plane.width + x]) -
                                int(plane.got[std::size_t(row) * plane.gotStride + x]));
            worst = std::max(worst, sum / plane.width);
        }
    }
    return worst;
}

struct ChangedRowsCase {
    std::string name;
    int width, height, threads;
    int firstTop, firstBottom;   // the rows the second picture changes
    int secondTop, secondBottom; // the rows the third picture changes from the second
};

void PrintTo(const ChangedRowsCase& c, std::ostream* os) {
    *os << c.width << 'x' << c.height << ", rows " << c.firstTop << '-' << c.firstBottom << " then "
        << c.secondTop << '-' << c.secondBottom << ", " << c.threads << " thread(s)";
}

class ChangedRowsTest : public testing::TestWithParam<ChangedRowsCase> {};

// Only the marked rows are converted and x264 is told the other macroblocks stayed: each decoded
// picture must still be the whole picture, the rows changed two pictures back included.
TEST_P(ChangedRowsTest, DecodedPictureIsTheWholePicture) {
    const ChangedRowsCase& c = GetParam();
    VideoEncoder encoder(c.width, c.height, VideoEncoderTuning{.threads = c.threads});
    ASSERT_TRUE(encoder.isWorking());
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };
    H264TestDecoder decoder;

    const TestPicture first(c.width, c.height, 0);
    const TestPicture second = withChangedRows(first, c.firstTop, c.firstBottom, 0);
    const TestPicture third = withChangedRows(second, c.secondTop, c.secondBottom, 7);
    struct Step {
        const TestPicture* picture;
        int top, bottom;
    };
    const Step steps[] = {{&first, 0, c.height},
                          {&second, c.firstTop, c.firstBottom},
                          {&third, c.secondTop, c.secondBottom},
                          {&third, 0, 0}};
    for (int i = 0; i < int(std::size(steps)); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        BgraPicture view = steps[i].picture->view();
        view.changedTop = steps[i].top;
        view.changedBottom = steps[i].bottom;
        encoder.encode(view, i * framePeriod);
        ASSERT_EQ(payloads.size(), std::size_t(i + 1));
        const std::vector<DecodedPicture> decoded = decoder.decode(payloads.back());
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_LT(worstRowDifference(*steps[i].picture, decoded[0]), 6.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Bands, ChangedRowsTest,
                         testing::Values(ChangedRowsCase{"OddRowsMidPicture", 640, 480, 1, 101, 157, 301,
                                                         302},
                                         ChangedRowsCase{"FirstAndLastRow", 640, 480, 1, 0, 1, 479, 480},
                                         ChangedRowsCase{"AcrossTheSliceEdge", 640, 480, 2, 200, 290, 17, 33},
                                         ChangedRowsCase{"OddSizeLastRows", 333, 201, 2, 190, 201, 0, 15}),
                         [](const testing::TestParamInfo<ChangedRowsCase>& info) { return info.param.name; });

// A keyframe asked for converts every row, so a picture whose changed rows were under-reported is
// whole again with it.
TEST(VideoEncoder, RequestedKeyframeConvertsEveryRow) {
    VideoEncoder encoder(640, 480, VideoEncoderTuning{.threads = 1});
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };
    H264TestDecoder decoder;
    const TestPicture first(640, 480, 0);
    const TestPicture second = withChangedRows(first, 100, 200, 0);
    encoder.encode(first.view(), 0us);
    BgraPicture view = second.view();
    view.changedTop = view.changedBottom = 0; // the change not reported
    encoder.encode(view, framePeriod);
    encoder.requestKeyframe();
    encoder.encode(view, 2 * framePeriod);
    ASSERT_EQ(payloads.size(), 3u);
    decoder.decode(payloads[0]);
    const std::vector<DecodedPicture> stale = decoder.decode(payloads[1]);
    const std::vector<DecodedPicture> whole = decoder.decode(payloads[2]);
    ASSERT_EQ(stale.size(), 1u);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_GT(worstRowDifference(second, stale[0]), 30.0) << "the unreported rows were not converted";
    EXPECT_LT(worstRowDifference(second, whole[0]), 6.0);
}

// The largest mean absolute luma difference of any 16 x 16 block between the decoded picture and the
// source converted whole: a macroblock left as it was stands out even when its row is mostly right.
double worstBlockDifference(const TestPicture& source, const DecodedPicture& decoded) {
    const int w = source.width, h = source.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch), v(std::size_t(cw) * ch);
    libyuv::ARGBToI420(source.bgra.data(), source.stride, y.data(), w, u.data(), cw, v.data(), cw, w, h);
    double worst = 0;
    for (int top = 0; top < h; top += 16) {
        for (int left = 0; left < w; left += 16) {
            double sum = 0;
            int count = 0;
            for (int row = top; row < std::min(h, top + 16); ++row)
                for (int x = left; x < std::min(w, left + 16); ++x, ++count)
                    sum += std::abs(int(y[std::size_t(row) * w + x]) -
                                    int(decoded.y[std::size_t(row) * decoded.width + x]));
            worst = std::max(worst, sum / count);
        }
    }
    return worst;
}

struct ChangedBoxCase {
    std::string name;
    int width, height, threads;
    int boxWidth, boxHeight; // a box of stripes moving right and down over a still picture
    // 0: x264's rate control. Else our own quantiser at this rate, low enough that pictures are skipped.
    int ownQuantiserKbit = 0;
    int pictures = 12;
};

void PrintTo(const ChangedBoxCase& c, std::ostream* os) {
    *os << c.width << 'x' << c.height << ", box " << c.boxWidth << 'x' << c.boxHeight << ", " << c.threads
        << " thread(s)";
    if (c.ownQuantiserKbit) *os << ", own quantiser at " << c.ownQuantiserKbit << " kbit/s";
}

class ChangedBoxTest : public testing::TestWithParam<ChangedBoxCase> {};

// Within the changed rows only some macroblocks change (a window moving over a still desktop): the
// encoder finds the others unchanged and tells x264 so. Every macroblock that did change must show,
// also when pictures in between were skipped (their changed rows go with the next encoded one).
TEST_P(ChangedBoxTest, EveryChangedMacroblockShows) {
    const ChangedBoxCase& c = GetParam();
    VideoEncoderTuning tuning{.threads = c.threads};
    if (c.ownQuantiserKbit) {
        tuning.ownQuantiser = true;
        tuning.bitRateKbit = c.ownQuantiserKbit;
    }
    VideoEncoder encoder(c.width, c.height, tuning);
    ASSERT_TRUE(encoder.isWorking());
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };
    H264TestDecoder decoder;
    TestPicture still(c.width, c.height, 0);
    if (c.ownQuantiserKbit) {
        // Flat, as is the box, at a rate this low: detail would be smeared by the quantiser (not lost),
        // while a block left from a skipped picture still differs by ~60 or more.
        for (std::size_t k = 0; k < still.bgra.size(); k += 4)
            still.bgra[k] = still.bgra[k + 1] = still.bgra[k + 2] = 0;
    }
    TestPicture picture = still;
    int lastTop = 0, lastBottom = c.height, skipped = 0, encodedAfterSkip = 0;
    std::size_t encoded = 0;
    auto check = [&](const char* what) {
        ASSERT_EQ(payloads.size(), encoded) << what << ": one payload an encoded picture";
        const std::vector<DecodedPicture> decoded = decoder.decode(payloads.back());
        ASSERT_EQ(decoded.size(), 1u);
        // At the lowest rate the quantiser alone leaves up to ~32 at the box's edges (measured with every
        // row converted and nothing marked); a block left from a skipped picture differs by 63 or more.
        EXPECT_LT(worstBlockDifference(picture, decoded[0]), c.ownQuantiserKbit ? 48.0 : 12.0) << what;
    };
    int i = 0;
    for (; i < c.pictures; ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        // The box moves by an odd step, so it lands across macroblock edges; the rows it left count too.
        const int left = (7 + i * 37) % std::max(1, c.width - c.boxWidth),
                  top = (5 + i * 11) % std::max(1, c.height - c.boxHeight);
        picture = still;
        for (int y = top; y < top + c.boxHeight; ++y) {
            std::uint8_t* p = picture.bgra.data() + std::size_t(y) * picture.stride + std::size_t(left) * 4;
            for (int x = 0; x < c.boxWidth; ++x, p += 4) {
                if (c.ownQuantiserKbit) {
                    const bool light = i % 2 == 0;
                    p[0] = light ? 240 : 20, p[1] = light ? 200 : 20, p[2] = light ? 30 : 200;
                    continue;
                }
                const bool light = ((x + i) / 5 + y / 3) % 2 == 0;
                p[0] = light ? 240 : 20, p[1] = std::uint8_t(light ? 200 : 60 + i * 10), p[2] = 30;
            }
        }
        BgraPicture view = picture.view();
        if (i > 0) {
            view.changedTop = std::min(lastTop, top);
            view.changedBottom = std::max(lastBottom, top + c.boxHeight);
        }
        // Rows changed against the previous picture given, skipped or not, as the capture reports them.
        lastTop = top, lastBottom = top + c.boxHeight;
        const bool afterSkip = i > 0 && encoder.lastPictureSkipped();
        encoder.encode(view, i * framePeriod);
        if (encoder.lastPictureSkipped()) {
            ++skipped;
            ASSERT_EQ(payloads.size(), encoded) << "a skipped picture has no payload";
            continue;
        }
        ++encoded;
        encodedAfterSkip += afterSkip;
        check("changed box");
    }
    // The last picture again, nothing changed, until it is encoded: the screen ends on it.
    for (int again = 0; encoder.lastPictureSkipped() && again < 600; ++again) {
        BgraPicture view = picture.view();
        view.changedTop = view.changedBottom = 0;
        encoder.encode(view, i++ * framePeriod);
    }
    ASSERT_FALSE(encoder.lastPictureSkipped()) << "still skipping after 10 s";
    if (payloads.size() > encoded) {
        ++encoded;
        check("the last picture given again");
    }
    if (c.ownQuantiserKbit) {
        EXPECT_GT(skipped, 0) << "the rate should have been too low for every picture";
        EXPECT_GT(encodedAfterSkip, 0);
        RecordProperty("skipped", skipped);
    } else {
        EXPECT_EQ(skipped, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ChangedBoxTest,
    testing::Values(ChangedBoxCase{"TallBoxTwoSlices", 640, 480, 2, 90, 200}, // rows shared by two threads
                    ChangedBoxCase{"ShortBoxOneThread", 640, 480, 1, 40, 20},
                    ChangedBoxCase{"OddSizeTwoSlices", 333, 201, 2, 61, 97},
                    ChangedBoxCase{"SkippedPicturesOwnQuantiser", 640, 480, 2, 90, 200, 30, 40}),
    [](const testing::TestParamInfo<ChangedBoxCase>& info) { return info.param.name; });

struct InertCase {
    std::string name;
    int width, height;
    const char* preset;
};

void PrintTo(const InertCase& c, std::ostream* os) {
    *os << c.width << 'x' << c.height << ", preset " << c.preset;
}

class InertEncoderTest : public testing::TestWithParam<InertCase> {};

TEST_P(InertEncoderTest, LogsStatusAndEncodesNothing) {
    const InertCase& c = GetParam();
    testing::internal::CaptureStdout();
    VideoEncoder encoder(c.width, c.height, VideoEncoderTuning{.preset = c.preset});
    const QString output = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_FALSE(encoder.isWorking());
    const QStringList failures = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                     .filter(QStringLiteral("[VideoEncoder] Failed to create session: "));
    ASSERT_EQ(failures.size(), 1) << output.toStdString();
    EXPECT_TRUE(failures[0].startsWith(QStringLiteral("[VideoEncoder] Failed to create session: ")));
    bool isNumber = false;
    failures[0].mid(QStringLiteral("[VideoEncoder] Failed to create session: ").size()).toInt(&isNumber);
    EXPECT_TRUE(isNumber) << failures[0].toStdString();

    int calls = 0;
    encoder.onEncodedData = [&](QByteArray) { ++calls; };
    const TestPicture picture(std::max(c.width, 16), std::max(c.height, 16), 0);
    encoder.encode(picture.view(), 0us);
    encoder.requestKeyframe();
    encoder.encode(picture.view(), framePeriod);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InertEncoderTest,
                         testing::Values(InertCase{"ZeroSize", 0, 0, "ultrafast"},
                                         InertCase{"NegativeWidth", -640, 480, "ultrafast"},
                                         InertCase{"HugeWidth", 100000, 16, "ultrafast"},
                                         InertCase{"UnknownPreset", 640, 480, "warpspeed"}),
                         [](const testing::TestParamInfo<InertCase>& info) { return info.param.name; });

} // namespace

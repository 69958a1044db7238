// The payload built straight from x264's Annex-B output against the way it used to be built: x264
// writing units behind 4-byte big-endian lengths with the parameter sets apart (what a Mac encoder hands
// over), then converted to Annex-B. The tablet must get the same bytes either way.

#include "display/VideoEncoder.h"
#include "display/X264Parameters.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using velmora::BgraPicture;
using velmora::VideoEncoder;
using velmora::VideoEncoderTuning;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::microseconds framePeriod{16667};

// The old conversion: every unit behind 00 00 00 01, SPS and PPS first on a keyframe. Nothing when a
// length runs past the data; every length is checked before its bytes are read.
std::optional<QByteArray> annexBFromLengthPrefixed(QByteArrayView data, bool keyframe,
                                                   const std::vector<QByteArray>& parameterSets) {
    static const QByteArray startCode("\0\0\0\1", 4);
    QByteArray payload;
    if (keyframe)
        for (const QByteArray& set : parameterSets)
            payload += startCode + set;
    for (qsizetype offset = 0; offset < data.size();) {
        if (data.size() - offset < 4) return std::nullopt;
        const auto* b = reinterpret_cast<const unsigned char*>(data.data() + offset);
        const std::uint64_t length = std::uint64_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        offset += 4;
        if (length > std::uint64_t(data.size() - offset)) return std::nullopt;
        payload.append(startCode).append(data.sliced(offset, qsizetype(length)));
        offset += qsizetype(length);
    }
    return payload;
}

struct X264Closer {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

// x264 opened with VideoEncoder's parameters but length-prefixed output and no parameter sets in the
// frames; each frame converted with the old conversion. Whole pictures of an even size only.
class LengthPrefixedEncoder {
  public:
    LengthPrefixedEncoder(int width, int height, const VideoEncoderTuning& tuning) {
        x264_param_t param;
        if (velmora::x264Parameters(param, width, height, tuning) < 0 || width % 2 || height % 2) return;
        param.b_annexb = 0;
        param.b_repeat_headers = 0;
        m_encoder.reset(x264_encoder_open(&param));
        if (!m_encoder || x264_picture_alloc(&m_input, X264_CSP_I420, width, height) < 0) {
            m_encoder.reset();
            return;
        }
        m_inputAllocated = true;
        if (param.analyse.b_mb_info)
            m_mbInfo.assign(std::size_t((width + 15) / 16 * ((height + 15) / 16)), 0);
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(m_encoder.get(), &nals, &count) < 0) m_encoder.reset();
        QByteArray sps, pps;
        for (int i = 0; m_encoder && i < count; ++i) {
            // Each header unit starts with its own 4-byte length; the stored set has none.
            const QByteArray unit(reinterpret_cast<const char*>(nals[i].p_payload) + 4,
                                  nals[i].i_payload - 4);
            if (nals[i].i_type == NAL_SPS) sps = unit;
            if (nals[i].i_type == NAL_PPS) pps = unit;
        }
        m_parameterSets = {sps, pps};
    }

    ~LengthPrefixedEncoder() {
        if (m_inputAllocated) x264_picture_clean(&m_input);
    }

    bool isOpen() const { return m_encoder != nullptr; }

    // The payload of one picture (every row changed), or nothing when x264 or the conversion failed.
    std::optional<QByteArray> encode(const BgraPicture& picture, std::chrono::nanoseconds timestamp,
                                     bool keyframe) {
        x264_image_t& image = m_input.img;
        libyuv::ARGBToI420(picture.data, picture.stride, image.plane[0], image.i_stride[0], image.plane[1],
                           image.i_stride[1], image.plane[2], image.i_stride[2], picture.width,
                           picture.height);
        // Every macroblock changed, as VideoEncoder tells x264 for a picture whose rows all changed.
        m_input.prop.mb_info = m_mbInfo.empty() ? nullptr : m_mbInfo.data();
        m_input.i_pts = timestamp.count();
        m_input.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t output{};
        if (x264_encoder_encode(m_encoder.get(), &nals, &count, &m_input, &output) <= 0) return std::nullopt;
        QByteArray data;
        for (int i = 0; i < count; ++i)
            data.append(reinterpret_cast<const char*>(nals[i].p_payload), nals[i].i_payload);
        return annexBFromLengthPrefixed(data, output.b_keyframe, m_parameterSets);
    }

  private:
    std::unique_ptr<x264_t, X264Closer> m_encoder;
    x264_picture_t m_input{};
    bool m_inputAllocated = false;
    std::vector<std::uint8_t> m_mbInfo;
    std::vector<QByteArray> m_parameterSets; // SPS, PPS
};

// A still desktop (a gradient) or a busy one: the gradient under blocks of noise that change with every
// frame, which compresses badly and so fills large payloads.
struct Picture {
    int width, height;
    std::vector<std::uint8_t> bgra;

    Picture(int w, int h, int busyFrame) : width(w), height(h), bgra(std::size_t(w) * h * 4) {
        std::uint32_t seed = 2463534242u + std::uint32_t(busyFrame);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = bgra.data() + (std::size_t(y) * w + x) * 4;
                p[0] = std::uint8_t(x * 255 / w), p[1] = std::uint8_t(y * 255 / h), p[2] = 128, p[3] = 255;
                if (busyFrame < 0 || ((x / 16 + y / 16) % 3) != 0) continue;
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                p[0] = std::uint8_t(seed), p[1] = std::uint8_t(seed >> 8), p[2] = std::uint8_t(seed >> 16);
            }
        }
    }

    BgraPicture view() const { return {bgra.data(), width * 4, width, height}; }
};

std::string firstDifference(const QByteArray& got, const QByteArray& want) {
    qsizetype at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at);
}

struct Case {
    std::string name;
    VideoEncoderTuning tuning;
};

class AnnexBPayloadTest : public testing::TestWithParam<Case> {};

// Still pictures, busy ones, a keyframe asked for and the periodic one: every payload byte for byte.
TEST_P(AnnexBPayloadTest, SameBytesAsConvertedFromLengthPrefixedUnits) {
    constexpr int width = 640, height = 480, frames = 48, forcedKeyframe = 10;
    const VideoEncoderTuning tuning = GetParam().tuning;
    VideoEncoder encoder(width, height, tuning);
    LengthPrefixedEncoder reference(width, height, tuning);
    ASSERT_TRUE(encoder.isWorking());
    ASSERT_TRUE(reference.isOpen());
    std::vector<QByteArray> payloads;
    encoder.onEncodedData = [&](QByteArray payload) { payloads.push_back(std::move(payload)); };

    const Picture still(width, height, -1);
    std::vector<int> keyframes;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bool busy = (i >= 6 && i < 26);
        const Picture picture = busy ? Picture(width, height, i) : still;
        if (i == forcedKeyframe) encoder.requestKeyframe();
        encoder.encode(picture.view(), i * framePeriod);
        const std::optional<QByteArray> want =
            reference.encode(picture.view(), i * framePeriod, i == forcedKeyframe);
        ASSERT_TRUE(want) << "x264 gave no frame, or a unit length ran past its data";
        ASSERT_EQ(payloads.size(), std::size_t(i + 1));
        const QByteArray& got = payloads.back();
        ASSERT_TRUE(got == *want) << firstDifference(got, *want);
        EXPECT_EQ(got.capacity(), got.size()) << "the payload is sized once, up front";
        if (want->size() > 4 && (want->at(4) & 0x1f) == 7) keyframes.push_back(i);
    }
    // The sequence covered what it is for: the first keyframe, the one asked for and a periodic one.
    ASSERT_GE(keyframes.size(), 3u);
    EXPECT_EQ(keyframes[0], 0);
    EXPECT_EQ(keyframes[1], forcedKeyframe);
}

// Two sliced threads, as the product encodes, need the rate buffer off to be deterministic: with it, two
// encoders given the same noisy pictures differed in 13 frames out of 40 (measured); without it, in none.
// The reference leaves every quantiser to x264, so the encoder does too: the form of the payload is what
// is compared, the quantisers are another test's.
constexpr VideoEncoderTuning x264Quantisers(VideoEncoderTuning tuning) {
    tuning.quantiserEstimateEvery = 1;
    tuning.detail = VideoEncoderTuning::Detail::Full;
    return tuning;
}
INSTANTIATE_TEST_SUITE_P(
    Tunings, AnnexBPayloadTest,
    testing::Values(Case{"TwoSlices",
                         x264Quantisers({.rateBufferMs = 0})}, // 00 00 01 before the second slice
                    Case{"OneThreadWithRateBuffer", x264Quantisers({.threads = 1})},
                    // Refresh starts are keyframes with a recovery point SEI in front of their slices.
                    Case{"IntraRefresh", x264Quantisers({.rateBufferMs = 0, .intraRefresh = true})}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace

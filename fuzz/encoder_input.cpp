// The video encoder's input checks with random sizes: a session opens exactly for sizes within
// 1..16384 each way; a picture is encoded only when it has the encoder's size and a stride that holds
// a row, and then it gives one payload; nothing is read outside the rows the picture describes.

#include "FuzzSupport.h"
#include "display/VideoEncoder.h"

#include <algorithm>
#include <climits>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

constexpr int kMaxSide = 16384;
// Sessions this big or smaller are opened for real (the widest, 16384 x 1, among them); bigger ones would
// only measure x264's memory.
constexpr long long kMaxOpenedPixels = 160 * 160;
// Small sizes, every remainder by a macroblock's 16 and both parities among them: few enough that the
// sessions kept below are mostly found again.
constexpr int kMaxSmallSide = 32;
// Sessions kept open (~3.5 MiB of x264's each).
constexpr size_t kKeptSessions = 128;

VideoEncoderTuning fuzzTuning() {
    VideoEncoderTuning tuning;
    tuning.threads = 1;           // x264 encodes on the calling thread
    tuning.conversionThreads = 1; // and so does the conversion: no helper thread to start
    return tuning;
}

// Opening x264 is most of an input's time (its tables and buffers on fresh pages): a session opened once is
// kept by its size and used again, as a stream's encoder goes on from picture to picture; the most recently
// used last. Its first open is checked like any.
VideoEncoder& sessionFor(int width, int height) {
    struct Kept {
        int width, height;
        std::unique_ptr<VideoEncoder> encoder;
    };
    static std::vector<Kept> kept;
    const auto found = std::find_if(kept.begin(), kept.end(),
                                    [&](const Kept& k) { return k.width == width && k.height == height; });
    if (found != kept.end()) {
        std::rotate(found, found + 1, kept.end());
        return *kept.back().encoder;
    }
    auto encoder = std::make_unique<VideoEncoder>(width, height, fuzzTuning());
    FUZZ_CHECK(encoder->isWorking(), "%d x %d: not working", width, height);
    // x264 fills its picture pool over the first frames: done here, an input that only uses the session
    // allocates no more than it frees, which spares it libFuzzer's leak check (a scan of the whole heap).
    std::vector<uint8_t> grey(size_t(width) * size_t(height) * 4, 0x80);
    int payloads = 0;
    encoder->onEncodedData = [&payloads](QByteArray) { ++payloads; };
    constexpr int kWarmFrames = 2;
    for (int i = 0; i < kWarmFrames; ++i)
        encoder->encode({grey.data(), 4 * width, width, height}, std::chrono::milliseconds(i));
    FUZZ_CHECK(payloads == kWarmFrames, "%d x %d: %d payloads for %d pictures", width, height, payloads,
               kWarmFrames);
    if (kept.size() == kKeptSessions) kept.erase(kept.begin());
    kept.push_back({width, height, std::move(encoder)});
    return *kept.back().encoder;
}

int side(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange(1, kMaxSmallSide);
    case 1:
        return in.ConsumeIntegral<int>();
    case 2:
        return in.ConsumeIntegralInRange(kMaxSide - 2, kMaxSide + 2);
    default:
        return in.ConsumeIntegralInRange(-2, 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const int width = side(in);
    const int height = side(in);
    const bool valid = width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
    if (valid && (long long)width * height > kMaxOpenedPixels) return 0;
    // A size outside the bounds is refused before x264 is asked: cheap, so made every time.
    std::optional<VideoEncoder> refused;
    if (!valid) {
        refused.emplace(width, height, fuzzTuning());
        FUZZ_CHECK(!refused->isWorking(), "%d x %d: working", width, height);
    }
    VideoEncoder& encoder = valid ? sessionFor(width, height) : *refused;
    int payloads = 0;
    encoder.onEncodedData = [&payloads](QByteArray payload) {
        ++payloads;
        FUZZ_CHECK(payload.startsWith(QByteArray("\0\0\0\1", 4)), "a payload that is not Annex-B");
    };
    for (int n = in.ConsumeIntegralInRange(1, 3); n > 0 && in.remaining_bytes() > 0; --n) {
        BgraPicture picture;
        const int mode = in.ConsumeIntegralInRange(0, 3);
        picture.width = mode == 0 ? width : side(in);
        picture.height = mode <= 1 ? height : side(in);
        const long long rowBytes = 4LL * picture.width + in.ConsumeIntegralInRange(-8, 64);
        picture.stride = in.ConsumeBool() ? int(std::clamp<long long>(rowBytes, INT_MIN, INT_MAX))
                                          : in.ConsumeIntegral<int>();
        const bool fits = encoder.isWorking() && picture.width == width && picture.height == height &&
                          picture.stride >= 4LL * width;
        // Exactly the bytes the picture describes: the last row ends where the allocation ends.
        std::unique_ptr<uint8_t[]> pixels;
        if (fits) {
            const size_t bytesNeeded = size_t(picture.stride) * size_t(height - 1) + size_t(width) * 4;
            if (bytesNeeded > (64u << 20)) continue;
            pixels.reset(new uint8_t[bytesNeeded]);
            std::memset(pixels.get(), in.ConsumeIntegral<uint8_t>(), bytesNeeded);
        } else if (in.ConsumeBool()) {
            pixels.reset(new uint8_t[4]()); // whatever the claim, too small for it: must not be read
        }
        picture.data = pixels.get();
        const int before = payloads;
        encoder.encode(picture, std::chrono::milliseconds(n * 16));
        const bool encoded = picture.data && fits;
        FUZZ_CHECK(payloads - before == (encoded ? 1 : 0),
                   "%d x %d stride %d on a %d x %d encoder: %d payloads", picture.width, picture.height,
                   picture.stride, width, height, payloads - before);
    }
    encoder.onEncodedData = nullptr; // a kept session outlives this input's counter
    return 0;
}

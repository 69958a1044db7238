// The video encoder's input checks with random sizes: a session opens exactly for sizes within
// 1..16384 each way; a picture is encoded only when it has the encoder's size and a stride that holds
// a row, and then it gives one payload; nothing is read outside the rows the picture describes.

#include "FuzzSupport.h"
#include "display/VideoEncoder.h"

#include <algorithm>
#include <climits>
#include <fuzzer/FuzzedDataProvider.h>

using namespace velmora;

namespace {

constexpr int kMaxSide = 16384;
// Sessions this big or smaller are opened for real; bigger ones would only measure x264's memory.
constexpr long long kMaxOpenedPixels = 160 * 160;

int side(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange(1, 160);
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
    VideoEncoderTuning tuning;
    tuning.threads = 1; // no threads to start for every input
    VideoEncoder encoder(width, height, tuning);
    FUZZ_CHECK(encoder.isWorking() == valid, "%d x %d: working %d", width, height, int(encoder.isWorking()));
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
    return 0;
}

// The Annex-B conversion of one encoded frame: every length is checked before its bytes are read,
// the payload is sized exactly, and it holds exactly the units (and, for a keyframe, SPS and PPS).

#include "display/AnnexB.h"

#include "FuzzSupport.h"

#include <QVariantMap>
#include <fuzzer/FuzzedDataProvider.h>

using namespace velmora;

namespace {

// The attachment array shapes an encoder may hand over, well formed or not; sets keyframe to
// whether the frame counts as one.
std::optional<QVariantList> attachmentsFrom(FuzzedDataProvider& in, bool& keyframe) {
    keyframe = false;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
        keyframe = true; // no attachments at all
        return std::nullopt;
    case 1:
        keyframe = true;
        return QVariantList{};
    case 2: {
        const bool depends = in.ConsumeBool();
        keyframe = !depends;
        return QVariantList{QVariantMap{{CompressedSample::DependsOnOthers, depends}}};
    }
    case 3: // not a Boolean
        return QVariantList{QVariantMap{{CompressedSample::DependsOnOthers, in.ConsumeIntegral<int>()}}};
    case 4: // only the first dictionary counts
        return QVariantList{QVariantMap{}, QVariantMap{{CompressedSample::DependsOnOthers, false}}};
    default: // not a list of dictionaries: says nothing about dependencies
        keyframe = true;
        return QVariantList{QVariantMap{{CompressedSample::DependsOnOthers, true}}, QString("x")};
    }
}

// The expected outcome, walked with nothing shared with the conversion.
struct Expected {
    bool fits = true;
    QByteArray payload;
};

Expected expectedFor(const CompressedSample& sample, bool keyframe) {
    static const QByteArray startCode("\0\0\0\1", 4);
    Expected e;
    if (keyframe && sample.parameterSets)
        for (size_t i = 0; i < sample.parameterSets->size() && i < 2; ++i)
            e.payload += startCode + (*sample.parameterSets)[i];
    const QByteArrayView data = *sample.data;
    size_t offset = 0;
    const size_t size = size_t(data.size());
    while (offset < size) {
        if (size - offset < 4) {
            e.fits = false;
            return e;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(data.data() + offset);
        const uint64_t length = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
        offset += 4;
        if (length > size - offset) {
            e.fits = false;
            return e;
        }
        e.payload += startCode + QByteArray(data.data() + offset, qsizetype(length));
        offset += size_t(length);
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    CompressedSample sample;
    bool keyframe = false;
    sample.attachments = attachmentsFrom(in, keyframe);
    if (in.ConsumeBool()) {
        std::vector<QByteArray> sets;
        for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
            sets.push_back(QByteArray::fromStdString(in.ConsumeRandomLengthString(64)));
        sample.parameterSets = sets;
    }
    const bool hasData = in.ConsumeIntegralInRange(0, 7) != 0;
    // The data sits at the very end of its own allocation, so a read past it is caught.
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    std::unique_ptr<char[]> owned(new char[rest.size() + 1]);
    char* data = owned.get() + 1;
    if (!rest.empty()) std::memcpy(data, rest.data(), rest.size());
    if (hasData) sample.data = QByteArrayView(data, qsizetype(rest.size()));

    FUZZ_CHECK(isKeyframe(sample) == keyframe);
    const AnnexBConversion result = toAnnexB(sample);
    if (!hasData) {
        FUZZ_CHECK(result.status == AnnexBConversion::Status::NoData);
        FUZZ_CHECK(result.payload.isEmpty());
        return 0;
    }
    const Expected expected = expectedFor(sample, keyframe);
    FUZZ_CHECK((result.status == AnnexBConversion::Status::Payload) == expected.fits,
               "status %d, every length fits: %d", int(result.status), int(expected.fits));
    if (!expected.fits) {
        FUZZ_CHECK(result.status == AnnexBConversion::Status::UnitPastEnd);
        FUZZ_CHECK(result.payload.isEmpty());
        return 0;
    }
    FUZZ_CHECK(result.payload.size() == expected.payload.size(), "size %lld, expected %lld",
               (long long)result.payload.size(), (long long)expected.payload.size());
    FUZZ_CHECK(result.payload == expected.payload);
    // Sized once, up front: no slack left behind by regrowing.
    FUZZ_CHECK(result.payload.isEmpty() || result.payload.capacity() == result.payload.size(),
               "capacity %lld for %lld bytes", (long long)result.payload.capacity(),
               (long long)result.payload.size());
    return 0;
}

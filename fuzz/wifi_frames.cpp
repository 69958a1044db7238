// The WiFi frame reader fed the same bytes twice: all at once, and in pieces of fuzzer-chosen sizes (1-byte
// pieces among them), drained after each piece as the transport does. Checked: both ways cut the same frames
// and end in the same state; every frame's payload is within the cap (a length of 0 gives a null payload);
// after draining, the reader never holds a whole header plus the cap; an error buffers nothing and stays.

#include "FuzzSupport.h"
#include "wifi/WiFiFrameReader.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

using namespace velmora;

namespace {

struct Cut {
    std::vector<WiFiFrameReader::Frame> frames;
    bool error = false;
};

// Takes every complete frame out, checking each one against the cap.
void drain(WiFiFrameReader& reader, uint32_t cap, Cut& cut) {
    WiFiFrameReader::Frame frame;
    for (;;) {
        const WiFiFrameReader::Status status = reader.next(frame);
        if (status == WiFiFrameReader::Status::NeedMore) break;
        if (status == WiFiFrameReader::Status::Error) {
            cut.error = true;
            FUZZ_CHECK(!reader.error().isEmpty());
            FUZZ_CHECK(reader.buffered() == 0, "%lld bytes kept after an error",
                       (long long)reader.buffered());
            break;
        }
        FUZZ_CHECK(frame.payload.size() <= qsizetype(cap), "a payload of %lld bytes past the cap of %u",
                   (long long)frame.payload.size(), cap);
        FUZZ_CHECK(frame.payload.isEmpty() == frame.payload.isNull(), "an empty payload that is not null");
        cut.frames.push_back(frame);
        frame = WiFiFrameReader::Frame();
    }
    FUZZ_CHECK(reader.buffered() < kWiFiHeaderSize + qsizetype(cap), "%lld bytes held with a cap of %u",
               (long long)reader.buffered(), cap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    // A small cap, so inputs reach it, or the transport's own.
    const uint32_t cap =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 600) : WiFiFrameReader::kDefaultMaxPayload;
    std::vector<qsizetype> pieces;
    for (int n = in.ConsumeIntegralInRange(1, 8); n > 0; --n)
        pieces.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 700));
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));

    WiFiFrameReader whole(cap);
    Cut atOnce;
    whole.append(stream);
    drain(whole, cap, atOnce);

    WiFiFrameReader split(cap);
    Cut inPieces;
    qsizetype fed = 0;
    for (size_t i = 0; fed < stream.size(); ++i) {
        const qsizetype piece = std::min(pieces[i % pieces.size()], stream.size() - fed);
        split.append(QByteArrayView(stream.constData() + fed, piece));
        fed += piece;
        drain(split, cap, inPieces);
        // An error is for good: nothing fed afterwards comes out.
        if (inPieces.error) {
            split.append(QByteArrayView(stream.constData(), std::min<qsizetype>(stream.size(), 16)));
            drain(split, cap, inPieces);
            FUZZ_CHECK(split.buffered() == 0);
            break;
        }
    }

    FUZZ_CHECK(atOnce.error == inPieces.error, "an error %s, but %s in pieces",
               atOnce.error ? "at once" : "not at once", inPieces.error ? "one" : "none");
    FUZZ_CHECK(atOnce.frames.size() == inPieces.frames.size(), "%zu frames at once, %zu in pieces",
               atOnce.frames.size(), inPieces.frames.size());
    for (size_t i = 0; i < atOnce.frames.size(); ++i)
        FUZZ_CHECK(atOnce.frames[i].type == inPieces.frames[i].type &&
                       atOnce.frames[i].payload == inPieces.frames[i].payload &&
                       atOnce.frames[i].payload.isNull() == inPieces.frames[i].payload.isNull(),
                   "frame %zu differs", i);
    FUZZ_CHECK(whole.buffered() == split.buffered(), "%lld bytes left at once, %lld in pieces",
               (long long)whole.buffered(), (long long)split.buffered());
    // What is left is the unfinished frame: the stream less the frames cut.
    if (!atOnce.error) {
        qsizetype used = 0;
        for (const auto& frame : atOnce.frames)
            used += kWiFiHeaderSize + frame.payload.size();
        FUZZ_CHECK(whole.buffered() == stream.size() - used, "%lld bytes left of %lld not cut",
                   (long long)whole.buffered(), (long long)(stream.size() - used));
    }
    return 0;
}

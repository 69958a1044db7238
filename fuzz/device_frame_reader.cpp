// The simulated tablet's frame reader (tools/velmora-device) over both framings, fed in random
// pieces (1-byte pieces among them) and drained after each, as its session does. Frames equal those
// a whole-stream walk finds; a bad version or an oversized announcement is an error before any of
// that payload is buffered; the reader never holds much more than the frame in progress.

#include "Framing.h"
#include "FuzzSupport.h"

#include <QtEndian>
#include <fuzzer/FuzzedDataProvider.h>

using namespace velmora::device;

namespace {

struct Walk {
    std::vector<Frame> frames;
    bool error = false; // the stream holds a header the reader must refuse
    qsizetype errorAt = 0;
};

// The whole stream at once, with the header layouts written out here.
Walk walk(const QByteArray& stream, bool usb, quint32 maxPayload) {
    Walk w;
    const qsizetype headerSize = usb ? 16 : 8;
    qsizetype at = 0;
    while (stream.size() - at >= headerSize) {
        const char* h = stream.constData() + at;
        Frame f;
        quint32 size = 0;
        if (usb) {
            f.type = qFromBigEndian<quint32>(h + 4);
            f.tag = qFromBigEndian<quint32>(h + 8);
            size = qFromBigEndian<quint32>(h + 12);
            if (qFromBigEndian<quint32>(h) != 1) {
                w.error = true;
                w.errorAt = at + headerSize;
                return w;
            }
        } else {
            f.type = qFromBigEndian<quint32>(h);
            size = qFromBigEndian<quint32>(h + 4);
        }
        if (size > maxPayload) {
            w.error = true;
            w.errorAt = at + headerSize;
            return w;
        }
        if (stream.size() - at - headerSize < qsizetype(size)) break;
        f.payload = stream.mid(at + headerSize, size);
        w.frames.push_back(f);
        at += headerSize + size;
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const bool usb = in.ConsumeBool();
    // A small limit, so inputs reach it, or the session's own.
    const quint32 maxPayload =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<quint32>(0, 512) : 16 * 1024 * 1024;
    std::vector<int> pieces;
    for (int n = in.ConsumeIntegralInRange(1, 8); n > 0; --n)
        pieces.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 300));
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));
    const Walk expected = walk(stream, usb, maxPayload);

    FrameReader reader(framingByName(usb ? QStringLiteral("usb") : QStringLiteral("wifi")), maxPayload);
    size_t frames = 0;
    bool failed = false;
    qsizetype fed = 0;
    qsizetype frameStart = 0; // where the frame in progress begins in the stream
    const size_t heapAtStart = velmora::fuzz::heapBytes();
    for (size_t i = 0; fed < stream.size() && !failed; ++i) {
        const qsizetype piece = std::min<qsizetype>(pieces[i % pieces.size()], stream.size() - fed);
        reader.append(stream.constData() + fed, piece);
        fed += piece;
        Frame frame;
        for (;;) {
            const FrameReader::Status status = reader.next(frame);
            if (status == FrameReader::Status::NeedMore) break;
            if (status == FrameReader::Status::Error) {
                failed = true;
                FUZZ_CHECK(expected.error, "refused a stream that is well formed up to byte %lld",
                           (long long)fed);
                FUZZ_CHECK(fed <= expected.errorAt + piece, "refused only %lld bytes after the bad header",
                           (long long)(fed - expected.errorAt));
                FUZZ_CHECK(!reader.error().isEmpty());
                FUZZ_CHECK(reader.bytesWanted() == 0);
                break;
            }
            FUZZ_CHECK(frames < expected.frames.size(), "more frames than the stream holds");
            const Frame& want = expected.frames[frames];
            FUZZ_CHECK(frame.type == want.type && frame.tag == (usb ? want.tag : 0) &&
                           frame.payload == want.payload,
                       "frame %zu differs", frames);
            frameStart += (usb ? 16 : 8) + frame.payload.size();
            ++frames;
            frame = Frame(); // the harness keeps nothing, so the heap shows what the reader holds
        }
        if (failed) break;
        // What is buffered is exactly the stream after the last whole frame (less its header once that
        // is complete and parsed); the reader asks for no more than the rest of the frame in progress.
        const qsizetype headerSize = usb ? 16 : 8;
        const qsizetype inFrame = fed - frameStart;
        FUZZ_CHECK(reader.buffered() == (inFrame >= headerSize ? inFrame - headerSize : inFrame),
                   "buffered %lld of a frame with %lld bytes in", (long long)reader.buffered(),
                   (long long)inFrame);
        FUZZ_CHECK(reader.bytesWanted() > 0);
        // Memory: the frame in progress (at most the limit) and what was fed beyond it, a few times over.
        const size_t held = velmora::fuzz::heapBytes() - std::min(velmora::fuzz::heapBytes(), heapAtStart);
        const size_t frameBytes = size_t(reader.buffered()) + size_t(reader.bytesWanted());
        FUZZ_CHECK(held <= 4 * frameBytes + 4096, "%zu bytes held for a frame of %zu", held, frameBytes);
    }
    if (!failed) {
        FUZZ_CHECK(!expected.error || fed < expected.errorAt, "a bad header went unnoticed");
        FUZZ_CHECK(frames == expected.frames.size(), "%zu frames, expected %zu", frames,
                   expected.frames.size());
    }
    return 0;
}

// usbmux-sim's request reader (tools/usbmux-sim), fed in random pieces (1-byte pieces among them)
// and drained after each, as its client does. Packets equal those a whole-stream walk finds; a size
// field outside 16..1 MiB is refused as soon as its four bytes are in; what is buffered is never
// more than the packet in progress.

#include "FuzzSupport.h"
#include "Wire.h"

#include <QtEndian>
#include <fuzzer/FuzzedDataProvider.h>

using namespace usbmuxsim;

namespace {

struct Packet {
    quint32 size, protocol, type, tag;
    QByteArray payload;
};

struct Walk {
    std::vector<Packet> packets;
    qsizetype refusedAt = -1; // stream offset at which the refused size field is complete
    quint32 refusedSize = 0;
};

Walk walk(const QByteArray& stream) {
    Walk w;
    qsizetype at = 0;
    while (stream.size() - at >= 4) {
        const char* p = stream.constData() + at;
        const quint32 size = qFromLittleEndian<quint32>(p);
        if (size < 16 || size > 1024 * 1024) {
            w.refusedAt = at + 4;
            w.refusedSize = size;
            return w;
        }
        if (stream.size() - at < qsizetype(size)) break;
        w.packets.push_back({size, qFromLittleEndian<quint32>(p + 4), qFromLittleEndian<quint32>(p + 8),
                             qFromLittleEndian<quint32>(p + 12), stream.mid(at + 16, size - 16)});
        at += size;
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    std::vector<int> pieces;
    for (int n = in.ConsumeIntegralInRange(1, 8); n > 0; --n)
        pieces.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 300));
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));
    const Walk expected = walk(stream);

    PacketReader reader;
    size_t packets = 0;
    qsizetype fed = 0;
    qsizetype packetStart = 0;
    bool failed = false;
    const size_t heapAtStart = velmora::fuzz::heapBytes();
    for (size_t i = 0; fed < stream.size() && !failed; ++i) {
        const qsizetype piece = std::min<qsizetype>(pieces[i % pieces.size()], stream.size() - fed);
        reader.append(stream.mid(fed, piece));
        fed += piece;
        for (;;) {
            PacketHeader header;
            QByteArray payload;
            const PacketReader::Status status = reader.next(header, payload);
            if (status == PacketReader::Status::NeedMore) break;
            if (status == PacketReader::Status::Error) {
                failed = true;
                FUZZ_CHECK(expected.refusedAt >= 0 && fed >= expected.refusedAt &&
                               fed - piece < expected.refusedAt,
                           "refused at byte %lld", (long long)fed);
                FUZZ_CHECK(reader.refusedSize() == expected.refusedSize);
                FUZZ_CHECK(reader.takeBuffered().isEmpty(), "a refused stream keeps bytes");
                break;
            }
            FUZZ_CHECK(packets < expected.packets.size(), "more packets than the stream holds");
            const Packet& want = expected.packets[packets];
            FUZZ_CHECK(header.size == want.size && header.protocol == want.protocol &&
                           header.type == want.type && header.tag == want.tag && payload == want.payload,
                       "packet %zu differs", packets);
            packetStart += qsizetype(want.size);
            ++packets;
        }
        if (failed) break;
        // Memory: the packet in progress, a few times over.
        const size_t held = velmora::fuzz::heapBytes() - std::min(velmora::fuzz::heapBytes(), heapAtStart);
        FUZZ_CHECK(held <= 4 * size_t(fed - packetStart) + 4096, "%zu bytes held for %lld bytes of a packet",
                   held, (long long)(fed - packetStart));
    }
    if (!failed) {
        FUZZ_CHECK(expected.refusedAt < 0 || fed < expected.refusedAt, "a bad size field went unnoticed");
        FUZZ_CHECK(packets == expected.packets.size());
        // The relay gets exactly the bytes after the last whole packet.
        FUZZ_CHECK(reader.takeBuffered() == stream.mid(packetStart));
    }
    return 0;
}

// lirakit's usbmuxd client (lirakit::UsbChannel, the hub's connection) reading what a hostile daemon
// writes through a byte stream in memory, in random pieces (1-byte pieces among them; the middle of a long
// property list, beyond 16 bytes from either end, in one), packets cut as
// usbmux-sim's reader cuts them. Checked: every request's reply callback runs exactly once (from a reply with
// its tag, or when the connection ends); broadcasts reach the handler once each, in order; a size field
// outside 16..1 MiB ends the connection before anything is buffered for it; memory held while a packet
// arrives stays within a small multiple of that packet.

#include "FuzzSupport.h"
#include "MemoryStream.h"
#include "Wire.h"

#include <QtEndian>
#include <fuzzer/FuzzedDataProvider.h>
#include <lirakit/UsbHub.h>
#include <map>
#include <set>

using velmora::fuzz::heapBytes;
using velmora::fuzz::MemoryPeer;

namespace {

// Beyond the frame itself: the one read buffer a channel keeps for piecewise reads (64 KiB) and the
// event loop's own bookkeeping.
constexpr size_t kAllowance = (64 + 32) * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const bool listen = in.ConsumeBool();
    const int requests = in.ConsumeIntegralInRange(0, 3);
    std::vector<int> pieces;
    for (int n = in.ConsumeIntegralInRange(1, 6); n > 0; --n)
        pieces.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 700));
    const bool stopEarly = in.ConsumeBool();
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));

    // Requests get tags 1, 2, ... in the order they are sent.
    std::set<uint32_t> pending;
    for (int i = 1; i <= requests + (listen ? 1 : 0); ++i)
        pending.insert(uint32_t(i));
    std::map<uint32_t, int> replies;
    int broadcasts = 0;
    bool ended = false;

    // What the connection must do with the stream, cut by usbmux-sim's reader.
    struct Step {
        qsizetype end; // stream offset after the packet
        uint32_t tag;
    };
    std::vector<Step> steps;
    qsizetype refusedAt = -1;
    {
        // The whole stream at once: the reader cuts the same packets whatever the split, and refuses a size
        // field as soon as its four bytes are in.
        usbmuxsim::PacketReader reader;
        reader.append(QByteArray::fromRawData(stream.constData(), stream.size()));
        std::set<uint32_t> waiting = pending;
        qsizetype at = 0;
        while (listen || !waiting.empty()) {
            usbmuxsim::PacketHeader header;
            QByteArray payload;
            const auto status = reader.next(header, payload);
            if (status == usbmuxsim::PacketReader::Status::Error) {
                refusedAt = at + 4;
                break;
            }
            if (status == usbmuxsim::PacketReader::Status::NeedMore) break;
            at += header.size;
            steps.push_back({at, header.tag});
            waiting.erase(header.tag);
        }
    }

    MemoryPeer daemon(stream.constData());
    daemon.setReading(true);
    auto channel = lirakit::UsbChannel::create();
    channel->openOn(daemon.stream(), [&ended](std::error_code) {
        FUZZ_CHECK(!ended, "the end reported twice");
        ended = true;
    });

    auto replyTo = [&replies](uint32_t tag) {
        return [&replies, tag](std::error_code, const QVariant&) { ++replies[tag]; };
    };
    if (listen)
        channel->listenForBroadcasts(
            [&broadcasts, &ended](const QVariant&) {
                FUZZ_CHECK(!ended, "a broadcast after the end");
                ++broadcasts;
            },
            [&replies](std::error_code) { ++replies[1]; });
    for (int i = 0; i < requests; ++i)
        channel->sendRequest(lirakit::UsbChannel::packetOfType(QStringLiteral("ListDevices")),
                             replyTo(uint32_t(i + 1 + (listen ? 1 : 0))));
    // The requests are out before any answer comes.
    daemon.pump();

    // Memory is measured from the lowest the heap was since the first piece was read (buffers the
    // channel makes once for good are in by then; sends that completed are out).
    size_t heapFloor = SIZE_MAX;
    qsizetype fed = 0;
    size_t step = 0;
    // Property lists: after each packet's header up to its end; what follows the last whole packet, as one.
    velmora::fuzz::PieceCutter cutter;
    for (size_t k = 0; k <= steps.size(); ++k) {
        const qsizetype start = k == 0 ? 0 : steps[k - 1].end;
        cutter.bodies.push_back({start + 16, k < steps.size() ? steps[k].end : stream.size()});
    }
    for (size_t i = 0; fed < stream.size() && !ended; ++i) {
        const qsizetype piece = cutter.next(fed, pieces[i % pieces.size()], stream.size());
        daemon.send(piece);
        fed += piece;
        daemon.pump([&] { return daemon.allRead() || ended; });
        if (stopEarly && fed >= stream.size() / 2) break;
        while (step < steps.size() && steps[step].end <= fed)
            ++step;
        const qsizetype packetStart = step == 0 ? 0 : steps[step - 1].end;
        qsizetype packetBytes = 16;
        if (fed - packetStart >= 4)
            packetBytes =
                std::min<qsizetype>(qFromLittleEndian<quint32>(stream.constData() + packetStart), 1 << 20);
        const size_t now = heapBytes();
        heapFloor = std::min(heapFloor, now);
        const size_t held = now - heapFloor;
        FUZZ_CHECK(held <= 3 * size_t(packetBytes) + kAllowance,
                   "%zu bytes held for a packet of %lld after %lld bytes", held, (long long)packetBytes,
                   (long long)fed);
    }
    if (refusedAt >= 0 && fed >= refusedAt)
        FUZZ_CHECK(daemon.pump([&] { return ended; }), "a refused size field left the connection open");

    // What arrived was handed on in order, each once.
    const std::set<uint32_t> requested = pending;
    int wantBroadcasts = 0;
    for (size_t i = 0; i < steps.size() && steps[i].end <= fed; ++i) {
        if (steps[i].tag == 0)
            ++wantBroadcasts;
        else if (pending.erase(steps[i].tag))
            FUZZ_CHECK(replies[steps[i].tag] == 1, "the reply to request %u ran %d times", steps[i].tag,
                       replies[steps[i].tag]);
    }
    if (listen)
        FUZZ_CHECK(broadcasts == wantBroadcasts, "%d broadcasts handed on, %d sent", broadcasts,
                   wantBroadcasts);

    // Stopped (as the hub stops it): every request still waiting is answered, once.
    channel->stop();
    FUZZ_CHECK(daemon.pump([&] { return ended; }), "no end report after stop");
    for (uint32_t tag : requested)
        FUZZ_CHECK(replies[tag] == 1, "request %u answered %d times", tag, replies[tag]);
    daemon.close();
    channel.reset();
    daemon.pump();
    return 0;
}

// lirakit's frame reader (lirakit::FrameProtocol under lirakit::Channel) on a byte stream in memory, the peer
// writing a random stream in random pieces (1-byte pieces among them; the middle of a long payload, beyond 16
// bytes from either end, in one) and waiting until each is read. Checked:
// - the frames handed over equal those the simulated tablet's reader (tools/velmora-device) cuts
//   from the same stream, minus those the filter turned down;
// - a bad version or a frame over the limit ends the link with an error, type 0 or end of stream
//   ends it cleanly, and nothing is read after;
// - memory held while a frame arrives stays within a small multiple of that frame;
// - once the channel is closed, every send's completion and the end report have run, once each,
//   even when the peer stopped reading in the middle of a large send.

#include "Framing.h"
#include "FuzzSupport.h"
#include "MemoryStream.h"

#include <QtEndian>
#include <fuzzer/FuzzedDataProvider.h>
#include <lirakit/Channel.h>
#include <optional>

using velmora::fuzz::heapBytes;
using velmora::fuzz::MemoryPeer;

namespace {

// Beyond the frame itself: the one read buffer a channel keeps for piecewise reads (64 KiB) and the
// event loop's own bookkeeping.
constexpr size_t kAllowance = (64 + 32) * 1024;
// What the peer's end holds of the channel's writes while it does not read, like a socket's buffer but
// smaller, so sends that fill it stay small and cheap.
constexpr qsizetype kPeerCapacity = 16 * 1024;

struct Expected {
    std::vector<velmora::device::Frame> frames; // every whole frame before the end, filter aside
    std::vector<qsizetype> frameEnds;           // stream offset after each frame
    std::vector<qsizetype> headerEnds; // stream offset after each header, the last one's frame maybe partial
    enum class End { None, Clean, Error } end = End::None;
    qsizetype endAt = -1; // stream offset after the header that ends the link
    // The frame cut off by the stream's end: its header only (no payload is made up for it).
    struct Header {
        quint32 type, tag, size;
    };
    std::optional<Header> partial;

    Header header(size_t i) const {
        if (i >= frames.size()) return *partial;
        return {frames[i].type, frames[i].tag, quint32(frames[i].payload.size())};
    }
};

// The tablet's reader cuts the frames; the link's own rules for type 0 come on top.
Expected expectedFrom(const QByteArray& stream, quint32 maxPayload) {
    Expected e;
    const auto framing = velmora::device::framingByName(QStringLiteral("usb"));
    velmora::device::FrameReader reader(framing, maxPayload);
    qsizetype at = 0;
    while (stream.size() - at >= 16) {
        const char* h = stream.constData() + at;
        // A type-0 header ends the stream whatever it announces.
        if (qFromBigEndian<quint32>(h) == 1 && qFromBigEndian<quint32>(h + 4) == 0) {
            e.end = Expected::End::Clean;
            e.endAt = at + 16;
            return e;
        }
        const qsizetype payload = qFromBigEndian<quint32>(h + 12);
        const bool whole = stream.size() - at - 16 >= payload;
        velmora::device::Frame frame;
        auto status = velmora::device::FrameReader::Status::NeedMore;
        if (whole) {
            reader.append(h, 16);
            status = reader.next(frame);
        } else {
            // The reader's own verdict on the header, without the room it would set aside for a payload
            // that never comes (up to 64 KiB, at every input).
            const velmora::device::FrameHeader header = framing->parseHeader(h);
            if (!header.error.isEmpty() || header.payloadSize > maxPayload)
                status = velmora::device::FrameReader::Status::Error;
        }
        if (status == velmora::device::FrameReader::Status::Error) {
            e.end = Expected::End::Error;
            e.endAt = at + 16;
            return e;
        }
        e.headerEnds.push_back(at + 16);
        if (!whole) {
            // Only its header is whole: that much the filter sees.
            e.partial = Expected::Header{qFromBigEndian<quint32>(h + 4), qFromBigEndian<quint32>(h + 8),
                                         quint32(payload)};
            return e;
        }
        if (status == velmora::device::FrameReader::Status::NeedMore) {
            reader.append(h + 16, payload);
            status = reader.next(frame);
        }
        FUZZ_CHECK(status == velmora::device::FrameReader::Status::Frame, "the reference reader lost step");
        at += 16 + payload;
        e.frames.push_back(frame);
        e.frameEnds.push_back(at);
    }
    return e;
}

struct Listener : lirakit::ChannelListener {
    bool rejectOddTypes = false;
    const Expected* expected = nullptr;
    size_t received = 0; // frames seen by the filter, in order
    size_t delivered = 0;
    int ends = 0;
    std::error_code endError;

    bool wanted(uint32_t type) const { return !(rejectOddTypes && (type & 1)); }
    // The next whole frame of the stream (accepted or not) is the one the filter sees.
    bool acceptsFrame(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t tag,
                      uint32_t size) override {
        FUZZ_CHECK(ends == 0, "a frame after the end report");
        FUZZ_CHECK(received < expected->headerEnds.size(), "header %zu, the stream holds %zu", received,
                   expected->headerEnds.size());
        const auto want = expected->header(received);
        FUZZ_CHECK(type == want.type && tag == want.tag && size == want.size, "header of frame %zu differs",
                   received);
        ++received;
        return wanted(type);
    }
    void frameReceived(const std::shared_ptr<lirakit::Channel>&, uint32_t type, uint32_t tag,
                       const QByteArray& payload) override {
        FUZZ_CHECK(received > 0 && wanted(type), "a frame the filter turned down, or never saw");
        FUZZ_CHECK(received <= expected->frames.size(), "a frame delivered before its payload was sent");
        const auto& want = expected->frames[received - 1];
        FUZZ_CHECK(type == want.type && tag == want.tag && payload == want.payload &&
                       payload.isNull() == want.payload.isEmpty(),
                   "frame %zu differs", received - 1);
        ++delivered;
    }
    void channelEnded(const std::shared_ptr<lirakit::Channel>&, std::error_code error) override {
        ++ends;
        endError = error;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const quint32 maxPayload = in.ConsumeBool() ? in.ConsumeIntegralInRange<quint32>(0, 600)
                                                : lirakit::Channel::kDefaultMaxPayloadSize;
    const bool rejectOddTypes = in.ConsumeBool();
    std::vector<int> pieces;
    for (int n = in.ConsumeIntegralInRange(1, 6); n > 0; --n)
        pieces.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 700));
    struct Send {
        uint32_t type;
        qsizetype size;
    };
    std::vector<Send> sends;
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        sends.push_back(
            {in.ConsumeIntegralInRange<uint32_t>(1, 9),
             in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 64) : in.ConsumeIntegralInRange(1, 3) << 15});
    const bool peerReads = in.ConsumeBool();
    // 0: the peer half-closes, 1: the peer closes, 2: the channel is closed, 3: cancelled, then closed.
    const int ending = in.ConsumeIntegralInRange(0, 3);
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), qsizetype(rest.size()));
    const Expected expected = expectedFrom(stream, maxPayload);
    if (std::getenv("VELMORA_FUZZ_DEBUG"))
        std::fprintf(stderr,
                     "max %u, reject odd %d, %zu pieces, %zu sends (first %lld), peer reads %d, ending %d, "
                     "%lld bytes\n",
                     maxPayload, int(rejectOddTypes), pieces.size(), sends.size(),
                     sends.empty() ? -1LL : (long long)sends[0].size, int(peerReads), ending,
                     (long long)stream.size());

    auto listener = std::make_shared<Listener>();
    Listener& d = *listener;
    d.rejectOddTypes = rejectOddTypes;
    d.expected = &expected;
    MemoryPeer peer(stream.constData(), kPeerCapacity);
    peer.setReading(peerReads);
    std::shared_ptr<lirakit::Channel> channel = lirakit::Channel::create(listener);
    channel->setMaxPayloadSize(maxPayload);
    channel->adoptStream(peer.stream());

    // The peer only counts what it is sent, so the payloads' bytes are left as the heap gives them: filling
    // up to 96 KiB an input cost more in fresh pages than anything the channel does with them.
    std::vector<int> completions(sends.size(), 0);
    for (size_t i = 0; i < sends.size(); ++i)
        channel->sendFrame(sends[i].type, uint32_t(i), QByteArray(sends[i].size, Qt::Uninitialized),
                           [&completions, i](std::error_code) { ++completions[i]; });

    // Memory is measured from the lowest the heap was since the first piece was read (buffers the
    // channel makes once for good are in by then; sends that completed are out).
    size_t heapFloor = SIZE_MAX;
    qsizetype fed = 0;
    size_t frameIndex = 0; // the frame the stream is in the middle of
    // Payloads: after each header up to its frame's end, or the stream's for one cut off.
    velmora::fuzz::PieceCutter cutter;
    for (size_t k = 0; k < expected.headerEnds.size(); ++k)
        cutter.bodies.push_back(
            {expected.headerEnds[k], k < expected.frameEnds.size() ? expected.frameEnds[k] : stream.size()});
    for (size_t i = 0; fed < stream.size() && d.ends == 0; ++i) {
        if (expected.endAt >= 0 && fed >= expected.endAt) break; // the link reads nothing after its end
        const qsizetype piece = cutter.next(fed, pieces[i % pieces.size()], stream.size());
        peer.send(piece);
        fed += piece;
        peer.pump([&] { return peer.allRead() || d.ends > 0; });
        while (frameIndex < expected.frameEnds.size() && expected.frameEnds[frameIndex] <= fed)
            ++frameIndex;
        // The frame in progress, as announced (up to the limit); a header still arriving counts as 16.
        const qsizetype frameStart = frameIndex == 0 ? 0 : expected.frameEnds[frameIndex - 1];
        qsizetype frameBytes = 16;
        if (fed - frameStart >= 16)
            frameBytes += std::min<qsizetype>(qFromBigEndian<quint32>(stream.constData() + frameStart + 12),
                                              maxPayload);
        const size_t now = heapBytes();
        heapFloor = std::min(heapFloor, now);
        const size_t held = now - heapFloor;
        FUZZ_CHECK(held <= 3 * size_t(frameBytes) + kAllowance,
                   "%zu bytes held for a frame of %lld after %lld bytes", held, (long long)frameBytes,
                   (long long)fed);
    }
    // Everything written was read, unless the stream ended the link (what follows its end stays unread).
    FUZZ_CHECK(expected.end != Expected::End::None || d.ends > 0 || peer.allRead(),
               "the channel stopped reading");

    switch (ending) {
    case 0:
        peer.shutdownWrite();
        break;
    case 1:
        peer.close();
        break;
    case 2:
        channel->close();
        break;
    default:
        channel->cancel();
        break;
    }
    if (ending <= 1 || expected.end != Expected::End::None) peer.pump([&] { return d.ends > 0; });
    // A half-close is a clean end of stream; a close with our sends unread is a reset, an error.
    const bool endedByStream = d.ends > 0 && ending == 0;
    channel->close();
    peer.pump([&] {
        return d.ends > 0 && std::all_of(completions.begin(), completions.end(), [](int c) { return c > 0; });
    });

    // Every header and wanted frame before the end arrived.
    size_t headers = 0, wanted = 0;
    while (headers < expected.headerEnds.size() && expected.headerEnds[headers] <= fed)
        ++headers;
    for (size_t i = 0; i < expected.frameEnds.size() && expected.frameEnds[i] <= fed; ++i)
        wanted += d.wanted(expected.frames[i].type) ? 1 : 0;
    FUZZ_CHECK(d.received == headers, "%zu headers read, %zu whole in the %lld bytes sent", d.received,
               headers, (long long)fed);
    FUZZ_CHECK(d.delivered == wanted, "%zu frames delivered, %zu wanted whole ones sent", d.delivered,
               wanted);
    FUZZ_CHECK(d.ends == 1, "%d end reports after close", d.ends);
    for (size_t i = 0; i < completions.size(); ++i)
        FUZZ_CHECK(completions[i] == 1, "send %zu of %zu bytes completed %d times after close", i,
                   size_t(sends[i].size), completions[i]);
    if (expected.end == Expected::End::Error)
        FUZZ_CHECK(bool(d.endError), "a malformed stream ended without an error");
    else if (expected.end == Expected::End::Clean || endedByStream)
        FUZZ_CHECK(!d.endError, "a clean end reported %s", d.endError.message().c_str());

    peer.close();
    channel.reset();
    peer.pump();
    FUZZ_CHECK(d.ends == 1, "another end report after the peer went");
    return 0;
}

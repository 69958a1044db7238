// lirakit's usbmuxd client (LKUSBChannel, the hub's connection) reading what a hostile daemon
// writes, in random pieces (1-byte pieces among them), packets cut as usbmux-sim's reader cuts them.
// Checked: every request's reply callback runs exactly once (from a reply with its tag, or when the
// connection ends); broadcasts reach the handler once each, in order; a size field outside 16..1 MiB
// ends the connection before anything is buffered for it; memory held while a packet arrives stays
// within a small multiple of that packet.

#include "FuzzSupport.h"
#include "Wire.h"

#include <QtEndian>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/sockios.h>
#include <lirakit/LKUSBHub.h>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using velmora::fuzz::heapBytes;
using velmora::fuzz::spinUntil;

namespace {

// Beyond the frame itself: the one read buffer a channel keeps for piecewise reads (64 KiB) and the
// event loop's own bookkeeping.
constexpr size_t kAllowance = (64 + 32) * 1024;

struct Stand {
    QByteArray path;
    int listenFd = -1;
};

Stand& stand() {
    static Stand* s = [] {
        auto* st = new Stand;
        char dir[] = "/tmp/velmora-fuzz-XXXXXX";
        st->path = QByteArray(::mkdtemp(dir)) + "/usbmuxd";
        st->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, st->path.constData(), size_t(st->path.size()));
        FUZZ_CHECK(::bind(st->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(st->listenFd, 4) == 0);
        qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + st->path);
        return st;
    }();
    return *s;
}

void drain(int fd) {
    char sink[65536];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

int unread(int fd) {
    int pending = 0;
    ::ioctl(fd, SIOCOUTQ, &pending);
    return pending;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    stand();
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
        usbmuxsim::PacketReader reader;
        std::set<uint32_t> waiting = pending;
        qsizetype at = 0;
        for (qsizetype i = 0; i < stream.size() && (listen || !waiting.empty()); ++i) {
            reader.append(stream.mid(i, 1));
            usbmuxsim::PacketHeader header;
            QByteArray payload;
            const auto status = reader.next(header, payload);
            if (status == usbmuxsim::PacketReader::Status::Error) {
                refusedAt = i + 1;
                break;
            }
            if (status == usbmuxsim::PacketReader::Status::Packet) {
                at = i + 1;
                steps.push_back({at, header.tag});
                waiting.erase(header.tag);
            }
        }
    }

    auto channel = LKUSBChannel::create();
    bool opened = false;
    channel->open(
        [&opened](std::error_code error) {
            FUZZ_CHECK(!error, "the daemon's socket did not open: %s", error.message().c_str());
            opened = true;
        },
        [&ended](std::error_code) {
            FUZZ_CHECK(!ended, "the end reported twice");
            ended = true;
        });
    const int daemon = ::accept4(stand().listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(daemon >= 0);
    FUZZ_CHECK(spinUntil([&] { return opened; }), "the connection to the daemon never opened");

    auto replyTo = [&replies](uint32_t tag) {
        return [&replies, tag](std::error_code, const QVariant&) { ++replies[tag]; };
    };
    if (listen)
        channel->listenWithBroadcastHandler(
            [&broadcasts, &ended](const QVariant&) {
                FUZZ_CHECK(!ended, "a broadcast after the end");
                ++broadcasts;
            },
            [&replies](std::error_code) { ++replies[1]; });
    for (int i = 0; i < requests; ++i)
        channel->sendRequest(LKUSBChannel::packetDictionaryWithPacketType(QStringLiteral("ListDevices")),
                             replyTo(uint32_t(i + 1 + (listen ? 1 : 0))));
    // The requests are out before any answer comes.
    spinUntil(
        [&] {
            drain(daemon);
            return false;
        },
        5);

    // Memory is measured from the lowest the heap was since the first piece was read (buffers the
    // channel makes once for good are in by then; sends that completed are out).
    size_t heapFloor = SIZE_MAX;
    qsizetype fed = 0;
    size_t step = 0;
    for (size_t i = 0; fed < stream.size() && !ended; ++i) {
        const qsizetype piece = std::min<qsizetype>(pieces[i % pieces.size()], stream.size() - fed);
        const ssize_t n =
            ::send(daemon, stream.constData() + fed, size_t(piece), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        fed += n;
        spinUntil([&] { return unread(daemon) == 0 || ended; }, 50);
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
        FUZZ_CHECK(spinUntil([&] { return ended; }), "a refused size field left the connection open");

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
    FUZZ_CHECK(spinUntil([&] { return ended; }), "no end report after stop");
    for (uint32_t tag : requested)
        FUZZ_CHECK(replies[tag] == 1, "request %u answered %d times", tag, replies[tag]);
    ::close(daemon);
    channel.reset();
    spinUntil([] { return false; }, 3);
    return 0;
}

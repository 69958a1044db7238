// Throughput of lirakit::Channel sending 200 KiB video-sized frames over a socket pair, one frame in flight
// at a time as the app sends them, side by side with a plain blocking writev loop of the same bytes. A thread
// drains the other end in both runs.
//
//   cmake --build --preset dev --target bench_link_channel && build/dev/bench/link/bench_link_channel
//   [frames]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>
#include <atomic>
#include <cstdio>
#include <lirakit/Channel.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qsizetype kFrameBytes = 200 * 1024;

std::thread drain(int fd, std::atomic<long long>& total) {
    return std::thread([fd, &total] {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            total += n;
        }
    });
}

struct Figures {
    double seconds;
    int frames;
    double fps() const { return frames / seconds; }
    double mbps() const { return frames * double(kFrameBytes + 16) / seconds / 1e6; }
};

Figures runPlain(int frames, const QByteArray& payload) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::atomic<long long> received{0};
    std::thread reader = drain(fds[1], received);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < frames; ++i) {
        char header[16];
        qToBigEndian<uint32_t>(1, header);
        qToBigEndian<uint32_t>(200, header + 4);
        qToBigEndian<uint32_t>(uint32_t(i + 1), header + 8);
        qToBigEndian<uint32_t>(uint32_t(payload.size()), header + 12);
        iovec iov[2] = {{header, 16}, {const_cast<char*>(payload.constData()), size_t(payload.size())}};
        size_t left = 16 + size_t(payload.size());
        while (left > 0) {
            ssize_t n = ::writev(fds[0], iov, 2);
            if (n < 0) return {0, 0};
            left -= size_t(n);
            for (iovec& v : iov) {
                const size_t used = std::min(size_t(n), v.iov_len);
                v.iov_base = static_cast<char*>(v.iov_base) + used;
                v.iov_len -= used;
                n -= ssize_t(used);
            }
        }
    }
    const long long expected = (long long)frames * (16 + payload.size());
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    ::close(fds[0]);
    ::close(fds[1]);
    if (received != expected)
        std::fprintf(stderr, "plain: received %lld of %lld bytes\n", received.load(), expected);
    return {seconds, frames};
}

// inFlight: how many frames may be queued on the channel before the next waits for a completion
// (1 is how the app sends video).
Figures runChannel(int frames, const QByteArray& payload, int inFlight) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::atomic<long long> received{0};
    std::thread reader = drain(fds[1], received);
    auto channel = lirakit::Channel::create();
    channel->adoptSocket(fds[0]);
    QElapsedTimer timer;
    timer.start();
    int sent = 0, done = 0;
    std::function<void()> sendNext = [&] {
        if (sent == frames) return;
        ++sent;
        channel->sendFrame(200, uint32_t(sent), payload, [&](std::error_code e) {
            if (e) {
                std::fprintf(stderr, "send failed: %s\n", qPrintable(lirakit::errorMessage(e)));
                QCoreApplication::exit(1);
                return;
            }
            if (++done == frames) QCoreApplication::exit(0);
            sendNext();
        });
    };
    for (int i = 0; i < inFlight; ++i)
        sendNext();
    QCoreApplication::exec();
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    channel->close();
    QCoreApplication::processEvents(); // the channel lets go of its socket on the next turn
    ::close(fds[1]);
    return {seconds, frames};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 5000;
    const QByteArray payload(kFrameBytes, '\x5a');
    // Interleave the runs so both see the same machine load; report the best of three each.
    Figures bestPlain{1e9, frames}, bestOne{1e9, frames}, bestQueued{1e9, frames};
    auto keepBest = [](Figures& best, const Figures& f) {
        if (f.seconds < best.seconds) best = f;
    };
    for (int round = 0; round < 3; ++round) {
        keepBest(bestPlain, runPlain(frames, payload));
        keepBest(bestOne, runChannel(frames, payload, 1));
        keepBest(bestQueued, runChannel(frames, payload, 8));
    }
    std::printf("frames of %lld bytes, %d per run, best of 3\n", (long long)kFrameBytes, frames);
    std::printf("plain writev loop            : %9.0f frames/s %8.1f MB/s\n", bestPlain.fps(),
                bestPlain.mbps());
    std::printf("lirakit::Channel, 1 frame in flight : %9.0f frames/s %8.1f MB/s  ratio %.2f\n",
                bestOne.fps(), bestOne.mbps(), bestOne.fps() / bestPlain.fps());
    std::printf("lirakit::Channel, 8 frames queued   : %9.0f frames/s %8.1f MB/s  ratio %.2f\n",
                bestQueued.fps(), bestQueued.mbps(), bestQueued.fps() / bestPlain.fps());
    return 0;
}

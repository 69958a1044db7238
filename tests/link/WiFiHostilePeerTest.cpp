// What a WiFi tablet that does not play by the rules can do to the link, and an address that never answers.
// Whatever the tablet sends, touches land only on the virtual display, memory and the log stay bounded, the
// event loop keeps turning, and the USB link beside it goes on.
#include "HeapUsage.h"
#include "LinkFrames.h"
#include "SilentListener.h"
#include "StandUnavailable.h"
#include "WiFiManagerFixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Writes bytes into the tablet's end of the connection from a thread of its own, as fast as the kernel takes
// them.
class FastWriter {
  public:
    FastWriter(qintptr socket, QByteArray bytes) : m_fd(::dup(int(socket))), m_bytes(std::move(bytes)) {
        m_thread = std::thread([this] { run(); });
    }
    ~FastWriter() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }

  private:
    void run() {
        qsizetype offset = 0;
        while (m_fd >= 0 && !m_stop && offset < m_bytes.size()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n =
                ::send(m_fd, m_bytes.constData() + offset, size_t(m_bytes.size() - offset), MSG_NOSIGNAL);
            if (n > 0)
                offset += n;
            else if (errno != EAGAIN && errno != EINTR)
                break; // the link was ended
        }
    }

    int m_fd;
    const QByteArray m_bytes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

QByteArray touchFrame(uint8_t kind, float x, float y) {
    return encodeWiFiFrame(uint32_t(LinkMessageType::TouchEvent),
                           LinkMessages::encodeTouchEvent({kind, x, y}));
}

// Pointer events a touch gives when it lands: a move, and for a click a press and a release too.
size_t postsOf(const TouchEvent& touch) {
    if (!std::isfinite(touch.x) || !std::isfinite(touch.y)) return 0;
    return touch.kind == TouchEvent::kClick ? 3 : 1;
}

float oddFloat(QRandomGenerator& random) {
    static const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::denorm_min(),
                                -0.0f,
                                1.0f,
                                1e-30f,
                                -4.5f};
    if (random.bounded(4) == 0) return odd[random.bounded(int(std::size(odd)))];
    return float(random.generateDouble() * 6.0 - 2.5);
}

struct WiFiHostilePeerTest;

struct HostileCase {
    const char* name;
    // What the tablet does once it carries the traffic; returns when its effect can be judged.
    void (*play)(WiFiHostilePeerTest& test, QTcpSocket* tablet);
    bool linkEnds;
    size_t heapBound; // peak heap growth while the tablet plays
};

struct WiFiHostilePeerTest : WiFiManagerFixture, testing::WithParamInterface<HostileCase> {
    std::optional<size_t> expectedPosts;
    size_t heapBefore = 0;
    size_t heapPeak = 0;
    qint64 longestTurnMs = 0; // the longest time the event loop did not come round

    QElapsedTimer elapsed;

    // From here on the heap and the time count; a case calls it again once its bytes are made.
    void startMeasuring() {
        heapBefore = heapInUse();
        heapPeak = heapBefore;
        elapsed.start();
    }
    void sampleHeap() { heapPeak = std::max(heapPeak, heapInUse()); }
    // Sends the stream as fast as the kernel takes it and waits until its last line reached the log.
    void pour(QTcpSocket* tablet, const QByteArray& stream, size_t posts, const QString& lastLine) {
        expectedPosts = posts;
        startMeasuring();
        FastWriter writer(tablet->socketDescriptor(), stream);
        EXPECT_TRUE(watchUntil([&] { return logHas(lastLine); }));
    }
    // Waits while measuring the heap and how long the event loop stays away at most.
    template <typename Condition> bool watchUntil(Condition condition, int timeoutMs = 20000) {
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longestTurnMs = std::max(longestTurnMs, sinceTick.restart());
            sampleHeap();
        });
        tick.start();
        return waitUntil(
            [&] {
                sampleHeap();
                return condition();
            },
            timeoutMs);
    }
};

// --- the cases ---------------------------------------------------------------------------------------------

void oversizeLength(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    tablet->write(QByteArray::fromHex("000000c9ffffffff") + QByteArray(4096, 'x'));
    tablet->flush();
    t.expectedPosts = 0;
    EXPECT_TRUE(t.watchUntil([&] {
        return t.logHas(
            "[WiFi] Receive error: Frame of 4294967295 bytes exceeds the limit of 16777216 bytes");
    }));
}

void garbageBytes(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    QRandomGenerator random(20240601);
    QByteArray garbage(1 << 20, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(garbage.data()), garbage.size() / 4);
    // A plausible start, so the noise is read as frames for a while before a length gives it away.
    garbage.prepend(touchFrame(0, 0.5f, 0.5f) + encodeWiFiFrame(100, "hello"));
    t.startMeasuring();
    FastWriter writer(tablet->socketDescriptor(), garbage);
    EXPECT_TRUE(t.watchUntil([&] { return t.logHas("WiFi connection lost"); }));
}

void randomFrames(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    // Every length within the cap, types and payloads at random: nothing ends the link, numbers are checked.
    QRandomGenerator random(7);
    static const uint32_t types[] = {100, 102, 103, 104, 105, 106, 200, 201, 201, 201, 201, 999, 0};
    QByteArray stream;
    size_t posts = 0;
    for (int i = 0; i < 5000; ++i) {
        const uint32_t type = types[random.bounded(int(std::size(types)))];
        if (type == 201 && random.bounded(3) > 0) {
            const TouchEvent touch{uint8_t(random.bounded(4)), oddFloat(random), oddFloat(random)};
            stream += touchFrame(touch.kind, touch.x, touch.y);
            posts += postsOf(touch);
            continue;
        }
        QByteArray payload(random.bounded(40), Qt::Uninitialized);
        for (char& c : payload)
            c = char(random.bounded(256));
        if (type == 201 && payload.size() >= 9) posts += postsOf(*LinkMessages::decodeTouchEvent(payload));
        stream += encodeWiFiFrame(type, payload);
    }
    stream += encodeWiFiFrame(100, "end of the noise");
    t.pour(tablet, stream, posts, "Received: end of the noise");
}

void touchFlood(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    QRandomGenerator random(11);
    QByteArray stream;
    size_t posts = 0;
    for (int i = 0; i < 100000; ++i) {
        const TouchEvent touch{uint8_t(i % 7 == 0 ? 2 : 0), oddFloat(random), oddFloat(random)};
        stream += touchFrame(touch.kind, touch.x, touch.y);
        posts += postsOf(touch);
    }
    stream += encodeWiFiFrame(100, "flood over");
    t.pour(tablet, stream, posts, "Received: flood over");
}

void textFlood(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    QuietLinkLog quiet;
    QByteArray stream;
    for (int i = 0; i < 100000; ++i)
        stream += encodeWiFiFrame(100, "text " + QByteArray::number(i) + (i % 10 == 0 ? "\n\x1b[2J" : ""));
    t.pour(tablet, stream, 0, "Received: text 99999");
}

void trickle(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    const QByteArray stream = touchFrame(2, 0.25f, 0.5f) + encodeWiFiFrame(100, "trickled");
    for (qsizetype i = 0; i < stream.size(); ++i) {
        tablet->write(stream.mid(i, 1));
        tablet->flush();
        spinEventLoop(3);
        if (i + 1 < 17) {
            EXPECT_EQ(t.pointer.posted, 0u) << "a frame comes out only once complete";
        }
    }
    t.expectedPosts = 3;
    EXPECT_TRUE(t.watchUntil([&] { return t.logHas("Received: trickled"); }));
    EXPECT_EQ(t.pointer.last, QPointF(1440 + 512, 768));
}

void announcedLargeSentSlowly(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    // A frame at the cap is announced; a quarter MiB of it arrives, a KiB at a time. What we hold grows with
    // what arrived, never with what was announced.
    tablet->write(QByteArray::fromHex("0000006401000000"));
    for (int i = 0; i < 256; ++i) {
        tablet->write(QByteArray(1024, 'a'));
        tablet->flush();
        spinEventLoop(2);
        t.sampleHeap();
    }
    t.expectedPosts = 0;
    EXPECT_TRUE(t.manager->isConnected());
    // A pong cannot overtake the unfinished frame: the heartbeat ends the link, and what it held goes.
    for (int tick = 0; tick < 5; ++tick)
        t.clock->advance(5000);
    EXPECT_TRUE(t.watchUntil([&] { return t.logHas("WiFi connection lost"); }));
    // The connection goes a turn after the loss is told.
    EXPECT_TRUE(waitUntil([&] { return qint64(heapInUse()) - qint64(t.heapBefore) < 128 * 1024; }))
        << "the partial frame was not let go: " << qint64(heapInUse()) - qint64(t.heapBefore) << " bytes";
}

void neverAnswers(WiFiHostilePeerTest& t, QTcpSocket* tablet) {
    // It takes the presence and the pings and stays silent: four ticks send a ping each, the fifth finds 25 s
    // without a pong.
    for (int tick = 0; tick < 4; ++tick) {
        t.clock->advance(5000);
        const auto ping = t.readFrame(tablet);
        EXPECT_TRUE(ping && ping->type == 102) << "tick " << tick << " sent no ping";
    }
    t.clock->advance(5000);
    t.expectedPosts = 0;
    EXPECT_TRUE(t.watchUntil([&] { return t.logHas("WiFi connection lost"); }));
    EXPECT_TRUE(t.logHas("Heartbeat timeout - connection lost"));
}

constexpr size_t MiB = 1024 * 1024;

const HostileCase kCases[] = {
    {"OversizeLength", oversizeLength, true, 1 * MiB},
    {"GarbageBytes", garbageBytes, true, 1 * MiB},
    {"RandomFramesWithinTheCap", randomFrames, false, 2 * MiB},
    // Without the bounded read per event the floods took 19-30 MiB and held the event loop ~0.5 s.
    {"TouchFlood", touchFlood, false, 4 * MiB},
    {"TextFlood", textFlood, false, 4 * MiB},
    {"Trickle", trickle, false, 1 * MiB},
    {"LargeFrameAnnouncedThenTrickled", announcedLargeSentSlowly, true, 2 * MiB},
    {"NeverAnswers", neverAnswers, true, 1 * MiB},
};
} // namespace

TEST_P(WiFiHostilePeerTest, PointerMemoryLogAndUsbStayInBounds) {
    const HostileCase& c = GetParam();
    bounds.rect = QRect(1440, 0, 2048, 1536);
    // A USB tablet first; then the WiFi one, which carries the traffic as the newest link.
    attachUsb(3);
    QLocalSocket* usbTablet = answerConnect(0);
    ASSERT_TRUE(usbTablet);
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Usb; }));
    const std::shared_ptr<UsbLink> usbLink = usb->peerLink();
    ASSERT_TRUE(usbLink);
    advertise({"Pad"});
    wifi->connectTo(wifi->devices().front());
    QTcpSocket* s = acceptTablet();
    ASSERT_TRUE(s);
    ASSERT_TRUE(waitUntil([&] { return manager->connectionType() == ConnectionType::Wifi; }));
    ASSERT_TRUE(readFrame(s));            // the presence
    QCoreApplication::sendPostedEvents(); // what the link's start left for the event loop

    startMeasuring();
    c.play(*this, s);
    const qint64 playedMs = elapsed.elapsed();
    quietPeriod(); // for growth the case's end left behind
    sampleHeap();
    std::printf("[ figures  ] %s: %lld ms, event loop away at most %lld ms, heap growth %.2f MiB\n", c.name,
                static_cast<long long>(playedMs), static_cast<long long>(longestTurnMs),
                double(heapPeak - heapBefore) / MiB);

    EXPECT_EQ(pointer.misplaced, 0u) << "a touch landed off the virtual display or nowhere";
    if (expectedPosts) {
        EXPECT_EQ(pointer.posted, *expectedPosts);
    }
    EXPECT_LT(heapPeak - heapBefore, c.heapBound) << "peak heap growth";
    EXPECT_LT(longestTurnMs, 500) << "the event loop was held";
    if (c.linkEnds) {
        EXPECT_TRUE(logHas("WiFi connection lost"));
    } else {
        EXPECT_FALSE(logHas("WiFi connection lost"));
        EXPECT_EQ(manager->connectionType(), ConnectionType::Wifi);
    }

    ASSERT_NO_FATAL_FAILURE(expectLogBoundedOneLinePerEntry());

    // The USB link beside it was never touched and still delivers.
    EXPECT_EQ(usb->peerLink(), usbLink);
    EXPECT_FALSE(usbLink->hasEnded());
    usbTablet->write(usbFrame(100, 0, "usb still here"));
    usbTablet->flush();
    EXPECT_TRUE(waitUntil([&] { return logHas("Received: usb still here"); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, WiFiHostilePeerTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// --- an address that never answers --------------------------------------------------------------------

namespace {

struct WiFiConnectTimeoutTest : WiFiManagerFixture {
    SilentListener silent;

    int attempts() { return countInLog("[WiFi] Connecting to Pad..."); }
    int timeouts() { return countInLog("[WiFi] Connection to Pad timed out"); }
    int countInLog(const QString& text) {
        QCoreApplication::sendPostedEvents();
        return int(manager->log().count(text));
    }
    // Moves time a second at a time: an attempt is never replaced, so at most one is under way, and every
    // one before the last was ended by the timeout. `linked` attempts had ended otherwise before.
    void expectOneAttemptAtATime(int seconds, int linked = 0) {
        for (int second = 1; second <= seconds; ++second) {
            clock->advance(1000);
            quietPeriod(); // for a second attempt that must not start (resolving and handshake run on the
                           // loop)
            const int underWay = attempts() - linked - timeouts();
            ASSERT_TRUE(underWay == 0 || underWay == 1)
                << "after " << second << " s: " << attempts() << " attempts, " << timeouts() << " timed out";
        }
        EXPECT_FALSE(logHas("WiFi connection failed"));
    }
};

} // namespace

TEST_F(WiFiConnectTimeoutTest, FirstAttemptEndsAfterFiveSecondsAndTheTickRetries) {
    if (!silent.problem().isEmpty()) {
        VELMORA_STAND_UNAVAILABLE() << "no address that hangs: " << silent.problem().toStdString();
    }
    trust.trust("Pad");
    browser->addresses["Pad"] = {silent.host(), silent.port()};
    advertise({"Pad"});
    ASSERT_EQ(attempts(), 1);
    // The reconnect ticks at 2 s and 4 s find the attempt under way.
    clock->advance(4999);
    quietPeriod();
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(timeouts(), 0);
    EXPECT_EQ(browser->resolved.size(), 1);
    clock->advance(1);
    EXPECT_EQ(timeouts(), 1);
    EXPECT_FALSE(manager->isConnected());
    // The tick at 6 s tries again, as after any failed attempt.
    clock->advance(1000);
    EXPECT_TRUE(waitUntil([&] { return attempts() == 2; })) << attempts();
    EXPECT_TRUE(logHas("Auto-reconnect: trying WiFi device Pad"));
    ASSERT_NO_FATAL_FAILURE(expectOneAttemptAtATime(30));
    EXPECT_GE(timeouts(), 5);

    // The address answers again: the next attempt links.
    browser->addresses["Pad"] = {QHostAddress(QHostAddress::LocalHost), tablet.serverPort()};
    clock->advance(6000); // the attempt under way times out at 5 s, the tick at 6 s tries again
    ASSERT_TRUE(acceptTablet());
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
}

TEST_F(WiFiConnectTimeoutTest, TheLoopAfterALossWaitsForEachAttempt) {
    if (!silent.problem().isEmpty()) {
        VELMORA_STAND_UNAVAILABLE() << "no address that hangs: " << silent.problem().toStdString();
    }
    QTcpSocket* s = linkOverWiFi();
    ASSERT_TRUE(s);
    const int before = attempts();
    browser->addresses["Pad"] = {silent.host(), silent.port()}; // still advertised, no longer answering
    s->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return logHas("WiFi reconnect attempt 1: trying Pad"); }));
    EXPECT_EQ(attempts(), before + 1);
    ASSERT_NO_FATAL_FAILURE(expectOneAttemptAtATime(31, before));
    EXPECT_TRUE(logHas("WiFi reconnect: giving up after 30 attempts"));
    EXPECT_GE(timeouts(), 5) << "the loop's 30 s hold several attempts of 5 s";
    EXPECT_LE(attempts() - before, 7);
}

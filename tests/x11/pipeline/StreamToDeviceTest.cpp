// The whole host side against the simulated tablet: a virtual display on the dummy Xorg, captured
// and encoded by the manager, sent by the connection manager through the usbmuxd simulator to
// velmora-device, which decodes every frame with FFmpeg and reports what it saw.

#include "DeviceSim.h"
#include "HubListen.h"
#include "PipelineStand.h"
#include "StreamWiring.h"
#include "UsbmuxSim.h"
#include "Wait.h"
#include "link/ConnectionManager.h"
#include "usb/UsbLinkProvider.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>
#include <lirakit/UsbHub.h>
#include <optional>
#include <stop_token>
#include <thread>

namespace velmora::test {
namespace {

constexpr int kTimeoutMs = 20000;

// A block moving over a still background.
PicturePainter::Draw movingBlock(QSize size) {
    return [size](const x11::XcbConnection&, TestWindow& window, int i) {
        const int block = 96;
        const int x = (i * 12) % std::max(1, size.width() - block);
        const int y = (i * 7) % std::max(1, size.height() - block);
        window.fill(QRect(0, 0, size.width(), size.height()), 0x204060);
        window.fill(QRect(x, y, block, block), uint32_t(0xf0c020 + (i % 64)));
    };
}

// Touches to a manager made later than the link that sends them.
class LaterSurface : public TouchSurface {
  public:
    explicit LaterSurface(const std::unique_ptr<VirtualDisplayManager>& manager) : m_manager(manager) {}
    bool pointAt(QPointF fraction) override { return m_manager && m_manager->pointAt(fraction); }
    bool click() override { return m_manager && m_manager->click(); }

  private:
    const std::unique_ptr<VirtualDisplayManager>& m_manager;
};

// What left the manager for the link, frame by frame.
struct SentFrame {
    bool keyframe = false;
    bool accepted = false; // took the link's slot (else dropped)
};

using StreamToDevice = PipelineStand;

TEST_F(StreamToDevice, FramesDecodeAcrossDropsAndAResize) {
    QString why;
    UsbmuxSim usbmux;
    ASSERT_TRUE(usbmux.start({}, &why)) << why.toStdString();
    DeviceSim::Options deviceOptions;
    deviceOptions.args = QStringList{"--screen", "1024x768", "--model", "iPad13,4"};
    auto device = DeviceSim::start(deviceOptions, &why);
    ASSERT_TRUE(device) << why.toStdString();
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + usbmux.socketPath()).toLocal8Bit());

    lirakit::UsbHub hub;
    const std::optional<std::error_code> listening = listenAndWait(hub, kTimeoutMs);
    ASSERT_TRUE(listening);
    ASSERT_FALSE(*listening) << listening->message();

    // The link looks up where touches land on the manager, made after it.
    std::unique_ptr<VirtualDisplayManager> manager;
    LaterSurface managerSurface(manager);
    ConnectionDependencies deps;
    deps.providers.push_back(std::make_unique<UsbLinkProvider>(hub, std::make_shared<SystemClock>()));
    deps.touches = &managerSurface;
    deps.computerName = [] { return QStringLiteral("Studio"); };
    ConnectionManager link(std::move(deps));

    // The application's wiring, with a record of what left the manager and a switch for the back-pressure.
    std::atomic<bool> backPressure{true};
    std::mutex sentMutex;
    std::vector<SentFrame> sent;
    const FrameSink route = linkFrameSink(link);
    FrameSink sink;
    sink.isFrameInFlight = [&] { return backPressure && route.isFrameInFlight(); };
    sink.onFrameEncoded = [&](QByteArray payload) {
        const bool keyframe = isKeyframePayload(payload);
        const uint32_t tag = link.frameTag();
        route.onFrameEncoded(std::move(payload));
        std::lock_guard lock(sentMutex);
        sent.push_back({keyframe, link.frameTag() != tag});
    };
    manager = makeManager(1024, 768, nullptr, sink);
    // The capture thread calls into the link: the manager goes first, whatever happens.
    const auto managerFirst = qScopeGuard([&] { manager.reset(); });
    // The tablet's screen report creates the display, as the application's default setting does.
    wireStream(link, *manager, [] { return true; });
    auto sentCopy = [&] {
        std::lock_guard lock(sentMutex);
        return sent;
    };

    ASSERT_TRUE(usbmux.command(QStringLiteral("attach 7 2345=%1").arg(device->endpoint())).startsWith("ok"));
    ASSERT_TRUE(waitUntil([&] { return link.isConnected(); }, kTimeoutMs)) << link.log().toStdString();
    ASSERT_TRUE(device->waitForEvent("presence", kTimeoutMs)) << device->output().toStdString();

    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    const auto bounds = manager->virtualDisplayBounds();
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, QRect(1440, 0, 1024, 768));
    std::optional<PicturePainter> animator(std::in_place, server->displayName(), *bounds, 0x204060,
                                           movingBlock(bounds->size()));
    ASSERT_TRUE(waitUntil([&] { return animator->ready(); }, kTimeoutMs));

    auto decodedOfSize = [&](QSize size) {
        return [size](const QJsonObject& e) {
            return e["event"] == "frame" && e["decoded"].toBool() && e["width"].toInt() == size.width() &&
                   e["height"].toInt() == size.height();
        };
    };
    auto countFrames = [&](QSize size) {
        int n = 0;
        for (const QJsonObject& e : device->events())
            n += decodedOfSize(size)(e) ? 1 : 0;
        return n;
    };

    // Streaming with back-pressure: the link never has to drop.
    const auto thirtyFrames = [&] { return countFrames({1024, 768}) >= 30; };
    ASSERT_TRUE(waitUntil(thirtyFrames, kTimeoutMs)) << device->output().toStdString();
    EXPECT_EQ(link.droppedFrames(), 0);

    // Without it, and with the main thread busy so nothing gets written, frames pile up and are
    // dropped; the next one that goes out must be a keyframe.
    backPressure = false;
    const int droppedBefore = link.droppedFrames();
    const size_t sentBefore = sentCopy().size();
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (link.droppedFrames() < droppedBefore + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(2)); // the main thread writes nothing meanwhile
    }
    ASSERT_GE(link.droppedFrames(), droppedBefore + 3);
    const qsizetype eventsBefore = device->eventCount();
    ASSERT_TRUE(device->waitForEvent(decodedOfSize({1024, 768}), kTimeoutMs, eventsBefore))
        << "frames flow again";
    backPressure = true;
    ASSERT_TRUE(waitUntil([&] { return sentCopy().size() > sentBefore + 10; }, kTimeoutMs));
    {
        const std::vector<SentFrame> frames = sentCopy();
        int checked = 0;
        for (size_t i = sentBefore; i + 1 < frames.size(); ++i) {
            if (frames[i].accepted) continue;
            size_t next = i + 1;
            while (next < frames.size() && !frames[next].accepted)
                ++next;
            if (next < frames.size()) {
                EXPECT_TRUE(frames[next].keyframe) << "frame " << next << " follows a dropped one";
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }

    // A bit rate chosen while streaming: within 2 s the bytes the tablet received over the last second are
    // within 20 % of it, on the same link, and every frame still decodes. A busy picture fills the budget.
    animator.emplace(server->displayName(), *bounds, 0x203040, busyPicture(bounds->size()));
    ASSERT_TRUE(waitUntil([&] { return animator->ready(); }, kTimeoutMs));
    auto receivedMegabits = [&] {
        const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        qint64 bytes = 0;
        for (const QJsonObject& e : device->events())
            if (e["event"] == "frame" && e["decoded"].toBool() &&
                e["decodedAt"].toString().toLongLong() > now - 1000000000LL)
                bytes += e["bytes"].toInteger();
        return double(bytes) * 8 / 1e6;
    };
    auto within = [](double measured, int target) { return std::abs(measured - target) <= 0.2 * target; };
    EXPECT_TRUE(waitUntil([&] { return within(receivedMegabits(), 5); }, kTimeoutMs))
        << "the busy picture ran at " << receivedMegabits() << " Mbit/s, not the default 5";
    const auto changedAt = std::chrono::steady_clock::now();
    const qsizetype eventsAtChange = device->eventCount();
    manager->setBitRate(12);
    // Within 2 s on an idle machine; the deadline only tells a change that never comes from a slow one (a
    // sanitizer build on a loaded machine).
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::chrono::steady_clock::now() - changedAt >= std::chrono::seconds(1) &&
                   within(receivedMegabits(), 12);
        },
        kTimeoutMs))
        << "after choosing 12 Mbit/s the tablet received " << receivedMegabits() << " Mbit/s";
    // One connection throughout, every frame decoded.
    int connections = 0;
    for (const QJsonObject& e : device->events().mid(eventsAtChange)) {
        connections += e["event"] == "connected" ? 1 : 0;
        if (e["event"] == "frame") {
            EXPECT_TRUE(e["decoded"].toBool()) << "a frame after the change did not decode";
        }
    }
    EXPECT_EQ(connections, 0) << "the link was made again";
    manager->setBitRate(5);

    // The tablet reports another screen: the display is replaced and the stream goes on at the new size.
    ASSERT_TRUE(device->command("screen 800x600").ok);
    ASSERT_TRUE(waitUntil([&] { return manager->currentWidth() == 800 && manager->currentHeight() == 600; },
                          kTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing() && manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(manager->virtualDisplayBounds(), std::optional<QRect>(QRect(1440, 0, 800, 600)));
    const auto twentyFrames = [&] { return countFrames({800, 600}) >= 20; };
    ASSERT_TRUE(waitUntil(twentyFrames, kTimeoutMs)) << device->output().toStdString();

    // A tablet that connects again gets the current picture at once, although nothing moves.
    animator.reset();
    const auto quiet = [&] {
        const size_t before = sentCopy().size();
        test::spinEventLoop(300);
        return sentCopy().size() == before;
    };
    ASSERT_TRUE(waitUntil(quiet, kTimeoutMs)) << "the picture never settled";
    const qsizetype beforeReconnect = device->eventCount();
    ASSERT_TRUE(device->command("disconnect").ok);
    const auto reconnected = device->waitForEvent("connected", kTimeoutMs, beforeReconnect);
    ASSERT_TRUE(reconnected) << link.log().toStdString();
    const int connection = (*reconnected)["connection"].toInt();
    const auto first = device->waitForEvent(
        [connection](const QJsonObject& e) {
            return e["event"] == "frame" && e["connection"].toInt() == connection;
        },
        kTimeoutMs, beforeReconnect);
    ASSERT_TRUE(first) << "no picture after reconnecting";
    EXPECT_TRUE((*first)["keyframe"].toBool());
    EXPECT_TRUE((*first)["decoded"].toBool());
    EXPECT_EQ((*first)["width"].toInt(), 800);

    // Nothing the tablet got failed to decode (every frame event carries the running error count).
    int frameEvents = 0;
    for (const QJsonObject& e : device->events()) {
        if (e["event"] != "frame") continue;
        ++frameEvents;
        EXPECT_EQ(e["errors"].toInt(), 0)
            << "tag " << e["tag"].toInt() << ": " << e["error"].toString().toStdString();
    }
    EXPECT_GT(frameEvents, 50);

    manager->destroyDisplay();
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

} // namespace
} // namespace velmora::test

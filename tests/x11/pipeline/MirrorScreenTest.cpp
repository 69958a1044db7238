// Mirroring a monitor on the dummy Xorg stand: the monitor's picture letterboxed to the tablet's size,
// encoded and decoded again (FFmpeg), touches through the letterbox onto the monitor, switching between
// Extend and Mirror while streaming, and the fall back to Extend when the monitor is unknown or goes.

#include "PipelineStand.h"
#include "Wait.h"

#include <QSignalSpy>
#include <cmath>
#include <optional>

namespace velmora::test {
namespace {

constexpr int kTimeoutMs = 10000;
constexpr int kQuietMs = 250;
const QRect kMainScreen(0, 0, 1440, 900);
const QSize kTablet(1024, 768);
// 1440 x 900 fitted into 1024 x 768: 1024 x 640, with bars of 64 rows above and below.
const QRect kPictureOnTablet(0, 64, 1024, 640);

// Greys in the monitor's four quarters: top left, top right, bottom left, bottom right.
constexpr uint32_t kQuarterGreys[4] = {0xffffff, 0x808080, 0x404040, 0xc0c0c0};

void drawQuarters(TestWindow& window, QRect monitor) {
    const int w = monitor.width() / 2, h = monitor.height() / 2;
    window.fill(QRect(0, 0, w, h), kQuarterGreys[0]);
    window.fill(QRect(w, 0, monitor.width() - w, h), kQuarterGreys[1]);
    window.fill(QRect(0, h, w, monitor.height() - h), kQuarterGreys[2]);
    window.fill(QRect(w, h, monitor.width() - w, monitor.height() - h), kQuarterGreys[3]);
}

// Studio-range luma of a grey, as the encoder's BGRA to I420 conversion gives it.
int lumaOf(uint32_t grey) {
    return ((220 * int(grey & 0xff) + 128) >> 8) + 16;
}

// The decoded picture is the tablet's size, black above and below the picture, the quarters between.
void expectLetterboxedQuarters(const DecodedPicture& decoded) {
    ASSERT_EQ(decoded.width, kTablet.width());
    ASSERT_EQ(decoded.height, kTablet.height());
    const QRect p = kPictureOnTablet;
    const int black = lumaOf(0);
    struct Sample {
        const char* where;
        QPoint at;
        int luma;
    };
    const Sample samples[] = {
        {"top bar", {512, 20}, black},
        {"top bar, its last rows", {256, p.top() - 4}, black},
        {"picture, its first rows", {256, p.top() + 4}, lumaOf(kQuarterGreys[0])},
        {"top-left quarter", {256, p.top() + p.height() / 4}, lumaOf(kQuarterGreys[0])},
        {"top-right quarter", {768, p.top() + p.height() / 4}, lumaOf(kQuarterGreys[1])},
        {"bottom-left quarter", {256, p.top() + p.height() * 3 / 4}, lumaOf(kQuarterGreys[2])},
        {"bottom-right quarter", {768, p.top() + p.height() * 3 / 4}, lumaOf(kQuarterGreys[3])},
        {"picture, its last rows", {768, p.bottom() - 4}, lumaOf(kQuarterGreys[3])},
        {"bottom bar, its first rows", {768, p.bottom() + 5}, black},
        {"bottom bar", {512, 748}, black},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.where);
        EXPECT_NEAR(int(decoded.y[size_t(s.at.y()) * size_t(decoded.width) + size_t(s.at.x())]), s.luma, 8);
    }
}

class MirrorScreen : public PipelineStand {
  protected:
    QPoint pointer() {
        xcb_connection_t* c = connection->get();
        auto r = x11::reply(xcb_query_pointer_reply, c, xcb_query_pointer(c, connection->root()));
        return r ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
    }
    // The main monitor's name, as --list-screens prints it.
    QString mainScreen() {
        const std::vector<Desktop::Screen> screens = backend->screens();
        return screens.size() == 1 && screens.front().bounds == kMainScreen ? screens.front().name
                                                                            : QString();
    }
    // Waits for the stream to settle, then decodes the frames from `from` on.
    std::optional<DecodedPicture> settledPicture(const FrameRecorder& frames, int from) {
        if (!waitUntil([&] { return frames.count() > from; }, kTimeoutMs) || !frames.waitForQuiet(kQuietMs))
            return std::nullopt;
        const std::vector<QByteArray> all = frames.frames();
        return decodeAll({all.begin() + from, all.end()});
    }
};

TEST_F(MirrorScreen, ShowsTheMonitorLetterboxedAndTouchesLandOnIt) {
    const QString name = mainScreen();
    ASSERT_FALSE(name.isEmpty()) << "the stand lists its one monitor";
    TestWindow window(*connection, kMainScreen, 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    drawQuarters(window, kMainScreen);

    StdoutCapture out;
    FrameRecorder frames; // before the manager: its capture thread calls into it
    auto manager = makeManager(kTablet.width(), kTablet.height(), nullptr, FrameSink{frames.sink(), {}});
    manager->setMirrorScreen(name);
    EXPECT_EQ(manager->mirrorScreen(), name);
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(manager->status(), QStringLiteral("Mirroring screen ") + name);
    EXPECT_TRUE(manager->isMirroring());
    EXPECT_TRUE(out.has(
        QStringLiteral("[VirtualDisplay] Mirroring screen %1 (ID: %2)").arg(name).arg(manager->displayID())));
    EXPECT_EQ(configuration->activeDisplays().size(), 1u) << "no display was made";
    EXPECT_EQ(screenSize(), kMainScreen.size());

    const std::optional<DecodedPicture> decoded = settledPicture(frames, 0);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(isKeyframePayload(frames.at(0)));
    expectLetterboxedQuarters(*decoded);

    // Touches: fractions of the tablet's screen, through the letterbox onto the monitor's root pixels.
    struct Touch {
        const char* name;
        QPointF fraction;
        std::optional<QPointF> lands; // none: on a bar, the pointer stays
    };
    const Touch touches[] = {
        {"centre of the picture", {0.5, 0.5}, QPointF(719.5, 449.5)},
        {"a quarter down, three quarters across", {0.75, 0.25}, QPointF(1079.7, 179.9)},
        {"top bar", {0.5, 0.02}, std::nullopt},
        {"bottom bar", {0.25, 0.99}, std::nullopt},
    };
    for (const Touch& t : touches) {
        SCOPED_TRACE(t.name);
        const QPoint before = pointer();
        EXPECT_EQ(manager->pointAt(t.fraction), t.lands.has_value());
        if (!t.lands) {
            EXPECT_FALSE(manager->click()) << "no click on a bar";
            EXPECT_EQ(pointer(), before);
            continue;
        }
        ASSERT_TRUE(pollUntil([&] {
            const QPoint at = pointer();
            return std::abs(at.x() - t.lands->x()) <= 1.0 && std::abs(at.y() - t.lands->y()) <= 1.0;
        })) << pointer().x()
            << "," << pointer().y();
    }

    // Letting the mirror go leaves the monitor as it was.
    manager->destroyDisplay();
    EXPECT_FALSE(manager->isMirroring());
    EXPECT_EQ(mainScreen(), name);
    EXPECT_EQ(screenSize(), kMainScreen.size());
    EXPECT_EQ(configuration->activeDisplays().size(), 1u);
}

TEST_F(MirrorScreen, SwitchesBetweenExtendAndMirrorWhileStreaming) {
    const QString name = mainScreen();
    ASSERT_FALSE(name.isEmpty());
    TestWindow window(*connection, kMainScreen, 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    drawQuarters(window, kMainScreen);

    FrameRecorder frames;
    auto manager = makeManager(kTablet.width(), kTablet.height(), nullptr, FrameSink{frames.sink(), {}});
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->status() == "Streaming virtual display"; }, kTimeoutMs))
        << manager->status().toStdString();
    const quint32 extended = manager->displayID();
    EXPECT_EQ(activeDisplay(extended).bounds, QRect(QPoint(1440, 0), kTablet));
    ASSERT_TRUE(settledPicture(frames, 0));

    // Extend to Mirror: the display goes, the monitor's picture comes, starting with a keyframe.
    int from = frames.count();
    manager->setMirrorScreen(name);
    ASSERT_TRUE(waitUntil([&] { return manager->status() == QStringLiteral("Mirroring screen ") + name; },
                          kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(activeDisplay(extended).displayID, 0u) << "the display made for the tablet is gone";
    EXPECT_EQ(screenSize(), kMainScreen.size());
    // The screen shrank back, so the window was exposed again: drawn anew, as a desktop would.
    drawQuarters(window, kMainScreen);
    std::optional<DecodedPicture> decoded = settledPicture(frames, from);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(isKeyframePayload(frames.at(from)));
    expectLetterboxedQuarters(*decoded);

    // And back: a display of the tablet's size again, its picture from a keyframe.
    from = frames.count();
    manager->setMirrorScreen(QString());
    ASSERT_TRUE(waitUntil([&] { return manager->status() == "Streaming virtual display"; }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(activeDisplay(manager->displayID()).bounds, QRect(QPoint(1440, 0), kTablet));
    decoded = settledPicture(frames, from);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(isKeyframePayload(frames.at(from)));
    EXPECT_EQ(decoded->width, kTablet.width());
}

TEST_F(MirrorScreen, FallsBackToExtendWhenTheMonitorIsUnknownOrGoes) {
    const QString name = mainScreen();
    ASSERT_FALSE(name.isEmpty());
    StdoutCapture out;
    FrameRecorder frames;
    auto manager = makeManager(kTablet.width(), kTablet.height(), nullptr, FrameSink{frames.sink(), {}});
    QSignalSpy mirrorChanged(manager.get(), &VirtualDisplayManager::mirrorScreenChanged);

    // A name no monitor has: said, and a display of the tablet's own streams instead.
    manager->setMirrorScreen(QStringLiteral("HDMI-9"));
    manager->createDisplay();
    const QString unknown = QStringLiteral("Cannot mirror screen HDMI-9: no screen is called \"HDMI-9\" "
                                           "(screens: %1); extending instead")
                                .arg(name);
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing() && manager->status() == unknown; }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_TRUE(out.has(QStringLiteral("[VirtualDisplay] ") + unknown));
    EXPECT_TRUE(manager->mirrorScreen().isEmpty());
    EXPECT_EQ(mirrorChanged.count(), 2) << "set, then given up";
    EXPECT_EQ(activeDisplay(manager->displayID()).bounds, QRect(QPoint(1440, 0), kTablet));
    EXPECT_FALSE(manager->isMirroring()) << "the fallback is a display of the tablet's own";
    manager->destroyDisplay();

    // A second monitor, lit by someone else, mirrored, then unplugged.
    QString why;
    std::unique_ptr<x11::X11Desktop> someoneElse = x11::X11Desktop::open(server->displayName(), &why);
    ASSERT_TRUE(someoneElse) << why.toStdString();
    std::unique_ptr<DesktopDisplay> second = someoneElse->create(800, 600, QStringLiteral("second monitor"));
    ASSERT_TRUE(second);
    QString secondName;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Desktop::Screen& s : backend->screens())
                if (s.name != name) secondName = s.name;
            return !secondName.isEmpty();
        },
        kTimeoutMs));
    manager->setMirrorScreen(secondName);
    manager->createDisplay();
    ASSERT_TRUE(waitUntil(
        [&] { return manager->status() == QStringLiteral("Mirroring screen ") + secondName; }, kTimeoutMs))
        << manager->status().toStdString();
    const quint32 mirrored = manager->displayID();
    ASSERT_TRUE(settledPicture(frames, 0));

    const int from = frames.count();
    second.reset(); // switches the output off
    const QString gone =
        QStringLiteral("Stopped mirroring screen %1: screen %1 was switched off or unplugged; "
                       "extending instead")
            .arg(secondName);
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing() && manager->status() == gone; }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_TRUE(
        out.has(QStringLiteral("[VirtualDisplay] The desktop ended display %1: screen %2 was switched "
                               "off or unplugged")
                    .arg(mirrored)
                    .arg(secondName)));
    EXPECT_TRUE(out.has(QStringLiteral("[VirtualDisplay] ") + gone));
    EXPECT_TRUE(manager->mirrorScreen().isEmpty());
    EXPECT_NE(manager->displayID(), 0u);
    EXPECT_EQ(activeDisplay(manager->displayID()).bounds.size(), kTablet);
    // The stream goes on: the new display's picture reaches the tablet, from a keyframe.
    ASSERT_TRUE(waitUntil([&] { return frames.count() > from; }, kTimeoutMs));
    EXPECT_TRUE(isKeyframePayload(frames.at(from)));
}

} // namespace
} // namespace velmora::test

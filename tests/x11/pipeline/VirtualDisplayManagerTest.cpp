// The display manager over the real X11 services on the dummy Xorg stand: virtual displays made,
// placed, captured, encoded (x264) and decoded again (FFmpeg), replaced and released.

#include "H264TestDecoder.h"
#include "ManualClock.h"
#include "PipelineStand.h"
#include "Wait.h"
#include "display/DisplayPosition.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrState.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <cmath>
#include <libyuv/convert_from_argb.h>
#include <limits>
#include <thread>

namespace velmora::test {
namespace {

using Manager = VirtualDisplayManager;

constexpr int kTimeoutMs = 10000;
// Long enough for several capture ticks at 60 a second, to see that none of them delivers.
constexpr int kQuietMs = 250;

QString createdStatus(quint32 id) {
    return QStringLiteral("Virtual display created (ID: %1)").arg(id);
}

// A picture made of filled rectangles, drawn into an X window and, the same way, into memory.
struct Drawing {
    struct Fill {
        QRect rect;
        uint32_t rgb;
    };
    QSize size;
    std::vector<Fill> fills;

    // Coloured blocks over a band of grey steps: flat areas and edges, as a desktop has.
    static Drawing pattern(QSize size) {
        Drawing d{size, {}};
        const int cols = 8, rows = 6;
        const int bw = size.width() / cols, bh = size.height() * 3 / 4 / rows;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                d.fills.push_back({QRect(c * bw, r * bh, bw, bh),
                                   uint32_t((c * 32 + 16) << 16 | (r * 40 + 20) << 8 | ((c + r) * 17 + 30))});
        const int top = rows * bh, steps = 32, sw = (size.width() + steps - 1) / steps;
        for (int s = 0; s < steps; ++s)
            d.fills.push_back({QRect(s * sw, top, sw, size.height() - top), uint32_t(s * 8) * 0x010101u});
        return d;
    }

    void draw(TestWindow& window) const {
        for (const Fill& f : fills)
            window.fill(f.rect, f.rgb);
    }

    std::vector<uint8_t> bgra() const {
        std::vector<uint8_t> bytes(size_t(size.width()) * size.height() * 4, 0);
        for (const Fill& f : fills) {
            const QRect r = f.rect.intersected(QRect(QPoint(), size));
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    uint8_t* p = bytes.data() + (size_t(y) * size.width() + x) * 4;
                    p[0] = uint8_t(f.rgb), p[1] = uint8_t(f.rgb >> 8), p[2] = uint8_t(f.rgb >> 16),
                    p[3] = 255;
                }
        }
        return bytes;
    }
};

// PSNR over Y, U and V of a decoded picture against the drawing as the encoder's own BGRA to I420
// conversion sees it.
double psnr(const Drawing& drawing, const DecodedPicture& decoded) {
    const int w = drawing.size.width(), h = drawing.size.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (decoded.width != w || decoded.height != h) return 0;
    const std::vector<uint8_t> source = drawing.bgra();
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(size_t(cw) * ch);
    libyuv::ARGBToI420(source.data(), w * 4, y.data(), w, u.data(), cw, v.data(), cw, w, h);
    double sum = 0;
    size_t n = 0;
    auto add = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i, ++n)
            sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    };
    add(y, decoded.y);
    add(u, decoded.u);
    add(v, decoded.v);
    const double mse = sum / double(std::max<size_t>(n, 1));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

using DisplayManager = PipelineStand;

TEST_F(DisplayManager, CreatesAtTheSavedOriginStreamsAndGoesAwayAgain) {
    struct Case {
        const char* name;
        QVariant savedX, savedY; // invalid: not saved
        QPoint expectedOrigin;
        QSize size;
    };
    const Case cases[] = {
        {"nothing saved", {}, {}, {1440, 0}, {1024, 768}},
        {"saved (0, 0) means nothing saved", 0, 0, {1440, 0}, {800, 600}},
        {"saved origin", 1282, 79, {1282, 79}, {1366, 1024}},
        {"saved x 0", 0, 500, {0, 500}, {640, 480}},
        {"saved value beyond 32 bits", qlonglong(1) << 33, 10, {1440, 0}, {640, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->clear();
        if (c.savedX.isValid()) {
            defaults->setValue(DisplayPosition::kKeyX, c.savedX);
            defaults->setValue(DisplayPosition::kKeyY, c.savedY);
        }
        StdoutCapture out;
        auto clock = std::make_shared<ManualClock>();
        auto manager = makeManager(c.size.width(), c.size.height(), clock);
        StatusRecorder recorder(*manager);
        EXPECT_EQ(manager->status(), "Not started");
        EXPECT_EQ(manager->currentWidth(), c.size.width());
        EXPECT_EQ(manager->currentHeight(), c.size.height());
        EXPECT_FALSE(manager->virtualDisplayBounds());

        manager->createDisplay();
        EXPECT_EQ(manager->status(), "Creating virtual display...");
        EXPECT_TRUE(manager->isCreatingDisplay());
        // The desktop answers on a later turn; its pictures start at once.
        ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
            << manager->status().toStdString();
        EXPECT_FALSE(manager->isCreatingDisplay());
        const quint32 id = manager->displayID();
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(out.has(QStringLiteral("[VirtualDisplay] Created with ID: %1").arg(id)));
        // The move to the saved origin is answered on a later turn.
        EXPECT_TRUE(waitUntil(
            [&] {
                return out.has(QStringLiteral("[DisplayArrangement] Restored display position to (%1, %2)")
                                   .arg(c.expectedOrigin.x())
                                   .arg(c.expectedOrigin.y()));
            },
            kTimeoutMs));

        const ActiveDisplay listed = activeDisplay(id);
        EXPECT_EQ(listed.displayID, id);
        EXPECT_EQ(listed.bounds, QRect(c.expectedOrigin, c.size));
        EXPECT_EQ(listed.pixelSize, c.size) << "the mode has the full pixel size";
        EXPECT_EQ(manager->virtualDisplayBounds(), std::optional<QRect>(QRect(c.expectedOrigin, c.size)));

        EXPECT_TRUE(out.has("[VirtualDisplay] Capture started"));
        QStringList expected{"Creating virtual display...", createdStatus(id), "Starting screen capture...",
                             "Streaming virtual display"};

        manager->destroyDisplay();
        EXPECT_FALSE(manager->isDisplayCreated());
        EXPECT_EQ(manager->displayID(), 0u);
        EXPECT_EQ(manager->status(), "Display destroyed");
        EXPECT_FALSE(manager->virtualDisplayBounds());
        ASSERT_TRUE(waitUntil([&] { return manager->status() == "Capture stopped"; }, kTimeoutMs));
        EXPECT_FALSE(manager->isCapturing());
        expected << "Display destroyed"
                 << "Capture stopped";
        EXPECT_EQ(recorder.statuses, expected);

        EXPECT_EQ(activeDisplay(id).displayID, 0u) << "the output is dark again";
        EXPECT_EQ(configuration->activeDisplays().size(), 1u);
        EXPECT_EQ(screenSize(), QSize(1440, 900)) << "the screen shrinks back";
        clock->advance(1000);
        EXPECT_EQ(manager->status(), "Capture stopped") << "nothing left scheduled";
    }
}

TEST_F(DisplayManager, DrawnPictureIsEncodedDecodedAndKeyframedOnRequest) {
    const QSize size(1024, 768);
    auto clock = std::make_shared<ManualClock>();
    // Declared before the manager: its capture thread calls into them until the manager is gone.
    FrameRecorder frames;
    std::atomic<bool> inFlight{false};
    std::atomic<int> inFlightAsked{0};
    FrameSink sink;
    sink.onFrameEncoded = frames.sink();
    sink.isFrameInFlight = [&] {
        ++inFlightAsked;
        return inFlight.load();
    };
    auto manager = makeManager(size.width(), size.height(), clock, sink);

    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    const QRect rect = activeDisplay(manager->displayID()).bounds;
    ASSERT_EQ(rect, QRect(QPoint(1440, 0), size));

    // Drawn as the capture runs: the stream ends on the drawing.
    TestWindow window(*connection, rect, 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    const Drawing drawing = Drawing::pattern(size);
    drawing.draw(window);

    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 1; }, kTimeoutMs));
    ASSERT_TRUE(frames.waitForQuiet(kQuietMs));
    EXPECT_TRUE(isKeyframePayload(frames.at(0))) << "the lazily made encoder starts with a keyframe";

    std::optional<DecodedPicture> decoded = decodeAll(frames.frames());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, size.width()) << "the encoder has the display's pixel size";
    EXPECT_EQ(decoded->height, size.height());
    EXPECT_GE(psnr(drawing, *decoded), 35.0);

    // A still picture gives no frames; a keyframe request gives one at once, from any thread.
    for (const bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread ? "from another thread" : "from the main thread");
        ASSERT_TRUE(frames.waitForQuiet(kQuietMs));
        const int before = frames.count();
        if (fromOtherThread)
            std::thread([&] { manager->requestKeyframe(); }).join();
        else
            manager->requestKeyframe();
        ASSERT_TRUE(waitUntil([&] { return frames.count() > before; }, kTimeoutMs));
        EXPECT_TRUE(isKeyframePayload(frames.at(before)));
        EXPECT_EQ(unitTypes(frames.at(before)).front(), 7) << "SPS first";
    }

    // An ordinary change gives a frame that leans on the previous one.
    Drawing changed = drawing;
    changed.fills.push_back({QRect(100, 100, 64, 64), 0xffffff});
    window.fill(changed.fills.back().rect, changed.fills.back().rgb);
    {
        const int before = frames.count();
        ASSERT_TRUE(waitUntil([&] { return frames.count() > before; }, kTimeoutMs));
        ASSERT_TRUE(frames.waitForQuiet(kQuietMs));
        EXPECT_FALSE(isKeyframePayload(frames.at(before)));
    }

    // While a frame is in flight, changes are not encoded at all; once the link is free the current
    // picture comes without any further change.
    inFlight = true;
    changed.fills.push_back({QRect(300, 200, 80, 40), 0x3060c0});
    window.fill(changed.fills.back().rect, changed.fills.back().rgb);
    const int held = frames.count();
    const int asked = inFlightAsked;
    ASSERT_TRUE(waitUntil([&] { return inFlightAsked > asked; }, kTimeoutMs))
        << "the change reached the capture";
    test::spinEventLoop(kQuietMs);
    EXPECT_EQ(frames.count(), held) << "a picture was encoded while a frame was in flight";
    inFlight = false;
    ASSERT_TRUE(waitUntil([&] { return frames.count() > held; }, kTimeoutMs));
    ASSERT_TRUE(frames.waitForQuiet(kQuietMs));

    decoded = decodeAll(frames.frames());
    ASSERT_TRUE(decoded);
    EXPECT_GE(psnr(changed, *decoded), 35.0) << "the tablet ends on the current picture";

    // The live figures are renewed every second while capturing and count the picture held back.
    clock->advance(1000);
    const QRegularExpression figures(
        QStringLiteral("^\\d+ fps \u00B7 \\d+ ms \u00B7 \\d+\\.\\d Mbit/s \u00B7 (\\d+) dropped$"));
    const QRegularExpressionMatch match = figures.match(manager->liveFigures());
    ASSERT_TRUE(match.hasMatch()) << manager->liveFigures().toStdString();
    EXPECT_GE(match.captured(1).toInt(), 1) << "the picture skipped in flight was not counted as dropped";
    // The same second goes into the window's graph, coloured by its drops.
    QVariantList history = manager->streamHistory();
    ASSERT_EQ(history.size(), 1);
    EXPECT_NE(history[0].toMap().value("health").toString(), "good") << "a second with a drop";
    clock->advance(1000);
    history = manager->streamHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[1].toMap().value("health").toString(), "good") << "a still second after the drop";

    // A stop alone keeps the display and the encoder: a new start goes on with the same stream.
    manager->stopCapture();
    ASSERT_TRUE(waitUntil([&] { return manager->status() == "Capture stopped"; }, kTimeoutMs));
    EXPECT_FALSE(manager->isCapturing());
    EXPECT_TRUE(manager->isDisplayCreated());
    EXPECT_TRUE(manager->liveFigures().isEmpty()) << "figures shown while not capturing";
    EXPECT_TRUE(manager->streamHistory().isEmpty()) << "a graph kept while not capturing";
    const int stopped = frames.count();
    manager->startCapture();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return frames.count() > stopped; }, kTimeoutMs))
        << "a new capture's first picture";
    EXPECT_FALSE(isKeyframePayload(frames.at(stopped))) << "the encoder was kept";
    decoded = decodeAll(frames.frames());
    ASSERT_TRUE(decoded);
    EXPECT_GE(psnr(changed, *decoded), 35.0);
}

TEST_F(DisplayManager, ResizeReplacesTheDisplayAtTheNewSize) {
    StdoutCapture out;
    auto clock = std::make_shared<ManualClock>();
    FrameRecorder frames; // outlives the manager's capture thread
    auto manager = makeManager(1024, 768, clock, {frames.sink(), {}});
    QSignalSpy widthChanged(manager.get(), &Manager::currentWidthChanged);
    QSignalSpy heightChanged(manager.get(), &Manager::currentHeightChanged);

    // Before any display: only the stored size changes.
    manager->updateResolution(1280, 800);
    EXPECT_EQ(manager->currentWidth(), 1280);
    EXPECT_EQ(manager->currentHeight(), 800);
    EXPECT_EQ(widthChanged.size(), 1);
    EXPECT_EQ(heightChanged.size(), 1);
    EXPECT_FALSE(manager->isDisplayCreated());
    EXPECT_EQ(manager->status(), "Not started");
    EXPECT_TRUE(out.has("[VirtualDisplay] Updating resolution to 1280x800"));
    clock->advance(1000);
    EXPECT_EQ(manager->status(), "Not started") << "no creation follows without a display";

    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    const quint32 first = manager->displayID();
    EXPECT_EQ(activeDisplay(first).pixelSize, QSize(1280, 800)) << "creation uses the size stored before";
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 1; }, kTimeoutMs));

    // The same size again: nothing at all.
    StatusRecorder recorder(*manager);
    const int linesBefore = int(out.lines().size());
    manager->updateResolution(1280, 800);
    clock->advance(1000);
    EXPECT_EQ(int(out.lines().size()), linesBefore);
    EXPECT_TRUE(recorder.statuses.isEmpty());
    EXPECT_EQ(manager->displayID(), first);

    manager->updateResolution(800, 600);
    EXPECT_TRUE(out.has("[VirtualDisplay] Updating resolution to 800x600"));
    EXPECT_FALSE(manager->isDisplayCreated()) << "the display goes at once";
    EXPECT_EQ(manager->displayID(), 0u);
    EXPECT_EQ(manager->currentWidth(), 800);
    EXPECT_EQ(manager->currentHeight(), 600);
    EXPECT_EQ(activeDisplay(first).displayID, 0u);
    EXPECT_TRUE(manager->isCreatingDisplay()) << "the replacement is asked for at once";
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    const quint32 second = manager->displayID();
    EXPECT_NE(second, first) << "the replacement is a display of its own";
    EXPECT_EQ(activeDisplay(second).bounds, QRect(1440, 0, 800, 600));
    EXPECT_EQ(activeDisplay(second).pixelSize, QSize(800, 600));
    EXPECT_EQ(configuration->activeDisplays().size(), 2u) << "the earlier display is gone";
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs));
    // The old stream's last frames may still be counted; the new stream starts with a keyframe of 800x600.
    ASSERT_TRUE(waitUntil([&] { return decodeAll(frames.frames()).value_or(DecodedPicture{}).width == 800; },
                          kTimeoutMs));
    int framesBefore = frames.count() - 1;
    while (framesBefore > 0 && !isKeyframePayload(frames.at(framesBefore)))
        --framesBefore;

    // "Capture stopped" of the old stream comes one turn after the destruction, so after the new request.
    const QStringList expected{
        "Display destroyed",   "Creating virtual display...", "Capture stopped",
        createdStatus(second), "Starting screen capture...",  "Streaming virtual display"};
    EXPECT_EQ(recorder.statuses, expected);

    // The encoder was made anew with the new size.
    const std::vector<QByteArray> all = frames.frames();
    const std::vector<QByteArray> after(all.begin() + framesBefore, all.end());
    const std::optional<DecodedPicture> decoded = decodeAll(after);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(QSize(decoded->width, decoded->height), QSize(800, 600));
}

TEST_F(DisplayManager, TabletSizesOutsideTheRangeAreRefusedBeforeTheDisplayIsTouched) {
    StdoutCapture out;
    auto clock = std::make_shared<ManualClock>();
    auto manager = makeManager(1024, 768, clock);
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    const quint32 id = manager->displayID();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();

    struct Case {
        qint64 width, height;
    };
    const Case refused[] = {
        {0, 0},
        {-1, 768},
        {1024, -2048},
        {319, 768},
        {1024, 319}, // no picture at all, or a toy
        {8193, 600},
        {600, 8193},  // a side beyond H.264's level 5.1
        {4096, 2320}, // 37120 macroblocks: one row too many
        {8192, 8192},
        {16384, 16384},
        {32767, 32767}, // a clock past 32 bits, a 1 GiB capture
        {qint64(1) << 32, 768},
        {std::numeric_limits<qint64>::min(), 0}, // beyond what a tablet can even send
    };
    StatusRecorder recorder(*manager);
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_FALSE(ScreenSizeLimits::accepts(c.width, c.height));
        EXPECT_FALSE(manager->updateResolution(c.width, c.height));
        EXPECT_TRUE(out.has(
            QStringLiteral("[VirtualDisplay] Refused screen size %1x%2: each side 320 to 8192 pixels, "
                           "at most 36864 macroblocks")
                .arg(c.width)
                .arg(c.height)));
        EXPECT_FALSE(manager->isCreatingDisplay());
    }
    clock->advance(1000);
    test::spinEventLoop(20);
    EXPECT_TRUE(recorder.statuses.isEmpty()) << recorder.statuses.join(", ").toStdString();
    EXPECT_TRUE(manager->isDisplayCreated()) << "the display there was stays";
    EXPECT_TRUE(manager->isCapturing());
    EXPECT_EQ(manager->displayID(), id);
    EXPECT_EQ(manager->currentWidth(), 1024);
    EXPECT_EQ(manager->currentHeight(), 768);
    EXPECT_EQ(activeDisplay(id).pixelSize, QSize(1024, 768));
    EXPECT_TRUE(out.startingWith("[VirtualDisplay] Updating resolution").isEmpty());

    // Every iPad screen, either way up, and the extremes of the range are taken.
    const Case accepted[] = {{1024, 768},  {2048, 1536}, {2160, 1620}, {2224, 1668}, {2266, 1488},
                             {2360, 1640}, {2388, 1668}, {2420, 1668}, {2732, 2048}, {2752, 2064},
                             {320, 320},   {8192, 1152}, {1152, 8192}, {3072, 3072}, {4096, 2304}};
    for (const Case& c : accepted) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_TRUE(ScreenSizeLimits::accepts(c.width, c.height));
        EXPECT_TRUE(ScreenSizeLimits::accepts(c.height, c.width));
    }

    // A size in range replaces the display as before.
    EXPECT_TRUE(manager->updateResolution(2266, 1488));
    EXPECT_FALSE(manager->isDisplayCreated());
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(activeDisplay(manager->displayID()).pixelSize, QSize(2266, 1488));
}

TEST_F(DisplayManager, ACreationUnderWayIsKnownFromItsState) {
    auto manager = makeManager(640, 480);
    EXPECT_FALSE(manager->isCreatingDisplay());

    // From the request until the desktop's answer.
    manager->createDisplay();
    EXPECT_TRUE(manager->isCreatingDisplay());
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    EXPECT_FALSE(manager->isCreatingDisplay());

    // A resize: no display until the answer, but one is on its way all that time.
    EXPECT_TRUE(manager->updateResolution(800, 600));
    EXPECT_FALSE(manager->isDisplayCreated());
    EXPECT_TRUE(manager->isCreatingDisplay());
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    EXPECT_FALSE(manager->isCreatingDisplay());
    EXPECT_EQ(activeDisplay(manager->displayID()).pixelSize, QSize(800, 600));

    // Destroyed before the answer came: the answer's display is let go, none is shown.
    manager->destroyDisplay();
    manager->createDisplay();
    manager->destroyDisplay();
    ASSERT_TRUE(waitUntil([&] { return !manager->isCreatingDisplay(); }, kTimeoutMs));
    test::spinEventLoop(20);
    EXPECT_FALSE(manager->isDisplayCreated());
    EXPECT_EQ(configuration->activeDisplays().size(), 1u) << "the late display was released";
}

TEST_F(DisplayManager, ModeChangedBehindItRestartsTheStreamAtTheCapturedSizeAndIsSwitchedOffAtTheEnd) {
    StdoutCapture out;
    auto clock = std::make_shared<ManualClock>();
    FrameRecorder frames; // outlives the manager's capture thread
    auto manager = makeManager(1024, 768, clock, {frames.sink(), {}});
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    const quint32 id = manager->displayID();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 1; }, kTimeoutMs));
    ASSERT_TRUE(frames.waitForQuiet(kQuietMs));

    for (const QSize size : {QSize(800, 600), QSize(1280, 1024)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const QSize before = manager->virtualDisplayBounds()->size();
        const int count = frames.count();
        // What xrandr or the desktop's display settings do.
        ASSERT_TRUE(setOutputModeBehind(*connection, id, size));
        ASSERT_TRUE(waitUntil([&] { return frames.count() > count; }, kTimeoutMs)) << "the tablet froze";
        EXPECT_TRUE(isKeyframePayload(frames.at(count))) << "a new stream starts with a keyframe";
        ASSERT_TRUE(frames.waitForQuiet(kQuietMs));
        const std::vector<QByteArray> all = frames.frames();
        const std::optional<DecodedPicture> decoded = decodeAll({all.begin() + count, all.end()});
        ASSERT_TRUE(decoded);
        EXPECT_EQ(QSize(decoded->width, decoded->height), size);
        EXPECT_TRUE(out.has(
            QStringLiteral("[VirtualDisplay] Captured size changed from %1x%2 to %3x%4: new video stream")
                .arg(before.width())
                .arg(before.height())
                .arg(size.width())
                .arg(size.height())));
        EXPECT_EQ(manager->virtualDisplayBounds(), std::optional<QRect>(QRect(QPoint(1440, 0), size)));
        EXPECT_TRUE(manager->isCapturing());
    }

    // Quitting switches off the output it lit, whatever mode it has now.
    manager.reset();
    EXPECT_EQ(activeDisplay(id).displayID, 0u) << "the output is still lit";
    EXPECT_EQ(screenSize(), QSize(1440, 900));
}

// Switches an output off behind the manager's back, as another program could.
struct DarkOutput {
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
    QRect rect;
};

DarkOutput switchOff(const x11::XcbConnection& c, uint32_t output) {
    x11::ServerGrab grab(c.get());
    const auto state = x11::RandrState::read(c);
    DarkOutput dark;
    if (!state || !state->output(output)) return dark;
    const x11::RandrCrtc* crtc = state->crtc(state->output(output)->crtc);
    if (!crtc) return dark;
    dark = {crtc->id, crtc->mode, crtc->rect};
    x11::RandrLayout layout(*state);
    layout.switchOff(crtc->id);
    EXPECT_EQ(layout.apply(c), x11::RandrLayout::Result::Applied);
    return dark;
}

TEST_F(DisplayManager, AnOutputSwitchedOffBehindItEndsTheDisplayUntilAskedAgain) {
    StdoutCapture out;
    FrameRecorder frames; // outlives the manager's capture thread
    auto manager = makeManager(640, 480, nullptr, {frames.sink(), {}});
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    const quint32 id = manager->displayID();

    // What xrandr --off or the desktop's display settings do.
    const DarkOutput dark = switchOff(*connection, id);
    ASSERT_NE(dark.crtc, 0u);
    ASSERT_TRUE(waitUntil([&] { return !manager->isDisplayCreated(); }, kTimeoutMs))
        << "the display was not noticed gone: " << manager->status().toStdString();
    EXPECT_FALSE(out.startingWith(QStringLiteral("[VirtualDisplay] The desktop ended display %1: ").arg(id))
                     .isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !manager->isCapturing(); }, kTimeoutMs));
    EXPECT_TRUE(
        waitUntil([&] { return manager->status().startsWith("Display ended by the desktop: "); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_FALSE(manager->virtualDisplayBounds());
    EXPECT_FALSE(manager->pointAt(QPointF(0.5, 0.5))) << "touches went to a display that is gone";
    test::spinEventLoop(kQuietMs);
    EXPECT_FALSE(manager->isCreatingDisplay()) << "no display is made before the tablet asks";

    // Asked again: a new display.
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(activeDisplay(manager->displayID()).pixelSize, QSize(640, 480));
}

TEST_F(DisplayManager, NoFreeOutputKeepsTheDisplayThereIs) {
    StdoutCapture out;
    auto clock = std::make_shared<ManualClock>();
    auto manager = makeManager(640, 480, clock);
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));
    const quint32 first = manager->displayID();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();

    // Every other output taken.
    std::vector<std::unique_ptr<DesktopDisplay>> others;
    while (auto other = backend->create(320, 240, QStringLiteral("other")))
        others.push_back(std::move(other));
    ASSERT_FALSE(others.empty());

    StatusRecorder recorder(*manager);
    manager->createDisplay();
    ASSERT_TRUE(
        waitUntil([&] { return manager->status() == "Failed to create virtual display"; }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_TRUE(out.has("[VirtualDisplay] Failed to create"));
    EXPECT_EQ(recorder.statuses,
              QStringList({"Creating virtual display...", "Failed to create virtual display"}));
    EXPECT_FALSE(out.startingWith("[VirtualDisplay] The desktop said: no free output").isEmpty());
    EXPECT_TRUE(manager->isDisplayCreated()) << "the display there was stays";
    EXPECT_EQ(manager->displayID(), first);
    EXPECT_EQ(activeDisplay(first).pixelSize, QSize(640, 480));
    clock->advance(1000);
    test::spinEventLoop(20);
    EXPECT_EQ(manager->status(), "Failed to create virtual display") << "no capture start follows a failure";

    // With an output free again, a creation replaces the display.
    others.pop_back();
    manager->createDisplay();
    ASSERT_TRUE(
        waitUntil([&] { return manager->displayID() != first && manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_EQ(activeDisplay(first).displayID, 0u) << "the earlier display went";
    EXPECT_EQ(activeDisplay(manager->displayID()).pixelSize, QSize(640, 480));
}

TEST_F(DisplayManager, UnreachableServerShowsTheErrorsAndPositionFailuresAreLogged) {
    StdoutCapture out;
    // A display that is not there cannot be moved: the failure is logged with its reason.
    std::optional<bool> moved;
    QObject context;
    DisplayPosition::applyPosition(*configuration, 0x7fff0001, 10, 20, &context, [&](bool m) { moved = m; });
    ASSERT_TRUE(waitUntil([&] { return moved.has_value(); }, kTimeoutMs));
    EXPECT_FALSE(*moved);
    EXPECT_EQ(out.startingWith("[DisplayArrangement] Failed to restore position: illegal argument (").size(),
              1)
        << out.lines().join('\n').toStdString();

    auto clock = std::make_shared<ManualClock>();
    auto manager = makeManager(640, 480, clock);
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isDisplayCreated(); }, kTimeoutMs));

    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs));

    // The X server goes away while the display streams. Its display number stays taken (a lock file naming
    // this live process), so a server another test starts meanwhile cannot answer for it.
    const QString number = server->displayName().mid(1);
    connection.reset();
    server.reset();
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        lock.write(QByteArray::number(qint64(QCoreApplication::applicationPid())).rightJustified(10, ' ') +
                   '\n');
    const auto unlock = qScopeGuard([&] { lock.remove(); });
    ASSERT_TRUE(waitUntil([&] { return !manager->isDisplayCreated(); }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_TRUE(
        waitUntil([&] { return manager->status() == "Display ended by the desktop: the X server went away"; },
                  kTimeoutMs))
        << manager->status().toStdString();

    // The next creation fails with the server's state.
    manager->createDisplay();
    ASSERT_TRUE(
        waitUntil([&] { return manager->status() == "Failed to create virtual display"; }, kTimeoutMs))
        << manager->status().toStdString();
    EXPECT_TRUE(out.has("[VirtualDisplay] The desktop said: the X server connection is broken"));

    // A server that is gone cannot place a display: said so, and nothing else.
    EXPECT_TRUE(waitUntil([&] { return configuration->activeDisplays().empty(); }, kTimeoutMs))
        << "the server is gone";
    const int arrangementLines = int(out.startingWith("[DisplayArrangement]").size());
    DisplayPosition::restoreSavedPosition(1, *configuration, *defaults, &context);
    const QString noAnswer =
        QStringLiteral("[DisplayArrangement] Failed to restore position: the display server does not answer");
    ASSERT_TRUE(waitUntil([&] { return out.startingWith(noAnswer).size() == 1; }, kTimeoutMs))
        << out.lines().join('\n').toStdString();
    EXPECT_EQ(int(out.startingWith("[DisplayArrangement]").size()), arrangementLines + 1);

    manager->destroyDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->status() == "Capture stopped"; }, kTimeoutMs));
}

// A desktop that answers when the test says so, for the manager's policy alone.
class ScriptedDesktop final : public Desktop {
  public:
    struct Request {
        QSize size;
        DisplayAnswer answer;
    };
    class Display final : public DesktopDisplay {
      public:
        explicit Display(ScriptedDesktop* desktop = nullptr) : m_desktop(desktop) {}
        uint32_t displayID() const override { return 7; }
        // Kept in the desktop's scalesAsked; false where the desktop has none.
        bool setScale(double scale) override {
            if (!m_desktop || !m_desktop->scales) return false;
            m_desktop->scalesAsked.push_back(scale);
            return true;
        }
        QRect bounds() const override { return QRect(1440, 0, 640, 480); }
        bool startPictures(PictureCallback, QString*) override { return true; }
        void stopPictures() override {}
        void forceNextPicture() override { ++forced; }
        bool movePointer(QPointF) override { return false; }
        bool setButton(bool) override { return false; }
        bool desktopMayReturn() const override { return mayReturn; }
        // The desktop's side: what it tells the manager of this display.
        void end(const QString& why, bool compositorGone) {
            mayReturn = compositorGone;
            emit ended(why);
        }
        void stall(const QString& why) { emit stalled(why); }
        void resume() { emit resumed(); }
        int forced = 0;
        bool mayReturn = false;

      private:
        ScriptedDesktop* m_desktop;
    };
    class NoArrangement final : public DisplayConfiguration {
      public:
        std::vector<ActiveDisplay> activeDisplays(int) const override { return {}; }
        void applyOrigins(Origins, QObject* context, Answer answer) override {
            answerLater(context, {ArrangementFailure::NoAnswer, QString()}, std::move(answer));
        }
    };

    QString name() const override { return QStringLiteral("scripted"); }
    void requestDisplay(QSize size, const QString&, QObject*, DisplayAnswer answer) override {
        requests.push_back({size, std::move(answer)});
    }
    int cleanupLeftovers() override { return 0; }
    DisplayConfiguration& arrangement() override { return m_arrangement; }

    // Answers the latest request.
    void refuse(const QString& why, bool retryable) { requests.back().answer(nullptr, {why, retryable}); }
    // Makes the display the latest request asked for; it stays reachable here while the manager has it.
    Display* make() {
        auto display = std::make_unique<Display>(this);
        made = display.get();
        requests.back().answer(std::move(display), {});
        return made;
    }
    QPointer<Display> made;

    std::vector<Request> requests;
    bool scales = true;
    std::vector<double> scalesAsked;

  private:
    NoArrangement m_arrangement;
};

struct RetryStand {
    RetryStand() {
        defaults =
            std::make_unique<QSettings>(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
        manager = std::make_unique<Manager>(640, 480, QStringLiteral("Velmora iPad"),
                                            DisplayPlatform{&desktop, defaults.get(), clock});
    }
    QTemporaryDir dir;
    std::unique_ptr<QSettings> defaults;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedDesktop desktop;
    std::unique_ptr<Manager> manager;
};

const QString kRetryLine = QStringLiteral("[VirtualDisplay] Asking the desktop again for a display");

TEST(DisplayManagerRetry, ADesktopThatDidNotAnswerIsAskedAgainUntilADisplayComes) {
    StdoutCapture out;
    RetryStand stand;
    ScriptedDesktop& desktop = stand.desktop;
    stand.manager->createDisplay();
    ASSERT_EQ(desktop.requests.size(), 1u);
    desktop.refuse(QStringLiteral("the compositor is hung"), true);
    EXPECT_EQ(stand.manager->status(), "Failed to create virtual display");
    EXPECT_EQ(out.count("[VirtualDisplay] The desktop said: the compositor is hung"), 1);

    // A few seconds later, not before; the status stays what the user should read meanwhile.
    stand.clock->advance(2999);
    EXPECT_EQ(desktop.requests.size(), 1u);
    stand.clock->advance(1);
    ASSERT_EQ(desktop.requests.size(), 2u);
    EXPECT_EQ(out.count(kRetryLine), 1);
    EXPECT_EQ(stand.manager->status(), "Failed to create virtual display");

    // The same failure again: only the retries are logged. A resize meanwhile is what the next one asks.
    desktop.refuse(QStringLiteral("the compositor is hung"), true);
    EXPECT_TRUE(stand.manager->updateResolution(800, 600));
    stand.clock->advance(3000);
    ASSERT_EQ(desktop.requests.size(), 3u);
    EXPECT_EQ(desktop.requests.back().size, QSize(800, 600));
    EXPECT_EQ(out.count(kRetryLine), 2);
    EXPECT_EQ(out.count("[VirtualDisplay] Failed to create"), 1);
    EXPECT_EQ(out.count("[VirtualDisplay] The desktop said: the compositor is hung"), 1);

    // Another reason is news; then the display comes and the asking ends.
    desktop.refuse(QStringLiteral("no answer to Start"), true);
    EXPECT_EQ(out.count("[VirtualDisplay] The desktop said: no answer to Start"), 1);
    stand.clock->advance(3000);
    ASSERT_EQ(desktop.requests.size(), 4u);
    desktop.make();
    EXPECT_TRUE(stand.manager->isDisplayCreated());
    stand.clock->advance(30000);
    EXPECT_EQ(desktop.requests.size(), 4u);
    EXPECT_EQ(out.count(kRetryLine), 3);
}

TEST(DisplayManagerRetry, NoRetryForAnAnsweredRefusalAGivenUpDisplayOrOneThatExists) {
    struct Case {
        const char* name;
        std::function<void(RetryStand&)> refuse; // after createDisplay, ends in a refusal or a give-up
    };
    const Case cases[] = {
        {"the desktop answered no",
         [](RetryStand& s) { s.desktop.refuse(QStringLiteral("no free output"), false); }},
        {"destroyed while waiting to ask again",
         [](RetryStand& s) {
             s.desktop.refuse(QStringLiteral("hung"), true);
             s.manager->destroyDisplay();
         }},
        {"a display exists already",
         [](RetryStand& s) {
             s.desktop.make();
             s.manager->createDisplay();
             s.desktop.refuse(QStringLiteral("hung"), true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        RetryStand stand;
        stand.manager->createDisplay();
        c.refuse(stand);
        const size_t asked = stand.desktop.requests.size();
        stand.clock->advance(30000);
        EXPECT_EQ(stand.desktop.requests.size(), asked);
        EXPECT_EQ(out.count(kRetryLine), 0);
    }
}

// A display the desktop ended is asked for again only where the compositor itself went and may come back.
TEST(DisplayManagerRetry, ADisplayEndedWithItsCompositorIsAskedForAgainUntilItIsBack) {
    for (const bool compositorGone : {true, false}) {
        SCOPED_TRACE(compositorGone ? "the compositor went" : "the display alone was taken away");
        StdoutCapture out;
        RetryStand stand;
        stand.manager->createDisplay();
        stand.desktop.make()->end(QStringLiteral("Sway went away"), compositorGone);
        EXPECT_FALSE(stand.manager->isDisplayCreated());
        QCoreApplication::processEvents(); // the end's status comes on the next turn
        EXPECT_EQ(stand.manager->status(), "Display ended by the desktop: Sway went away");
        stand.clock->advance(3000);
        if (!compositorGone) {
            EXPECT_EQ(stand.desktop.requests.size(), 1u);
            continue;
        }
        ASSERT_EQ(stand.desktop.requests.size(), 2u);
        EXPECT_EQ(out.count(kRetryLine), 1);
        // Not back yet: asked again while it is away, then the display comes.
        stand.desktop.refuse(QStringLiteral("Sway is gone"), true);
        stand.clock->advance(3000);
        ASSERT_EQ(stand.desktop.requests.size(), 3u);
        stand.desktop.make();
        EXPECT_TRUE(stand.manager->isDisplayCreated());
        stand.clock->advance(30000);
        EXPECT_EQ(stand.desktop.requests.size(), 3u);
    }
}

// A desktop that stops answering while a display streams: said in the log and the status; the display stays,
// and when the desktop answers again the status says so and the tablet gets a whole picture.
TEST(DisplayManagerStall, AHungDesktopIsShownAndItsReturnBringsAPicture) {
    StdoutCapture out;
    RetryStand stand;
    stand.manager->createDisplay();
    ScriptedDesktop::Display* display = stand.desktop.make();
    ASSERT_EQ(stand.manager->status(), "Streaming virtual display");
    const int forcedBefore = display->forced;

    display->stall(QStringLiteral("Sway has not answered for 3 s"));
    EXPECT_EQ(stand.manager->status(), "Waiting for the desktop: Sway has not answered for 3 s");
    EXPECT_EQ(out.count("[VirtualDisplay] The desktop stopped answering: Sway has not answered for 3 s; "
                        "display 7 waits for it"),
              1);
    EXPECT_TRUE(stand.manager->isDisplayCreated());
    stand.clock->advance(30000);
    EXPECT_EQ(stand.desktop.requests.size(), 1u) << "a display that exists is not asked for again";

    display->resume();
    EXPECT_EQ(stand.manager->status(), "Streaming virtual display");
    EXPECT_EQ(out.count("[VirtualDisplay] The desktop answers again; display 7 goes on"), 1);
    EXPECT_EQ(display->forced, forcedBefore + 1);
}

// The scale the choice means for the tablet's size goes to each display as it comes and to the one there
// at once; a desktop without one says so once, however many displays and choices follow.
TEST(DisplayManagerScale, EachDisplayGetsTheChosenScaleAndAChangeGoesToTheOneThere) {
    StdoutCapture out;
    RetryStand stand;
    ScriptedDesktop& desktop = stand.desktop;
    ASSERT_TRUE(stand.manager->updateResolution(2048, 1536));
    stand.manager->createDisplay();
    desktop.make();
    EXPECT_EQ(desktop.scalesAsked, std::vector<double>{2}) << "Automatic on a Retina iPad";
    stand.manager->setDisplayScale(DisplayScaleChoice::Normal);
    EXPECT_EQ(desktop.scalesAsked, (std::vector<double>{2, 1})) << "a change while streaming";
    stand.manager->setDisplayScale(DisplayScaleChoice::Automatic);
    ASSERT_TRUE(stand.manager->updateResolution(1024, 768)); // a new display of the new size
    desktop.make();
    EXPECT_EQ(desktop.scalesAsked, (std::vector<double>{2, 1, 2, 1})) << "Automatic on a non-Retina iPad";
    EXPECT_EQ(out.count("[VirtualDisplay] Display scale: 100 %"), 1);

    desktop.scales = false;
    stand.manager->setDisplayScale(DisplayScaleChoice::Double);
    stand.manager->destroyDisplay();
    stand.manager->createDisplay();
    desktop.make();
    EXPECT_EQ(out.count("[VirtualDisplay] scripted has no scale per display: the display stays at 100 %"), 1);
}

} // namespace
} // namespace velmora::test

namespace velmora::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Every payload handed to the link, with the moment it was handed over and whether it starts a stream.
class SentBytes {
  public:
    struct Sent {
        SteadyClock::time_point at;
        qsizetype bytes;
        bool keyframe;
    };
    std::function<void(QByteArray)> sink() {
        return [this](QByteArray payload) {
            const Sent sent{SteadyClock::now(), payload.size(), isKeyframePayload(payload)};
            std::lock_guard lock(m_mutex);
            m_sent.push_back(sent);
        };
    }
    std::vector<Sent> since(SteadyClock::time_point from) const {
        std::lock_guard lock(m_mutex);
        std::vector<Sent> result;
        for (const Sent& s : m_sent)
            if (s.at >= from) result.push_back(s);
        return result;
    }
    // Mbit/s over the second that ends now.
    double megabitsOverLastSecond() const {
        qsizetype bytes = 0;
        for (const Sent& s : since(SteadyClock::now() - std::chrono::seconds(1)))
            bytes += s.bytes;
        return double(bytes) * 8 / 1e6;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Sent> m_sent;
};

TEST_F(DisplayManager, BitRateAndFrameRateCapChangeWhileStreaming) {
    const QSize size(960, 720);
    SentBytes sent; // outlives the manager's capture thread
    auto manager = makeManager(size.width(), size.height(), nullptr, {sent.sink(), {}});
    manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->isCapturing(); }, kTimeoutMs))
        << manager->status().toStdString();
    const QRect rect = activeDisplay(manager->displayID()).bounds;
    ASSERT_FALSE(rect.isEmpty());
    PicturePainter painter(server->displayName(), rect, 0x203040, busyPicture(rect.size()));
    ASSERT_TRUE(waitUntil([&] { return painter.ready(); }, kTimeoutMs));

    auto within = [](double measured, int target) { return std::abs(measured - target) <= 0.2 * target; };
    // The picture is busy enough to fill the default budget: else a change could not show. A starved painter
    // takes longer to get there; the deadline is the one for a change that never comes.
    EXPECT_TRUE(waitUntil([&] { return within(sent.megabitsOverLastSecond(), 5); }, kTimeoutMs))
        << "at the default 5 Mbit/s the stream ran at " << sent.megabitsOverLastSecond();

    // Up and down: the last second's bytes come within 20 % of the new rate (within 2 s on an idle machine;
    // the deadline only tells a change that never comes from a slow sanitizer build on a loaded machine), and
    // the new rate starts with a keyframe, on the stream that was there.
    for (const int target : {12, 3}) {
        SCOPED_TRACE(target);
        const auto changedAt = SteadyClock::now();
        manager->setBitRate(target);
        const bool reached = waitUntil(
            [&] {
                return SteadyClock::now() - changedAt >= std::chrono::seconds(1) &&
                       within(sent.megabitsOverLastSecond(), target);
            },
            kTimeoutMs);
        EXPECT_TRUE(reached) << "after the change the last second ran at " << sent.megabitsOverLastSecond()
                             << " Mbit/s";
        const auto after = sent.since(changedAt);
        ASSERT_GE(after.size(), 3u);
        EXPECT_TRUE(after[0].keyframe || after[1].keyframe) << "no keyframe where the new rate starts";
        EXPECT_EQ(manager->bitRate(), target);
        EXPECT_TRUE(manager->isCapturing());
    }

    // Capped at 30, no second carries more than 31 pictures, and the stream goes on.
    manager->setFrameRateCap(30);
    spinEventLoop(300); // the picture in hand when the cap came
    const auto cappedFrom = SteadyClock::now();
    spinEventLoop(3000);
    const auto capped = sent.since(cappedFrom);
    int most = 0;
    for (size_t i = 0; i < capped.size(); ++i) {
        size_t j = i;
        while (j < capped.size() && capped[j].at - capped[i].at < std::chrono::seconds(1))
            ++j;
        most = std::max(most, int(j - i));
    }
    EXPECT_LE(most, 31) << "pictures in one second under a cap of 30";
    EXPECT_GE(capped.size(), 3u * 15) << "hardly any pictures under the cap";
    EXPECT_EQ(manager->frameRateCap(), 30);

    // Out-of-range values are brought in, never refused.
    manager->setBitRate(500);
    EXPECT_EQ(manager->bitRate(), 20);
    manager->setFrameRateCap(0);
    EXPECT_EQ(manager->frameRateCap(), 30);
}

} // namespace
} // namespace velmora::test

// The Mutter backends on a headless GNOME Wayland session of their own (MutterStand).
#include "../display/H264TestDecoder.h"
#include "ArrangementWait.h"
#include "DisplayArrangement.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "StdoutCapture.h"
#include "TestPattern.h"
#include "Wait.h"
#include "display/DisplayPosition.h"
#include "display/VideoEncoder.h"
#include "display/VirtualDisplayManager.h"
#include "platform/mutter/CastSession.h"
#include "platform/mutter/GnomeBackend.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"
#include "platform/mutter/MutterDisplayConfiguration.h"
#include "platform/mutter/MutterScreenCapture.h"
#include "platform/pipewire/PipeWireConsumer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <libyuv.h>
#include <limits>
#include <mutex>
#include <thread>

using namespace velmora;
using namespace velmora::mutter;
using namespace std::chrono_literals;
using velmora::test::waitUntil;

namespace {

constexpr auto kQuietPeriod = 500ms;
constexpr int kStreamTimeoutMs = 20000;

std::optional<ActiveDisplay> displayWithId(DisplayConfiguration& configuration, uint32_t id) {
    for (const ActiveDisplay& d : configuration.activeDisplays())
        if (d.displayID == id) return d;
    return std::nullopt;
}

// A test client in the stand's session: picture_client showing a picture, or MutterTestClient holding a
// display ("hold").
class TestClient : public test::StandClient {
  public:
    TestClient(const test::MutterStand& stand, const QStringList& arguments, bool wayland)
        : StandClient(stand,
                      arguments.value(0) == QLatin1String("hold") ? QStringLiteral(VELMORA_TEST_CLIENT)
                                                                  : QStringLiteral(VELMORA_PICTURE_CLIENT),
                      arguments, wayland) {}
};

// Keeps copies of the pictures a capture delivers.
class PictureCollector {
  public:
    ScreenCapture::PictureCallback callback() {
        return [this](const CapturedPicture& p) {
            std::lock_guard lock(m_mutex);
            QImage image(p.bgra, p.width, p.height, p.stride, QImage::Format_RGB32);
            m_pictures.push_back(image.copy());
        };
    }
    int count() const {
        std::lock_guard lock(m_mutex);
        return int(m_pictures.size());
    }
    QImage last() const {
        std::lock_guard lock(m_mutex);
        return m_pictures.empty() ? QImage() : m_pictures.back();
    }
    std::vector<QImage> pictures() const {
        std::lock_guard lock(m_mutex);
        return m_pictures;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<QImage> m_pictures;
};

bool showsPattern(const QImage& picture) {
    if (picture.isNull()) return false;
    const QColor seen = picture.pixelColor(test::patternBlock(picture.size()).center());
    const QColor want = test::patternBlockColor();
    return std::abs(seen.red() - want.red()) < 4 && std::abs(seen.green() - want.green()) < 4 &&
           std::abs(seen.blue() - want.blue()) < 4;
}

// The whole picture as the client drew it, to the bit: a window still easing in as it maps may already
// show its pattern at the centre, and its last steps differ from the settled picture by a unit of opacity.
bool looksLike(const QImage& seen, const QImage& want) {
    if (seen.size() != want.size()) return false;
    for (int y = 0; y < want.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(seen.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(want.constScanLine(y));
        for (int x = 0; x < want.width(); ++x)
            if (qRgb(qRed(a[x]), qGreen(a[x]), qBlue(a[x])) != qRgb(qRed(b[x]), qGreen(b[x]), qBlue(b[x])))
                return false;
    }
    return true;
}

double psnr(const QImage& source, const test::DecodedPicture& decoded) {
    const int w = source.width(), h = source.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(size_t(cw) * ch);
    libyuv::ARGBToI420(source.constBits(), int(source.bytesPerLine()), y.data(), w, u.data(), cw, v.data(),
                       cw, w, h);
    const int dcw = (decoded.width + 1) / 2;
    return libyuv::I420Psnr(y.data(), w, u.data(), cw, v.data(), cw, decoded.y.data(), decoded.width,
                            decoded.u.data(), dcw, decoded.v.data(), dcw, w, h);
}

// A monitor's scale as ApplyMonitorsConfig is asked for it, from a state as GetCurrentState gives it: the
// supported scale closest to the one wanted, the scaled monitor still touching the one it touched, the
// layout's corner at (0, 0). Needs no stand.
TEST(GnomeScaledLayout, TheClosestSupportedScaleKeepsTheMonitorsTouching) {
    const auto monitor = [](const char* connector, int width, int height, QList<double> scales) {
        mutter::MonitorInfo m;
        m.id.connector = QString::fromLatin1(connector);
        mutter::MonitorMode mode;
        mode.id = QStringLiteral("%1x%2@60").arg(width).arg(height);
        mode.width = width;
        mode.height = height;
        mode.supportedScales = std::move(scales);
        mode.properties.insert(QStringLiteral("is-current"), true);
        m.modes.push_back(mode);
        return m;
    };
    const auto logical = [](const char* connector, int x, bool primary) {
        mutter::LogicalMonitorInfo l;
        l.x = x;
        l.primary = primary;
        l.monitors.push_back({QString::fromLatin1(connector), {}, {}, {}});
        return l;
    };
    struct Case {
        const char* name;
        uint layoutMode;
        bool tabletLeft; // the tablet's monitor left of the main one
        QList<double> supported;
        double wanted;
        double chosen;
        std::optional<std::pair<int, int>> tabletAndMainX; // null: nothing to change
    };
    const Case cases[] = {
        {"right of the main one", 1, false, {1, 1.25, 1.5, 1.75, 2}, 2, 2, {{1440, 0}}},
        {"left of it: its right edge stays", 1, true, {1, 2}, 2, 2, {{0, 1024}}},
        {"not offered: the closest", 1, false, {1, 1.5, 3}, 2, 1.5, {{1440, 0}}},
        {"the closest is the scale it has", 1, false, {1, 2.75}, 1.5, 1, std::nullopt},
        {"physical layout: the size stays", 2, true, {1, 2}, 2, 2, {{0, 2048}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mutter::DisplayState state;
        state.layoutMode = c.layoutMode;
        state.monitors = {monitor("DP-1", 1440, 900, {1, 2}), monitor("Meta-1", 2048, 1536, c.supported)};
        state.logicalMonitors = {logical("DP-1", c.tabletLeft ? 2048 : 0, true),
                                 logical("Meta-1", c.tabletLeft ? 0 : 1440, false)};
        double chosen = 0;
        ArrangementResult failure;
        const auto layout =
            mutter::layoutScaled(state, QStringLiteral("Meta-1"), c.wanted, &chosen, &failure);
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_TRUE(failure.applied()) << failure.why.toStdString();
        ASSERT_EQ(layout.has_value(), c.tabletAndMainX.has_value());
        if (!layout) continue;
        ASSERT_EQ(layout->size(), 2);
        EXPECT_EQ((*layout)[1].scale, c.chosen);
        EXPECT_EQ((*layout)[0].scale, 1) << "the main monitor's scale changed";
        EXPECT_EQ(std::make_pair((*layout)[1].x, (*layout)[0].x), *c.tabletAndMainX);
    }
    mutter::DisplayState state;
    double chosen = 0;
    ArrangementResult failure;
    EXPECT_FALSE(mutter::layoutScaled(state, QStringLiteral("Meta-1"), 2, &chosen, &failure));
    EXPECT_EQ(failure.failure, ArrangementFailure::InvalidLayout) << "a monitor that is not there";
}

class MutterPlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        m_stand = test::MutterStand::start(&why);
        if (!m_stand) VELMORA_STAND_UNAVAILABLE() << "no headless Mutter stand: " << why.toStdString();
        m_desktop = MutterConnection::open({m_stand->busAddress(), m_stand->pipewireRemote()}, &why);
        ASSERT_TRUE(m_desktop) << why.toStdString();
        m_backend = std::make_unique<GnomeDesktop>(m_desktop);
        m_configuration = static_cast<MutterDisplayConfiguration*>(&m_backend->arrangement());
        // The layout is asked for once at the start, then kept from Mutter's notices.
        ASSERT_TRUE(waitUntil([&] { return m_configuration->state().has_value(); }, kStreamTimeoutMs));
    }
    void TearDown() override {
        m_configuration = nullptr;
        m_backend.reset();
        m_desktop.reset();
        m_stand.reset();
    }
    // Asks the backend and waits for its answer, which never comes before the request returns.
    std::unique_ptr<DesktopDisplay> request(QSize size, Desktop::Refusal* refusal = nullptr) {
        QObject context;
        bool answered = false;
        std::unique_ptr<DesktopDisplay> made;
        m_backend->requestDisplay(size, QStringLiteral("Velmora iPad"), &context,
                                  [&](std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& no) {
                                      answered = true;
                                      made = std::move(display);
                                      if (refusal) *refusal = no;
                                  });
        EXPECT_FALSE(answered) << "answered before the request returned";
        EXPECT_TRUE(waitUntil([&] { return answered; }, kStreamTimeoutMs)) << "no answer";
        return made;
    }
    // A new monitor of size with the test client in mode ("window", "animate") full-screen on it, once
    // it shows; a failure, and whatever was made, when it does not.
    struct Shown {
        std::unique_ptr<DesktopDisplay> display;
        std::unique_ptr<TestClient> client;
    };
    Shown showOnNewMonitor(const QString& mode, QSize size) {
        Shown shown;
        shown.display = create(size);
        if (!shown.display) return shown;
        auto client = std::make_unique<TestClient>(
            *m_stand, QStringList{mode, QString::number(size.width()), QString::number(size.height())}, true);
        if (client->waitForLine(QStringLiteral("SHOWN")))
            shown.client = std::move(client);
        else
            ADD_FAILURE() << "the test window did not show";
        return shown;
    }
    // The display's pictures through the backend's screen capture; null (and a failure) when they do not
    // start.
    std::unique_ptr<CaptureStream> startCapture(uint32_t displayID,
                                                ScreenCapture::PictureCallback onPicture) {
        CaptureError error;
        auto stream = MutterScreenCapture(m_desktop).start(displayID, {}, std::move(onPicture), &error);
        if (!stream) ADD_FAILURE() << "the capture did not start: " << error.description.toStdString();
        return stream;
    }
    // Starts a capture through startLater and waits for its answer, which never comes before the call
    // returns.
    static std::unique_ptr<CaptureStream> startLater(MutterScreenCapture& capture, uint32_t displayID,
                                                     ScreenCapture::PictureCallback onPicture,
                                                     CaptureError* error) {
        QObject context;
        bool answered = false;
        std::unique_ptr<CaptureStream> started;
        capture.startLater(displayID, {}, std::move(onPicture), &context,
                           [&](std::unique_ptr<CaptureStream> stream, const CaptureError& e) {
                               answered = true;
                               started = std::move(stream);
                               *error = e;
                           });
        EXPECT_FALSE(answered) << "answered before the call returned";
        EXPECT_TRUE(waitUntil([&] { return answered; }, 4 * kAnswerTimeoutMs)) << "no answer";
        return started;
    }
    std::unique_ptr<DesktopDisplay> create(QSize size) {
        auto display = request(size);
        EXPECT_TRUE(display) << m_stand->mutterLog().right(1500).toStdString();
        return display;
    }

    std::unique_ptr<test::MutterStand> m_stand;
    std::shared_ptr<MutterConnection> m_desktop;
    std::unique_ptr<GnomeDesktop> m_backend;
    MutterDisplayConfiguration* m_configuration = nullptr; // the backend's
};

// The bus numbers unique names in the order connections come: the serial of a fresh connection's name.
int nextConnectionSerial(const QString& busAddress) {
    static int count = 0;
    const QString name = QStringLiteral("serial-probe-%1").arg(++count);
    int serial = -1;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
        serial = bus.baseService().section(QLatin1Char('.'), 1).toInt();
    }
    QDBusConnection::disconnectFromBus(name);
    return serial;
}

TEST(GnomeBackend, ReachesMutterOnceFromTheProbeToTheDesktop) {
    QString why;
    auto stand = test::MutterStand::start(&why);
    if (!stand) VELMORA_STAND_UNAVAILABLE() << "no headless Mutter stand: " << why.toStdString();
    // The backend reaches the session's own bus; this process's session is the stand's.
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", stand->busAddress().toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("DBUS_SESSION_BUS_ADDRESS", previous); });
    SessionFacts facts;
    facts.sessionType = QStringLiteral("wayland");
    const DesktopBackend backend = gnomeBackend();

    const int before = nextConnectionSerial(stand->busAddress());
    DesktopFit fit = backend.probe(facts);
    ASSERT_EQ(fit.kind, DesktopFit::Serves) << fit.why.toStdString();
    auto desktop = backend.open(facts, std::move(fit.opened), &why);
    ASSERT_TRUE(desktop) << why.toStdString();
    EXPECT_EQ(nextConnectionSerial(stand->busAddress()) - before, 2)
        << "one connection between the two probes";

    // Chosen by --backend, nothing was probed: open reaches Mutter itself.
    desktop.reset();
    desktop = backend.open(facts, {}, &why);
    EXPECT_TRUE(desktop) << why.toStdString();
}

TEST_F(MutterPlatform, MakesTheMonitorAtTheTabletsSizeAndReleaseRemovesIt) {
    const auto before = m_configuration->activeDisplays();
    ASSERT_EQ(before.size(), 1u);
    const ActiveDisplay main = before.front();
    EXPECT_TRUE(main.isMain);
    EXPECT_EQ(main.bounds, QRect(0, 0, 1440, 900));

    // Sizes of real tablets, one of them with a width that is no multiple of 8 or 16.
    for (const QSize size : {QSize(2388, 1668), QSize(2048, 1536)}) {
        SCOPED_TRACE(size.width());
        auto display = create(size);
        ASSERT_TRUE(display);
        const auto listed = displayWithId(*m_configuration, display->displayID());
        ASSERT_TRUE(listed) << "the new monitor is not in the display list";
        EXPECT_EQ(listed->pixelSize, size);
        EXPECT_EQ(listed->bounds.size(), size);
        EXPECT_FALSE(listed->isMain);
        EXPECT_EQ(display->bounds(), listed->bounds);
        EXPECT_FALSE(listed->bounds.intersects(main.bounds)) << "the monitor covers the main one";
        EXPECT_EQ(m_configuration->activeDisplays().size(), 2u);

        const uint32_t id = display->displayID();
        display.reset();
        EXPECT_TRUE(waitUntil([&] { return !displayWithId(*m_configuration, id); }, kStreamTimeoutMs))
            << "the monitor stayed after its release";
        EXPECT_EQ(m_configuration->activeDisplays().size(), 1u);
    }
}

TEST_F(MutterPlatform, RefusesSizesNoMonitorCanHave) {
    for (const QSize size : {QSize(0, 900), QSize(1440, -1)}) {
        Desktop::Refusal refusal;
        EXPECT_FALSE(request(size, &refusal));
        EXPECT_EQ(refusal.why, "not a size a monitor can have");
        EXPECT_FALSE(refusal.retryable);
    }
    EXPECT_EQ(m_configuration->activeDisplays().size(), 1u);
}

TEST_F(MutterPlatform, CapturedPicturesSurviveTheEncoderAndSkipStillScreens) {
    const QSize size(2048, 1536);
    auto display = create(size);
    ASSERT_TRUE(display);
    MutterScreenCapture capture(m_desktop);
    std::vector<CapturableDisplay> shareable;
    CaptureError error;
    ASSERT_TRUE(capture.capturableScreens(&shareable, &error)) << error.description.toStdString();
    ASSERT_TRUE(std::any_of(shareable.begin(), shareable.end(),
                            [&](const CapturableDisplay& d) { return d.displayID == display->displayID(); }));
    // Asked without waiting: the same list, later.
    std::optional<std::vector<CapturableDisplay>> later;
    QObject context;
    capture.capturableScreensLater(&context,
                                   [&](std::vector<CapturableDisplay> displays, const CaptureError& e) {
                                       EXPECT_EQ(e.code, 0) << e.description.toStdString();
                                       later = std::move(displays);
                                   });
    EXPECT_FALSE(later) << "answered before the call returned";
    ASSERT_TRUE(waitUntil([&] { return later.has_value(); }, kStreamTimeoutMs));
    ASSERT_EQ(later->size(), shareable.size());
    for (size_t i = 0; i < shareable.size(); ++i) {
        EXPECT_EQ((*later)[i].displayID, shareable[i].displayID);
        EXPECT_EQ((*later)[i].bounds, shareable[i].bounds);
    }

    TestClient window(
        *m_stand, {QStringLiteral("window"), QString::number(size.width()), QString::number(size.height())},
        true);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";

    PictureCollector collector;
    auto stream = capture.start(display->displayID(), {}, collector.callback(), &error);
    ASSERT_TRUE(stream) << error.description.toStdString();
    ASSERT_TRUE(waitUntil([&] { return showsPattern(collector.last()); }, kStreamTimeoutMs))
        << "the window never showed in the pictures";
    EXPECT_EQ(collector.last().size(), size);

    // Nothing changes now: no pictures come unless forced.
    std::this_thread::sleep_for(kQuietPeriod);
    const int settled = collector.count();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), settled) << "the screen is still, yet pictures came";
    for (int i = 1; i <= 10; ++i) {
        stream->forceNextPicture();
        ASSERT_TRUE(waitUntil([&] { return collector.count() >= settled + i; }))
            << "a forced picture did not come";
    }
    stream->stop();
    const int stopped = collector.count();
    stream->forceNextPicture();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), stopped) << "a picture came after stop";

    // The same encoder the app uses, and the decoder the tablet's simulation uses.
    const std::vector<QImage> pictures = collector.pictures();
    VideoEncoder encoder(size.width(), size.height());
    test::H264TestDecoder decoder;
    double lowest = 1000;
    int decodedCount = 0;
    for (size_t i = size_t(settled - 1); i < pictures.size(); ++i) {
        const QImage& picture = pictures[i];
        ASSERT_TRUE(showsPattern(picture));
        std::vector<test::DecodedPicture> decoded;
        encoder.onEncodedData = [&](QByteArray payload) { decoded = decoder.decode(payload); };
        encoder.encode({picture.constBits(), int(picture.bytesPerLine()), picture.width(), picture.height()},
                       std::chrono::nanoseconds(int64_t(i) * 16666667));
        ASSERT_EQ(decoded.size(), 1u);
        lowest = std::min(lowest, psnr(picture, decoded.front()));
        ++decodedCount;
    }
    EXPECT_GE(decodedCount, 10);
    EXPECT_GE(lowest, 35.0);
    RecordProperty("lowest_psnr_db", std::to_string(lowest));
}

bool markShown(QRect mark, const QImage& picture) {
    return !picture.isNull() && picture.pixelColor(mark.center()) == test::markColor();
}

// Keeps, from each picture, only the rows it says changed, on top of what came before: if a picture
// leaves a change out of its rows, the kept copy drifts from the pictures.
class ChangedRowsCollector {
  public:
    ScreenCapture::PictureCallback callback() {
        return [this](const CapturedPicture& p) {
            std::lock_guard lock(m_mutex);
            const QImage picture(p.bgra, p.width, p.height, p.stride, QImage::Format_RGB32);
            if (m_kept.size() != picture.size()) m_kept = QImage(picture.size(), QImage::Format_RGB32);
            const int top = std::clamp(p.changedTop, 0, p.height);
            const int bottom = std::clamp(p.changedBottom, top, p.height);
            for (int y = top; y < bottom; ++y)
                std::memcpy(m_kept.scanLine(y), picture.constScanLine(y), size_t(p.width) * 4);
            m_pictures.push_back({picture.copy(), top, bottom});
        };
    }
    struct Seen {
        QImage picture;
        int top = 0;
        int bottom = 0;
    };
    std::vector<Seen> pictures() const {
        std::lock_guard lock(m_mutex);
        return m_pictures;
    }
    // Whether the rows kept add up to the last picture.
    bool keptIsLast() const {
        std::lock_guard lock(m_mutex);
        return !m_pictures.empty() && m_kept == m_pictures.back().picture;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Seen> m_pictures;
    QImage m_kept;
};

TEST_F(MutterPlatform, ASmallChangeComesAsTheFewRowsItChanged) {
    const QSize size(1600, 1200);
    auto [display, animator] = showOnNewMonitor(QStringLiteral("animate"), size);
    ASSERT_TRUE(animator);

    ChangedRowsCollector collector;
    const auto stream = startCapture(display->displayID(), collector.callback());
    ASSERT_TRUE(stream);
    const QRect mark = test::markRect(size);
    const QImage resting = test::animatedPicture(size, 0, false);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto seen = collector.pictures();
            return !seen.empty() && looksLike(seen.back().picture, resting);
        },
        kStreamTimeoutMs))
        << "the window never settled in the pictures";
    const auto first = collector.pictures().front();
    EXPECT_EQ(first.top, 0);
    EXPECT_EQ(first.bottom, size.height()) << "the first picture is not whole";

    for (int i = 0; i < 6; ++i) {
        const size_t before = collector.pictures().size();
        animator->write("mark");
        ASSERT_TRUE(animator->waitForLine(QStringLiteral("CHANGED")));
        const bool wantShown = i % 2 == 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto seen = collector.pictures();
                return seen.size() > before && markShown(mark, seen.back().picture) == wantShown;
            },
            kStreamTimeoutMs))
            << "the mark's change never came, turn " << i;
        const auto seen = collector.pictures();
        // The picture that shows the change reports rows covering it, and only a few.
        const auto changed = std::find_if(seen.begin() + long(before), seen.end(), [&](const auto& s) {
            return markShown(mark, s.picture) == wantShown;
        });
        ASSERT_NE(changed, seen.end());
        EXPECT_LE(changed->top, mark.top()) << "turn " << i;
        EXPECT_GE(changed->bottom, mark.bottom() + 1) << "turn " << i;
        EXPECT_LE(changed->bottom - changed->top, size.height() / 8)
            << "turn " << i << ": rows " << changed->top << ".." << changed->bottom;
    }
    // Forced pictures report nothing changed; the kept rows still add up to the picture.
    for (int i = 1; i <= 3; ++i) {
        const size_t before = collector.pictures().size();
        stream->forceNextPicture();
        ASSERT_TRUE(waitUntil([&] { return collector.pictures().size() > before; }))
            << "a forced picture did not come";
        const auto forced = collector.pictures()[before];
        EXPECT_GE(forced.top, forced.bottom) << "a forced picture of a still screen reported changed rows";
    }
    stream->stop();
    EXPECT_TRUE(collector.keptIsLast()) << "a change fell outside the rows its picture reported";
}

TEST_F(MutterPlatform, TwoCapturesOfOneMonitorEachGetTheirOwnChangedRows) {
    const QSize size(1280, 800);
    auto [display, animator] = showOnNewMonitor(QStringLiteral("animate"), size);
    ASSERT_TRUE(animator);
    ChangedRowsCollector first, second;
    const auto firstStream = startCapture(display->displayID(), first.callback());
    const auto secondStream = startCapture(display->displayID(), second.callback());
    ASSERT_TRUE(firstStream && secondStream);
    const QRect mark = test::markRect(size);
    const auto shows = [&](const ChangedRowsCollector& c, bool on) {
        const auto seen = c.pictures();
        return !seen.empty() && markShown(mark, seen.back().picture) == on;
    };
    const QImage resting = test::animatedPicture(size, 0, false);
    const auto settled = [&](const ChangedRowsCollector& c) {
        const auto seen = c.pictures();
        return !seen.empty() && looksLike(seen.back().picture, resting);
    };
    ASSERT_TRUE(waitUntil([&] { return settled(first) && settled(second); }, kStreamTimeoutMs))
        << "the window never settled in both captures";
    for (int i = 0; i < 4; ++i) {
        animator->write("mark");
        ASSERT_TRUE(animator->waitForLine(QStringLiteral("CHANGED")));
        const bool on = i % 2 == 0;
        ASSERT_TRUE(waitUntil([&] { return shows(first, on) && shows(second, on); }, kStreamTimeoutMs))
            << "turn " << i << ": a capture missed the change";
    }
    // Both wait for a still screen now: each stops at once.
    QElapsedTimer stopping;
    stopping.start();
    firstStream->stop();
    secondStream->stop();
    EXPECT_LT(stopping.elapsed(), 2000);
    EXPECT_TRUE(first.keptIsLast()) << "a change fell outside the rows the first capture reported";
    EXPECT_TRUE(second.keptIsLast()) << "a change fell outside the rows the second capture reported";
}

TEST_F(MutterPlatform, PicturesKeepArrivingWhileTheCaptureIsBusyWithOne) {
    const QSize size(1280, 800);
    auto [display, animator] = showOnNewMonitor(QStringLiteral("animate"), size);
    ASSERT_TRUE(animator);
    const auto cast = m_desktop->castOf(display->displayID());
    ASSERT_TRUE(cast);
    const std::shared_ptr<pipewire::PipeWireConsumer> consumer = cast->consumer();

    // The capture's callback (where the encoder runs) stays busy until released.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> entered{0};
    const auto stream = startCapture(display->displayID(), [&](const CapturedPicture&) {
        entered.fetch_add(1);
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(stream);
    // Released before the stream stops (declared after it).
    const auto releaseAtEnd = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    });
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }, kStreamTimeoutMs)) << "no picture came";
    const uint64_t held = consumer->frameSerial();
    animator->write("move");
    EXPECT_TRUE(waitUntil([&] { return consumer->frameSerial() >= held + 5; }, kStreamTimeoutMs))
        << "PipeWire's pictures stopped while the capture was busy";
    EXPECT_EQ(entered.load(), 1);
}

TEST_F(MutterPlatform, ATouchAtTheMiddleClicksTheWindowAtTheMonitorsCentre) {
    const QSize size(1600, 1200);
    auto [display, window] = showOnNewMonitor(QStringLiteral("window"), size);
    ASSERT_TRUE(window);
    // Committed is not yet shown: the window is there once the monitor's pictures show it.
    PictureCollector collector;
    auto stream = startCapture(display->displayID(), collector.callback());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitUntil([&] { return showsPattern(collector.last()); }, kStreamTimeoutMs))
        << "the window never showed on the monitor";

    // The display's own pointer: fractions of the monitor, sent on the monitor's stream.
    EXPECT_TRUE(display->movePointer(QPointF(0.5, 0.5)));
    EXPECT_TRUE(display->setButton(true));
    EXPECT_TRUE(display->setButton(false));
    for (const QString& what : {QStringLiteral("PRESS"), QStringLiteral("RELEASE")}) {
        const auto line = window->waitForLine(what);
        ASSERT_TRUE(line) << "the window saw no " << what.toStdString();
        const QStringList parts = line->split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 3);
        EXPECT_NEAR(parts[1].toDouble(), size.width() / 2.0, 1.0);
        EXPECT_NEAR(parts[2].toDouble(), size.height() / 2.0, 1.0);
    }

    // A second tap elsewhere on the monitor, as quick as the first: it lands there too.
    EXPECT_TRUE(display->movePointer(QPointF(0.25, 0.75)));
    EXPECT_TRUE(display->setButton(true));
    EXPECT_TRUE(display->setButton(false));
    const auto press = window->waitForLine(QStringLiteral("PRESS"));
    ASSERT_TRUE(press) << "the window saw no second PRESS";
    EXPECT_NEAR(press->section(QLatin1Char(' '), 1, 1).toDouble(), size.width() * 0.25, 1.0);
    EXPECT_NEAR(press->section(QLatin1Char(' '), 2, 2).toDouble(), size.height() * 0.75, 1.0);

    // Released while its capture still runs: the monitor goes all the same.
    const uint32_t id = display->displayID();
    display.reset();
    EXPECT_TRUE(waitUntil([&] { return !displayWithId(*m_configuration, id); }, kStreamTimeoutMs))
        << "a running capture kept the monitor";
    stream.reset();
}

TEST_F(MutterPlatform, CapturesAnExistingMonitorThroughACastOfItsOwn) {
    MutterScreenCapture capture(m_desktop);
    const ActiveDisplay main = m_configuration->activeDisplays().front();
    PictureCollector collector;
    CaptureError error;
    // Its cast takes several of Mutter's answers: never waited for.
    EXPECT_FALSE(capture.start(main.displayID, {}, collector.callback(), &error));
    EXPECT_EQ(error.code, CaptureError::kUnsupported);

    // The display manager asks for another picture from within the callback (a frame still in flight):
    // that must neither block nor be lost.
    std::atomic<CaptureStream*> self{nullptr};
    std::atomic<int> forced{0};
    auto collect = collector.callback();
    auto stream = startLater(
        capture, main.displayID,
        [&](const CapturedPicture& picture) {
            collect(picture);
            if (CaptureStream* s = self.load(); s && forced.fetch_add(1) < 3) s->forceNextPicture();
        },
        &error);
    ASSERT_TRUE(stream) << error.description.toStdString();
    self = stream.get();
    stream->forceNextPicture();
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 4; }, kStreamTimeoutMs))
        << "pictures forced from within the callback did not come";
    EXPECT_EQ(collector.last().size(), main.pixelSize);
    stream.reset();

    EXPECT_FALSE(startLater(capture, 12345, collector.callback(), &error));
    EXPECT_EQ(error.code, CaptureError::kDisplayNotFound);
}

TEST_F(MutterPlatform, MirrorsAMonitorLetterboxedAndTouchesLandOnIt) {
    // A 16:9 monitor lit by another client of the compositor, with the test window full-screen on it.
    const QSize monitor(1600, 900), tablet(1024, 768);
    // 1600 x 900 fitted into 1024 x 768: 1024 x 576, with bars of 96 rows above and below.
    const QRect pictureOnTablet(0, 96, 1024, 576);
    QString why;
    auto otherDesktop = MutterConnection::open({m_stand->busAddress(), m_stand->pipewireRemote()}, &why);
    ASSERT_TRUE(otherDesktop) << why.toStdString();
    GnomeDesktop other(otherDesktop);
    std::unique_ptr<DesktopDisplay> lit;
    QObject context;
    other.requestDisplay(
        monitor, QStringLiteral("someone else's monitor"), &context,
        [&](std::unique_ptr<DesktopDisplay> d, const Desktop::Refusal&) { lit = std::move(d); });
    ASSERT_TRUE(waitUntil([&] { return lit != nullptr; }, kStreamTimeoutMs));
    TestClient window(
        *m_stand,
        {QStringLiteral("window"), QString::number(monitor.width()), QString::number(monitor.height())},
        true);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN")));
    const QString mainName = m_configuration->activeDisplays().front().name;
    // Listed once Mutter's notice of it has been read.
    QString name;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Desktop::Screen& screen : m_backend->screens())
                if (screen.name != mainName) name = screen.name;
            return !name.isEmpty();
        },
        kStreamTimeoutMs))
        << "the other client's monitor is listed";

    std::mutex mutex;
    std::vector<QByteArray> payloads;
    FrameSink sink{[&](QByteArray payload) {
                       std::lock_guard lock(mutex);
                       payloads.push_back(std::move(payload));
                   },
                   {}};
    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    test::StdoutCapture out;
    VirtualDisplayManager manager(tablet.width(), tablet.height(), QStringLiteral("Velmora iPad"),
                                  DisplayPlatform{m_backend.get(), &defaults, nullptr}, sink);
    manager.setMirrorScreen(name);
    manager.createDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager.status() == QStringLiteral("Mirroring screen ") + name; },
                          kStreamTimeoutMs))
        << manager.status().toStdString();
    EXPECT_EQ(m_configuration->activeDisplays().size(), 2u) << "no monitor was made for the tablet";
    // Still listed while mirrored: it is the one the tablet shows.
    const auto listed = [&](const QString& screen) {
        const std::vector<Desktop::Screen> screens = m_backend->screens();
        return std::any_of(screens.begin(), screens.end(),
                           [&](const Desktop::Screen& s) { return s.name == screen; });
    };
    EXPECT_TRUE(listed(name)) << "the mirrored monitor left the list";
    EXPECT_TRUE(listed(mainName));

    // The decoded picture: bars above and below, the window's pattern between, its block at the centre.
    const QColor block = test::patternBlockColor();
    const int blockLuma = ((66 * block.red() + 129 * block.green() + 25 * block.blue() + 128) >> 8) + 16;
    auto lumaAt = [](const test::DecodedPicture& p, int x, int y) {
        return int(p.y[size_t(y) * size_t(p.width) + size_t(x)]);
    };
    std::optional<test::DecodedPicture> decoded;
    const bool showsWindow = waitUntil(
        [&] {
            std::vector<QByteArray> all;
            {
                std::lock_guard lock(mutex);
                all = payloads;
            }
            test::H264TestDecoder decoder;
            for (const QByteArray& payload : all)
                for (test::DecodedPicture& picture : decoder.decode(payload))
                    decoded = std::move(picture);
            return decoded && decoded->width == tablet.width() && decoded->height == tablet.height() &&
                   std::abs(lumaAt(*decoded, 512, 384) - blockLuma) < 10;
        },
        kStreamTimeoutMs);
    ASSERT_TRUE(showsWindow) << "the mirrored window never reached the tablet";
    for (const QPoint bar : {QPoint(512, 40), QPoint(256, pictureOnTablet.top() - 6), QPoint(768, 730),
                             QPoint(256, pictureOnTablet.bottom() + 7)})
        EXPECT_LT(lumaAt(*decoded, bar.x(), bar.y()), 24) << "bar at " << bar.y();
    for (const QPoint inside :
         {QPoint(256, pictureOnTablet.top() + 6), QPoint(768, pictureOnTablet.bottom() - 6)})
        EXPECT_GT(lumaAt(*decoded, inside.x(), inside.y()), 40) << "picture at " << inside.y();

    // A touch at the centre clicks the window at the monitor's centre; one on a bar does nothing.
    EXPECT_FALSE(manager.pointAt(QPointF(0.5, 0.05)));
    EXPECT_FALSE(manager.click()) << "no click on a bar";
    EXPECT_TRUE(manager.pointAt(QPointF(0.5, 0.5)));
    EXPECT_TRUE(manager.click());
    const auto press = window.waitForLine(QStringLiteral("PRESS"));
    ASSERT_TRUE(press) << "the window saw no PRESS";
    EXPECT_NEAR(press->section(QLatin1Char(' '), 1, 1).toDouble(), monitor.width() / 2.0, 1.0);
    EXPECT_NEAR(press->section(QLatin1Char(' '), 2, 2).toDouble(), monitor.height() / 2.0, 1.0);

    // The monitor goes: mirroring stops with the reason, and a display of the tablet's own streams.
    lit.reset();
    ASSERT_TRUE(waitUntil(
        [&] {
            return manager.mirrorScreen().isEmpty() && manager.isCapturing() &&
                   manager.status().startsWith(QStringLiteral("Stopped mirroring screen %1: ").arg(name)) &&
                   manager.status().endsWith(QStringLiteral("; extending instead"));
        },
        kStreamTimeoutMs))
        << manager.status().toStdString();
    const auto extended = displayWithId(*m_configuration, manager.displayID());
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->pixelSize, tablet);
    // The monitor made for the tablet is no screen to show on it.
    EXPECT_FALSE(listed(extended->name));
    EXPECT_TRUE(listed(mainName));
}

TEST_F(MutterPlatform, AFrozenCompositorFailsAMonitorCaptureInTime) {
    MutterScreenCapture capture(m_desktop);
    const ActiveDisplay main = m_configuration->activeDisplays().front();
    const pid_t mutter = pid_t(m_stand->mutterPid());
    ASSERT_GT(mutter, 0);
    const auto resume = qScopeGuard([mutter] { ::kill(mutter, SIGCONT); });
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);

    qint64 longestGapMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    QElapsedTimer elapsed;
    elapsed.start();
    CaptureError error;
    const auto ignore = [](const CapturedPicture&) {};
    EXPECT_FALSE(startLater(capture, main.displayID, ignore, &error));
    EXPECT_EQ(error.code, CaptureError::kNoServer) << error.description.toStdString();
    EXPECT_LT(elapsed.elapsed(), kAnswerTimeoutMs + 1500);
    EXPECT_LT(longestGapMs, 1000) << "the main thread was held while the compositor was stopped";

    // Running again, the same capture starts.
    ASSERT_EQ(::kill(mutter, SIGCONT), 0);
    PictureCollector collector;
    auto stream = startLater(capture, main.displayID, collector.callback(), &error);
    ASSERT_TRUE(stream) << error.description.toStdString();
    EXPECT_TRUE(waitUntil([&] { return collector.count() >= 1; }, kStreamTimeoutMs));
}

TEST_F(MutterPlatform, AFrozenCompositorFailsAMirrorInTimeAndItIsMadeWhenItRunsAgain) {
    const ActiveDisplay main = m_configuration->activeDisplays().front();
    ASSERT_TRUE(waitUntil([&] { return !m_backend->screens().empty(); }, kStreamTimeoutMs));
    // Asks for a mirror of the main monitor and waits for the answer, which never comes before the call
    // returns; how long the main thread was held meanwhile is measured on the way.
    struct Answer {
        std::unique_ptr<DesktopDisplay> display;
        Desktop::Refusal refusal;
        qint64 tookMs = 0;
        qint64 longestGapMs = 0;
    };
    auto mirror = [&](const QString& name) {
        Answer result;
        QObject context;
        bool answered = false;
        QElapsedTimer sinceTick, elapsed;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout,
                         [&] { result.longestGapMs = std::max(result.longestGapMs, sinceTick.restart()); });
        sinceTick.start();
        ticker.start();
        elapsed.start();
        m_backend->requestMirror(name, QSize(1024, 768), &context,
                                 [&](std::unique_ptr<DesktopDisplay> d, const Desktop::Refusal& r) {
                                     answered = true;
                                     result.display = std::move(d);
                                     result.refusal = r;
                                 });
        EXPECT_FALSE(answered) << "answered before the call returned";
        EXPECT_TRUE(waitUntil([&] { return answered; }, 4 * kAnswerTimeoutMs)) << "no answer";
        result.tookMs = elapsed.elapsed();
        return result;
    };

    // A name GNOME does not know is refused with the names it does.
    const Answer unknown = mirror(QStringLiteral("HDMI-9"));
    EXPECT_FALSE(unknown.display);
    EXPECT_TRUE(unknown.refusal.why.contains(main.name)) << unknown.refusal.why.toStdString();

    const pid_t mutter = pid_t(m_stand->mutterPid());
    ASSERT_GT(mutter, 0);
    const auto resume = qScopeGuard([mutter] { ::kill(mutter, SIGCONT); });
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);
    const Answer frozen = mirror(main.name);
    EXPECT_FALSE(frozen.display);
    EXPECT_TRUE(frozen.refusal.why.contains(QStringLiteral("did not answer")))
        << frozen.refusal.why.toStdString();
    EXPECT_LT(frozen.tookMs, kAnswerTimeoutMs + 1500);
    EXPECT_LT(frozen.longestGapMs, 1000) << "the main thread was held while the compositor was stopped";

    // Running again, the monitor is mirrored where it is, and nothing was made for the tablet.
    ASSERT_EQ(::kill(mutter, SIGCONT), 0);
    const Answer running = mirror(main.name);
    ASSERT_TRUE(running.display) << running.refusal.why.toStdString();
    EXPECT_EQ(running.display->bounds(), main.bounds);
    EXPECT_EQ(m_configuration->activeDisplays().size(), 1u);
    EXPECT_LT(running.longestGapMs, 1000) << "the main thread was held while the mirror was made";
}

TEST_F(MutterPlatform, TheArrangementMovesTheMonitorAndTheSavedPositionIsRestored) {
    const QSize size(1024, 768);
    auto display = create(size);
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();

    struct Case {
        const char* name;
        QPoint origin; // global, relative to the main display
    };
    for (const Case& c : {Case{"left of the main display", QPoint(-1024, 0)},
                          Case{"below, offset", QPoint(200, 900)}, Case{"right, lower", QPoint(1440, 132)}}) {
        SCOPED_TRACE(c.name);
        const auto result = test::applyAndWait(*m_configuration, {{id, c.origin}});
        ASSERT_TRUE(result);
        ASSERT_EQ(result->failure, ArrangementFailure::None) << result->why.toStdString();
        // The list shows the new layout once the change is answered.
        const auto listed = displayWithId(*m_configuration, id);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->bounds, QRect(c.origin, size));
        EXPECT_EQ(m_configuration->activeDisplays().front().bounds, QRect(0, 0, 1440, 900))
            << "the main display moved";
        EXPECT_TRUE(waitUntil([&] { return display->bounds() == QRect(c.origin, size); }, kStreamTimeoutMs));
    }

    // An unknown display and an overlapping layout are refused and change nothing.
    const auto unknown = test::applyAndWait(*m_configuration, {{id + 1, QPoint(0, 900)}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->failure, ArrangementFailure::InvalidLayout);
    const auto overlapping = test::applyAndWait(*m_configuration, {{id, QPoint(100, 100)}});
    ASSERT_TRUE(overlapping);
    EXPECT_NE(overlapping->failure, ArrangementFailure::None);
    EXPECT_NE(overlapping->failure, ArrangementFailure::NoAnswer) << "Mutter answered";
    EXPECT_FALSE(overlapping->why.isEmpty()) << "Mutter's words are kept";
    EXPECT_EQ(display->bounds(), QRect(QPoint(1440, 132), size));

    // The position the user saved comes back on a new monitor.
    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    defaults.setValue(DisplayPosition::kKeyX, -1024);
    defaults.setValue(DisplayPosition::kKeyY, 100);
    display.reset();
    auto again = create(size);
    ASSERT_TRUE(again);
    test::StdoutCapture out;
    QObject context;
    DisplayPosition::restoreSavedPosition(again->displayID(), *m_configuration, defaults, &context);
    EXPECT_TRUE(
        waitUntil([&] { return again->bounds() == QRect(QPoint(-1024, 100), size); }, kStreamTimeoutMs));
    EXPECT_TRUE(waitUntil(
        [&] {
            return out.count(
                       QStringLiteral("[DisplayArrangement] Restored display position to (-1024, 100)")) == 1;
        },
        kStreamTimeoutMs));
}

TEST_F(MutterPlatform, ADropThatLeavesAGapLandsTouchingTheMainDisplay) {
    const QSize size(1024, 768);
    auto display = create(size);
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    const auto place = test::applyAndWait(*m_configuration, {{id, QPoint(1440, 0)}});
    ASSERT_TRUE(place);
    ASSERT_EQ(place->failure, ArrangementFailure::None);
    ASSERT_TRUE(
        waitUntil([&] { return display->bounds() == QRect(QPoint(1440, 0), size); }, kStreamTimeoutMs));

    // The place the drag asks for, 158 points clear of the main display, is one Mutter refuses.
    const auto gap = test::applyAndWait(*m_configuration, {{id, QPoint(1598, 79)}});
    ASSERT_TRUE(gap);
    EXPECT_NE(gap->failure, ArrangementFailure::None);

    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    DisplayArrangement model(m_configuration, &defaults, [id] { return id; });
    model.refreshDisplays();
    ASSERT_EQ(model.displays().size(), 2u);
    test::StdoutCapture out;
    ASSERT_TRUE(model.applyNewPosition(20, 10));
    EXPECT_EQ(
        out.count(QStringLiteral(
            "[DisplayArrangement] Snapped the drop from (1598, 79) to (1440, 79) so the displays touch")),
        1);
    EXPECT_TRUE(
        waitUntil([&] { return display->bounds() == QRect(QPoint(1440, 79), size); }, kStreamTimeoutMs))
        << "the monitor is at " << display->bounds().x() << ", " << display->bounds().y();
    EXPECT_EQ(m_configuration->activeDisplays().front().bounds, QRect(0, 0, 1440, 900))
        << "the main display moved";
    // Saved when the change is answered, which may come after MonitorsChanged moved the bounds.
    EXPECT_TRUE(waitUntil(
        [&] {
            return defaults.value(DisplayPosition::kKeyX).toInt() == 1440 &&
                   defaults.value(DisplayPosition::kKeyY).toInt() == 79;
        },
        kStreamTimeoutMs))
        << "saved " << defaults.value(DisplayPosition::kKeyX).toInt() << ", "
        << defaults.value(DisplayPosition::kKeyY).toInt();
}

TEST_F(MutterPlatform, AFrozenCompositorFailsADropInTimeWithoutHoldingTheMainThread) {
    const QSize size(1024, 768);
    auto display = create(size);
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    const QRect before = display->bounds();
    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    DisplayArrangement model(m_configuration, &defaults, [id] { return id; });
    model.refreshDisplays();
    ASSERT_EQ(model.displays().size(), 2u);
    QSignalSpy moved(&model, &DisplayArrangement::moved);

    // Every turn of the main thread is seen.
    int ticks = 0;
    qint64 longestGapMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        longestGapMs = std::max(longestGapMs, sinceTick.restart());
    });
    sinceTick.start();
    ticker.start();

    const pid_t mutter = pid_t(m_stand->mutterPid());
    ASSERT_GT(mutter, 0);
    // Continued whatever happens below: a stopped compositor would hold the stand's teardown.
    const auto resume = qScopeGuard([mutter] { ::kill(mutter, SIGCONT); });
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);

    test::StdoutCapture out;
    const QString failed =
        QStringLiteral("[DisplayArrangement] Failed to move display: the display server does not answer");
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(model.applyNewPosition(0, 20));
    EXPECT_LT(elapsed.elapsed(), 250) << "the drop waited for the compositor";
    ASSERT_TRUE(waitUntil([&] { return !out.startingWith(failed).isEmpty(); }, 10000))
        << out.lines().join('\n').toStdString();
    EXPECT_GE(elapsed.elapsed(),
              MutterDisplayConfiguration::kApplyDeadlineMs - 500); // the bus's timer is not exact
    EXPECT_LT(elapsed.elapsed(), MutterDisplayConfiguration::kApplyDeadlineMs + 1500);
    EXPECT_EQ(out.startingWith(failed).size(), 1);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_FALSE(defaults.contains(DisplayPosition::kKeyX)) << "a failed move saved its origin";
    EXPECT_LT(longestGapMs, 1000) << "the main thread was held while the compositor was stopped";
    EXPECT_GT(ticks, int(elapsed.elapsed() / 20 / 2)) << "the timer stopped firing";
    EXPECT_EQ(display->bounds(), before);

    // Running again, the same drop lands, and the list and the display show where.
    ASSERT_EQ(::kill(mutter, SIGCONT), 0);
    ASSERT_TRUE(model.applyNewPosition(0, 20));
    ASSERT_TRUE(waitUntil([&] { return moved.count() == 1; }, kStreamTimeoutMs))
        << out.lines().join('\n').toStdString();
    const QPoint landed(moved[0][0].toInt(), moved[0][1].toInt());
    EXPECT_NE(landed, before.topLeft());
    EXPECT_EQ(displayWithId(*m_configuration, id)->bounds, QRect(landed, size));
    EXPECT_TRUE(waitUntil([&] { return display->bounds() == QRect(landed, size); }, kStreamTimeoutMs));
    EXPECT_EQ(defaults.value(DisplayPosition::kKeyX).toInt(), landed.x());
    EXPECT_EQ(defaults.value(DisplayPosition::kKeyY).toInt(), landed.y());
}

TEST_F(MutterPlatform, AConsumerWhosePipeWireDiesSaysSoOnceAndWaitsNoMore) {
    // A cast of the stand's own monitor, whose screen is still.
    const auto monitors = m_configuration->activeDisplays();
    ASSERT_FALSE(monitors.empty());
    QObject context;
    std::shared_ptr<CastSession> cast;
    QString why;
    bool answered = false;
    CastSession::startMonitor(
        *m_desktop, monitors.front().name, &context,
        [&](std::shared_ptr<CastSession> made, std::optional<DisplayState>, const Desktop::Refusal& refusal) {
            answered = true;
            cast = std::move(made);
            why = refusal.why;
        });
    ASSERT_TRUE(waitUntil([&] { return answered; }, 4 * kAnswerTimeoutMs));
    ASSERT_TRUE(cast) << why.toStdString();
    const auto consumer = cast->consumer();
    ASSERT_TRUE(waitUntil([&] { return consumer->frameSerial() > 0; }, kStreamTimeoutMs));
    std::atomic<int> told{0};
    consumer->whenFailed([&] { ++told; });
    // Not told after this test's variables are gone.
    const auto forget = qScopeGuard([&] { consumer->whenFailed(nullptr); });
    EXPECT_FALSE(consumer->failed());

    // A capture waiting for a newer picture is woken by the failure, not by anything else.
    std::atomic<bool> force{false};
    std::atomic<bool> visited{false};
    std::atomic<bool> waiting{true};
    std::jthread capture([&](std::stop_token stop) {
        visited = consumer->visitFrameAfter(consumer->frameSerial(), force, stop,
                                            [](const pipewire::Frame&, pipewire::RowSpan) {});
        waiting = false;
    });
    const pid_t pipewire = pid_t(m_stand->pidOf(QStringLiteral("pipewire")));
    ASSERT_GT(pipewire, 0);
    ASSERT_EQ(::kill(pipewire, SIGKILL), 0);

    ASSERT_TRUE(waitUntil([&] { return told > 0; }, kAnswerTimeoutMs)) << "the failure was not told";
    EXPECT_TRUE(consumer->failed());
    EXPECT_FALSE(consumer->failureReason().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !waiting; }, 1000)) << "the capture still waits";
    EXPECT_FALSE(visited);
    // Told once; a callback set afterwards runs at once.
    int late = 0;
    consumer->whenFailed([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_EQ(told, 1);
}

TEST_F(MutterPlatform, TheMonitorGoesWithAProcessThatDies) {
    TestClient holder(*m_stand, {QStringLiteral("hold"), QStringLiteral("1280"), QStringLiteral("800")},
                      false);
    const auto ready = holder.waitForLine(QStringLiteral("READY"));
    ASSERT_TRUE(ready) << "the holding process made no display";
    const uint32_t id = ready->section(QLatin1Char(' '), 1).toUInt();
    // Known from Mutter's notice.
    ASSERT_TRUE(waitUntil([&] { return displayWithId(*m_configuration, id).has_value(); }, kStreamTimeoutMs));
    const auto listed = displayWithId(*m_configuration, id);
    EXPECT_EQ(listed->pixelSize, QSize(1280, 800));

    holder.kill(); // SIGKILL: no release runs
    EXPECT_TRUE(waitUntil([&] { return !displayWithId(*m_configuration, id); }, kStreamTimeoutMs))
        << "the monitor outlived the process that made it";
}

// The display manager over the GNOME desktop, as the application wires it: encoded frames counted, the
// main thread's turns timed, the defaults in a temp dir.
class GnomeDisplayManager : public MutterPlatform {
  protected:
    void SetUp() override {
        MutterPlatform::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_defaults =
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
        FrameSink sink{[this](QByteArray) { ++m_frames; }, {}};
        m_manager = std::make_unique<VirtualDisplayManager>(
            1280, 800, QStringLiteral("Velmora iPad"),
            DisplayPlatform{m_backend.get(), m_defaults.get(), nullptr}, std::move(sink));
        // Every turn of the main thread's event loop is seen: the longest gap shows whether anything held
        // it.
        m_sinceTick.start();
        m_ticker.setInterval(20);
        QObject::connect(&m_ticker, &QTimer::timeout,
                         [this] { m_longestGapMs = std::max(m_longestGapMs, m_sinceTick.restart()); });
        m_ticker.start();
    }
    void TearDown() override {
        m_manager.reset(); // before the backend it uses
        MutterPlatform::TearDown();
    }
    // Waits until the display is gone as one the desktop ended: one line saying so, the status, no cast kept.
    void expectEndedByTheDesktop(const test::StdoutCapture& out, quint32 id, const std::string& cause) {
        ASSERT_TRUE(waitUntil([&] { return !m_manager->isDisplayCreated(); }, kAnswerTimeoutMs))
            << "the display outlived " << cause << ": " << m_manager->status().toStdString() << "\n"
            << out.lines().join('\n').toStdString();
        EXPECT_EQ(out.startingWith(QStringLiteral("[VirtualDisplay] The desktop ended display %1: ").arg(id))
                      .size(),
                  1)
            << out.lines().join('\n').toStdString();
        EXPECT_TRUE(
            waitUntil([&] { return m_manager->status().startsWith("Display ended by the desktop: "); }, 1000))
            << m_manager->status().toStdString();
        EXPECT_FALSE(m_manager->isCapturing());
        EXPECT_TRUE(m_desktop->casts().empty()) << "the cast was kept";
    }
    // Asks for a display and waits until its pictures reach the sink.
    bool streams() {
        m_manager->createDisplay();
        return waitUntil([&] { return m_manager->isCapturing() && m_frames > 0; }, kStreamTimeoutMs);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_defaults;
    std::atomic<int> m_frames{0};
    std::unique_ptr<VirtualDisplayManager> m_manager;
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longestGapMs = 0;
};

TEST_F(GnomeDisplayManager, AFrozenCompositorIsAFailureInTimeAndTheDisplayComesWhenItRunsAgain) {
    test::StdoutCapture out;
    const pid_t mutter = pid_t(m_stand->mutterPid());
    ASSERT_GT(mutter, 0);
    // Continued whatever happens below: a stopped compositor would hold the stand's teardown.
    const auto resume = qScopeGuard([mutter] { ::kill(mutter, SIGCONT); });
    ASSERT_EQ(::kill(mutter, SIGSTOP), 0);

    QElapsedTimer elapsed;
    elapsed.start();
    m_manager->createDisplay();
    EXPECT_LT(elapsed.elapsed(), 250) << "asking for a display waited for the compositor";
    EXPECT_TRUE(m_manager->isCreatingDisplay());
    EXPECT_EQ(m_manager->status(), "Creating virtual display...");

    // Refused once the deadline passed, not sooner and not much later, with the reason shown and logged.
    ASSERT_TRUE(waitUntil([&] { return m_manager->status() == "Failed to create virtual display"; }, 10000))
        << m_manager->status().toStdString();
    EXPECT_GE(elapsed.elapsed(), kAnswerTimeoutMs - 500); // the bus's timer is not exact
    EXPECT_LT(elapsed.elapsed(), kAnswerTimeoutMs + 2500);
    EXPECT_TRUE(out.has("[VirtualDisplay] Failed to create"));
    EXPECT_EQ(out.startingWith("[VirtualDisplay] The desktop said: GNOME did not answer within 5 s").size(),
              1)
        << out.lines().join('\n').toStdString();
    EXPECT_FALSE(m_manager->isDisplayCreated());

    // Asked again a few seconds later, while the compositor still sleeps: that retry is logged once, its
    // failure (the same) is not logged again.
    ASSERT_TRUE(waitUntil(
        [&] {
            return out.has("[VirtualDisplay] Asking the desktop again for a display") &&
                   !m_manager->isCreatingDisplay();
        },
        15000))
        << out.lines().join('\n').toStdString();
    EXPECT_EQ(out.count("[VirtualDisplay] Asking the desktop again for a display"), 1);
    EXPECT_EQ(out.count("[VirtualDisplay] Failed to create"), 1);
    EXPECT_EQ(m_manager->status(), "Failed to create virtual display");
    EXPECT_LT(m_longestGapMs, 1000) << "the main thread was held while the compositor was stopped";

    // The compositor runs again: the next retry makes the display, which streams, without a restart.
    ASSERT_EQ(::kill(mutter, SIGCONT), 0);
    ASSERT_TRUE(waitUntil([&] { return m_manager->isCapturing() && m_frames > 0; }, 30000))
        << m_manager->status().toStdString() << "\n"
        << out.lines().join('\n').toStdString();
    const auto listed = displayWithId(*m_configuration, m_manager->displayID());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->pixelSize, QSize(1280, 800));
    EXPECT_EQ(m_configuration->activeDisplays().size(), 2u) << "an abandoned attempt left a monitor behind";
    const int retries = out.count("[VirtualDisplay] Asking the desktop again for a display");
    test::spinEventLoop(3500);
    EXPECT_EQ(out.count("[VirtualDisplay] Asking the desktop again for a display"), retries)
        << "asked again with a display there";
    EXPECT_LT(m_longestGapMs, 1000) << "the main thread was held";
}

TEST_F(GnomeDisplayManager, ASessionStoppedFromOutsideEndsTheDisplayUntilAskedAgain) {
    test::StdoutCapture out;
    ASSERT_TRUE(streams()) << m_manager->status().toStdString();
    const quint32 id = m_manager->displayID();
    const auto casts = m_desktop->casts();
    ASSERT_EQ(casts.size(), 1u);
    const QString session = casts.front()->remoteDesktopPath();
    ASSERT_FALSE(session.isEmpty());

    // The session is stopped behind the display's back, as GNOME's "stop sharing" does. Mutter takes Stop
    // only from the connection that owns the session (another one gets "Permission denied"), so the call
    // goes over that connection, past the display and the manager.
    QDBusConnection bus(casts.front()->connectionName());
    ASSERT_TRUE(bus.isConnected());
    const QDBusMessage answer = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.RemoteDesktop"), session,
        QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), QStringLiteral("Stop")));
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();

    ASSERT_TRUE(waitUntil([&] { return !m_manager->isDisplayCreated(); }, 1000))
        << "the display did not end within a second: " << m_manager->status().toStdString();
    EXPECT_EQ(
        out.startingWith(QStringLiteral("[VirtualDisplay] The desktop ended display %1: ").arg(id)).size(), 1)
        << out.lines().join('\n').toStdString();
    // Mutter closes the session and removes its monitor; the two signals come over different connections,
    // so either may tell first.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QString status = m_manager->status();
            return status == "Display ended by the desktop: GNOME closed its screen-cast session" ||
                   status.startsWith("Display ended by the desktop: GNOME removed the virtual monitor ");
        },
        1000))
        << m_manager->status().toStdString();
    EXPECT_FALSE(m_manager->isCapturing());
    EXPECT_FALSE(m_manager->virtualDisplayBounds());
    EXPECT_TRUE(m_desktop->casts().empty()) << "the cast was kept";
    EXPECT_TRUE(waitUntil([&] { return !displayWithId(*m_configuration, id); }, kStreamTimeoutMs));

    // Nothing new until asked.
    test::spinEventLoop(4000);
    EXPECT_FALSE(m_manager->isCreatingDisplay());
    EXPECT_FALSE(m_manager->isDisplayCreated());
    EXPECT_EQ(m_configuration->activeDisplays().size(), 1u);
    m_manager->createDisplay();
    EXPECT_TRUE(waitUntil([&] { return m_manager->isCapturing(); }, kStreamTimeoutMs))
        << m_manager->status().toStdString();
}

TEST_F(GnomeDisplayManager, ACompositorThatRestartsEndsTheDisplayAndTheNewOneMakesTheNext) {
    test::StdoutCapture out;
    ASSERT_TRUE(streams()) << m_manager->status().toStdString();
    const quint32 id = m_manager->displayID();
    m_longestGapMs = 0;

    // GNOME Shell crashed and came back: a new compositor on the same bus and PipeWire.
    QString why;
    ASSERT_TRUE(m_stand->restartMutter(&why)) << why.toStdString();
    // Whichever the display heard of first: the name leaving the bus or its stream failing.
    ASSERT_NO_FATAL_FAILURE(expectEndedByTheDesktop(out, id, "the compositor"));
    // The arrangement shows the new compositor's layout: its own monitor alone.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto list = m_configuration->activeDisplays();
            return list.size() == 1 && list.front().bounds == QRect(0, 0, 1440, 900);
        },
        kStreamTimeoutMs));

    // Nothing new until asked; asked, the new compositor makes the display and it streams.
    test::spinEventLoop(500);
    EXPECT_FALSE(m_manager->isCreatingDisplay());
    m_frames = 0;
    ASSERT_TRUE(streams()) << m_manager->status().toStdString() << "\n"
                           << out.lines().join('\n').toStdString();
    const auto listed = displayWithId(*m_configuration, m_manager->displayID());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->pixelSize, QSize(1280, 800));
    EXPECT_EQ(m_configuration->activeDisplays().size(), 2u);
    EXPECT_LT(m_longestGapMs, 1000) << "the main thread was held";
}

// A part of the session dies while the display streams: the display ends with a reason, nothing waits for
// the dead part, and a new display is refused in time rather than hung.
class GnomeDisplayLosesAPart : public GnomeDisplayManager, public testing::WithParamInterface<const char*> {};

TEST_P(GnomeDisplayLosesAPart, TheDisplayEndsWithAReasonAndANewOneFailsInTime) {
    test::StdoutCapture out;
    ASSERT_TRUE(streams()) << m_manager->status().toStdString();
    const quint32 id = m_manager->displayID();
    const pid_t part = pid_t(m_stand->pidOf(QString::fromLatin1(GetParam())));
    ASSERT_GT(part, 0);
    m_longestGapMs = 0;
    ASSERT_EQ(::kill(part, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(expectEndedByTheDesktop(out, id, GetParam()));

    m_manager->createDisplay();
    ASSERT_TRUE(waitUntil([&] { return m_manager->status() == "Failed to create virtual display"; },
                          3 * kAnswerTimeoutMs))
        << m_manager->status().toStdString() << "\n"
        << out.lines().join('\n').toStdString();
    EXPECT_EQ(out.startingWith("[VirtualDisplay] The desktop said: ").size(), 1)
        << out.lines().join('\n').toStdString();
    EXPECT_FALSE(m_manager->isDisplayCreated());
    EXPECT_LT(m_longestGapMs, 1000) << "the main thread was held";
}

INSTANTIATE_TEST_SUITE_P(Parts, GnomeDisplayLosesAPart, testing::Values("mutter", "pipewire"));

TEST_F(GnomeDisplayManager, AStreamThatStopsSendingHoldsNoDestroy) {
    test::StdoutCapture out;
    ASSERT_TRUE(streams()) << m_manager->status().toStdString();
    const pid_t pipewire = pid_t(m_stand->pidOf(QStringLiteral("pipewire")));
    ASSERT_GT(pipewire, 0);
    const auto resume = qScopeGuard([pipewire] { ::kill(pipewire, SIGCONT); });
    ASSERT_EQ(::kill(pipewire, SIGSTOP), 0);

    QElapsedTimer elapsed;
    elapsed.start();
    m_manager->destroyDisplay();
    EXPECT_LT(elapsed.elapsed(), 1000) << "destroying the display waited for PipeWire";
    EXPECT_FALSE(m_manager->isDisplayCreated());
    EXPECT_TRUE(m_desktop->casts().empty()) << "the cast was kept";
    // Told on the main thread's next turn.
    EXPECT_TRUE(waitUntil([&] { return !m_manager->isCapturing(); }, 1000));
    EXPECT_LT(m_longestGapMs, 1000) << "the main thread was held";

    // PipeWire runs again: a new display streams.
    ASSERT_EQ(::kill(pipewire, SIGCONT), 0);
    m_frames = 0;
    m_manager->createDisplay();
    EXPECT_TRUE(waitUntil([&] { return m_manager->isCapturing() && m_frames > 0; }, kStreamTimeoutMs))
        << m_manager->status().toStdString() << "\n"
        << out.lines().join('\n').toStdString();
}

} // namespace

// MIT-SHM capture against real X servers: the pixels drawn are the pixels delivered, and pictures
// come only when something in the display's rectangle changed (or one is forced).

#include "ArrangementWait.h"
#include "StandUnavailable.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/X11ScreenCapture.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shm.h>

namespace velmora::test {
namespace {

// Keeps a copy of the last picture the capture thread delivered.
class PictureCollector {
  public:
    // The returned function holds a plain pointer to this collector, so the collector must outlive
    // the stream. The tests declare it before the stream, which is then destroyed first.
    ScreenCapture::PictureCallback callback() {
        return [this](const CapturedPicture& p) {
            std::lock_guard lock(m_mutex);
            m_width = p.width;
            m_height = p.height;
            m_stride = p.stride;
            // The bytes are copied so that a test can read pixels after the callback has returned.
            // The size counts whole rows including any padding: 5760 * 900 bytes for a 1440x900
            // picture without padding.
            m_bytes.assign(p.bgra, p.bgra + size_t(p.stride) * size_t(p.height));
            m_timestamps.push_back(p.timestamp);
            m_changedRows = {p.changedTop, p.changedBottom};
            m_changed.notify_all();
        };
    }

    int count() const {
        std::lock_guard lock(m_mutex);
        return int(m_timestamps.size());
    }

    // Returns at once if n pictures have already come, and false on timeout. More than n may have
    // arrived by then, so the other getters describe the latest picture, not necessarily the nth.
    bool waitForCount(int n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return int(m_timestamps.size()) >= n; });
    }

    // 0xRRGGBB at a picture position.
    uint32_t pixel(int x, int y) const {
        std::lock_guard lock(m_mutex);
        // The marker has bits set above the low 24, so it equals no colour a test expects. Before
        // the first picture the width is 0 and every position gives it.
        if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0xdeadbeef;
        const uint8_t* p = m_bytes.data() + size_t(y) * size_t(m_stride) + size_t(x) * 4;
        // Bytes lie in the order blue, green, red, and the fourth is ignored: 56 34 12 in memory
        // reads as 0x123456.
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }

    QSize size() const {
        std::lock_guard lock(m_mutex);
        return QSize(m_width, m_height);
    }
    int stride() const {
        std::lock_guard lock(m_mutex);
        return m_stride;
    }
    std::vector<std::chrono::nanoseconds> timestamps() const {
        std::lock_guard lock(m_mutex);
        return m_timestamps;
    }
    // The last picture's changed rows, [top, bottom).
    std::pair<int, int> changedRows() const {
        std::lock_guard lock(m_mutex);
        return m_changedRows;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_bytes;
    std::vector<std::chrono::nanoseconds> m_timestamps;
    std::pair<int, int> m_changedRows;
    int m_width = 0, m_height = 0, m_stride = 0;
};

// Capture time that stands still until the test moves it.
class ManualCaptureClock final : public x11::CaptureClock {
  public:
    // Non-blocking, so that consumeWake() returns at once even when no wake is pending.
    ManualCaptureClock() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ManualCaptureClock() override { ::close(m_fd); }

    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(m_now.load())); }
    // Gives zero once the deadline is reached and -1 for any deadline still ahead, however near,
    // because real waiting brings it no closer: only advance() does.
    std::chrono::nanoseconds sleepUntil(TimePoint deadline) const override {
        return deadline <= now() ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(-1);
    }
    int wakeFd() const override { return m_fd; }
    // One read takes the whole eventfd counter back to zero, so several advances before it count
    // as a single wake.
    void consumeWake() override {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
    }

    void advance(std::chrono::nanoseconds by) {
        // The time moves before the descriptor is signalled, so a thread woken by it already reads
        // the new time. In the other order it could see the old time and go back to waiting with
        // no further wake to come.
        m_now += by.count();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
    }

  private:
    // Atomic because the test moves the time while the capture thread may be reading it.
    std::atomic<int64_t> m_now{int64_t(1000000000000)};
    int m_fd;
};

// Long enough for several capture ticks at 60 a second, to see that none of them delivers.
constexpr auto kQuietPeriod = 200ms;

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        // The extra arguments are read here, so a derived fixture must fill them in before it
        // calls this SetUp.
        m_server = XServer::startXvfb(&why, QSize(1440, 900), m_serverArguments);
        if (!m_server) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
        m_connection = x11::XcbConnection::open(m_server->displayName(), &why);
        ASSERT_TRUE(m_connection) << why.toStdString();
        m_capture = std::make_unique<x11::X11ScreenCapture>(m_server->displayName());
        std::vector<CapturableDisplay> displays;
        CaptureError error;
        ASSERT_TRUE(m_capture->capturableScreens(&displays, &error)) << error.description.toStdString();
        ASSERT_EQ(displays.size(), 1u);
        m_displayId = displays[0].displayID;
        // Park the pointer in a corner so it is in no picture unless a test moves it.
        warp(QPoint(1439, 899));
    }

    void warp(QPoint p) {
        xcb_warp_pointer(m_connection->get(), XCB_NONE, m_connection->root(), 0, 0, 0, 0, int16_t(p.x()),
                         int16_t(p.y()));
        // The server handles the requests of one connection in order, so a reply to this harmless
        // query means the warp has been carried out. Waiting for it also flushes the warp out of
        // the client's buffer.
        x11::reply(xcb_get_input_focus_reply, m_connection->get(), xcb_get_input_focus(m_connection->get()));
    }

    // Starts this capture (the fixture's by default) on the virtual display.
    std::unique_ptr<CaptureStream> startCapture(PictureCollector& collector, bool showsCursor,
                                                x11::X11ScreenCapture* on = nullptr) {
        CaptureConfiguration configuration;
        configuration.showsCursor = showsCursor;
        CaptureError error;
        auto stream =
            (on ? on : m_capture.get())->start(m_displayId, configuration, collector.callback(), &error);
        // A fatal assertion cannot be used in a function that returns a value, so a failed start
        // is reported here and the caller still gets the null stream.
        EXPECT_TRUE(stream) << error.description.toStdString();
        return stream;
    }

    // Draws a known picture, captures it and compares.
    void expectDrawnPixels() {
        // Fills use window coordinates and probes use root coordinates, so the window's corner
        // (100, 120) has to be added to get from one to the other.
        TestWindow window(*m_connection, QRect(100, 120, 300, 200), 0, 0x000000);
        ASSERT_TRUE(window.mapped());
        window.fill(QRect(0, 0, 150, 200), 0xff0000);
        window.fill(QRect(150, 0, 150, 200), 0x00ff00);
        // Drawn after the two halves so that it lies over both. Window rows 100 to 109 become
        // picture rows 220 to 229.
        window.fill(QRect(0, 100, 300, 10), 0x0000ff);
        window.fill(QRect(299, 199, 1, 1), 0x123456);

        PictureCollector collector;
        auto stream = startCapture(collector, false);
        ASSERT_TRUE(collector.waitForCount(1)) << "the first picture always comes";
        EXPECT_EQ(collector.size(), QSize(1440, 900));
        EXPECT_EQ(collector.stride(), 1440 * 4);
        struct Probe {
            QPoint at;
            uint32_t rgb;
        };
        // The probes sit on edges, where an offset of one pixel shows. (249, 219) is the last red
        // column, 100 + 149, just above the blue stripe; (300, 229) is the stripe's last row and
        // (300, 230) is green again; (399, 319) is the single pixel at window position (299, 199);
        // (99, 120) is just left of the window.
        const Probe probes[] = {
            {{100, 120}, 0xff0000}, {{249, 219}, 0xff0000}, {{250, 120}, 0x00ff00}, {{399, 319}, 0x123456},
            {{200, 220}, 0x0000ff}, {{300, 229}, 0x0000ff}, {{300, 230}, 0x00ff00}, {{99, 120}, 0x000000},
        };
        for (const Probe& p : probes)
            EXPECT_EQ(collector.pixel(p.at.x(), p.at.y()), p.rgb) << "at " << p.at.x() << "," << p.at.y();
    }

    QStringList m_serverArguments;
    // Members are destroyed in reverse order, so the capture and the connection go before the
    // server they talk to.
    std::unique_ptr<XServer> m_server;
    std::unique_ptr<x11::XcbConnection> m_connection;
    std::unique_ptr<x11::X11ScreenCapture> m_capture;
    uint32_t m_displayId = 0;
};

// A server that cannot share memory with us (a remote one, say): plain GetImage.
class CaptureWithoutShm : public Capture {
  protected:
    void SetUp() override {
        // Set before the base SetUp, which starts the server with these arguments.
        m_serverArguments = {QStringLiteral("-extension"), QStringLiteral("MIT-SHM")};
        Capture::SetUp();
    }
};

TEST_F(Capture, ListsTheScreenAndRefusesWhatItCannotCapture) {
    CaptureError error;
    std::vector<CapturableDisplay> displays;
    ASSERT_TRUE(m_capture->capturableScreens(&displays, &error));
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, QRect(0, 0, 1440, 900));

    PictureCollector collector;
    // The only display is m_displayId, so any other id is unknown. The error must carry both a
    // code and a text.
    EXPECT_FALSE(m_capture->start(m_displayId + 12345, {}, collector.callback(), &error));
    EXPECT_EQ(error.code, CaptureError::kDisplayNotFound);
    EXPECT_FALSE(error.description.isEmpty());

    x11::X11ScreenCapture nowhere(QStringLiteral(":65001"));
    // Cleared before each call, so that a code left by the previous failure cannot pass for a new
    // one.
    error = {};
    EXPECT_FALSE(nowhere.capturableScreens(&displays, &error));
    EXPECT_EQ(error.code, CaptureError::kNoServer);
    error = {};
    EXPECT_FALSE(nowhere.start(1, {}, collector.callback(), &error));
    EXPECT_EQ(error.code, CaptureError::kNoServer);
    // None of the refused starts may have called the callback.
    EXPECT_EQ(collector.count(), 0);
}

TEST_F(Capture, DeliversTheDrawnPixels) {
    expectDrawnPixels();
}

TEST_F(CaptureWithoutShm, DeliversTheDrawnPixels) {
    // Without this check the test could pass over shared memory and prove nothing about the other
    // path.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(m_connection->get(), &xcb_shm_id);
    ASSERT_FALSE(shm && shm->present) << "the stand still offers MIT-SHM";
    expectDrawnPixels();
}

TEST_F(Capture, SkipsStillPicturesAndDeliversChangesAndForcedOnes) {
    TestWindow window(*m_connection, QRect(500, 300, 100, 100), 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    window.fill(QRect(0, 0, 100, 100), 0x202020);
    PictureCollector collector;
    // The cursor is included, but SetUp parked the pointer in the corner and nothing moves it
    // here, so it causes no pictures of its own.
    auto stream = startCapture(collector, true);
    ASSERT_TRUE(collector.waitForCount(1));

    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), 1) << "nothing changed, yet a picture came";

    window.fill(QRect(10, 10, 20, 20), 0xabcdef);
    ASSERT_TRUE(collector.waitForCount(2));
    EXPECT_EQ(collector.pixel(515, 315), 0xabcdefu);

    // Lets any late picture from the fill arrive before the count is read; otherwise it could
    // satisfy the wait meant for the forced one.
    std::this_thread::sleep_for(kQuietPeriod);
    const int settled = collector.count();
    stream->forceNextPicture();
    ASSERT_TRUE(collector.waitForCount(settled + 1))
        << "a forced picture must come while the screen is still";
    EXPECT_EQ(collector.pixel(515, 315), 0xabcdefu);

    // A screen that changes all the time still gives at most 60 pictures a second.
    const int before = collector.count();
    const auto busyUntil = std::chrono::steady_clock::now() + 300ms;
    // Each pass changes one pixel, moving along row 50 and wrapping after 100 columns, so the
    // window changes far more often than pictures may come.
    for (int i = 0; std::chrono::steady_clock::now() < busyUntil; ++i)
        window.fill(QRect(i % 100, 50, 1, 1), uint32_t(i) * 0x010101u);
    const auto stamps = collector.timestamps();
    // 300 ms has room for about 18 pictures at full rate; asking for more than 3 leaves slack for
    // a slow machine.
    EXPECT_GT(int(stamps.size()) - before, 3) << "a changing screen must keep giving pictures";
    // Checks every gap since the stream started, not just the busy stretch. The interval is
    // 16,666,666 ns, and with 1 ms of tolerance a gap must be at least 15,666,666 ns.
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], std::chrono::nanoseconds(1000000000LL / 60) - 1ms);

    stream->stop();
    const int stopped = collector.count();
    // Gives the capture both reasons for a picture, a change and a request, so silence afterwards
    // can only come from the stop.
    window.fill(QRect(0, 0, 100, 100), 0x00ff00);
    stream->forceNextPicture();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), stopped) << "a picture came after stop";
}

// On capture time that stands still, a change is taken at once (no tick to wait for), a change
// right after a picture waits exactly for the pacing, and forced pictures come the same way.
TEST_F(Capture, AChangeWakesTheCaptureAndWaitsOnlyForThePacing) {
    using std::chrono::nanoseconds;
    // Integer division gives 16,666,666 ns. The timestamps below are compared exactly, so this
    // value must match the capture's own pacing to the nanosecond.
    const nanoseconds interval(1000000000LL / 60);
    // Shared with the capture: the test moves the same clock that the capture reads.
    auto clock = std::make_shared<ManualCaptureClock>();
    x11::X11ScreenCapture paced(m_server->displayName(), clock);
    TestWindow window(*m_connection, QRect(200, 200, 100, 100), 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    window.fill(QRect(0, 0, 100, 100), 0x101010);

    PictureCollector collector;
    auto stream = startCapture(collector, false, &paced);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(collector.waitForCount(1)) << "the first picture always comes";
    // The clock has not moved since the start, so this is the base for the exact times that
    // follow.
    const nanoseconds first = collector.timestamps().back();

    // Long after the last picture a change is taken at the very moment it is seen.
    clock->advance(1s);
    window.fill(QRect(0, 0, 10, 10), 0xff0000);
    ASSERT_TRUE(collector.waitForCount(2)) << "a change must wake the capture by itself";
    // Time was moved by 1 s before the fill and has stood still since, so the timestamp must be
    // exactly that much later, with no allowance for a tick.
    EXPECT_EQ(collector.timestamps().back(), first + nanoseconds(1s));
    EXPECT_EQ(collector.pixel(205, 205), 0xff0000u);

    struct Step {
        const char* what;
        std::function<void()> act;
        uint32_t expectedAt205; // 0: not checked
    };
    const Step steps[] = {
        {"a change", [&] { window.fill(QRect(0, 0, 10, 10), 0x00ff00); }, 0x00ff00},
        {"a forced picture", [&] { stream->forceNextPicture(); }, 0},
    };
    // With the last picture at 0, the step acts at 1 ms. The next advance leads to 15,666,666 ns,
    // 1 ms short of the interval, and nothing may come. The final 1 ms reaches 16,666,666 ns,
    // where the picture is due.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int count = collector.count();
        const nanoseconds last = collector.timestamps().back();
        clock->advance(1ms); // right after the last picture
        step.act();
        // Real time passes while capture time stands still, which gives the capture thread the
        // chance to deliver too early.
        std::this_thread::sleep_for(kQuietPeriod);
        EXPECT_EQ(collector.count(), count) << "a picture came before the pacing allowed";
        clock->advance(interval - 2ms);
        std::this_thread::sleep_for(kQuietPeriod);
        EXPECT_EQ(collector.count(), count) << "a picture came before the pacing allowed";
        clock->advance(1ms);
        ASSERT_TRUE(collector.waitForCount(count + 1)) << "the picture must come once the pacing allows";
        EXPECT_EQ(collector.timestamps().back(), last + interval);
        if (step.expectedAt205) {
            EXPECT_EQ(collector.pixel(205, 205), step.expectedAt205);
        }
    }

    // Still: however far time moves, no picture.
    const int settled = collector.count();
    // The jump wakes the capture and leaves the pacing far behind, so only the lack of a change
    // holds a picture back.
    clock->advance(10s);
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), settled) << "nothing changed, yet a picture came";
}

// The rows a picture names as changed hold every change since the previous picture, and little more:
// the encoder converts only those. Only they are copied again; the other rows keep what they showed.
TEST_F(Capture, ChangedRowsHoldEveryChangeSinceThePreviousPicture) {
    const std::chrono::nanoseconds interval(1000000000LL / 60);
    auto clock = std::make_shared<ManualCaptureClock>();
    x11::X11ScreenCapture paced(m_server->displayName(), clock);
    TestWindow window(*m_connection, QRect(200, 200, 400, 300), 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    window.fill(QRect(0, 0, 400, 300), 0x101010);

    PictureCollector collector;
    auto stream = startCapture(collector, false, &paced);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(collector.waitForCount(1));
    EXPECT_EQ(collector.changedRows(), std::make_pair(0, 900)) << "the first picture is new everywhere";

    struct Step {
        const char* what;
        std::function<void()> act;
        std::pair<int, int> covered; // rows that must be in the changed rows
        std::pair<int, int> within;  // rows the changed rows must stay in
        QPoint drawnAt;              // root coordinates of a pixel the step drew
        uint32_t rgb;
    };
    // Ranges are in root rows with the end excluded, and the window starts at row 200. The first
    // fill covers window rows 10 to 29, hence {210, 230}; the last window row, 299, gives {499,
    // 500}. Each step builds on what the earlier ones drew, so their order matters.
    const Step steps[] = {
        {"a fill",
         [&] { window.fill(QRect(50, 10, 100, 20), 0xff0000); },
         {210, 230},
         {200, 500},
         {260, 215},
         0xff0000},
        {"a fill on the last row of the window",
         [&] { window.fill(QRect(0, 299, 10, 1), 0x00ff00); },
         {499, 500},
         {200, 500},
         {205, 499},
         0x00ff00},
        {"two fills",
         [&] {
             // The two fills touch rows 200 to 203 and 490 to 499. A picture names only one range,
             // so it has to stretch over both and the untouched rows between them.
             window.fill(QRect(0, 0, 10, 4), 0x0000ff);
             window.fill(QRect(390, 290, 10, 10), 0x0000ff);
         },
         {200, 500},
         {200, 500},
         {595, 495},
         0x0000ff},
        {"a forced picture", [&] { stream->forceNextPicture(); }, {0, 900}, {0, 900}, {205, 201}, 0x0000ff},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int count = collector.count();
        step.act(); // while the pacing holds the picture back, so the change is seen before it is taken
        // A full interval after the last picture is the earliest moment the next one is allowed,
        // so the change seen so far is taken now.
        clock->advance(interval);
        ASSERT_TRUE(collector.waitForCount(count + 1));
        const auto [top, bottom] = collector.changedRows();
        // The first two checks ask that no changed row is missed, the next two that the range does
        // not grow beyond the window. For the forced picture both bounds are the whole height.
        EXPECT_LE(top, step.covered.first);
        EXPECT_GE(bottom, step.covered.second);
        EXPECT_GE(top, step.within.first);
        EXPECT_LE(bottom, step.within.second);
        EXPECT_EQ(collector.pixel(step.drawnAt.x(), step.drawnAt.y()), step.rgb);
        // Copied pictures ago, and unchanged since.
        EXPECT_EQ(collector.pixel(260, 215), 0xff0000u);
        // This pixel keeps the window's first fill in every step, so it shows that rows outside
        // the changed range are not lost or overwritten.
        EXPECT_EQ(collector.pixel(260, 450), 0x101010u);
    }
}

TEST_F(Capture, DrawsThePointerAndDeliversWhenItMoves) {
    TestWindow window(*m_connection, QRect(600, 400, 200, 200), 0, 0x000000);
    ASSERT_TRUE(window.mapped());
    window.fill(QRect(0, 0, 200, 200), 0x808080);
    // Counts pixels that are not the window's grey in a square of 33 by 33 around the given point.
    // The square must lie wholly inside the window, or the surroundings would be counted too.
    auto cursorPixels = [&](const PictureCollector& c, QPoint hot) {
        int differing = 0;
        for (int y = hot.y() - 16; y <= hot.y() + 16; ++y)
            for (int x = hot.x() - 16; x <= hot.x() + 16; ++x)
                differing += c.pixel(x, y) != 0x808080u;
        return differing;
    };

    {
        // The inner scope ends this stream before the one with the cursor starts.
        PictureCollector without;
        auto stream = startCapture(without, false);
        ASSERT_TRUE(without.waitForCount(1));
        warp(QPoint(700, 500));
        std::this_thread::sleep_for(kQuietPeriod);
        EXPECT_EQ(without.count(), 1) << "without the cursor a pointer move is no change";
        // The pointer move brought no picture, so one is requested to see whether the cursor was
        // drawn over the window.
        stream->forceNextPicture();
        ASSERT_TRUE(without.waitForCount(2));
        EXPECT_EQ(cursorPixels(without, QPoint(700, 500)), 0)
            << "the cursor was drawn although not asked for";
    }

    // Moves the pointer away again, so that the first picture with the cursor enabled shows a
    // plain window to compare against.
    warp(QPoint(1439, 899));
    PictureCollector with;
    auto stream = startCapture(with, true);
    ASSERT_TRUE(with.waitForCount(1));
    EXPECT_EQ(cursorPixels(with, QPoint(700, 500)), 0);
    warp(QPoint(700, 500));
    ASSERT_TRUE(with.waitForCount(2)) << "a pointer move over the display is a change";
    EXPECT_GT(cursorPixels(with, QPoint(700, 500)), 10) << "no cursor in the picture";
    // Read afresh instead of assumed to be 2, since the first move may have led to more than one
    // picture.
    const int count = with.count();
    warp(QPoint(650, 450));
    ASSERT_TRUE(with.waitForCount(count + 1));
    EXPECT_GT(cursorPixels(with, QPoint(650, 450)), 10);
    // The squares around the two places do not overlap: one ends at column 666 and the other
    // begins at 684. The new cursor therefore cannot disturb this count.
    EXPECT_EQ(cursorPixels(with, QPoint(700, 500)), 0) << "the cursor's old place must be clean";
    // One range has to hold both the old and the new place, 50 rows apart, plus the height of the
    // cursor. Staying below 120 rows shows that the rest was left alone.
    const auto [top, bottom] = with.changedRows();
    EXPECT_LE(top, 450) << "the pointer's new place is a change";
    EXPECT_GT(bottom, 500) << "the pointer's old place is a change";
    EXPECT_LT(bottom - top, 120) << "only the pointer moved";
}

TEST_F(Capture, CanBeStoppedFromItsOwnCallback) {
    // Null until start() has returned. The capture thread may deliver pictures before that, and
    // the callback then only counts them.
    std::atomic<CaptureStream*> self{nullptr};
    std::atomic<int> pictures{0};
    std::atomic<int> stoppedAt{0};
    CaptureError error;
    auto stream = m_capture->start(
        m_displayId, {},
        [&](const CapturedPicture&) {
            const int n = ++pictures;
            if (CaptureStream* s = self.load()) {
                // This runs on the thread that delivers pictures, so a stop() that waited for that
                // thread to end would never return.
                s->stop();
                // Stored only after stop() has returned, so the wait below also proves that it did
                // not hang.
                stoppedAt = n;
            }
        },
        &error);
    ASSERT_TRUE(stream) << error.description.toStdString();
    self = stream.get();
    // The screen is still, so without a request the callback might not run again after the pointer
    // was set.
    stream->forceNextPicture();
    ASSERT_TRUE(pollUntil([&] { return stoppedAt.load() > 0; }));
    stream->forceNextPicture();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(pictures.load(), stoppedAt.load()) << "a picture came after stop";
    stream.reset(); // joins the finished thread
}

TEST_F(Capture, SurvivesTheServerGoingAway) {
    PictureCollector collector;
    auto stream = startCapture(collector, true);
    ASSERT_TRUE(collector.waitForCount(1));
    m_connection.reset();
    m_server.reset();
    // Wakes the capture to take a picture from a server that is gone; it must neither deliver one
    // nor crash.
    stream->forceNextPicture();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), 1);
    stream.reset(); // must return
}

// A virtual display on the dummy Xorg stand: only its own rectangle counts, and the capture
// follows it when it moves.
TEST(VirtualDisplayCapture, WatchesOnlyItsOwnRectangleAndFollowsAMove) {
    QString why;
    auto server = XServer::startDummyXorg(&why);
    if (!server) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
    auto connection = x11::XcbConnection::open(server->displayName(), &why);
    ASSERT_TRUE(connection) << why.toStdString();
    auto backend = x11::X11Desktop::open(server->displayName(), &why);
    ASSERT_TRUE(backend) << why.toStdString();
    auto display = backend->create(800, 600, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);

    x11::X11ScreenCapture capture(server->displayName());
    std::vector<CapturableDisplay> displays;
    CaptureError error;
    ASSERT_TRUE(capture.capturableScreens(&displays, &error));
    ASSERT_EQ(displays.size(), 2u);
    // The order of the list is not relied on. The new display is expected directly right of the
    // main one, which is 1440 wide.
    EXPECT_TRUE(std::any_of(displays.begin(), displays.end(), [&](const CapturableDisplay& d) {
        return d.displayID == display->displayID() && d.bounds == QRect(1440, 0, 800, 600);
    }));

    // Puts the pointer on the main display, outside the captured rectangle.
    xcb_warp_pointer(connection->get(), XCB_NONE, connection->root(), 0, 0, 0, 0, 10, 10);
    TestWindow onMain(*connection, QRect(100, 100, 100, 100), 0, 0x000000);
    // Root column 1490 is column 50 of the virtual display's picture, so the window covers picture
    // positions (50, 60) to (149, 159).
    TestWindow onVirtual(*connection, QRect(1440 + 50, 60, 100, 100), 0, 0x000000);
    ASSERT_TRUE(onMain.mapped() && onVirtual.mapped());
    onVirtual.fill(QRect(0, 0, 100, 100), 0x3366ff);

    PictureCollector collector;
    auto stream = capture.start(display->displayID(), {}, collector.callback(), &error);
    ASSERT_TRUE(stream) << error.description.toStdString();
    ASSERT_TRUE(collector.waitForCount(1));
    EXPECT_EQ(collector.size(), QSize(800, 600));
    EXPECT_EQ(collector.pixel(50, 60), 0x3366ffu);
    EXPECT_EQ(collector.pixel(149, 159), 0x3366ffu);

    onMain.fill(QRect(0, 0, 100, 100), 0xff0000);
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(collector.count(), 1) << "a change on another display produced a picture";

    onVirtual.fill(QRect(0, 0, 10, 10), 0xffff00);
    // The change on the main display brought no picture, so the second one must come from this
    // fill.
    ASSERT_TRUE(collector.waitForCount(2));
    EXPECT_EQ(collector.pixel(55, 65), 0xffff00u);

    // Below the main display now: the picture shows what lies there.
    auto config = x11::X11DisplayConfiguration::open(server->displayName(), &why);
    ASSERT_TRUE(config) << why.toStdString();
    // Counted before the move: its picture may come while the answer is awaited.
    const int beforeMove = collector.count();
    // (0, 900) lies directly under the 900 rows of the main display. The windows stay where they
    // are in root coordinates, so the captured rectangle moves away from the blue one.
    const auto result = applyAndWait(*config, {{display->displayID(), QPoint(0, 900)}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->failure, ArrangementFailure::None);
    ASSERT_TRUE(collector.waitForCount(beforeMove + 1)) << "a move must bring a picture";
    // Picture position (50, 60) now stands for root position (50, 960), where no test window lies.
    // It is polled because the picture that ended the wait above need not show the new place yet.
    ASSERT_TRUE(pollUntil([&] { return collector.pixel(50, 60) != 0x3366ffu; }));
}

} // namespace
} // namespace velmora::test

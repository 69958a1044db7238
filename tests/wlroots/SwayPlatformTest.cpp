// The Sway backend on a private headless Sway (tests/support/SwayStand): displays, pictures and their
// changed rows, the pointer, the arrangement, mirroring, releasing, and Sway going away or hanging.
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "SwayStand.h"
#include "TestPattern.h"
#include "Wait.h"
#include "platform/DisplayConfiguration.h"
#include "platform/wlroots/SwayDesktop.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::wlroots {
namespace {

using namespace std::chrono_literals;
using test::SwayStand;
using test::waitUntil;

// Long enough for a picture that was going to come to have come.
constexpr int kQuietPeriodMs = 500;

// The pictures a display delivered, kept for the test thread. The callback shares what it fills, so a display
// still capturing when the collector goes writes into nothing freed.
class PictureCollector {
  public:
    struct Picture {
        int width = 0, height = 0, changedTop = 0, changedBottom = 0;
        QImage image;
    };
    DesktopDisplay::PictureCallback callback() {
        return [kept = m_kept](const CapturedPicture& p) {
            Picture copy{p.width, p.height, p.changedTop, std::min(p.changedBottom, p.height), {}};
            copy.image = QImage(p.bgra, p.width, p.height, p.stride, QImage::Format_RGB32).copy();
            std::lock_guard lock(kept->mutex);
            kept->pictures.push_back(std::move(copy));
        };
    }
    size_t count() const {
        std::lock_guard lock(m_kept->mutex);
        return m_kept->pictures.size();
    }
    Picture last() const {
        std::lock_guard lock(m_kept->mutex);
        return m_kept->pictures.back();
    }
    Picture at(size_t i) const {
        std::lock_guard lock(m_kept->mutex);
        return m_kept->pictures.at(i);
    }
    // Waits until no picture came for kQuietPeriodMs.
    bool settle(int timeoutMs = 10000) {
        size_t seen = count();
        auto since = std::chrono::steady_clock::now();
        return waitUntil(
            [&] {
                if (count() != seen) {
                    seen = count();
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(kQuietPeriodMs);
            },
            timeoutMs);
    }

  private:
    struct Kept {
        std::mutex mutex;
        std::vector<Picture> pictures;
    };
    std::shared_ptr<Kept> m_kept = std::make_shared<Kept>();
};

// picture_client's window, full screen on the display's output, as root on the stand's Wayland socket.
class TestClient : public test::StandClient {
  public:
    TestClient(const SwayStand& stand, const QString& output, QSize size)
        : StandClient(
              focused(stand, output), QStringLiteral(VELMORA_PICTURE_CLIENT),
              {QStringLiteral("window"), QString::number(size.width()), QString::number(size.height())}) {}

  private:
    // Sway opens windows on the focused output.
    static QProcessEnvironment focused(const SwayStand& stand, const QString& output) {
        stand.command(QStringLiteral("focus output ") + output);
        return stand.clientEnvironment();
    }
};

class SwayPlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        m_stand = SwayStand::start(&why);
        if (!m_stand) VELMORA_STAND_UNAVAILABLE() << "no headless Sway: " << why.toStdString();
        m_desktop = openDesktop();
        ASSERT_TRUE(m_desktop);
        ASSERT_TRUE(waitUntil([&] { return m_desktop->pointerReady(); })) << "no virtual pointer";
    }
    void TearDown() override {
        m_desktop.reset();
        m_stand.reset();
    }

    std::unique_ptr<SwayDesktop> openDesktop() {
        QString why;
        auto desktop =
            SwayDesktop::open(m_stand->ipcSocket(), m_stand->waylandSocket(), m_stand->runtimeDir(), &why);
        EXPECT_TRUE(desktop) << why.toStdString();
        return desktop;
    }

    struct Answer {
        std::unique_ptr<DesktopDisplay> display;
        Desktop::Refusal refusal;
    };
    // Asks for a display and waits for the answer (null display: none came in time).
    Answer request(Desktop& desktop, QSize size, int timeoutMs = 10000) {
        std::optional<Answer> got;
        desktop.requestDisplay(size, QStringLiteral("test tablet"), &m_context,
                               [&](std::unique_ptr<DesktopDisplay> d, const Desktop::Refusal& r) {
                                   got = Answer{std::move(d), r};
                               });
        EXPECT_TRUE(waitUntil([&] { return got.has_value(); }, timeoutMs));
        return got ? std::move(*got) : Answer{};
    }
    std::unique_ptr<DesktopDisplay> display(QSize size) {
        Answer a = request(*m_desktop, size);
        EXPECT_TRUE(a.display) << a.refusal.why.toStdString();
        return std::move(a.display);
    }
    QString outputOf(const DesktopDisplay& d) {
        for (const ActiveDisplay& a : m_desktop->arrangement().activeDisplays())
            if (a.displayID == d.displayID()) return a.name;
        return {};
    }
    // Starts the display's pictures and the client's window on it, and waits until the window is in the
    // pictures and Sway has stopped changing it (a window being made full-screen takes no clicks yet).
    void showSettled(DesktopDisplay& d, TestClient& client, PictureCollector& pictures) {
        ASSERT_TRUE(d.startPictures(pictures.callback(), nullptr));
        ASSERT_TRUE(client.waitForLine(QStringLiteral("SHOWN"))) << "the client did not show its window";
        // Off the centre: the cursor is drawn into the pictures, and Sway puts it at the focused output's
        // centre.
        const QPoint inBlock = test::patternBlock(d.bounds().size()).topLeft() + QPoint(8, 8);
        ASSERT_TRUE(waitUntil([&] {
            return pictures.count() > 0 &&
                   pictures.last().image.pixelColor(inBlock) == test::patternBlockColor();
        })) << "the window never showed in the pictures";
        ASSERT_TRUE(pictures.settle());
    }
    // A display of `size` whose pictures show the client's window, settled; returns on a fatal failure.
    // The display goes first: its capture thread hands pictures to the collector until it stops.
    struct Shown {
        PictureCollector pictures;
        std::unique_ptr<DesktopDisplay> display;
        std::unique_ptr<TestClient> client;
    };
    void show(QSize size, Shown& shown) {
        shown.display = display(size);
        ASSERT_TRUE(shown.display);
        shown.client = std::make_unique<TestClient>(*m_stand, outputOf(*shown.display), size);
        showSettled(*shown.display, *shown.client, shown.pictures);
    }
    bool canUnplug() const { return m_stand->version() != QLatin1String("1.7"); }

    QObject m_context;
    std::unique_ptr<SwayStand> m_stand;
    std::unique_ptr<SwayDesktop> m_desktop;
};

class SwayDisplaySizes : public SwayPlatform, public ::testing::WithParamInterface<QSize> {};

TEST_P(SwayDisplaySizes, DisplayOfTheAskedSizeRightOfTheMainOutputWithAWholeFirstPicture) {
    const QSize size = GetParam();
    auto d = display(size);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bounds(), QRect(QPoint(1440, 0), size));
    EXPECT_TRUE(outputOf(*d).startsWith(QLatin1String("HEADLESS-"))) << outputOf(*d).toStdString();
    EXPECT_NE(outputOf(*d), QLatin1String("HEADLESS-1"));
    PictureCollector pictures;
    QString why;
    ASSERT_TRUE(d->startPictures(pictures.callback(), &why)) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return pictures.count() > 0; }));
    const auto first = pictures.at(0);
    EXPECT_EQ(QSize(first.width, first.height), size);
    EXPECT_EQ(first.changedTop, 0);
    EXPECT_EQ(first.changedBottom, size.height());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SwayDisplaySizes, ::testing::Values(QSize(800, 600), QSize(1366, 1024)));

TEST_F(SwayPlatform, PicturesShowTheWindowReportChangedRowsAndNothingWhileStill) {
    const QSize size(1024, 768);
    Shown shown;
    show(size, shown);
    if (HasFatalFailure()) return;
    DesktopDisplay& d = *shown.display;
    PictureCollector& pictures = shown.pictures;
    TestClient& client = *shown.client;

    // Still: nothing comes.
    const size_t still = pictures.count();
    test::spinEventLoop(kQuietPeriodMs);
    EXPECT_EQ(pictures.count(), still);

    // Forced: one at once, whole.
    d.forceNextPicture();
    ASSERT_TRUE(waitUntil([&] { return pictures.count() == still + 1; }, 1000));
    EXPECT_EQ(pictures.last().changedTop, 0);
    EXPECT_EQ(pictures.last().changedBottom, size.height());

    // A small change: its rows, and not many more.
    ASSERT_TRUE(pictures.settle());
    const size_t before = pictures.count();
    client.write("mark");
    const QRect mark = test::markRect(size);
    ASSERT_TRUE(waitUntil([&] {
        return pictures.count() > before &&
               pictures.last().image.pixelColor(mark.center()) == test::markColor();
    }));
    int top = size.height(), bottom = 0;
    for (size_t i = before; i < pictures.count(); ++i) {
        top = std::min(top, pictures.at(i).changedTop);
        bottom = std::max(bottom, pictures.at(i).changedBottom);
    }
    EXPECT_LE(top, mark.top());
    EXPECT_GE(bottom, mark.bottom() + 1);
    EXPECT_LT(bottom - top, size.height() / 4) << "rows " << top << " to " << bottom;
}

TEST_F(SwayPlatform, TouchAtTheCentreLandsAtTheWindowsCentreAndClicks) {
    const QSize size(1024, 768);
    Shown shown;
    show(size, shown);
    if (HasFatalFailure()) return;
    DesktopDisplay& d = *shown.display;
    TestClient& client = *shown.client;
    ASSERT_TRUE(d.movePointer(QPointF(0.5, 0.5)));
    ASSERT_TRUE(d.setButton(true));
    ASSERT_TRUE(d.setButton(false));
    const auto press = client.waitForLine(QStringLiteral("PRESS"));
    ASSERT_TRUE(press) << "no click reached the window";
    const QStringList xy = press->split(QLatin1Char(' '));
    ASSERT_EQ(xy.size(), 3);
    EXPECT_NEAR(xy[1].toDouble(), (size.width() - 1) / 2.0, 1.0);
    EXPECT_NEAR(xy[2].toDouble(), (size.height() - 1) / 2.0, 1.0);
    EXPECT_TRUE(client.waitForLine(QStringLiteral("RELEASE")));
}

TEST_F(SwayPlatform, OutputTakenAwayFromOutsideEndsTheDisplay) {
    auto d = display(QSize(800, 600));
    ASSERT_TRUE(d);
    QString reason;
    QObject::connect(d.get(), &DesktopDisplay::ended, &m_context, [&](const QString& why) { reason = why; });
    const QString name = outputOf(*d);
    m_stand->command(QStringLiteral("output %1 %2").arg(name, canUnplug() ? "unplug" : "disable"));
    if (!canUnplug()) {
        // Sway 1.7 answers "disable" with success but keeps a headless output lit.
        test::spinEventLoop(kQuietPeriodMs);
        if (!d->bounds().isEmpty())
            GTEST_SKIP() << "Sway " << m_stand->version().toStdString()
                         << " cannot switch off or unplug a headless output";
    }
    ASSERT_TRUE(waitUntil([&] { return !reason.isEmpty(); })) << "the display did not end";
    EXPECT_TRUE(reason.contains(name)) << reason.toStdString();
    EXPECT_TRUE(d->bounds().isEmpty());
}

TEST_F(SwayPlatform, ApplyOriginsMovesTheDisplay) {
    auto d = display(QSize(800, 600));
    ASSERT_TRUE(d);
    const QPoint moves[] = {QPoint(1440, 300), QPoint(-800, 0), QPoint(0, 900)};
    for (const QPoint& origin : moves) {
        std::optional<ArrangementResult> result;
        m_desktop->arrangement().applyOrigins({{d->displayID(), origin}}, &m_context,
                                              [&](const ArrangementResult& r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(result->applied()) << describeArrangementResult(*result).toStdString();
        EXPECT_EQ(d->bounds().topLeft(), origin);
    }
}

TEST_F(SwayPlatform, MirrorsAnExistingOutputLetterboxed) {
    const QSize tablet(800, 800);
    std::optional<Answer> got;
    ASSERT_TRUE(waitUntil([&] { return !m_desktop->screens().empty(); }));
    const auto answer = [&](std::unique_ptr<DesktopDisplay> d, const Desktop::Refusal& r) {
        got = Answer{std::move(d), r};
    };
    m_desktop->requestMirror(QStringLiteral("HEADLESS-1"), tablet, &m_context, answer);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(got->display) << got->refusal.why.toStdString();
    EXPECT_EQ(got->display->bounds(), QRect(0, 0, 1440, 900));
    PictureCollector pictures;
    ASSERT_TRUE(got->display->startPictures(pictures.callback(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return pictures.count() > 0; }));
    EXPECT_EQ(QSize(pictures.last().width, pictures.last().height), tablet);
    // A point on the bar above the picture moves nothing.
    EXPECT_FALSE(got->display->movePointer(QPointF(0.5, 0.01)));
    EXPECT_TRUE(got->display->movePointer(QPointF(0.5, 0.5)));

    std::optional<Answer> unknown;
    m_desktop->requestMirror(QStringLiteral("HDMI-9"), tablet, &m_context,
                             [&](std::unique_ptr<DesktopDisplay> d, const Desktop::Refusal& r) {
                                 unknown = Answer{std::move(d), r};
                             });
    ASSERT_TRUE(waitUntil([&] { return unknown.has_value(); }));
    EXPECT_FALSE(unknown->display);
    EXPECT_TRUE(unknown->refusal.why.contains(QLatin1String("HEADLESS-1")))
        << unknown->refusal.why.toStdString();
}

// Sway 1.8 unplugs a released output; 1.7 keeps it and makes it the next display, also for a restarted
// Velmora: either way the outputs do not pile up.
TEST_F(SwayPlatform, ReleasedOutputsDoNotPileUp) {
    const auto countOutputs = [&] {
        return QJsonDocument::fromJson(m_stand->command({}, QStringLiteral("get_outputs"))).array().size();
    };
    const qsizetype before = countOutputs();
    QString first;
    {
        auto d = display(QSize(800, 600));
        ASSERT_TRUE(d);
        first = outputOf(*d);
    }
    auto again = display(QSize(1024, 768));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bounds().size(), QSize(1024, 768));
    if (!canUnplug()) {
        EXPECT_EQ(outputOf(*again), first);
    }
    again.reset();
    // A restarted Velmora (a new desktop on the same Sway) takes the kept output too.
    m_desktop = openDesktop();
    auto restarted = display(QSize(640, 480));
    ASSERT_TRUE(restarted);
    if (!canUnplug()) {
        EXPECT_EQ(outputOf(*restarted), first);
    }
    EXPECT_LE(countOutputs(), before + 1);
}

TEST_F(SwayPlatform, SwayKilledMidStreamEndsTheDisplay) {
    auto d = display(QSize(800, 600));
    ASSERT_TRUE(d);
    PictureCollector pictures;
    ASSERT_TRUE(d->startPictures(pictures.callback(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return pictures.count() > 0; }));
    QString reason;
    bool mayReturn = false; // as the display's owner reads it on the end
    QObject::connect(d.get(), &DesktopDisplay::ended, &m_context, [&](const QString& why) {
        reason = why;
        mayReturn = d->desktopMayReturn();
    });
    m_stand->killSway();
    ASSERT_TRUE(waitUntil([&] { return !reason.isEmpty(); })) << "the display did not end";
    EXPECT_TRUE(reason.contains(QLatin1String("Sway"))) << reason.toStdString();
    EXPECT_TRUE(mayReturn);
    d->stopPictures(); // returns: nothing waits for the dead compositor
    const Answer after = request(*m_desktop, QSize(800, 600));
    EXPECT_FALSE(after.display);
    EXPECT_TRUE(after.refusal.retryable) << after.refusal.why.toStdString();
}

// A Sway started again in the same runtime directory has an IPC socket of another name, and its Wayland
// socket the old name or (param) another one: the desktop finds both and makes the next display in it,
// with pictures and the pointer.
class SwayRestart : public SwayPlatform, public ::testing::WithParamInterface<bool> {};

TEST_P(SwayRestart, ServesTheNextDisplay) {
    const bool newWaylandName = GetParam();
    const QSize size(1024, 768);
    auto before = display(size);
    ASSERT_TRUE(before);
    bool ended = false;
    QObject::connect(before.get(), &DesktopDisplay::ended, &m_context, [&] { ended = true; });
    const QString oldSocket = m_stand->ipcSocket();
    const QByteArray oldWayland = m_stand->waylandSocket();
    QString why;
    ASSERT_TRUE(m_stand->restartSway(&why, newWaylandName)) << why.toStdString();
    ASSERT_NE(m_stand->ipcSocket(), oldSocket);
    ASSERT_EQ(m_stand->waylandSocket() != oldWayland, newWaylandName)
        << m_stand->waylandSocket().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ended; })) << "the display did not end with its Sway";
    EXPECT_TRUE(before->bounds().isEmpty());

    auto d = display(size);
    ASSERT_TRUE(d);
    before.reset(); // the old display's release must not reach the new Sway's output of the same name
    EXPECT_EQ(d->bounds(), QRect(QPoint(1440, 0), size));
    ASSERT_TRUE(waitUntil([&] { return m_desktop->pointerReady(); })) << "no virtual pointer in the new Sway";
    PictureCollector pictures;
    TestClient client(*m_stand, outputOf(*d), size);
    showSettled(*d, client, pictures);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(d->movePointer(QPointF(0.5, 0.5)));
    ASSERT_TRUE(d->setButton(true));
    ASSERT_TRUE(d->setButton(false));
    EXPECT_TRUE(client.waitForLine(QStringLiteral("PRESS"))) << "no click reached the window";
}

INSTANTIATE_TEST_SUITE_P(WaylandSocket, SwayRestart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AnotherName" : "SameName";
                         });

// Stopped while streaming: the display says so within the deadlines and stays; once Sway runs again it
// says that too, and the pictures go on.
TEST_F(SwayPlatform, StoppedSwayMidStreamIsReportedAndThePicturesGoOnWhenItRuns) {
    const QSize size(1024, 768);
    Shown shown;
    show(size, shown);
    if (HasFatalFailure()) return;
    DesktopDisplay& d = *shown.display;
    PictureCollector& pictures = shown.pictures;
    TestClient& client = *shown.client;
    QString stall;
    bool resumed = false, ended = false;
    QObject::connect(&d, &DesktopDisplay::stalled, &m_context, [&](const QString& why) { stall = why; });
    QObject::connect(&d, &DesktopDisplay::resumed, &m_context, [&] { resumed = true; });
    QObject::connect(&d, &DesktopDisplay::ended, &m_context, [&] { ended = true; });

    ::kill(pid_t(m_stand->swayPid()), SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return !stall.isEmpty(); }, 15000)) << "the stall was not noticed";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
    EXPECT_TRUE(stall.startsWith(QLatin1String("Sway has not answered for "))) << stall.toStdString();
    EXPECT_FALSE(resumed);
    client.write("mark"); // drawn while Sway is stopped: shown once it runs
    const size_t before = pictures.count();
    ::kill(pid_t(m_stand->swayPid()), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return resumed; }, 10000)) << "Sway answering again was not noticed";
    const QRect mark = test::markRect(size);
    EXPECT_TRUE(waitUntil([&] {
        return pictures.count() > before &&
               pictures.last().image.pixelColor(mark.center()) == test::markColor();
    })) << "no picture after Sway ran again";
    EXPECT_FALSE(ended);
    EXPECT_FALSE(d.bounds().isEmpty());
}

TEST_F(SwayPlatform, StoppedSwayRunsIntoTheDeadlineAndServesAgainAfterContinuing) {
    ::kill(pid_t(m_stand->swayPid()), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    Answer stopped = request(*m_desktop, QSize(800, 600), SwayDesktop::kRequestDeadlineMs + 3000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(stopped.display);
    EXPECT_TRUE(stopped.refusal.retryable) << stopped.refusal.why.toStdString();
    EXPECT_LT(took, std::chrono::milliseconds(SwayDesktop::kRequestDeadlineMs + 2000));
    ::kill(pid_t(m_stand->swayPid()), SIGCONT);
    Answer again = request(*m_desktop, QSize(800, 600));
    ASSERT_TRUE(again.display) << again.refusal.why.toStdString();
    EXPECT_EQ(again.display->bounds().size(), QSize(800, 600));
}

} // namespace
} // namespace velmora::wlroots

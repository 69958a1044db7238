// What every desktop backend does the same way, checked the same way on each backend's stand: a display
// of the asked size, its pictures (the first whole, changed rows that cover a change and are few for a
// small one, nothing while the screen is still), its pointer, its end when taken away from outside, the
// arrangement, mirroring a screen, and a hung compositor.
#include "DesktopStand.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "TestPattern.h"
#include "Wait.h"
#include "platform/DisplayConfiguration.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::test {

// Stops the compositor without ending it. SIGSTOP cannot be caught or ignored, and the process
// keeps its connections open, so clients meet silence and not a closed connection. On failure it
// returns false with the reason in why.
bool DesktopStand::freeze(QString* why) {
    const qint64 pid = compositorPid();
    // Also keeps 0 and negative numbers away from kill, where 0 means the caller's own process
    // group and -1 every process it may signal.
    if (pid <= 0) {
        *why = cannotFreeze();
        return false;
    }
    if (::kill(pid_t(pid), SIGSTOP) != 0) {
        *why = QStringLiteral("cannot stop process %1").arg(pid);
        return false;
    }
    // Remembered only once the stop has worked, so thaw continues nothing but a process that was
    // stopped here.
    m_frozen = pid;
    return true;
}

// May be called twice or without a freeze: m_frozen is cleared, so a second call sends nothing.
// The hung-compositor test counts on this, thawing by hand and again through its guard.
void DesktopStand::thaw() {
    if (m_frozen > 0) ::kill(pid_t(m_frozen), SIGCONT);
    m_frozen = 0;
}

// The list is made on the first call, so a stand can be added from another file's static
// initialiser whatever order those run in.
std::vector<StandEntry>& conformanceStands() {
    static std::vector<StandEntry> stands;
    return stands;
}

namespace {

using namespace std::chrono_literals;

constexpr int kAnswerMs = 15000;     // within the longest deadline a backend has for an answer, and more
constexpr auto kQuietPeriod = 600ms; // a still screen's pictures would have come by then
const QSize kSize(1280, 800);

// Keeps each picture a display delivers with the rows it says changed, and, from each, only those rows on
// top of what came before: a picture that leaves a change out of its rows makes the kept copy drift.
class Pictures {
  public:
    // The callback keeps a pointer to this object and may run on another thread than the test's,
    // hence the lock. The object must outlive each display it is given to.
    DesktopDisplay::PictureCallback callback() {
        return [this](const CapturedPicture& p) {
            std::lock_guard lock(m_mutex);
            // The QImage only wraps the caller's buffer with its stride; copy() makes one of its
            // own, which stays valid after the callback returns.
            const QImage picture = QImage(p.bgra, p.width, p.height, p.stride, QImage::Format_RGB32).copy();
            // A first picture or a new size starts with unset pixels, so rows that the first
            // picture fails to report are not quietly filled in.
            if (m_kept.size() != picture.size()) m_kept = QImage(picture.size(), QImage::Format_RGB32);
            // The rows run from top up to but not including bottom. Reported rows -5 to 900 of an
            // 800-row picture become 0 to 800, and a bottom above the top becomes an empty range
            // that copies nothing.
            const int top = std::clamp(p.changedTop, 0, p.height);
            const int bottom = std::clamp(p.changedBottom, top, p.height);
            for (int y = top; y < bottom; ++y)
                std::memcpy(m_kept.scanLine(y), picture.constScanLine(y), size_t(p.width) * 4);
            // Each picture is kept whole, about 4 MB at 1280 x 800, so tests collect them only for
            // short spells.
            m_seen.push_back({picture, top, bottom});
        };
    }
    struct Seen {
        QImage picture;
        int top = 0;
        int bottom = 0;
    };
    // Returns a copy taken under the lock, so a test can walk through it while more pictures
    // arrive.
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }
    std::optional<Seen> last() const {
        std::lock_guard lock(m_mutex);
        if (m_seen.empty()) return std::nullopt;
        return m_seen.back();
    }
    // Compares the copy built from changed rows alone with the newest whole picture. Tests stop
    // the pictures first, so that the two are compared at rest.
    bool keptIsLast() const {
        std::lock_guard lock(m_mutex);
        return !m_seen.empty() && m_kept == m_seen.back().picture;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    QImage m_kept;
};

// The picture as the client drew it, to the bit (a window easing in as it maps is not yet shown).
bool isPicture(const QImage& seen, const QImage& want) {
    // Both sides go to the same format first, so equal pixels stored differently still count as
    // equal.
    return seen.size() == want.size() &&
           seen.convertToFormat(QImage::Format_RGB32) == want.convertToFormat(QImage::Format_RGB32);
}

// Looks at one pixel, the centre of the mark, which is enough to tell shown from hidden.
bool markShown(const QImage& picture, QSize size) {
    return picture.pixelColor(markRect(size).center()) == markColor();
}

class Conformance : public ::testing::TestWithParam<std::string> {
  protected:
    // The parameter is only a name; the stand itself is started afresh for each test, so one
    // test's displays or a stopped compositor do not carry over to the next.
    void SetUp() override {
        for (const StandEntry& entry : conformanceStands())
            if (entry.name == GetParam()) {
                QString why;
                m_stand = entry.start(&why);
                if (!m_stand)
                    VELMORA_STAND_UNAVAILABLE() << "no " << entry.name << " stand: " << why.toStdString();
                return;
            }
        // Reached only when the loop found no entry of that name.
        FAIL() << "no stand registered as " << GetParam();
    }
    // The displays are local to the test bodies and so are gone by now; the stand they live on
    // ends after them.
    void TearDown() override { m_stand.reset(); }

    Desktop& desktop() { return m_stand->desktop(); }
    DisplayConfiguration& arrangement() { return desktop().arrangement(); }

    // Asks for a display and waits for the answer, which never comes before the request returns.
    std::unique_ptr<DesktopDisplay> request(QSize size, Desktop::Refusal* refusal = nullptr,
                                            int timeoutMs = kAnswerMs) {
        // The callback writes to local variables, so it must not run once this function has
        // returned. The context dies with them and marks that point for the desktop.
        QObject context;
        bool answered = false;
        std::unique_ptr<DesktopDisplay> made;
        desktop().requestDisplay(size, QStringLiteral("Velmora iPad"), &context,
                                 [&](std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& no) {
                                     answered = true;
                                     made = std::move(display);
                                     if (refusal) *refusal = no;
                                 });
        // Checked before the event loop runs: an answer from inside the call would reach a caller
        // that has not finished setting up.
        EXPECT_FALSE(answered) << "answered before the request returned";
        EXPECT_TRUE(waitUntil([&] { return answered; }, timeoutMs)) << "no answer";
        return made;
    }
    // Empty while no display is marked as main, which is why tests wait for it before they read
    // its bounds.
    std::optional<ActiveDisplay> mainDisplay() {
        for (const ActiveDisplay& d : arrangement().activeDisplays())
            if (d.isMain) return d;
        return std::nullopt;
    }
    std::optional<ActiveDisplay> displayWithId(uint32_t id) {
        for (const ActiveDisplay& d : arrangement().activeDisplays())
            if (d.displayID == id) return d;
        return std::nullopt;
    }
    // picture_client in `mode` ("window", "animate") full screen on the display of `size`, once it shows.
    std::unique_ptr<StandClient> show(const QString& mode, QSize size) {
        auto client = std::make_unique<StandClient>(
            m_stand->clientEnvironment(), QStringLiteral(VELMORA_PICTURE_CLIENT),
            QStringList{mode, QString::number(size.width()), QString::number(size.height())});
        if (!client->waitForLine(QStringLiteral("SHOWN"))) {
            // An ASSERT cannot be used in a function that returns a value, so the failure is
            // recorded here and the null pointer lets the caller stop.
            ADD_FAILURE() << "the test window did not show";
            return nullptr;
        }
        return client;
    }
    // Starts the display's pictures and waits until they show `want`.
    bool picturesShow(DesktopDisplay& display, Pictures& pictures, const QImage& want) {
        QString why;
        if (!display.startPictures(pictures.callback(), &why)) {
            ADD_FAILURE() << "the pictures did not start: " << why.toStdString();
            return false;
        }
        const bool shown = waitUntil(
            [&] {
                const auto last = pictures.last();
                // Only the newest picture is compared, so earlier ones of the bare desktop or a
                // window still easing in do no harm; the wait goes on until the match.
                return last && isPicture(last->picture, want);
            },
            kAnswerMs);
        if (!shown) ADD_FAILURE() << "the pictures never showed the client's window";
        return shown;
    }

    std::unique_ptr<DesktopStand> m_stand;
    // Outlives the displays a test makes, whose pictures may come until they go.
    Pictures m_pictures;
};

TEST_P(Conformance, MakesADisplayOfTheAskedSizeRightOfTheMainOneAndReleasesIt) {
    ASSERT_TRUE(waitUntil([&] { return mainDisplay().has_value(); })) << "no main display";
    auto display = request(kSize);
    ASSERT_TRUE(display);
    const QRect bounds = display->bounds();
    EXPECT_EQ(bounds.size(), kSize);
    const QRect mainBounds = mainDisplay()->bounds;
    // QRect::right() is the last column inside, hence the + 1: a main display 1920 wide at 0 has
    // right() 1919, and the new one starts at 1920.
    EXPECT_EQ(bounds.topLeft(), QPoint(mainBounds.right() + 1, mainBounds.top()));
    const uint32_t id = display->displayID();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(waitUntil([&] { return displayWithId(id).has_value(); }))
        << "the arrangement never showed it";

    // Destroying the object is the release; there is no separate call for it.
    display.reset();
    QString kept;
    if (m_stand->releaseRemoves(&kept)) {
        EXPECT_TRUE(waitUntil([&] { return !displayWithId(id); })) << "the display stayed after its release";
        return;
    }
    // A desktop that cannot remove it makes it the next display instead of another: none pile up.
    const auto again = request(kSize);
    ASSERT_TRUE(again);
    // The same id shows that the display left over was taken up again and no second one was made
    // beside it.
    EXPECT_EQ(again->displayID(), id) << kept.toStdString();
}

TEST_P(Conformance, TheFirstPictureIsWholeAndAStillScreenSendsNothing) {
    auto display = request(kSize);
    ASSERT_TRUE(display);
    const auto client = show(QStringLiteral("window"), kSize);
    ASSERT_TRUE(client);
    ASSERT_TRUE(picturesShow(*display, m_pictures, testPattern(kSize)));
    // This may well show the desktop before the window came, so only its size and rows are
    // checked, not its content.
    const auto first = m_pictures.seen().front();
    EXPECT_EQ(first.picture.size(), kSize);
    EXPECT_EQ(first.top, 0);
    EXPECT_EQ(first.bottom, kSize.height()) << "the first picture is not whole";

    std::this_thread::sleep_for(kQuietPeriod);
    // Counted only after one quiet period, so pictures still on their way from the window's
    // appearance are not held against the still screen.
    const size_t settled = m_pictures.count();
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(m_pictures.count(), settled) << "the screen is still, yet pictures came";
    // Nothing on the screen has changed, so a picture now can only come from this request, and it
    // must still show the same pattern.
    display->forceNextPicture();
    ASSERT_TRUE(waitUntil([&] { return m_pictures.count() > settled; })) << "a forced picture did not come";
    const auto forced = m_pictures.last();
    EXPECT_TRUE(isPicture(forced->picture, testPattern(kSize)));
    // Stopped before the comparison, so that no further picture changes the kept copy or the last
    // one meanwhile.
    display->stopPictures();
    EXPECT_TRUE(m_pictures.keptIsLast()) << "a change fell outside the rows its picture reported";
}

TEST_P(Conformance, ASmallChangeComesAsTheFewRowsItChanged) {
    auto display = request(kSize);
    ASSERT_TRUE(display);
    const auto animator = show(QStringLiteral("animate"), kSize);
    ASSERT_TRUE(animator);
    ASSERT_TRUE(picturesShow(*display, m_pictures, animatedPicture(kSize, 0, false)));
    const QRect mark = markRect(kSize);
    for (int turn = 0; turn < 4; ++turn) {
        // Taken before the client is told to change, so each picture from this index on came after
        // the previous turn.
        const size_t before = m_pictures.count();
        // The mark starts hidden: turns 0 and 2 show it, turns 1 and 3 hide it again, so both
        // directions are tried twice.
        const bool on = turn % 2 == 0;
        animator->write("mark");
        // The client's word that it has changed its window; the picture of the change arrives on
        // its own path and is waited for next.
        ASSERT_TRUE(animator->waitForLine(QStringLiteral("CHANGED")));
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto last = m_pictures.last();
                return m_pictures.count() > before && markShown(last->picture, kSize) == on;
            },
            kAnswerMs))
            << "turn " << turn << ": the change never came";
        const auto seen = m_pictures.seen();
        // The first picture that shows the new state is the one that has to report the change. A
        // later one may already show the mark while reporting other rows.
        const auto changed = std::find_if(seen.begin() + long(before), seen.end(),
                                          [&](const auto& s) { return markShown(s.picture, kSize) == on; });
        ASSERT_NE(changed, seen.end());
        EXPECT_LE(changed->top, mark.top()) << "turn " << turn;
        // QRect::bottom() is the last row inside the mark, while the reported bottom is the row
        // after the last, hence the + 1.
        EXPECT_GE(changed->bottom, mark.bottom() + 1) << "turn " << turn;
        // An eighth of 800 is 100 rows. A backend that reports the whole height for each change
        // passes the two checks above and fails here.
        EXPECT_LE(changed->bottom - changed->top, kSize.height() / 8)
            << "turn " << turn << ": rows " << changed->top << ".." << changed->bottom;
    }
    display->stopPictures();
    EXPECT_TRUE(m_pictures.keptIsLast()) << "a change fell outside the rows its picture reported";
}

TEST_P(Conformance, ATouchAtTheCentreClicksThere) {
    auto display = request(kSize);
    ASSERT_TRUE(display);
    const auto window = show(QStringLiteral("window"), kSize);
    ASSERT_TRUE(window);
    ASSERT_TRUE(picturesShow(*display, m_pictures, testPattern(kSize)));

    // Positions are fractions of the display, so 0.5 and 0.5 mean the centre whatever its size.
    ASSERT_TRUE(display->movePointer(QPointF(0.5, 0.5)));
    ASSERT_TRUE(display->setButton(true));
    ASSERT_TRUE(display->setButton(false));
    for (const QString& what : {QStringLiteral("PRESS"), QStringLiteral("RELEASE")}) {
        const auto line = window->waitForLine(what);
        ASSERT_TRUE(line) << "no " << what.toStdString() << " reached the window";
        const QStringList words = line->split(QLatin1Char(' '));
        // The client's line is the word, then x, then y, separated by single spaces.
        ASSERT_EQ(words.size(), 3) << line->toStdString();
        // The columns run from 0 to 1279, so the centre is 639.5, and one pixel either way allows
        // for rounding. For the rows it is 399.5.
        EXPECT_NEAR(words[1].toDouble(), (kSize.width() - 1) / 2.0, 1.0) << line->toStdString();
        EXPECT_NEAR(words[2].toDouble(), (kSize.height() - 1) / 2.0, 1.0) << line->toStdString();
    }
}

// A Retina iPad's display at 200 %: the compositor says so, the display's bounds are its logical size, the
// pictures keep every pixel, and a touch at the centre still lands at the centre of what is shown there.
TEST_P(Conformance, AtScaleTwoTheBoundsAreLogicalAndATouchStillLandsAtTheCentre) {
    // Mutter offers 2 only where the logical monitor stays at least 800 x 480 or so.
    const QSize pixels(2048, 1536);
    // Half of 2048 x 1536 is 1024 x 768, which stays above that limit.
    auto display = request(pixels);
    ASSERT_TRUE(display);
    // Before skipping, a desktop without this feature must still refuse the scale and leave the
    // bounds alone, so the skip comes after two real checks.
    if (!desktop().scalesDisplays()) {
        EXPECT_FALSE(display->setScale(2)) << "a desktop without a scale per display took one";
        EXPECT_EQ(display->bounds().size(), pixels);
        GTEST_SKIP() << desktop().name().toStdString() << " has no per-output scale";
    }
    QString why;
    // Started before the scale changes, so the same run of pictures has to carry on across the
    // change.
    ASSERT_TRUE(display->startPictures(m_pictures.callback(), &why)) << why.toStdString();
    ASSERT_TRUE(display->setScale(2));
    std::optional<DesktopStand::ReportedScale> reported;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Asked again on each poll, because the compositor applies the scale in its own time.
            // The last answer, or why there was none, goes into the failure message.
            reported = m_stand->reportedScale(*display, &why);
            return reported && reported->scale == 2;
        },
        kAnswerMs))
        << "the compositor never reported scale 2: "
        << (reported ? QString::number(reported->scale) : why).toStdString();
    // Half the size is expected only where the layout counts in logical units. Elsewhere the size
    // the compositor reports is taken as it is, and the display's bounds have to agree with it.
    if (reported->logicalLayout) {
        EXPECT_EQ(reported->logicalSize, pixels / 2);
    }
    EXPECT_TRUE(waitUntil([&] { return display->bounds().size() == reported->logicalSize; }, kAnswerMs))
        << "bounds " << display->bounds().width() << "x" << display->bounds().height();

    // The window is asked for in logical units, 1024 x 768 where the size is halved, and has to
    // fill all 2048 x 1536 pixels.
    const QSize logical = display->bounds().size();
    StandClient window(
        m_stand->clientEnvironment(), QStringLiteral(VELMORA_PICTURE_CLIENT),
        {QStringLiteral("window"), QString::number(logical.width()), QString::number(logical.height())});
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";
    // The window drawn at twice its size: every pixel of the display, the block at its centre.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto last = m_pictures.last();
            // The size is checked before the pixel is read, so a picture of another size cannot be
            // probed outside its edges. One pixel at the centre is enough, as the whole pattern is
            // not compared at this scale.
            return last && last->picture.size() == pixels &&
                   last->picture.pixelColor(pixels.width() / 2, pixels.height() / 2) == patternBlockColor();
        },
        kAnswerMs))
        << "the pictures never showed the window at the display's pixel size";

    ASSERT_TRUE(display->movePointer(QPointF(0.5, 0.5)));
    ASSERT_TRUE(display->setButton(true));
    ASSERT_TRUE(display->setButton(false));
    const auto pressed = window.waitForLine(QStringLiteral("PRESS"));
    ASSERT_TRUE(pressed) << "no press reached the window";
    const QStringList at = pressed->split(QLatin1Char(' '));
    ASSERT_EQ(at.size(), 3) << pressed->toStdString();
    // Checked in the window's logical units: for a width of 1024 the centre is 511.5. A position
    // sent in pixels would come out near 1023.5 and fail.
    EXPECT_NEAR(at[1].toDouble(), (logical.width() - 1) / 2.0, 1.0) << pressed->toStdString();
    EXPECT_NEAR(at[2].toDouble(), (logical.height() - 1) / 2.0, 1.0) << pressed->toStdString();
}

TEST_P(Conformance, ADisplayTakenAwayFromOutsideEndsWithAReason) {
    auto display = request(kSize);
    ASSERT_TRUE(display);
    std::optional<QString> reason;
    // Connected before the display is taken away, so the signal cannot be missed.
    QObject::connect(display.get(), &DesktopDisplay::ended, [&](const QString& why) { reason = why; });
    const uint32_t id = display->displayID();
    QString why;
    // Not each stand can do this; one that cannot gives its reason, and the test is skipped, not
    // failed.
    if (!m_stand->canRemoveFromOutside(&why)) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(m_stand->removeFromOutside(*display, &why)) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return reason.has_value(); }, kAnswerMs)) << "the display did not end";
    EXPECT_FALSE(reason->isEmpty());
    // The display's own end and the arrangement are told separately, so the arrangement gets a
    // wait of its own.
    EXPECT_TRUE(waitUntil([&] { return !displayWithId(id); })) << "the arrangement still shows it";
    display.reset(); // releasing what the desktop already took away is harmless
}

TEST_P(Conformance, TheArrangementMovesTheDisplayAndRefusesADisplayThatIsNotThere) {
    auto display = request(kSize);
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    ASSERT_TRUE(waitUntil([&] { return displayWithId(id).has_value() && mainDisplay().has_value(); }));
    const QRect mainBounds = mainDisplay()->bounds;
    // Still beside the main display, lower down: every desktop takes it.
    const QPoint moved(mainBounds.right() + 1, mainBounds.top() + 100);
    // Works like request(): the answer must not come inside the call, and then the event loop runs
    // until it does.
    const auto apply = [&](DisplayConfiguration::Origins origins) {
        QObject context;
        std::optional<ArrangementResult> result;
        arrangement().applyOrigins(std::move(origins), &context,
                                   [&](const ArrangementResult& r) { result = r; });
        EXPECT_FALSE(result) << "answered before the call returned";
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, kAnswerMs)) << "no answer";
        // A missing answer is turned into a NoAnswer failure, so the callers below always have a
        // result to check.
        return result.value_or(ArrangementResult{ArrangementFailure::NoAnswer, {}});
    };
    const ArrangementResult done = apply({{id, moved}});
    ASSERT_TRUE(done.applied()) << describeArrangementResult(done).toStdString();
    // Read without waiting: once the answer says applied, the arrangement must already show it.
    // The display's own bounds may follow a little later and are waited for.
    EXPECT_EQ(displayWithId(id)->bounds.topLeft(), moved);
    EXPECT_TRUE(waitUntil([&] { return display->bounds().topLeft() == moved; })) << "the display's bounds";

    // The exclusive or with a value that is not zero always gives an id different from this
    // display's.
    const ArrangementResult refused = apply({{id ^ 0x5a5a5a5au, QPoint(0, 0)}});
    EXPECT_FALSE(refused.applied());
    EXPECT_EQ(displayWithId(id)->bounds.topLeft(), moved) << "a refused change changed something";
}

TEST_P(Conformance, MirrorsAScreenLetterboxedToTheTabletsSize) {
    // The list of screens can still be empty just after the start, and front() needs at least one.
    ASSERT_TRUE(waitUntil([&] { return !desktop().screens().empty(); })) << "no screen to mirror";
    const Desktop::Screen screen = desktop().screens().front();
    const QSize tablet(1024, 768);
    QObject context;
    bool answered = false;
    std::unique_ptr<DesktopDisplay> mirror;
    desktop().requestMirror(screen.name, tablet, &context,
                            [&](std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& no) {
                                answered = true;
                                mirror = std::move(display);
                                EXPECT_TRUE(mirror) << no.why.toStdString();
                            });
    EXPECT_FALSE(answered) << "answered before the request returned";
    ASSERT_TRUE(waitUntil([&] { return answered; }, kAnswerMs)) << "no answer";
    ASSERT_TRUE(mirror);
    QString why;
    ASSERT_TRUE(mirror->startPictures(m_pictures.callback(), &why)) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return m_pictures.count() > 0; }, kAnswerMs)) << "no picture of the screen";
    // The pictures have the size the tablet asked for, not that of the screen, so the tablet need
    // not scale or crop them.
    EXPECT_EQ(m_pictures.last()->picture.size(), tablet);
    EXPECT_TRUE(mirror->movePointer(QPointF(0.5, 0.5)));
    // Ends only the mirror. The check below makes sure that the release does not take the real
    // screen with it, as it would a display made by request().
    mirror.reset();
    // The screen itself stays.
    EXPECT_FALSE(desktop().screens().empty());

    bool refused = false;
    desktop().requestMirror(QStringLiteral("NO-SUCH-SCREEN"), tablet, &context,
                            [&](std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& no) {
                                // Both parts are needed: no display, and a reason that names a
                                // screen which does exist, so that a user can correct the name.
                                // Any other answer leaves this false and the wait runs out.
                                refused = !display && no.why.contains(screen.name);
                            });
    EXPECT_TRUE(waitUntil([&] { return refused; }, kAnswerMs))
        << "an unknown screen was not refused with the names";
}

TEST_P(Conformance, AHungCompositorFailsInTimeAndTheDisplayComesWhenItRunsAgain) {
    QString why;
    if (!m_stand->freeze(&why)) GTEST_SKIP() << why.toStdString();
    // Thaws on each way out of the test. As a local it runs before TearDown, so the stand never
    // has to end a stopped compositor.
    struct Thaw {
        DesktopStand& stand;
        ~Thaw() { stand.thaw(); }
    } thawAtEnd{*m_stand};
    // The main thread is never held: a timer keeps firing while the desktop does not answer.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    sinceTick.start();
    ticker.start(20);
    Desktop::Refusal refusal;
    // The wait inside request() runs the event loop, so the ticker keeps firing. The refusal has
    // to arrive within kAnswerMs though the compositor says nothing.
    EXPECT_FALSE(request(kSize, &refusal));
    // Retryable tells the caller that the same request may work later, which the second request
    // below then shows.
    EXPECT_TRUE(refusal.retryable) << refusal.why.toStdString();
    EXPECT_FALSE(refusal.why.isEmpty());
    EXPECT_LT(longestGapMs, 1000) << "the main thread was held";
    ticker.stop();

    // The same desktop object is used again, so it has to recover from the silence without being
    // restarted.
    m_stand->thaw();
    auto display = request(kSize);
    EXPECT_TRUE(display) << "no display once the compositor ran again";
}

// GoogleTest asks for these names when it sets up the tests, so a stand has to be in the list by
// then to get any.
std::vector<std::string> standNames() {
    std::vector<std::string> names;
    for (const StandEntry& entry : conformanceStands())
        names.push_back(entry.name);
    return names;
}

// The stand's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Desktops, Conformance, ::testing::ValuesIn(standNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace velmora::test

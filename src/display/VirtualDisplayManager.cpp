#include "display/VirtualDisplayManager.h"

#include "core/Log.h"
#include "display/DisplayPosition.h"
#include "display/StreamFigures.h"
#include "display/StreamHistory.h"
#include "display/StreamQuality.h"
#include "display/VideoEncoder.h"
#include "link/Clock.h"
#include "platform/Desktop.h"
#include "platform/DisplayConfiguration.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace velmora {

namespace {

void writeLine(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

// How long to wait before asking a desktop that did not answer once more.
constexpr int kRetryIntervalMs = 3000;

// Sizes always come from 32-bit values; anything else becomes a size no platform accepts.
int32_t narrow(qint64 value) {
    return value < 0 || value > std::numeric_limits<int32_t>::max() ? 0 : int32_t(value);
}

} // namespace

bool ScreenSizeLimits::accepts(qint64 width, qint64 height) {
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) return false;
    return ((width + 15) / 16) * ((height + 15) / 16) <= kMaxMacroblocks;
}

QString ScreenSizeLimits::describe() {
    return QStringLiteral("each side %1 to %2 pixels, at most %3 macroblocks")
        .arg(kMinSide)
        .arg(kMaxSide)
        .arg(kMaxMacroblocks);
}

struct VirtualDisplayManager::Private {
    explicit Private(VirtualDisplayManager* owner) : q(owner) {}

    VirtualDisplayManager* q;
    DisplayPlatform platform;
    FrameSink sink; // read on the capture thread; never changes
    std::unique_ptr<QSettings> ownDefaults;

    // Observable state: main thread only.
    bool isDisplayCreated = false;
    quint32 displayID = 0;
    QString status = QStringLiteral("Not started");
    bool isCapturing = false;
    qint64 currentWidth = 0;
    qint64 currentHeight = 0;

    std::unique_ptr<DesktopDisplay> virtualDisplay; // main thread
    // Counts destructions: an answer to a request made before the last one is not taken.
    quint64 generation = 0;
    QString displayName;
    // The monitor the tablet mirrors; empty: a display of its own. The display there is a mirror of
    // mirroring (empty: not a mirror).
    QString mirrorScreen;
    QString mirroring;
    void setMirrorScreen(const QString& value) {
        if (value != mirrorScreen) {
            mirrorScreen = value;
            emit q->mirrorScreenChanged();
        }
    }
    // Mirroring could not start or ended: said in the log and the status, and a display of its own comes.
    void stopMirroring(const QString& line);
    // What the status says while the fallback display streams, until the user asks for something else.
    QString fallbackNote;
    // Requests the desktop has not answered yet: what isCreatingDisplay() answers from.
    int creationsUnderWay = 0;
    // The size of the next display and of the next encoder; the capture thread reads it.
    std::atomic<qint64> displayWidth{0};
    std::atomic<qint64> displayHeight{0};

    // The display whose pictures run, for forcing a picture from any thread. Set and cleared on the main
    // thread; its pictures are only ever stopped outside the lock, since stopping waits for a capture
    // thread that may be asking for the lock to force a picture.
    std::mutex streamMutex;
    DesktopDisplay* streaming = nullptr;

    // Created on the capture thread by the first picture, dropped on the main thread by destroyDisplay.
    // Two captures can overlap for a moment while one replaces the other: the lock keeps their
    // pictures from meeting in the encoder.
    std::mutex encoderMutex;
    std::unique_ptr<VideoEncoder> encoder;
    std::atomic<bool> keyframeRequested{false};
    // A picture was skipped while a frame was in flight and not taken again yet.
    std::atomic<bool> pictureOwed{false};
    // A picture was skipped since the encoder's last one: the next one's changed rows are not enough.
    std::atomic<bool> pictureSkipped{false};

    // What the user chose; the capture thread applies it to the encoder.
    std::atomic<int> bitRateMbit{StreamQuality::kDefaultBitRateMbit};
    std::atomic<int> frameRateCap{StreamQuality::kDefaultFrameRateCap};
    DisplayScaleChoice scaleChoice = DisplayScaleChoice::Automatic;
    bool saidNoScale = false;
    // Gives the display made for the tablet the scale the choice means for its size.
    void applyScale();
    // Under encoderMutex: the bit rate last given to the encoder, and when the next picture may be encoded
    // under the cap (capture clock).
    int encoderBitRateMbit = 0;
    std::optional<std::chrono::nanoseconds> nextPictureDue;
    // False when the picture comes too soon for the frame-rate cap.
    bool withinFrameRateCap(std::chrono::nanoseconds takenAt);

    // The live figures: fed on the capture thread, read every second on the main thread.
    StreamFigures streamFigures;
    std::chrono::nanoseconds pictureTakenAt{0}; // of the picture being encoded; capture thread
    std::unique_ptr<Clock::Timer> figuresTimer;
    QString liveFigures;
    // The last minute of figures, a sample a second: main thread.
    StreamHistory history;
    std::int64_t droppedBefore = 0; // the dropped count at the last sample
    // sample: this is the figures' second ticking, so the history gets a sample.
    void renewLiveFigures(bool sample) {
        QString next;
        if (isCapturing) {
            const StreamFigures::Figures figures =
                streamFigures.figures(std::chrono::steady_clock::now().time_since_epoch());
            next = StreamFigures::format(figures);
            if (sample) {
                history.add({figures.framesPerSecond, figures.latencyMs, figures.megabitsPerSecond,
                             figures.dropped - droppedBefore, figures.detailLowered});
                droppedBefore = figures.dropped;
                emit q->streamHistoryChanged();
            }
        } else if (history.size() > 0) {
            history.clear();
            emit q->streamHistoryChanged();
        }
        if (next != liveFigures) {
            liveFigures = next;
            emit q->liveFiguresChanged();
        }
    }

    void setDisplayCreated(bool value) {
        if (value != isDisplayCreated) {
            isDisplayCreated = value;
            emit q->isDisplayCreatedChanged();
        }
    }
    void setDisplayID(quint32 value) {
        if (value != displayID) {
            displayID = value;
            emit q->displayIDChanged();
        }
    }
    void setStatus(const QString& value) {
        if (value != status) {
            status = value;
            emit q->statusChanged();
        }
    }
    void setCapturing(bool value) {
        if (value != isCapturing) {
            isCapturing = value;
            emit q->isCapturingChanged();
            if (value) {
                streamFigures.reset();
                droppedBefore = 0;
                figuresTimer = platform.clock->startRepeating(1000, [this] { renewLiveFigures(true); });
            } else {
                figuresTimer.reset();
            }
            renewLiveFigures(false);
        }
    }

    // Runs work on the main thread's event loop; dropped when the manager is gone.
    void onMain(std::function<void()> work) {
        QMetaObject::invokeMethod(q, std::move(work), Qt::QueuedConnection);
    }

    // Asks the desktop for a display of the current size; the status is the caller's.
    void request();
    void answered(std::unique_ptr<DesktopDisplay> created, const Desktop::Refusal& refusal);
    // Counts scheduled retries: a retry is taken only if no request or retry came after it.
    quint64 retrySerial = 0;
    // The reason of the last failure while retrying: a retry that fails the same way logs only its retry.
    QString retryingAfter;
    // Asks the desktop once more in a while, unless a display or another request came meanwhile.
    void askAgainLater(const QString& why);
    void displayEnded(DesktopDisplay* display, const QString& reason);
    void displayStalled(DesktopDisplay* display, const QString& why);
    void displayResumed(DesktopDisplay* display);
    // Stops the pictures of the display that runs them, if any.
    void stopPictures();
    void forceNextPicture();
    void processFrame(const CapturedPicture& picture);
};

VirtualDisplayManager::VirtualDisplayManager(qint64 width, qint64 height, const QString& name,
                                             DisplayPlatform platform, FrameSink sink, QObject* parent)
    : DisplayStatus(parent), d(std::make_unique<Private>(this)) {
    d->platform = std::move(platform);
    d->sink = std::move(sink);
    if (!d->platform.defaults) {
        d->ownDefaults = DisplayPosition::openDefaults();
        d->platform.defaults = d->ownDefaults.get();
    }
    if (!d->platform.clock) d->platform.clock = std::make_shared<SystemClock>();
    d->currentWidth = width;
    d->currentHeight = height;
    d->displayWidth = width;
    d->displayHeight = height;
    d->displayName = name;
}

VirtualDisplayManager::~VirtualDisplayManager() {
    destroyDisplay();
    // Answers and status updates still queued would reach a manager half gone.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

bool VirtualDisplayManager::isDisplayCreated() const {
    return d->isDisplayCreated;
}
quint32 VirtualDisplayManager::displayID() const {
    return d->displayID;
}
QString VirtualDisplayManager::status() const {
    return d->status;
}
bool VirtualDisplayManager::isCapturing() const {
    return d->isCapturing;
}
int VirtualDisplayManager::currentWidth() const {
    return int(d->currentWidth);
}
int VirtualDisplayManager::currentHeight() const {
    return int(d->currentHeight);
}
QString VirtualDisplayManager::liveFigures() const {
    return d->liveFigures;
}

QVariantList VirtualDisplayManager::streamHistory() const {
    const double frameTimeMs = 1000.0 / d->frameRateCap.load();
    QVariantList samples;
    samples.reserve(d->history.size());
    for (int i = 0; i < d->history.size(); ++i) {
        const StreamHistory::Sample& sample = d->history.at(i);
        QString health;
        switch (StreamHistory::health(sample, frameTimeMs)) {
        case StreamHistory::Health::Good:
            health = QStringLiteral("good");
            break;
        case StreamHistory::Health::Strained:
            health = QStringLiteral("strained");
            break;
        case StreamHistory::Health::Failing:
            health = QStringLiteral("failing");
            break;
        }
        samples.append(QVariantMap{{QStringLiteral("fps"), sample.framesPerSecond},
                                   {QStringLiteral("latencyMs"), sample.latencyMs},
                                   {QStringLiteral("megabits"), sample.megabitsPerSecond},
                                   {QStringLiteral("detailLowered"), sample.detailLowered},
                                   {QStringLiteral("health"), health}});
    }
    return samples;
}

void VirtualDisplayManager::setBitRate(int mbit) {
    QString note;
    mbit = StreamQuality::clampBitRate(mbit, &note);
    if (!note.isEmpty()) writeLine(note);
    if (d->bitRateMbit.exchange(mbit) != mbit) writeLine(QStringLiteral("Bit rate: %1 Mbit/s").arg(mbit));
}

void VirtualDisplayManager::setFrameRateCap(int fps) {
    QString note;
    fps = StreamQuality::clampFrameRateCap(fps, &note);
    if (!note.isEmpty()) writeLine(note);
    if (d->frameRateCap.exchange(fps) != fps)
        writeLine(QStringLiteral("Frame rate cap: %1 pictures a second").arg(fps));
}

void VirtualDisplayManager::setDisplayScale(DisplayScaleChoice choice) {
    if (choice == d->scaleChoice) return;
    d->scaleChoice = choice;
    writeLine(QStringLiteral("Display scale: ") + DisplayScale::label(choice));
    d->applyScale();
}

DisplayScaleChoice VirtualDisplayManager::displayScale() const {
    return d->scaleChoice;
}

void VirtualDisplayManager::Private::applyScale() {
    if (!virtualDisplay || !mirroring.isEmpty()) return;
    const double scale =
        DisplayScale::resolve(scaleChoice, QSize(narrow(displayWidth), narrow(displayHeight)));
    if (virtualDisplay->setScale(scale) || scale == 1 || saidNoScale) return;
    saidNoScale = true;
    writeLine(QStringLiteral("%1 has no scale per display: the display stays at 100 %")
                  .arg(platform.desktop ? platform.desktop->name() : QStringLiteral("The desktop")));
}

int VirtualDisplayManager::bitRate() const {
    return d->bitRateMbit;
}

int VirtualDisplayManager::frameRateCap() const {
    return d->frameRateCap;
}

void VirtualDisplayManager::createDisplay() {
    d->fallbackNote.clear();
    d->setStatus(QStringLiteral("Creating virtual display..."));
    d->retryingAfter.clear();
    d->request();
}

void VirtualDisplayManager::Private::request() {
    ++retrySerial; // a retry scheduled before this one is not needed any more
    if (!ScreenSizeLimits::accepts(displayWidth, displayHeight)) {
        writeLine(QStringLiteral("Refused screen size %1x%2: %3")
                      .arg(displayWidth.load())
                      .arg(displayHeight.load())
                      .arg(ScreenSizeLimits::describe()));
        answered(nullptr, {ScreenSizeLimits::describe(), false});
        return;
    }
    if (!platform.desktop) {
        answered(nullptr, {QStringLiteral("no desktop to make displays on"), false});
        return;
    }
    ++creationsUnderWay;
    const QSize size(narrow(displayWidth), narrow(displayHeight));
    const QString screen = mirrorScreen;
    auto answer = [this, screen, forGeneration = generation](std::unique_ptr<DesktopDisplay> created,
                                                             const Desktop::Refusal& refusal) {
        --creationsUnderWay;
        // Destroyed (or resized) since it was asked for: the display is let go again.
        if (forGeneration != generation) return;
        if (!screen.isEmpty() && !created) {
            stopMirroring(QStringLiteral("Cannot mirror screen %1: %2").arg(screen, refusal.why));
            return;
        }
        mirroring = screen;
        answered(std::move(created), refusal);
    };
    if (screen.isEmpty())
        platform.desktop->requestDisplay(size, displayName, q, std::move(answer));
    else
        platform.desktop->requestMirror(screen, size, q, std::move(answer));
}

void VirtualDisplayManager::Private::stopMirroring(const QString& line) {
    const QString said = line + QStringLiteral("; extending instead");
    writeLine(said);
    setMirrorScreen(QString());
    q->createDisplay();
    // After the new display's own status, which would hide it; it stays while that display streams.
    fallbackNote = said;
    setStatus(said);
}

void VirtualDisplayManager::Private::answered(std::unique_ptr<DesktopDisplay> created,
                                              const Desktop::Refusal& refusal) {
    if (!created) {
        // An existing display stays as it was.
        setStatus(QStringLiteral("Failed to create virtual display"));
        // While retrying, the same failure again says nothing new: only the retry is logged.
        if (refusal.why != retryingAfter || refusal.why.isEmpty()) {
            writeLine(QStringLiteral("Failed to create"));
            if (!refusal.why.isEmpty()) writeLine(QStringLiteral("The desktop said: ") + refusal.why);
        }
        // A desktop that did not answer may answer later (a compositor that hung for a while): while no
        // display exists and none was given up on (destroyed, resized), it is asked again now and then, so
        // the tablet gets its display once the desktop is back, without a restart.
        if (!refusal.retryable || virtualDisplay) {
            retryingAfter.clear();
            return;
        }
        askAgainLater(refusal.why);
        return;
    }
    retryingAfter.clear();
    // A display that existed already goes now: this one takes its place.
    stopPictures();
    virtualDisplay = std::move(created);
    DesktopDisplay* display = virtualDisplay.get();
    QObject::connect(display, &DesktopDisplay::ended, q,
                     [this, display](const QString& reason) { displayEnded(display, reason); });
    QObject::connect(display, &DesktopDisplay::stalled, q,
                     [this, display](const QString& why) { displayStalled(display, why); });
    QObject::connect(display, &DesktopDisplay::resumed, q, [this, display] { displayResumed(display); });
    const quint32 id = display->displayID();
    setDisplayID(id);
    setDisplayCreated(true);
    if (!mirroring.isEmpty()) {
        // The user's own monitor: it stays where it is.
        setStatus(QStringLiteral("Mirroring screen %1").arg(mirroring));
        writeLine(QStringLiteral("Mirroring screen %1 (ID: %2)").arg(mirroring).arg(id));
        q->startCapture();
        return;
    }
    setStatus(QStringLiteral("Virtual display created (ID: %1)").arg(id));
    writeLine(QStringLiteral("Created with ID: %1").arg(id));
    applyScale();
    if (platform.desktop)
        DisplayPosition::restoreSavedPosition(id, platform.desktop->arrangement(), *platform.defaults, q);
    // The display is there once the desktop answered: its pictures start now, and the first one shows it
    // is ready.
    q->startCapture();
}

void VirtualDisplayManager::Private::askAgainLater(const QString& why) {
    retryingAfter = why;
    const quint64 serial = ++retrySerial;
    platform.clock->singleShot(kRetryIntervalMs, q, [this, serial, forGeneration = generation] {
        if (serial != retrySerial || forGeneration != generation || virtualDisplay || creationsUnderWay > 0)
            return;
        writeLine(QStringLiteral("Asking the desktop again for a display"));
        request();
    });
}

void VirtualDisplayManager::Private::displayStalled(DesktopDisplay* display, const QString& why) {
    if (display != virtualDisplay.get()) return;
    writeLine(
        QStringLiteral("The desktop stopped answering: %1; display %2 waits for it").arg(why).arg(displayID));
    setStatus(QStringLiteral("Waiting for the desktop: ") + why);
}

void VirtualDisplayManager::Private::displayResumed(DesktopDisplay* display) {
    if (display != virtualDisplay.get()) return;
    writeLine(QStringLiteral("The desktop answers again; display %1 goes on").arg(displayID));
    if (!mirroring.isEmpty())
        setStatus(QStringLiteral("Mirroring screen %1").arg(mirroring));
    else if (isCapturing)
        setStatus(fallbackNote.isEmpty() ? QStringLiteral("Streaming virtual display") : fallbackNote);
    else
        setStatus(QStringLiteral("Virtual display created (ID: %1)").arg(displayID));
    // The tablet may have shown nothing new for a long time: a whole picture now.
    forceNextPicture();
}

void VirtualDisplayManager::Private::displayEnded(DesktopDisplay* display, const QString& reason) {
    if (display != virtualDisplay.get()) return;
    writeLine(QStringLiteral("The desktop ended display %1: %2").arg(displayID).arg(reason));
    const QString mirrored = mirroring;
    const bool mayReturn = display->desktopMayReturn();
    q->destroyDisplay();
    if (!mirrored.isEmpty()) {
        // The tablet keeps a picture: its own display instead of the monitor that went.
        stopMirroring(QStringLiteral("Stopped mirroring screen %1: %2").arg(mirrored, reason));
        return;
    }
    // After the stop's own status: this is what the user reads. A new display comes when the tablet asks for
    // one again, or, where the compositor itself went and may come back, once it is there again.
    onMain([this, reason] { setStatus(QStringLiteral("Display ended by the desktop: ") + reason); });
    if (mayReturn) askAgainLater(reason);
}

bool VirtualDisplayManager::updateResolution(qint64 width, qint64 height) {
    if (width == d->displayWidth && height == d->displayHeight) return true;
    // Checked before the display there is goes: a size no display can have must not leave none.
    if (!ScreenSizeLimits::accepts(width, height)) {
        writeLine(QStringLiteral("Refused screen size %1x%2: %3")
                      .arg(width)
                      .arg(height)
                      .arg(ScreenSizeLimits::describe()));
        return false;
    }
    writeLine(QStringLiteral("Updating resolution to %1x%2").arg(width).arg(height));
    d->displayWidth = width;
    d->displayHeight = height;
    if (width != d->currentWidth) {
        d->currentWidth = width;
        emit currentWidthChanged();
    }
    if (height != d->currentHeight) {
        d->currentHeight = height;
        emit currentHeightChanged();
    }
    if (!d->isDisplayCreated) return true;
    destroyDisplay();
    createDisplay();
    return true;
}

void VirtualDisplayManager::setMirrorScreen(const QString& screenName) {
    if (screenName == d->mirrorScreen) return;
    writeLine(screenName.isEmpty() ? QStringLiteral("Extending the desktop")
                                   : QStringLiteral("Mirroring screen %1 from now on").arg(screenName));
    d->setMirrorScreen(screenName);
    if (!d->isDisplayCreated && !isCreatingDisplay()) return;
    // Streaming goes on: the tablet's next frame is a keyframe of the new picture (a new encoder).
    destroyDisplay();
    createDisplay();
}

QString VirtualDisplayManager::mirrorScreen() const {
    return d->mirrorScreen;
}

bool VirtualDisplayManager::isMirroring() const {
    return d->virtualDisplay && !d->mirroring.isEmpty();
}

bool VirtualDisplayManager::isCreatingDisplay() const {
    return d->creationsUnderWay > 0;
}

void VirtualDisplayManager::destroyDisplay() {
    stopCapture();
    if (d->virtualDisplay) QObject::disconnect(d->virtualDisplay.get(), nullptr, this, nullptr);
    d->virtualDisplay.reset();
    d->mirroring.clear();
    std::unique_ptr<VideoEncoder> dropped;
    {
        std::lock_guard lock(d->encoderMutex);
        dropped = std::move(d->encoder);
    }
    dropped.reset();
    ++d->generation;
    d->setDisplayCreated(false);
    d->setDisplayID(0);
    d->setStatus(QStringLiteral("Display destroyed"));
}

void VirtualDisplayManager::startCapture() {
    d->setStatus(QStringLiteral("Starting screen capture..."));
    DesktopDisplay* display = d->virtualDisplay.get();
    if (!display) {
        d->setStatus(QStringLiteral("Capture error: no display"));
        return;
    }
    d->stopPictures();
    QString why;
    if (!display->startPictures([p = d.get()](const CapturedPicture& picture) { p->processFrame(picture); },
                                &why)) {
        d->setStatus(QStringLiteral("Capture error: ") + why);
        writeLine(QStringLiteral("Capture error: ") + why);
        return;
    }
    {
        std::lock_guard lock(d->streamMutex);
        d->streaming = display;
    }
    // A picture skipped before the stream was stored here could not ask for another one.
    if (d->pictureOwed.exchange(false)) d->forceNextPicture();
    if (!d->mirroring.isEmpty())
        d->setStatus(QStringLiteral("Mirroring screen %1").arg(d->mirroring));
    else
        d->setStatus(d->fallbackNote.isEmpty() ? QStringLiteral("Streaming virtual display")
                                               : d->fallbackNote);
    d->setCapturing(true);
    writeLine(QStringLiteral("Capture started"));
}

void VirtualDisplayManager::stopCapture() {
    d->stopPictures();
    d->onMain([p = d.get()] {
        p->setStatus(QStringLiteral("Capture stopped"));
        p->setCapturing(false);
    });
}

void VirtualDisplayManager::Private::stopPictures() {
    DesktopDisplay* display = nullptr;
    {
        std::lock_guard lock(streamMutex);
        display = std::exchange(streaming, nullptr);
    }
    if (display) display->stopPictures(); // waits for its thread, so no picture of it arrives after this
}

void VirtualDisplayManager::Private::forceNextPicture() {
    std::lock_guard lock(streamMutex);
    if (streaming) streaming->forceNextPicture();
}

void VirtualDisplayManager::requestKeyframe() {
    d->keyframeRequested = true;
    // Also when the picture is still: the tablet gets the current picture at once.
    d->forceNextPicture();
}

bool VirtualDisplayManager::Private::withinFrameRateCap(std::chrono::nanoseconds takenAt) {
    const int cap = frameRateCap;
    // The capture itself delivers at most 60 a second.
    if (cap >= 60) {
        nextPictureDue.reset();
        return true;
    }
    // A picture may come this much before its time: the capture's 60-a-second pacing jitters. Over any
    // second at most cap + 1 pictures pass (each due time is a whole interval after the last one's, which
    // is never more than the slack before its picture).
    constexpr std::chrono::nanoseconds slack = std::chrono::milliseconds(4);
    const std::chrono::nanoseconds interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / cap;
    if (nextPictureDue && takenAt + slack < *nextPictureDue) return false;
    nextPictureDue = std::max(nextPictureDue.value_or(takenAt), takenAt - slack) + interval;
    return true;
}

void VirtualDisplayManager::Private::processFrame(const CapturedPicture& picture) {
    if (!picture.bgra) return;
    // A frame still on its way to the tablet: this picture would only be dropped after being encoded,
    // breaking the chain of references. Skip it and take the next one when the link is free.
    if (sink.isFrameInFlight && sink.isFrameInFlight()) {
        pictureOwed = true;
        pictureSkipped = true;
        streamFigures.addDropped();
        forceNextPicture();
        return;
    }
    pictureOwed = false;
    std::lock_guard lock(encoderMutex);
    // Too soon for the cap: not encoded, and the picture after it is asked for (it comes at the capture's
    // pace), so the tablet still ends on the current picture. Under the lock: two captures may overlap.
    if (!withinFrameRateCap(picture.timestamp)) {
        pictureOwed = true;
        pictureSkipped = true;
        forceNextPicture();
        return;
    }
    if (encoder && (picture.width != encoder->width() || picture.height != encoder->height())) {
        // The output's mode was changed behind us (the desktop's settings, xrandr): capture follows
        // it, so the tablet gets a new stream of the captured size, starting with a keyframe.
        writeLine(QStringLiteral("Captured size changed from %1x%2 to %3x%4: new video stream")
                      .arg(encoder->width())
                      .arg(encoder->height())
                      .arg(picture.width)
                      .arg(picture.height));
        encoder.reset();
    }
    const int cap = frameRateCap;
    if (encoder && encoder->expectedFrameRate() != cap) {
        // x264 shares its bit budget over the frames it expects a second, and takes a new count only
        // when opened: a new stream, starting with a keyframe.
        writeLine(QStringLiteral("Frame rate cap changed to %1: new video stream").arg(cap));
        encoder.reset();
    }
    const int bitRate = bitRateMbit;
    if (!encoder) {
        // The display's size, unless its mode was changed before capture started.
        VideoEncoderTuning tuning;
        tuning.bitRateKbit = bitRate * 1000;
        tuning.expectedFrameRate = cap;
        encoder = std::make_unique<VideoEncoder>(picture.width, picture.height, tuning);
        encoderBitRateMbit = bitRate;
        encoder->onEncodedData = [this](QByteArray payload) {
            streamFigures.addFrame(pictureTakenAt, std::chrono::steady_clock::now().time_since_epoch(),
                                   payload.size(), encoder->detailLowered());
            if (sink.onFrameEncoded) sink.onFrameEncoded(std::move(payload));
        };
        keyframeRequested = false; // its first frame is a keyframe anyway
    }
    if (bitRate != encoderBitRateMbit) {
        // Asked once a change: a rate x264 refused is not asked again with every picture.
        encoderBitRateMbit = bitRate;
        encoder->setBitRate(bitRate * 1000);
    }
    if (keyframeRequested.exchange(false)) encoder->requestKeyframe();
    pictureTakenAt = picture.timestamp;
    // After a skipped picture the encoder's last picture is older than the capture's.
    const bool whole = pictureSkipped.exchange(false);
    encoder->encode(BgraPicture{picture.bgra, picture.stride, picture.width, picture.height,
                                whole ? 0 : picture.changedTop,
                                whole ? picture.height : picture.changedBottom},
                    picture.timestamp);
    // Not encoded while the link catches up: the picture after it is asked for, so the tablet still
    // ends on the current picture.
    if (encoder->lastPictureSkipped()) {
        pictureOwed = true;
        forceNextPicture();
    }
}

std::optional<QRect> VirtualDisplayManager::virtualDisplayBounds() const {
    if (!d->virtualDisplay) return std::nullopt;
    const QRect bounds = d->virtualDisplay->bounds();
    if (bounds.isEmpty()) return std::nullopt;
    return bounds;
}

bool VirtualDisplayManager::pointAt(QPointF fraction) {
    return d->virtualDisplay && d->virtualDisplay->movePointer(fraction);
}

bool VirtualDisplayManager::click() {
    if (!d->virtualDisplay) return false;
    const bool pressed = d->virtualDisplay->setButton(true);
    return d->virtualDisplay->setButton(false) && pressed;
}

} // namespace velmora

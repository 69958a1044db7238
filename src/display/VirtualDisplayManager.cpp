#include "display/VirtualDisplayManager.h"

#include "core/Log.h"
#include "display/DisplayPosition.h"
#include "display/StreamFigures.h"
#include "display/VideoEncoder.h"
#include "link/Clock.h"
#include "platform/DisplayConfiguration.h"
#include "platform/ScreenCapture.h"
#include "platform/VirtualDisplayBackend.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

namespace velmora {

namespace {

constexpr int kCaptureStartDelayMs = 500;
constexpr int kRecreateDelayMs = 500;
constexpr int kNotFoundRetryMs = 500;

void writeLine(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

// The long form of an error, for the log; the short one is what the status shows.
QString fullDescription(const CaptureError& error) {
    return QStringLiteral("%1 (code %2)").arg(error.description).arg(error.code);
}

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
    // Runs the permission probes and capture starts, which wait for the display server. Joined by
    // the destructor, so a task never outlives the manager.
    QThreadPool pool;

    // Observable state: main thread only.
    bool isDisplayCreated = false;
    quint32 displayID = 0;
    QString status = QStringLiteral("Not started");
    bool isCapturing = false;
    qint64 currentWidth = 0;
    qint64 currentHeight = 0;

    std::unique_ptr<VirtualDisplay> virtualDisplay; // main thread
    // Counts creations and destructions. Identifiers can repeat (on X11 they are the outputs'), so
    // what was scheduled or started for one display is matched to it by this.
    quint64 generation = 0;
    QString displayName;
    // Probes running and re-creations scheduled: what isCreatingDisplay() answers from.
    int creationsUnderWay = 0;
    // The size of the next display and of the next encoder; the capture thread reads it.
    std::atomic<qint64> displayWidth{0};
    std::atomic<qint64> displayHeight{0};

    // The running capture. Replaced and cleared on the main thread; forced from any thread. It is only
    // ever stopped outside the lock, since stopping waits for a capture thread that may be asking
    // for the lock to force a picture.
    std::mutex streamMutex;
    std::shared_ptr<CaptureStream> stream;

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

    // The live figures: fed on the capture thread, read every second on the main thread.
    StreamFigures streamFigures;
    std::chrono::nanoseconds pictureTakenAt{0}; // of the picture being encoded; capture thread
    std::unique_ptr<Clock::Timer> figuresTimer;
    QString liveFigures;
    void renewLiveFigures() {
        const QString next = isCapturing ? StreamFigures::format(streamFigures.figures(
                                               std::chrono::steady_clock::now().time_since_epoch()))
                                         : QString();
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
                figuresTimer = platform.clock->startRepeating(1000, [this] { renewLiveFigures(); });
            } else {
                figuresTimer.reset();
            }
            renewLiveFigures();
        }
    }

    // Runs work on the main thread's event loop; dropped when the manager is gone.
    void onMain(std::function<void()> work) {
        QMetaObject::invokeMethod(q, std::move(work), Qt::QueuedConnection);
    }

    void probeFinished(bool granted, const CaptureError& error);
    void doCreateDisplay();
    void runCaptureStart();
    bool isCurrent(quint64 forGeneration) const { return isDisplayCreated && generation == forGeneration; }
    void captureStarted(quint64 forGeneration, std::shared_ptr<CaptureStream> started);
    void captureFailed(quint64 forGeneration, const CaptureError& error);
    void displayNotFound(quint64 forGeneration, quint32 id, const std::vector<CapturableDisplay>& displays);
    void replaceStream(std::shared_ptr<CaptureStream> next);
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
    d->pool.setMaxThreadCount(2);
    d->currentWidth = width;
    d->currentHeight = height;
    d->displayWidth = width;
    d->displayHeight = height;
    d->displayName = name;
}

VirtualDisplayManager::~VirtualDisplayManager() {
    destroyDisplay();
    // No probe or capture start may still be using the platform, and a capture started meanwhile is
    // stopped with the event that would have handed it over (its thread calls into this object).
    d->pool.waitForDone();
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    d->replaceStream(nullptr);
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

void VirtualDisplayManager::createDisplay() {
    d->setStatus(QStringLiteral("Checking Screen Recording permission..."));
    ScreenCapture* capture = d->platform.capture;
    if (!capture) {
        d->probeFinished(false,
                         {CaptureError::kUnsupported, QStringLiteral("screen capture is not available")});
        return;
    }
    // The probe only asks whether the display server lets us capture; its answer is not kept.
    ++d->creationsUnderWay;
    d->pool.start([p = d.get(), capture] {
        CaptureError error;
        const bool granted = capture->probe(&error);
        p->onMain([p, granted, error] {
            --p->creationsUnderWay;
            p->probeFinished(granted, error);
        });
    });
}

void VirtualDisplayManager::Private::probeFinished(bool granted, const CaptureError& error) {
    if (granted) {
        doCreateDisplay();
        return;
    }
    if (error.code == CaptureError::kDeclined) {
        setStatus(QStringLiteral("Click 'Open System Settings' in the popup"));
        writeLine(QStringLiteral("Permission denied - system will show popup"));
    } else {
        setStatus(QStringLiteral("Error: ") + error.description);
    }
}

void VirtualDisplayManager::Private::doCreateDisplay() {
    setStatus(QStringLiteral("Creating virtual display..."));
    std::unique_ptr<VirtualDisplay> created;
    if (!ScreenSizeLimits::accepts(displayWidth, displayHeight))
        writeLine(QStringLiteral("Refused screen size %1x%2: %3")
                      .arg(displayWidth.load())
                      .arg(displayHeight.load())
                      .arg(ScreenSizeLimits::describe()));
    else if (platform.backend)
        created = platform.backend->create(narrow(displayWidth), narrow(displayHeight), displayName);
    if (!created) {
        // An existing display stays as it was.
        setStatus(QStringLiteral("Failed to create virtual display"));
        writeLine(QStringLiteral("Failed to create"));
        return;
    }
    const quint32 id = created->displayID();
    // A display that existed already goes now: this one takes its place.
    virtualDisplay = std::move(created);
    ++generation;
    setDisplayID(id);
    setDisplayCreated(true);
    setStatus(QStringLiteral("Virtual display created (ID: %1)").arg(id));
    writeLine(QStringLiteral("Created with ID: %1").arg(id));

    if (platform.configuration)
        DisplayPosition::restoreSavedPosition(id, *platform.configuration, *platform.defaults);

    // Not for a display destroyed or replaced in the meantime.
    platform.clock->singleShot(kCaptureStartDelayMs, q, [this, forGeneration = generation] {
        if (isCurrent(forGeneration)) q->startCapture();
    });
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
    ++d->creationsUnderWay;
    d->platform.clock->singleShot(kRecreateDelayMs, this, [this] {
        --d->creationsUnderWay;
        createDisplay();
    });
    return true;
}

bool VirtualDisplayManager::isCreatingDisplay() const {
    return d->creationsUnderWay > 0;
}

void VirtualDisplayManager::destroyDisplay() {
    stopCapture();
    d->virtualDisplay.reset();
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
    d->runCaptureStart();
}

void VirtualDisplayManager::Private::runCaptureStart() {
    const quint32 id = displayID;
    const quint64 forGeneration = generation;
    ScreenCapture* capture = platform.capture;
    if (!capture) {
        captureFailed(forGeneration,
                      {CaptureError::kUnsupported, QStringLiteral("screen capture is not available")});
        return;
    }
    pool.start([this, capture, id, forGeneration] {
        std::vector<CapturableDisplay> displays;
        CaptureError error;
        if (!capture->shareableContent(&displays, &error)) {
            onMain([this, forGeneration, error] { captureFailed(forGeneration, error); });
            return;
        }
        if (std::none_of(displays.begin(), displays.end(),
                         [id](const CapturableDisplay& display) { return display.displayID == id; })) {
            onMain([this, forGeneration, id, displays] { displayNotFound(forGeneration, id, displays); });
            return;
        }
        CaptureConfiguration configuration;
        configuration.maxPicturesPerSecond = 60;
        configuration.showsCursor = true;
        std::shared_ptr<CaptureStream> started = capture->start(
            id, configuration, [this](const CapturedPicture& picture) { processFrame(picture); }, &error);
        if (!started) {
            onMain([this, forGeneration, error] { captureFailed(forGeneration, error); });
            return;
        }
        onMain([this, forGeneration, started] { captureStarted(forGeneration, started); });
    });
}

void VirtualDisplayManager::Private::captureStarted(quint64 forGeneration,
                                                    std::shared_ptr<CaptureStream> started) {
    if (!isCurrent(forGeneration)) {
        // The display went (or was replaced) while the capture was starting.
        started->stop();
        return;
    }
    replaceStream(std::move(started));
    // A picture skipped before the stream was stored here could not ask for another one.
    if (pictureOwed.exchange(false)) forceNextPicture();
    setStatus(QStringLiteral("Streaming virtual display"));
    setCapturing(true);
    writeLine(QStringLiteral("Capture started"));
}

void VirtualDisplayManager::Private::captureFailed(quint64 forGeneration, const CaptureError& error) {
    if (!isCurrent(forGeneration))
        return; // about a display that is gone; its status would hide the current one
    if (error.code == CaptureError::kDeclined) {
        setStatus(QStringLiteral("Grant Screen Recording permission in Settings"));
        writeLine(QStringLiteral("Screen Recording permission denied"));
    } else {
        setStatus(QStringLiteral("Capture error: ") + error.description);
    }
    writeLine(QStringLiteral("Capture error: ") + fullDescription(error));
}

void VirtualDisplayManager::Private::displayNotFound(quint64 forGeneration, quint32 id,
                                                     const std::vector<CapturableDisplay>& displays) {
    if (!isCurrent(forGeneration)) return;
    setStatus(QStringLiteral("Virtual display not found in shareable content"));
    QStringList available;
    for (const CapturableDisplay& display : displays)
        available << QString::number(display.displayID);
    writeLine(QStringLiteral("Display %1 not found. Available: [%2]")
                  .arg(id)
                  .arg(available.join(QStringLiteral(", "))));
    // Retried until the display shows up, a capture runs, or the display is gone.
    platform.clock->singleShot(kNotFoundRetryMs, q, [this] {
        if (isDisplayCreated && !isCapturing) {
            setStatus(QStringLiteral("Starting screen capture..."));
            runCaptureStart();
        }
    });
}

void VirtualDisplayManager::stopCapture() {
    d->replaceStream(nullptr);
    d->onMain([p = d.get()] {
        p->setStatus(QStringLiteral("Capture stopped"));
        p->setCapturing(false);
    });
}

void VirtualDisplayManager::Private::replaceStream(std::shared_ptr<CaptureStream> next) {
    std::shared_ptr<CaptureStream> previous;
    {
        std::lock_guard lock(streamMutex);
        previous = std::exchange(stream, std::move(next));
    }
    if (previous) previous->stop(); // waits for its thread, so no picture of it arrives after this
}

void VirtualDisplayManager::Private::forceNextPicture() {
    std::lock_guard lock(streamMutex);
    if (stream) stream->forceNextPicture();
}

void VirtualDisplayManager::requestKeyframe() {
    d->keyframeRequested = true;
    // Also when the picture is still: the tablet gets the current picture at once.
    d->forceNextPicture();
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
    if (!encoder) {
        // The display's size, unless its mode was changed before capture started.
        encoder = std::make_unique<VideoEncoder>(picture.width, picture.height);
        encoder->onEncodedData = [this](QByteArray payload) {
            streamFigures.addFrame(pictureTakenAt, std::chrono::steady_clock::now().time_since_epoch(),
                                   payload.size());
            if (sink.onFrameEncoded) sink.onFrameEncoded(std::move(payload));
        };
        keyframeRequested = false; // its first frame is a keyframe anyway
    }
    if (keyframeRequested.exchange(false)) encoder->requestKeyframe();
    pictureTakenAt = picture.timestamp;
    // After a skipped picture the encoder's last picture is older than the capture's.
    const bool whole = pictureSkipped.exchange(false);
    encoder->encode(BgraPicture{picture.bgra, picture.stride, picture.width, picture.height,
                                whole ? 0 : picture.changedTop,
                                whole ? picture.height : picture.changedBottom},
                    picture.timestamp);
}

std::optional<QRect> VirtualDisplayManager::virtualDisplayBounds() const {
    if (!d->virtualDisplay) return std::nullopt;
    const QRect bounds = d->virtualDisplay->bounds();
    if (bounds.isEmpty()) return std::nullopt;
    return bounds;
}

} // namespace velmora

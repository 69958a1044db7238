#include "display/VirtualDisplayManager.h"

#include "core/Clock.h"
#include "core/VirtualDisplayLog.h"
#include "display/DisplayPosition.h"
#include "display/StreamReadout.h"
#include "platform/Desktop.h"
#include "platform/DisplayConfiguration.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <atomic>
#include <limits>
#include <mutex>

namespace velmora {

namespace {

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

    DisplayScaleChoice scaleChoice = DisplayScaleChoice::Automatic;
    bool saidNoScale = false;
    // Gives the display made for the tablet the scale the choice means for its size.
    void applyScale();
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
            readout->setRunning(value);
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

    // What the views read of the stream; made once the clock is known.
    std::unique_ptr<StreamReadout> readout;
    // Set once the sink is known; after the readout, whose figures it feeds.
    std::optional<StreamEncoder> encoder;
};

VirtualDisplayManager::VirtualDisplayManager(qint64 width, qint64 height, const QString& name,
                                             DisplayPlatform platform, FrameSink sink, QObject* parent)
    : DisplayStatus(parent), m_d(std::make_unique<Private>(this)) {
    m_d->platform = std::move(platform);
    if (!m_d->platform.defaults) {
        m_d->ownDefaults = DisplayPosition::openDefaults();
        m_d->platform.defaults = m_d->ownDefaults.get();
    }
    if (!m_d->platform.clock) m_d->platform.clock = std::make_shared<SystemClock>();
    m_d->readout = std::make_unique<StreamReadout>(m_d->platform.clock);
    connect(m_d->readout.get(), &StreamReadout::liveFiguresChanged, this, &DisplayStatus::liveFiguresChanged);
    connect(m_d->readout.get(), &StreamReadout::streamHistoryChanged, this,
            &DisplayStatus::streamHistoryChanged);
    m_d->encoder.emplace(std::move(sink), m_d->readout->figures(),
                         [p = m_d.get()] { p->forceNextPicture(); });
    m_d->currentWidth = width;
    m_d->currentHeight = height;
    m_d->displayWidth = width;
    m_d->displayHeight = height;
    m_d->displayName = name;
}

VirtualDisplayManager::~VirtualDisplayManager() {
    destroyDisplay();
    // Answers and status updates still queued would reach a manager half gone.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

bool VirtualDisplayManager::isDisplayCreated() const {
    return m_d->isDisplayCreated;
}
quint32 VirtualDisplayManager::displayID() const {
    return m_d->displayID;
}
QString VirtualDisplayManager::status() const {
    return m_d->status;
}
bool VirtualDisplayManager::isCapturing() const {
    return m_d->isCapturing;
}
int VirtualDisplayManager::currentWidth() const {
    return int(m_d->currentWidth);
}
int VirtualDisplayManager::currentHeight() const {
    return int(m_d->currentHeight);
}
QString VirtualDisplayManager::liveFigures() const {
    return m_d->readout->liveFigures();
}

void VirtualDisplayManager::setBitRate(int mbit) {
    m_d->encoder->setBitRate(mbit);
}

void VirtualDisplayManager::setFrameRateCap(int fps) {
    m_d->encoder->setFrameRateCap(fps);
}

QVariantList VirtualDisplayManager::streamHistory() const {
    return m_d->readout->streamHistory(m_d->encoder->frameRateCap());
}

void VirtualDisplayManager::setDisplayScale(DisplayScaleChoice choice) {
    if (choice == m_d->scaleChoice) return;
    m_d->scaleChoice = choice;
    writeVirtualDisplayLine(QStringLiteral("Display scale: ") + DisplayScale::label(choice));
    m_d->applyScale();
}

DisplayScaleChoice VirtualDisplayManager::displayScale() const {
    return m_d->scaleChoice;
}

void VirtualDisplayManager::Private::applyScale() {
    if (!virtualDisplay || !mirroring.isEmpty()) return;
    const double scale =
        DisplayScale::resolve(scaleChoice, QSize(narrow(displayWidth), narrow(displayHeight)));
    if (virtualDisplay->setScale(scale) || scale == 1 || saidNoScale) return;
    saidNoScale = true;
    writeVirtualDisplayLine(
        QStringLiteral("%1 has no scale per display: the display stays at 100 %")
            .arg(platform.desktop ? platform.desktop->name() : QStringLiteral("The desktop")));
}

int VirtualDisplayManager::bitRate() const {
    return m_d->encoder->bitRate();
}

int VirtualDisplayManager::frameRateCap() const {
    return m_d->encoder->frameRateCap();
}

void VirtualDisplayManager::createDisplay() {
    m_d->fallbackNote.clear();
    m_d->setStatus(QStringLiteral("Creating virtual display..."));
    m_d->retryingAfter.clear();
    m_d->request();
}

void VirtualDisplayManager::Private::request() {
    ++retrySerial; // a retry scheduled before this one is not needed any more
    if (!ScreenSizeLimits::accepts(displayWidth, displayHeight)) {
        writeVirtualDisplayLine(QStringLiteral("Refused screen size %1x%2: %3")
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
    writeVirtualDisplayLine(said);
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
            writeVirtualDisplayLine(QStringLiteral("Failed to create"));
            if (!refusal.why.isEmpty())
                writeVirtualDisplayLine(QStringLiteral("The desktop said: ") + refusal.why);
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
        writeVirtualDisplayLine(QStringLiteral("Mirroring screen %1 (ID: %2)").arg(mirroring).arg(id));
        q->startCapture();
        return;
    }
    setStatus(QStringLiteral("Virtual display created (ID: %1)").arg(id));
    writeVirtualDisplayLine(QStringLiteral("Created with ID: %1").arg(id));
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
        writeVirtualDisplayLine(QStringLiteral("Asking the desktop again for a display"));
        request();
    });
}

void VirtualDisplayManager::Private::displayStalled(DesktopDisplay* display, const QString& why) {
    if (display != virtualDisplay.get()) return;
    writeVirtualDisplayLine(
        QStringLiteral("The desktop stopped answering: %1; display %2 waits for it").arg(why).arg(displayID));
    setStatus(QStringLiteral("Waiting for the desktop: ") + why);
}

void VirtualDisplayManager::Private::displayResumed(DesktopDisplay* display) {
    if (display != virtualDisplay.get()) return;
    writeVirtualDisplayLine(QStringLiteral("The desktop answers again; display %1 goes on").arg(displayID));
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
    writeVirtualDisplayLine(QStringLiteral("The desktop ended display %1: %2").arg(displayID).arg(reason));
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
    if (width == m_d->displayWidth && height == m_d->displayHeight) return true;
    // Checked before the display there is goes: a size no display can have must not leave none.
    if (!ScreenSizeLimits::accepts(width, height)) {
        writeVirtualDisplayLine(QStringLiteral("Refused screen size %1x%2: %3")
                                    .arg(width)
                                    .arg(height)
                                    .arg(ScreenSizeLimits::describe()));
        return false;
    }
    writeVirtualDisplayLine(QStringLiteral("Updating resolution to %1x%2").arg(width).arg(height));
    m_d->displayWidth = width;
    m_d->displayHeight = height;
    if (width != m_d->currentWidth) {
        m_d->currentWidth = width;
        emit currentWidthChanged();
    }
    if (height != m_d->currentHeight) {
        m_d->currentHeight = height;
        emit currentHeightChanged();
    }
    if (!m_d->isDisplayCreated) return true;
    destroyDisplay();
    createDisplay();
    return true;
}

void VirtualDisplayManager::setMirrorScreen(const QString& screenName) {
    if (screenName == m_d->mirrorScreen) return;
    writeVirtualDisplayLine(screenName.isEmpty()
                                ? QStringLiteral("Extending the desktop")
                                : QStringLiteral("Mirroring screen %1 from now on").arg(screenName));
    m_d->setMirrorScreen(screenName);
    if (!m_d->isDisplayCreated && !isCreatingDisplay()) return;
    // Streaming goes on: the tablet's next frame is a keyframe of the new picture (a new encoder).
    destroyDisplay();
    createDisplay();
}

QString VirtualDisplayManager::mirrorScreen() const {
    return m_d->mirrorScreen;
}

bool VirtualDisplayManager::isMirroring() const {
    return m_d->virtualDisplay && !m_d->mirroring.isEmpty();
}

bool VirtualDisplayManager::isCreatingDisplay() const {
    return m_d->creationsUnderWay > 0;
}

void VirtualDisplayManager::destroyDisplay() {
    stopCapture();
    if (m_d->virtualDisplay) QObject::disconnect(m_d->virtualDisplay.get(), nullptr, this, nullptr);
    m_d->virtualDisplay.reset();
    m_d->mirroring.clear();
    m_d->encoder->reset();
    ++m_d->generation;
    m_d->setDisplayCreated(false);
    m_d->setDisplayID(0);
    m_d->setStatus(QStringLiteral("Display destroyed"));
}

void VirtualDisplayManager::startCapture() {
    m_d->setStatus(QStringLiteral("Starting screen capture..."));
    DesktopDisplay* display = m_d->virtualDisplay.get();
    if (!display) {
        m_d->setStatus(QStringLiteral("Capture error: no display"));
        return;
    }
    m_d->stopPictures();
    QString why;
    if (!display->startPictures(
            [p = m_d.get()](const CapturedPicture& picture) { p->encoder->processFrame(picture); }, &why)) {
        m_d->setStatus(QStringLiteral("Capture error: ") + why);
        writeVirtualDisplayLine(QStringLiteral("Capture error: ") + why);
        return;
    }
    {
        std::lock_guard lock(m_d->streamMutex);
        m_d->streaming = display;
    }
    // A picture skipped before the stream was stored here could not ask for another one.
    if (m_d->encoder->takeOwedPicture()) m_d->forceNextPicture();
    if (!m_d->mirroring.isEmpty())
        m_d->setStatus(QStringLiteral("Mirroring screen %1").arg(m_d->mirroring));
    else
        m_d->setStatus(m_d->fallbackNote.isEmpty() ? QStringLiteral("Streaming virtual display")
                                                   : m_d->fallbackNote);
    m_d->setCapturing(true);
    writeVirtualDisplayLine(QStringLiteral("Capture started"));
}

void VirtualDisplayManager::stopCapture() {
    m_d->stopPictures();
    m_d->onMain([p = m_d.get()] {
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
    m_d->encoder->requestKeyframe();
    // Also when the picture is still: the tablet gets the current picture at once.
    m_d->forceNextPicture();
}

std::optional<QRect> VirtualDisplayManager::virtualDisplayBounds() const {
    if (!m_d->virtualDisplay) return std::nullopt;
    const QRect bounds = m_d->virtualDisplay->bounds();
    if (bounds.isEmpty()) return std::nullopt;
    return bounds;
}

bool VirtualDisplayManager::pointAt(QPointF fraction) {
    return m_d->virtualDisplay && m_d->virtualDisplay->movePointer(fraction);
}

bool VirtualDisplayManager::click() {
    if (!m_d->virtualDisplay) return false;
    const bool pressed = m_d->virtualDisplay->setButton(true);
    return m_d->virtualDisplay->setButton(false) && pressed;
}

} // namespace velmora

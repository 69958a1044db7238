#pragma once

#include "DisplayStatus.h"
#include "core/TouchSurface.h"
#include "display/DisplayScale.h"
#include "display/StreamEncoder.h"

#include <QByteArray>
#include <QObject>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace velmora {

class Clock;
class Desktop;

// The desktop the display pipeline extends; the application wires the real one.
struct DisplayPlatform {
    Desktop* desktop = nullptr;
    QSettings* defaults = nullptr; // "virtualDisplayX" / "virtualDisplayY"; default: the app's QSettings
    std::shared_ptr<Clock> clock;  // the live figures' second; default: the system clock
};

// Screen sizes a tablet may ask for, in pixels. Every iPad screen (768 to 2752 pixels a side, either
// way up) lies well inside. The bounds keep the picture one that H.264 decoders of levels 5.1 and 5.2
// take (at most 36864 macroblocks of 16 x 16 pixels, about 9.4 million pixels), and its capture
// buffer (at most 36 MiB), its mode's timings and x264's frame well within what the X server and
// x264 hold.
struct ScreenSizeLimits {
    static constexpr qint64 kMinSide = 320;
    static constexpr qint64 kMaxSide = 8192;
    static constexpr qint64 kMaxMacroblocks = 36864;

    static bool accepts(qint64 width, qint64 height);
    // "each side 320 to 8192 pixels, at most 36864 macroblocks"
    static QString describe();
};

// The policy of the one virtual display the tablet shows: when it is made and released, where it goes (the
// saved origin), what the status says, asking again when the desktop did not answer and falling back from a
// mirror to a display of its own; the tablet's touches go to it. Its pictures go to its StreamEncoder (and on
// to the FrameSink), the figures the views read come from its StreamReadout. Which desktop makes it is the
// Desktop's business. Lives on the main thread; observable properties change only there.
class VirtualDisplayManager : public DisplayStatus, public TouchSurface {
    Q_OBJECT
    Q_PROPERTY(quint32 displayID READ displayID NOTIFY displayIDChanged)

  public:
    VirtualDisplayManager(qint64 width, qint64 height, const QString& name, DisplayPlatform platform,
                          FrameSink sink = {}, QObject* parent = nullptr);
    ~VirtualDisplayManager() override;

    bool isDisplayCreated() const override;
    quint32 displayID() const;
    QString status() const override;
    bool isCapturing() const override;
    int currentWidth() const override;
    int currentHeight() const override;
    QString liveFigures() const override;
    QVariantList streamHistory() const override;

    // The stream's average bit rate in Mbit/s, taken from the next picture on (starting with a keyframe,
    // without a new stream), and the most pictures a second it carries: pictures that come sooner are
    // dropped before they are encoded. Out-of-range values are brought into StreamQuality's range and
    // logged. Any thread.
    void setBitRate(int mbit);
    void setFrameRateCap(int fps);
    int bitRate() const;
    int frameRateCap() const;

    // How large the desktop draws on the display made for the tablet (never on a mirrored monitor): given to
    // a display as it comes, and to the one there now at once. A desktop without a scale per display keeps
    // 100 %, said once in the log. Main thread.
    void setDisplayScale(DisplayScaleChoice choice);
    DisplayScaleChoice displayScale() const;

    // Starts the asynchronous create sequence and returns at once.
    void createDisplay() override;
    // Records a new pixel size; a display that exists is replaced by one of that size. A size outside
    // ScreenSizeLimits is refused with a logged line before anything changes: false.
    Q_INVOKABLE bool updateResolution(qint64 width, qint64 height);
    // Stops capture and removes the display.
    void destroyDisplay() override;
    void startCapture();
    void stopCapture();

    // What the tablet shows: a display made for it (empty, the default) or the desktop's monitor of this
    // name, letterboxed to the tablet's size. A change while a display exists (or is being made) takes
    // effect at once: the one there goes and the other comes, its first frame a keyframe. When the monitor
    // is unknown or goes away, the manager says so and falls back to a display of its own (the name
    // becomes empty again).
    void setMirrorScreen(const QString& screenName);
    QString mirrorScreen() const;
    // The display there now is a mirrored monitor (not one made for the tablet).
    bool isMirroring() const;

    // A display was asked of the desktop and its answer has not come yet. A display asked for now would be
    // replaced by that one.
    bool isCreatingDisplay() const;

    // The next encoded frame is a keyframe of the current picture, sent at once even while the picture is
    // still: after a frame was dropped, and whenever a tablet (re)connects. Any thread.
    void requestKeyframe();

    // Where the display lies now, in global coordinates; empty without a display.
    std::optional<QRect> virtualDisplayBounds() const;

    // The tablet's touches, onto the display.
    bool pointAt(QPointF fraction) override;
    bool click() override;

  signals:
    void displayIDChanged();
    void mirrorScreenChanged();

  private:
    struct Private;
    std::unique_ptr<Private> m_d;
};

} // namespace velmora

#pragma once

#include "platform/ScreenCapture.h"

#include <QObject>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class DisplayConfiguration;

// One extra display the desktop made for the tablet, and everything about it: its place, its pictures and
// the pointer over it. The display exists while this object exists; destroying it removes the display.
// Main thread, except where said.
class DesktopDisplay : public QObject {
    Q_OBJECT

  public:
    using PictureCallback = std::function<void(const CapturedPicture&)>;

    // The desktop's identifier of the display (what its display list knows it by). Never 0.
    virtual uint32_t displayID() const = 0;
    // Where the display lies now, in global coordinates (origin at the top-left of the main display).
    // Empty once it has gone. Answered from what the desktop last said: no round trip.
    virtual QRect bounds() const = 0;

    // Starts the pictures: delivered on a capture thread, at most 60 a second, only when the picture or the
    // pointer over it changed (or one was forced); the first always comes. False with the reason when the
    // pictures cannot start.
    virtual bool startPictures(PictureCallback onPicture, QString* why) = 0;
    // No picture callback runs after this returns. Not from within the callback.
    virtual void stopPictures() = 0;
    // The next picture comes even if nothing changed (a newly linked tablet needs one). Any thread.
    virtual void forceNextPicture() = 0;

    // The pointer to a point of this display: x and y are fractions of its width and height, 1.0 being its
    // last pixel. False when the event could not be sent.
    virtual bool movePointer(QPointF fraction) = 0;
    // The left button, where the pointer is.
    virtual bool setButton(bool pressed) = 0;

    // Once ended: whether the display went with the compositor itself, which may come back (a restarted
    // Sway), so asking again for a display may help; false where the desktop's end is final.
    virtual bool desktopMayReturn() const { return false; }
    // Asks the desktop to draw the display at `scale` (2: everything twice as large, its logical size half
    // its pixels). The pictures keep their pixels and a pointer fraction stays that point of the display;
    // bounds() follows once the desktop reports the change. Returns at once: false when the desktop has no
    // scale of its own for this display (nothing changes), true when it was asked. A desktop that offers
    // only some scales takes the closest one and logs it.
    virtual bool setScale(double scale) {
        (void)scale;
        return false;
    }

  signals:
    // The desktop took the display away (switched off or removed by someone else, its session closed).
    // Emitted once; the object stays and is to be destroyed by its owner.
    void ended(const QString& reason);
    // The desktop stopped answering (a compositor that hangs): the display stays and its pictures wait.
    void stalled(const QString& why);
    // It answers again after a stall.
    void resumed();
};

// The pictures of one display through a ScreenCapture, as every desktop's display runs them: started, stopped
// and forced safely from the threads that do so.
class RunningPictures {
  public:
    ~RunningPictures() { stop(); }
    // Stops what runs, then starts the capture of the display: at most 60 pictures a second, with the
    // pointer. False with the reason when it cannot start.
    bool start(ScreenCapture& capture, uint32_t displayID, DesktopDisplay::PictureCallback onPicture,
               QString* why);
    // No picture callback runs after this returns.
    void stop();
    void force();

  private:
    std::mutex m_mutex;
    std::shared_ptr<CaptureStream> m_stream;
};

// The desktop Velmora extends: it makes displays and knows how its displays are arranged. One
// implementation per desktop, in its own folder under src/platform/.
class Desktop {
  public:
    virtual ~Desktop() = default;

    // "X11", "GNOME": for log lines.
    virtual QString name() const = 0;

    // Why no display came. retryable: the desktop did not answer in time (a compositor that hangs), so the
    // same request may well succeed later; a refusal the desktop did answer is not.
    struct Refusal {
        QString why;
        bool retryable = false;
    };
    using DisplayAnswer =
        std::function<void(std::unique_ptr<DesktopDisplay> display, const Refusal& refusal)>;
    // Asks for a display of exactly `size` pixels, right of the main display with top edges aligned. Returns
    // at once; the answer comes later on the main thread, never before this returns, and not once `context`
    // is gone: the display, with its bounds known, or null with a reason a user can act on.
    virtual void requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) = 0;

    // A monitor the desktop shows now, by the name the desktop knows it by (its connector: "HDMI-1").
    struct Screen {
        QString name;
        QRect bounds; // global coordinates
    };
    // The monitors that can be mirrored: lit ones, none of the displays made for the tablet.
    virtual std::vector<Screen> screens() { return {}; }
    // Asks for the pictures of the monitor called `screenName`, scaled to fit `size` with their aspect kept
    // (letterboxed), as a display whose pointer fractions are of that letterboxed picture: a point on a bar
    // moves nothing. Destroying the display leaves the monitor as it is; it ends when the monitor goes. The
    // answer comes as requestDisplay's does; an unknown name is refused with the names there are.
    virtual void requestMirror(const QString& screenName, QSize size, QObject* context, DisplayAnswer answer);

    // Removes what an earlier run left behind when it ended without releasing its displays. Returns how many.
    virtual int cleanupLeftovers() = 0;
    // The arrangement of the desktop's displays.
    virtual DisplayConfiguration& arrangement() = 0;
    // Whether its displays take a scale of their own (DesktopDisplay::setScale); for the Settings page,
    // which knows before any display exists.
    virtual bool scalesDisplays() const { return false; }

  protected:
    // "no screen is called X (screens: A, B)"
    QString unknownScreen(const QString& screenName);
    // For desktops that make a display at once: the answer on the context's next turn.
    static void answerLater(QObject* context, std::unique_ptr<DesktopDisplay> display, const Refusal& refusal,
                            DisplayAnswer answer);
};

} // namespace velmora

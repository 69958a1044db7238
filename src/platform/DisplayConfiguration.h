#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace velmora {

// One active display. Global coordinates: origin at the top-left of the main display, y downwards.
struct ActiveDisplay {
    uint32_t displayID = 0; // the system's identifier of the display
    QRect bounds;           // in global coordinates
    QSize pixelSize;        // of the display's current mode
    bool isMain = false;
    bool isBuiltin = false;
    QString name; // the system's name of the display (a connector name on X11)
};

// Why a change of the arrangement did not happen. On every failure nothing has changed.
enum class ArrangementFailure {
    None,          // applied
    Refused,       // the desktop answered and would not take the layout
    InvalidLayout, // a display that is not there, or a layout the desktop cannot hold
    NoAnswer,      // the desktop did not answer in time, or cannot be reached
};

struct ArrangementResult {
    ArrangementFailure failure = ArrangementFailure::None;
    QString why; // the desktop's own words, for the log; may be empty

    bool applied() const { return failure == ArrangementFailure::None; }
};

// "the system refused the change", with the desktop's words in brackets when it gave any.
QString describeArrangementResult(const ArrangementResult& result);

// The displays of the desktop and their arrangement. Main thread.
class DisplayConfiguration : public QObject {
    Q_OBJECT

  public:
    using Origins = std::map<uint32_t, QPoint>; // display → its top-left corner in global coordinates
    using Answer = std::function<void(const ArrangementResult&)>;

    // The active displays as the desktop last reported them (no round trip), main display first, at most
    // maxCount of them. Empty when the desktop never answered.
    virtual std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) const = 0;
    // Moves the displays to the origins together. Returns at once; the answer comes later on the main thread,
    // never before this returns, within the desktop's deadline, and not once `context` is gone. After a
    // success activeDisplays() already shows the new layout.
    virtual void applyOrigins(Origins origins, QObject* context, Answer answer) = 0;
    // Whether the system refuses layouts in which a display neither touches another along an edge nor
    // stays clear of overlapping it (Mutter does; X11 takes gaps).
    virtual bool requiresTouchingLayout() const { return false; }

  signals:
    // The desktop reported another layout (a display came, went or moved).
    void displaysChanged();

  protected:
    // For configurations that know the answer at once: it comes on the context's next turn.
    static void answerLater(QObject* context, const ArrangementResult& result, Answer answer);
};

} // namespace velmora

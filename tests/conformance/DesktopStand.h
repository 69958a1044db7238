#pragma once

#include "platform/Desktop.h"

#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// One backend's desktop on its test stand, as the conformance suite drives every backend the same way.
// Each backend's test folder registers its stand (ConformanceStand.cpp) with RegisterStand.
class DesktopStand {
  public:
    virtual ~DesktopStand() = default;

    virtual Desktop& desktop() = 0;
    // What a Qt client of the stand's display server needs (picture_client shows the suite's pictures).
    virtual QProcessEnvironment clientEnvironment() const = 0;
    // Takes the display away as its user would (the output switched off, the screen share stopped).
    virtual bool removeFromOutside(DesktopDisplay& display, QString* why) = 0;
    // False with the reason where the desktop offers its user no way to (the case is skipped and says why).
    virtual bool canRemoveFromOutside(QString* why) const {
        (void)why;
        return true;
    }
    // False with the reason where a released display stays (to be made the next one).
    virtual bool releaseRemoves(QString* why) const {
        (void)why;
        return true;
    }
    // The display's scale and logical size as the compositor itself reports them (read from it, not through
    // the backend). logicalLayout: the compositor lays monitors out by their logical size (pixels / scale).
    struct ReportedScale {
        double scale = 1;
        QSize logicalSize;
        bool logicalLayout = true;
    };
    // Null with the reason where the compositor does not report it (yet).
    virtual std::optional<ReportedScale> reportedScale(const DesktopDisplay& display, QString* why) {
        (void)display;
        *why = QStringLiteral("the desktop has no scale per display");
        return std::nullopt;
    }
    // Stops the compositor (SIGSTOP) as a hung one would, and lets it run again. False with the reason where
    // the backend cannot survive it (the case is skipped and says why).
    bool freeze(QString* why);
    void thaw();

  protected:
    // The compositor's process for freeze; 0 with the reason in cannotFreeze where there is none to stop.
    virtual qint64 compositorPid() const = 0;
    virtual QString cannotFreeze() const { return QStringLiteral("no compositor to stop"); }

  private:
    qint64 m_frozen = 0;
};

struct StandEntry {
    std::string name; // the test's parameter: "X11", "GNOME"
    // Null with the reason when the stand cannot start (the test skips; fails under VELMORA_REQUIRE_STANDS).
    std::function<std::unique_ptr<DesktopStand>(QString* why)> start;
};

// The stands registered in this binary, in registration order.
std::vector<StandEntry>& conformanceStands();

struct RegisterStand {
    explicit RegisterStand(StandEntry entry) { conformanceStands().push_back(std::move(entry)); }
};

} // namespace velmora::test

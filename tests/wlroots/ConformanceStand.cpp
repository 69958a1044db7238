// Sway's stand for the conformance suite: a private headless Sway, the client on its Wayland socket.
#include "DesktopStand.h"
#include "SwayStand.h"
#include "platform/DisplayConfiguration.h"
#include "platform/wlroots/SwayDesktop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVersionNumber>

namespace velmora::test {
namespace {

// Puts a real headless Sway behind the DesktopStand interface that the conformance suite works
// through. The registration at the bottom hands over start(), which brings up the compositor first
// and then opens the desktop on its sockets; a failure of either step gives a null stand. A
// display is known here by its ID while Sway's commands want an output name, so the arrangement is
// searched for the name before Sway is asked about that output or told to unplug it.
class SwayConformanceStand final : public DesktopStand {
  public:
    static std::unique_ptr<DesktopStand> start(QString* why) {
        auto stand = std::unique_ptr<SwayConformanceStand>(new SwayConformanceStand);
        stand->m_stand = SwayStand::start(why);
        if (!stand->m_stand) return nullptr;
        stand->m_desktop = wlroots::SwayDesktop::open(
            stand->m_stand->ipcSocket(), stand->m_stand->waylandSocket(), stand->m_stand->runtimeDir(), why);
        if (!stand->m_desktop) return nullptr;
        return stand;
    }
    ~SwayConformanceStand() override {
        // Thawing comes first, while compositorPid() and m_stand are still there to be used; the
        // desktop then goes before the Sway whose sockets it was opened on.
        thaw();
        m_desktop.reset();
        m_stand.reset();
    }

    Desktop& desktop() override { return *m_desktop; }
    QProcessEnvironment clientEnvironment() const override { return m_stand->clientEnvironment(); }
    // Sway 1.7 has no unplug, and switching a headless output off leaves it lit.
    bool canRemoveFromOutside(QString* why) const override {
        // Compared segment by segment as numbers: 1.10 passes as later than 1.8, where comparing
        // text would put it before.
        if (QVersionNumber::fromString(m_stand->version()) >= QVersionNumber(1, 8)) return true;
        *why = QStringLiteral("Sway %1 cannot take a headless output away").arg(m_stand->version());
        return false;
    }
    bool releaseRemoves(QString* why) const override { return canRemoveFromOutside(why); }
    // As the user unplugging the output.
    bool removeFromOutside(DesktopDisplay& display, QString* why) override {
        QString output;
        for (const ActiveDisplay& d : m_desktop->arrangement().activeDisplays())
            if (d.displayID == display.displayID()) output = d.name;
        if (output.isEmpty()) {
            *why = QStringLiteral("the display is not in the arrangement");
            return false;
        }
        const QByteArray answer = m_stand->command(QStringLiteral("output %1 unplug").arg(output));
        // The answer is searched as text, not parsed, so both spacings of the JSON have to be
        // accepted.
        if (!answer.contains("\"success\": true") && !answer.contains("\"success\":true")) {
            *why = QStringLiteral("swaymsg said: ") + QString::fromUtf8(answer);
            return false;
        }
        return true;
    }

    // From swaymsg's get_outputs: the output's scale and its rectangle in the layout.
    std::optional<ReportedScale> reportedScale(const DesktopDisplay& display, QString* why) override {
        QString output;
        for (const ActiveDisplay& d : m_desktop->arrangement().activeDisplays())
            if (d.displayID == display.displayID()) output = d.name;
        const QJsonArray outputs =
            QJsonDocument::fromJson(m_stand->command({}, QStringLiteral("get_outputs"))).array();
        for (const QJsonValue& value : outputs) {
            const QJsonObject o = value.toObject();
            // Without a name nothing may match: an entry lacking "name" reads as an empty string
            // and would equal the empty output.
            if (output.isEmpty() || o.value(QLatin1String("name")).toString() != output) continue;
            const QJsonObject rect = o.value(QLatin1String("rect")).toObject();
            ReportedScale reported;
            reported.scale = o.value(QLatin1String("scale")).toDouble();
            // The rectangle is in layout units, after scaling: a 1180x820 mode at scale 2 is
            // listed as 590x410.
            reported.logicalSize = QSize(rect.value(QLatin1String("width")).toInt(),
                                         rect.value(QLatin1String("height")).toInt());
            return reported;
        }
        *why = QStringLiteral("get_outputs lists no output %1").arg(output);
        return std::nullopt;
    }

  protected:
    qint64 compositorPid() const override { return m_stand->swayPid(); }

  private:
    SwayConformanceStand() = default;

    std::unique_ptr<SwayStand> m_stand;
    std::unique_ptr<wlroots::SwayDesktop> m_desktop;
};

// Constructed during static initialisation, before main() runs.
const RegisterStand registered({"Sway", &SwayConformanceStand::start});

} // namespace
} // namespace velmora::test

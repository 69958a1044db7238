// GNOME's stand for the conformance suite: a headless Mutter session of its own, the client on its
// compositor.
#include "DesktopStand.h"
#include "MutterStand.h"
#include "platform/mutter/CastSession.h"
#include "platform/mutter/GnomeDesktop.h"
#include "platform/mutter/MutterConnection.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmora::test {
namespace {

// Holds a chain in which each part needs the one before it: the settings directory, the Mutter
// session reading it, the connection to that session, and the desktop on that connection. start()
// builds it in this order or returns null with the reason in why.
class GnomeStand final : public DesktopStand {
  public:
    static std::unique_ptr<DesktopStand> start(QString* why) {
        auto stand = std::unique_ptr<GnomeStand>(new GnomeStand);
        // Monitors laid out by their logical size, as GNOME does with fractional scaling on: the layout in
        // which a scaled monitor's logical size is its pixels divided by its scale.
        const QString settings = stand->m_settings.filePath(QStringLiteral("glib-2.0/settings"));
        // GLib's keyfile backend looks for its file at glib-2.0/settings/keyfile below
        // XDG_CONFIG_HOME, which is pointed at this temporary directory further down.
        QFile keyfile(settings + QStringLiteral("/keyfile"));
        if (!QDir().mkpath(settings) || !keyfile.open(QIODevice::WriteOnly) ||
            keyfile.write("[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n") < 0) {
            *why = QStringLiteral("cannot write Mutter's settings");
            return nullptr;
        }
        // Writes out buffered data before Mutter starts and reads the file.
        keyfile.close();
        QProcessEnvironment mutterEnvironment;
        mutterEnvironment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        mutterEnvironment.insert(QStringLiteral("XDG_CONFIG_HOME"), stand->m_settings.path());
        stand->m_stand = MutterStand::start(why, mutterEnvironment);
        if (!stand->m_stand) return nullptr;
        stand->m_mutter = mutter::MutterConnection::open(
            {stand->m_stand->busAddress(), stand->m_stand->pipewireRemote()}, why);
        if (!stand->m_mutter) return nullptr;
        stand->m_desktop = std::make_unique<mutter::GnomeDesktop>(stand->m_mutter);
        return stand;
    }
    ~GnomeStand() override {
        // Runs while m_stand, which compositorPid() reads, is still there. After it the parts go
        // in the reverse of the order they were built, the session last.
        thaw();
        m_desktop.reset();
        m_mutter.reset();
        m_stand.reset();
    }

    Desktop& desktop() override { return *m_desktop; }
    QProcessEnvironment clientEnvironment() const override {
        QProcessEnvironment env = m_stand->environment();
        // Set after copying the session's variables, so the client uses Wayland whatever they
        // said.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        return env;
    }
    // As GNOME's "stop sharing": the display's remote-desktop session is stopped, over the connection that
    // owns it (Mutter refuses Stop from any other).
    bool removeFromOutside(DesktopDisplay& display, QString* why) override {
        const auto cast = m_mutter->castOf(display.displayID());
        if (!cast) {
            *why = QStringLiteral("the display has no cast");
            return false;
        }
        // Looks up the existing connection by name and opens no new one, which keeps the caller
        // the one that owns the session.
        QDBusConnection bus(cast->connectionName());
        const QDBusMessage answer = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), cast->remoteDesktopPath(),
            QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), QStringLiteral("Stop")));
        // Also covers a call that timed out, which Qt returns as an error message. True below
        // means that Stop was answered, no more.
        if (answer.type() != QDBusMessage::ReplyMessage) {
            *why = answer.errorMessage();
            return false;
        }
        return true;
    }

    // From DisplayConfig's GetCurrentState: the logical monitor's scale, and its size by the layout mode.
    std::optional<ReportedScale> reportedScale(const DesktopDisplay& display, QString* why) override {
        const auto cast = m_mutter->castOf(display.displayID());
        if (!cast) {
            *why = QStringLiteral("the display has no cast");
            return std::nullopt;
        }
        const std::optional<mutter::DisplayState> state = m_mutter->state(why);
        if (!state) return std::nullopt;
        const mutter::LogicalMonitorInfo* logical = state->logicalMonitorOf(cast->connector());
        const mutter::MonitorInfo* monitor = state->monitor(cast->connector());
        // Without a monitor there is no mode to ask for, so a null here covers both.
        const mutter::MonitorMode* mode = monitor ? state->currentMode(*monitor) : nullptr;
        if (!logical || !mode) {
            *why = QStringLiteral("monitor %1 is not in the layout").arg(cast->connector());
            return std::nullopt;
        }
        ReportedScale reported;
        reported.scale = logical->scale;
        reported.logicalLayout = state->layoutMode == 1;
        // In the logical layout 3840x2160 at scale 1.75 becomes 2194x1234, rounded from 2194.29
        // and 1234.29. In the other layout the size stays that of the mode, whatever the scale.
        reported.logicalSize = reported.logicalLayout ? QSize(qRound(mode->width / logical->scale),
                                                              qRound(mode->height / logical->scale))
                                                      : QSize(mode->width, mode->height);
        return reported;
    }

  protected:
    qint64 compositorPid() const override { return m_stand->mutterPid(); }

  private:
    GnomeStand() = default;

    // Declared first and so removed last, after the session that uses it as its configuration
    // directory is gone.
    QTemporaryDir m_settings;
    std::unique_ptr<MutterStand> m_stand;
    std::shared_ptr<mutter::MutterConnection> m_mutter;
    std::unique_ptr<mutter::GnomeDesktop> m_desktop;
};

// Built during static initialisation, which enters this stand under the name GNOME; start itself
// is only handed over here, not called.
const RegisterStand registered({"GNOME", &GnomeStand::start});

} // namespace
} // namespace velmora::test

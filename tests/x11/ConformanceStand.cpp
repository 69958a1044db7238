// The X11 desktop's stand for the conformance suite: a dummy Xorg of its own, the client on its display.
#include "DesktopStand.h"
#include "XServer.h"
#include "platform/DisplayConfiguration.h"
#include "platform/x11/X11Desktop.h"

#include <QProcess>
#include <QTemporaryDir>

namespace velmora::test {
namespace {

// Runs the conformance suite on X11 by starting a dummy Xorg, opening the X11 desktop on its
// display name and handing that desktop out through DesktopStand. The server has to come first,
// because the desktop, the client processes and xrandr all find it by that display name; teardown
// goes the other way. Registration during static initialisation passes start to the suite under
// the name X11.
class X11Stand final : public DesktopStand {
  public:
    // Returns null when either step fails, with why handed to both; the half-built stand then
    // cleans up after itself, as resetting an empty pointer does nothing.
    static std::unique_ptr<DesktopStand> start(QString* why) {
        auto stand = std::unique_ptr<X11Stand>(new X11Stand);
        stand->m_server = XServer::startDummyXorg(why);
        if (!stand->m_server) return nullptr;
        stand->m_desktop = x11::X11Desktop::open(stand->m_server->displayName(), why);
        if (!stand->m_desktop) return nullptr;
        return stand;
    }
    ~X11Stand() override {
        m_desktop.reset(); // its displays are released while the server still answers
        m_server.reset();
    }

    Desktop& desktop() override { return *m_desktop; }
    QProcessEnvironment clientEnvironment() const override {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_server->displayName());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("QT_NO_XDG_DESKTOP_PORTAL"), QStringLiteral("1"));
        // Without this a client would inherit the Wayland socket of the session the tests run in.
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }
    // As a user switching the output off with xrandr.
    bool removeFromOutside(DesktopDisplay& display, QString* why) override {
        QString output;
        // xrandr takes an output's name, so the display's ID is looked up in the current
        // arrangement first.
        for (const ActiveDisplay& d : m_desktop->arrangement().activeDisplays())
            if (d.displayID == display.displayID()) output = d.name;
        if (output.isEmpty()) {
            *why = QStringLiteral("the display is not in the arrangement");
            return false;
        }
        QProcess xrandr;
        xrandr.start(QStringLiteral("xrandr"), {QStringLiteral("--display"), m_server->displayName(),
                                                QStringLiteral("--output"), output, QStringLiteral("--off")});
        // A missing xrandr, one that takes over 10 seconds and a non-zero exit all count as
        // failure.
        if (!xrandr.waitForFinished(10000) || xrandr.exitCode() != 0) {
            *why = QStringLiteral("xrandr failed: ") + QString::fromLocal8Bit(xrandr.readAllStandardError());
            return false;
        }
        return true;
    }

  protected:
    // Not the server's: the desktop would hang with it.
    qint64 compositorPid() const override { return 0; }
    QString cannotFreeze() const override {
        return QStringLiteral(
            "the X11 desktop asks the X server on the main thread, so a stopped server holds "
            "it: not survivable there");
    }

  private:
    X11Stand() = default;

    QTemporaryDir m_runtime;
    std::unique_ptr<XServer> m_server;
    std::unique_ptr<x11::X11Desktop> m_desktop;
};

const RegisterStand registered({"X11", &X11Stand::start});

} // namespace
} // namespace velmora::test

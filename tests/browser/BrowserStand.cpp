// The stand for the browser tests, driven by them over standard input: a desktop (a dummy Xorg, or with the
// argument "gnome" a headless GNOME session: Mutter with PipeWire), the velmora binary with browser displays
// on, the picture client and a USB tablet, one command a line, one JSON answer a line. node --test starts
// one per test; the stand's C++ helpers stay the only ones.
//   start [ARG…]      velmora --headless --browser-displays on --browser-port P ARG…; answers the port and
//                     the pairing address it printed
//   restart           quits velmora and starts it again on the same settings and port; answers as start
//   plug, unplug      a simulated tablet attached over USB (usbmux-sim, velmora-device), and detached
//   pairing FROM      the first pairing address printed at output line FROM or later
//   line FROM TEXT    waits for an output line at FROM or later containing TEXT
//   display W H       waits for the virtual display of W x H; answers its place
//   show W H          the picture client shows the test pattern on the monitor of W x H
//   press             waits for a click on the picture client's window; answers where it landed
//   output            everything velmora wrote
//   config            velmora's XDG_CONFIG_HOME
// Each answer carries "lines", the output lines so far, for the next FROM.
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "MutterStand.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"
#include "platform/x11/X11DisplayConfiguration.h"
#ifdef VELMORA_BROWSER_STAND_GNOME
#include "platform/mutter/MutterConnection.h"
#include "platform/mutter/MutterDisplayConfiguration.h"
#endif

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <cstdio>
#include <iostream>
#include <string>

using namespace velmora;
using namespace velmora::test;

namespace {

class Stand {
  public:
    bool open(const QString& desktop, QString* why) {
        if (desktop == QStringLiteral("gnome") ? !openGnome(why) : !openX11(why)) return false;
        if (!m_mux.start({}, why)) return false;
        prepare(*m_velmora);
        return true;
    }

    QJsonObject run(const QString& line) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString command = words.value(0);
        QJsonObject answer = dispatch(command, words.mid(1));
        answer["lines"] = int(m_velmora->lines().size());
        return answer;
    }

  private:
    bool openX11(QString* why) {
        m_x = XServer::startDummyXorg(why);
        if (!m_x) return false;
        m_config = x11::X11DisplayConfiguration::open(m_x->displayName(), why);
        return m_config != nullptr;
    }

    bool openGnome(QString* why) {
#ifdef VELMORA_BROWSER_STAND_GNOME
        m_mutter = MutterStand::start(why);
        if (!m_mutter) return false;
        auto desktop =
            mutter::MutterConnection::open({m_mutter->busAddress(), m_mutter->pipewireRemote()}, why);
        if (!desktop) return false;
        auto config = std::make_unique<mutter::MutterDisplayConfiguration>(desktop);
        if (!waitUntil([&] { return config->state().has_value(); }, 10000)) {
            *why = QStringLiteral("no layout from Mutter");
            return false;
        }
        m_desktop = std::move(desktop);
        m_config = std::move(config);
        return true;
#else
        *why = QStringLiteral("this build has no GNOME desktop");
        return false;
#endif
    }

    void prepare(VelmoraProcess& velmora) {
        if (m_mutter) {
            // A GNOME Wayland session: no X display, the session's bus and its PipeWire.
            velmora.environment().remove("DISPLAY");
            velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
            velmora.environment().insert("DBUS_SESSION_BUS_ADDRESS", m_mutter->busAddress());
            velmora.environment().insert("PIPEWIRE_RUNTIME_DIR", m_mutter->runtimeDir());
        } else {
            velmora.environment().insert("DISPLAY", m_x->displayName());
        }
        velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + m_mux.socketPath());
    }

    // Quits velmora and starts it again with the same settings, certificate and port.
    QJsonObject restart() {
        if (m_velmora->stop() != 0) return failed("velmora did not quit cleanly\n" + m_velmora->output());
        auto next = std::make_unique<VelmoraProcess>();
        prepare(*next);
        next->environment().insert("XDG_CONFIG_HOME", m_velmora->configHome());
        m_previous = std::exchange(m_velmora, std::move(next));
        return launch();
    }

    // A simulated tablet over USB: it takes precedence over any browser.
    QJsonObject plug() {
        DeviceSim::Options options;
        options.unixEndpoint = true;
        options.args = {"--screen", "1024x768"};
        QString why;
        m_device = DeviceSim::start(options, &why);
        if (!m_device) return failed("no tablet: " + why);
        if (!m_mux.command("attach 5 2345=" + m_device->endpoint()).startsWith("ok"))
            return failed("no attach");
        return m_device->waitForEvent("connected", 15000) ? QJsonObject{{"ok", true}}
                                                          : failed("the tablet did not connect");
    }

    QJsonObject launch() {
        QString why;
        if (!m_velmora->start(m_arguments, &why) ||
            !m_velmora->waitForLine(literal("[App] Velmora is running headless"), 20000))
            return failed("velmora did not start: " + why + "\n" + m_velmora->output());
        return pairing(0);
    }

    QJsonObject dispatch(const QString& command, const QStringList& args) {
        if (command == "start") return start(args);
        if (command == "restart") return restart();
        if (command == "plug") return plug();
        if (command == "unplug")
            return m_mux.command("detach 5").startsWith("ok") ? QJsonObject{{"ok", true}}
                                                              : failed("no detach");
        if (command == "pairing") return pairing(args.value(0).toInt());
        if (command == "line") return waitLine(args.value(0).toInt(), args.mid(1).join(QLatin1Char(' ')));
        if (command == "display") return display(QSize(args.value(0).toInt(), args.value(1).toInt()));
        if (command == "show") return show(args.value(0), args.value(1));
        if (command == "press") return press();
        if (command == "output") return {{"ok", true}, {"output", m_velmora->output()}};
        if (command == "config") return {{"ok", true}, {"config", m_velmora->configHome()}};
        return failed("unknown command " + command);
    }

    static QJsonObject failed(const QString& why) {
        return {{"ok", false}, {"error", why}};
    }

    QJsonObject start(const QStringList& extra) {
        QTcpServer probe; // a free port for this stand
        probe.listen(QHostAddress::LocalHost);
        const int port = probe.serverPort();
        probe.close();
        m_arguments =
            QStringList{"--headless", "--browser-displays", "on", "--browser-port", QString::number(port)} +
            extra;
        QJsonObject answer = launch();
        answer["port"] = port;
        return answer;
    }

    QJsonObject pairing(int from) {
        static const QRegularExpression line(QStringLiteral("^Pair a browser: (https://\\S+)$"));
        const auto found = m_velmora->waitForLine(line, 20000, from);
        if (!found) return failed("no pairing address\n" + m_velmora->output());
        return {{"ok", true}, {"pairing", line.match(*found).captured(1)}};
    }

    QJsonObject waitLine(int from, const QString& text) {
        const auto found = m_velmora->waitForLine(literal(text), 30000, from);
        return found ? QJsonObject{{"ok", true}, {"line", *found}} : failed("no line: " + text);
    }

    QJsonObject display(QSize size) {
        std::optional<ActiveDisplay> made;
        if (!waitUntil([&] { return (made = virtualDisplayOfSize(*m_config, size)).has_value(); }, 30000))
            return failed(QStringLiteral("no display of %1x%2").arg(size.width()).arg(size.height()));
        const QRect b = made->bounds;
        return {{"ok", true}, {"x", b.x()}, {"y", b.y()}, {"width", b.width()}, {"height", b.height()}};
    }

    QJsonObject show(const QString& width, const QString& height) {
        const QString program = QStringLiteral(VELMORA_PICTURE_CLIENT);
        const QStringList arguments{"window", width, height};
        if (m_mutter) {
            m_client = std::make_unique<StandClient>(*m_mutter, program, arguments, true);
        } else {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("DISPLAY", m_x->displayName());
            env.insert("QT_QPA_PLATFORM", "xcb");
            m_client = std::make_unique<StandClient>(env, program, arguments);
        }
        return m_client->waitForLine("SHOWN") ? QJsonObject{{"ok", true}}
                                              : failed("the picture did not show");
    }

    // "PRESS x y" from the picture client: where in its window a click landed.
    QJsonObject press() {
        if (!m_client) return failed("no picture shown");
        const std::optional<QString> line = m_client->waitForLine(QStringLiteral("PRESS"), 7000);
        const QStringList parts = line ? line->split(QLatin1Char(' ')) : QStringList();
        if (parts.size() != 3) return failed("no click reached the window");
        return {{"ok", true}, {"x", parts[1].toDouble()}, {"y", parts[2].toDouble()}};
    }

    std::unique_ptr<XServer> m_x;
    std::unique_ptr<MutterStand> m_mutter;
#ifdef VELMORA_BROWSER_STAND_GNOME
    std::shared_ptr<mutter::MutterConnection> m_desktop;
#endif
    std::unique_ptr<DisplayConfiguration> m_config;
    std::unique_ptr<VelmoraProcess> m_velmora = std::make_unique<VelmoraProcess>();
    std::unique_ptr<VelmoraProcess> m_previous; // a restarted velmora's: its folders stay
    QStringList m_arguments;
    std::unique_ptr<StandClient> m_client;
    UsbmuxSim m_mux;
    std::unique_ptr<DeviceSim> m_device;
};

void say(const QJsonObject& object) {
    std::fputs((QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n').constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Stand stand;
    QString why;
    if (!stand.open(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("x11"), &why)) {
        say({{"unavailable", why}});
        return 77;
    }
    say({{"ready", true}});
    // Commands are read between turns of the event loop, so the stand's processes go on meanwhile.
    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string line;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        if (!std::getline(std::cin, line)) {
            QCoreApplication::quit();
            return;
        }
        input.setEnabled(false);
        say(stand.run(QString::fromStdString(line)));
        input.setEnabled(true);
    });
    return app.exec();
}

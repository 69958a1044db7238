#pragma once

#include "core/TouchSurface.h"
#include "display/DisplayScale.h"

#include <QObject>
#include <QSettings>
#include <memory>
#include <optional>

namespace lirakit {
class UsbHub;
}
class QQmlApplicationEngine;
class QQuickWindow;

namespace velmora {

namespace browser {
class BrowserLinkProvider;
}
namespace account {
class AuthManager;
class FirebaseApp;
} // namespace account

class AppSettings;
class BrowserPairing;
class ConnectionManager;
class DisplayArrangement;
class Desktop;
class Autostart;
class TrayIcon;
class VirtualDisplayManager;
class WiFiTrust;

// The root of the object graph: makes the managers, keeps them for the life of the process and wires
// them so the link and the display pipeline work together without knowing each other. Headless, it
// runs the same wiring without tray or window.
class Application : public QObject, private TouchSurface {
    Q_OBJECT
  public:
    struct Options {
        bool headless = false;
        QString xDisplay;      // empty: $DISPLAY
        QStringList trustWiFi; // WiFi tablets to trust before the link starts (--trust-wifi)
        QString backend;       // a registered backend's id; empty: chosen from the session
        // --bitrate (Mbit/s) and --fps, in range already; kept in the settings. 0: as the settings say.
        int bitRate = 0;
        int frameRateCap = 0;
        // --scale: how large the desktop draws on the tablet, kept in the settings; unset: as they say.
        std::optional<DisplayScaleChoice> displayScale;
        // --mirror: the monitor to mirror, kept in the settings; "" and unset: as the settings say.
        std::optional<QString> mirrorScreen;
        // --browser-displays and --browser-port, kept in the settings; unset: as the settings say.
        std::optional<bool> browserDisplays;
        int browserPort = 0;
        // --browser-pairing-lifetime, for tests: pairing addresses expire sooner; 0: the usual two minutes.
        int browserPairingLifetimeS = 0;
    };

    explicit Application(Options options, QObject* parent = nullptr);
    ~Application() override;

    // Makes the managers: connection manager, display manager, menu bar manager. False with the
    // reason when no desktop this build has can serve the session, or it cannot be reached.
    bool construct(QString* why);
    // The monitors the desktop this session gets could mirror, one "NAME WxH+X+Y" line each; false with the
    // reason when no desktop can be reached. Makes nothing else.
    bool listScreens(QStringList* lines, QString* why);
    // Wires the callbacks, makes the tray icon and the window; the window comes forward 0.5 s later.
    void start();

    ConnectionManager* connectionManager() const { return m_connectionManager.get(); }
    VirtualDisplayManager* displayManager() const { return m_displayManager.get(); }
    TrayIcon* trayIcon() const { return m_trayIcon.get(); }
    AppSettings* settings() const { return m_appSettings.get(); }
    WiFiTrust* wifiTrust() const { return m_wifiTrust.get(); }
    DisplayArrangement* arrangement() const { return m_arrangement.get(); }
    QQuickWindow* mainWindow() const;

    // Brings the main window forward (a later launch, the tray's "Show Window"), making its scene first when
    // it has none: the views exist only while the window is open.
    Q_INVOKABLE void showMainWindow();

  private:
    // The link's touches, to the display manager made after it.
    bool pointAt(QPointF fraction) override;
    bool click() override;
    void createMainWindow();
    // A closed window's scene, engine and views go, and the memory they held goes back to the system.
    void releaseMainWindow();
    bool constructPlatform(QString* why);
    // The connection manager and its providers; the browsers' provider when browser displays are on.
    browser::BrowserLinkProvider* constructLink();
    // The display manager, following the settings, wired to the link.
    void constructDisplay(browser::BrowserLinkProvider* browserLinks);
    // The window's pairing card and remembered browsers, with or without a running provider.
    void wireBrowserPairing(browser::BrowserLinkProvider* provider);

    Options m_options;
    QSettings m_defaults; // under the names set on the application
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<Autostart> m_autostart;
    std::unique_ptr<AppSettings> m_appSettings;
    std::unique_ptr<WiFiTrust> m_wifiTrust;
    // Reads the browser provider, which the connection manager owns: released before it (~Application).
    std::unique_ptr<BrowserPairing> m_browserPairing;

    std::unique_ptr<lirakit::UsbHub> m_usbHub; // outlives the connection manager, which uses it
    std::unique_ptr<ConnectionManager> m_connectionManager;
    std::unique_ptr<VirtualDisplayManager> m_displayManager;
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::unique_ptr<DisplayArrangement> m_arrangement;
    std::unique_ptr<account::FirebaseApp> m_firebase; // null when the settings file names no project
    std::unique_ptr<account::AuthManager> m_authManager;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
};

} // namespace velmora

#include "Application.h"

#include "AppSettings.h"
#include "Autostart.h"
#include "BrowserPairing.h"
#include "DisplayArrangement.h"
#include "StreamWiring.h"
#include "TrayIcon.h"
#include "account/AuthManager.h"
#include "account/FirebaseApp.h"
#include "browser/BrowserLinkProvider.h"
#include "core/Log.h"
#include "display/VirtualDisplayManager.h"
#include "link/ConnectionManager.h"
#include "platform/Desktop.h"
#include "platform/DesktopChoice.h"
#include "usb/UsbLinkProvider.h"
#include "wifi/WiFiLinkProvider.h"
#include "wifi/WiFiTrust.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <lirakit/UsbHub.h>
#include <malloc.h>

namespace velmora {

namespace {
constexpr int kActivationDelayMs = 500;
} // namespace

Application::Application(Options options, QObject* parent) : QObject(parent), m_options(std::move(options)) {}

Application::~Application() {
    // The window and the tray read the managers: they go first.
    m_engine.reset();
    m_trayIcon.reset();
    m_arrangement.reset();
    m_browserPairing.reset();
    // Its destructor stops the capture thread before the callbacks that point at the link go.
    m_displayManager.reset();
    m_connectionManager.reset();
}

bool Application::pointAt(QPointF fraction) {
    // Touches land on the virtual display; before the display manager exists there is none.
    return m_displayManager && m_displayManager->pointAt(fraction);
}

bool Application::click() {
    return m_displayManager && m_displayManager->click();
}

bool Application::constructPlatform(QString* why) {
    const DesktopRegistry& registry = desktopRegistry();
    qCInfo(lcApp).noquote() << QStringLiteral("[App] Desktops built in: ") + builtDesktopsText(registry);
    SessionFacts facts;
    facts.sessionType = qEnvironmentVariable("XDG_SESSION_TYPE");
    facts.xDisplay = m_options.xDisplay.isEmpty() ? qEnvironmentVariable("DISPLAY") : m_options.xDisplay;
    facts.environment = QProcessEnvironment::systemEnvironment();
    DesktopChoice choice = chooseDesktop(registry, m_options.backend, facts);
    if (!choice.backend) {
        *why = choice.why;
        return false;
    }
    m_desktop = choice.backend->open(facts, std::move(choice.probed), why);
    return m_desktop != nullptr;
}

bool Application::listScreens(QStringList* lines, QString* why) {
    if (!m_desktop && !constructPlatform(why)) return false;
    // A desktop that tells its layout later (GNOME) has it after a turn or two of the event loop; this runs
    // before the application's loop, so it is given one here, for as long as a desktop has to answer.
    if (m_desktop->arrangement().activeDisplays().empty()) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        connect(&m_desktop->arrangement(), &DisplayConfiguration::displaysChanged, &loop, &QEventLoop::quit);
        connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(5000);
        loop.exec();
    }
    for (const Desktop::Screen& screen : m_desktop->screens())
        *lines << QStringLiteral("%1 %2x%3+%4+%5")
                      .arg(screen.name)
                      .arg(screen.bounds.width())
                      .arg(screen.bounds.height())
                      .arg(screen.bounds.x())
                      .arg(screen.bounds.y());
    return true;
}

bool Application::construct(QString* why) {
    if (!constructPlatform(why)) return false;
    if (const int leftovers = m_desktop->cleanupLeftovers(); leftovers > 0)
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Removed %1 virtual display(s) left by an earlier run").arg(leftovers);

    m_autostart = std::make_unique<Autostart>();
    m_appSettings = std::make_unique<AppSettings>(&m_defaults, m_autostart.get());

    // WiFi tablets the user connected to before, and any named on the command line.
    m_wifiTrust = std::make_unique<WiFiTrust>(&m_defaults);
    for (const QString& name : m_options.trustWiFi) {
        m_wifiTrust->trust(name);
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Trusting the WiFi device ") + name;
    }

    // 1. The link: listening for tablets starts here, before any window exists.
    browser::BrowserLinkProvider* browserLinks = constructLink();
    // 2. The display pipeline.
    constructDisplay(browserLinks);

    // 3. The tray (not when headless: no desktop to show it on).
    if (!m_options.headless) m_trayIcon = std::make_unique<TrayIcon>(m_autostart.get());
    return true;
}

browser::BrowserLinkProvider* Application::constructLink() {
    // USB first: a USB link ends a WiFi one.
    m_usbHub = std::make_unique<lirakit::UsbHub>();
    auto clock = std::make_shared<SystemClock>();
    ConnectionDependencies deps;
    deps.clock = clock;
    deps.providers.push_back(std::make_unique<UsbLinkProvider>(*m_usbHub, clock));
    deps.providers.push_back(
        std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{{}, m_wifiTrust.get(), clock}));
    // Browsers last: any tablet takes precedence over a page.
    browser::BrowserLinkProvider* browserLinks = nullptr;
    if (m_options.browserDisplays) m_appSettings->setBrowserDisplays(*m_options.browserDisplays);
    if (m_options.browserPort > 0) m_appSettings->setBrowserPort(m_options.browserPort);
    if (m_appSettings->browserDisplays()) {
        browser::BrowserLinkProvider::Dependencies browserDeps;
        browserDeps.settings = &m_defaults;
        browserDeps.configFolder = QFileInfo(m_defaults.fileName()).absolutePath();
        browserDeps.port = quint16(m_appSettings->browserPort());
        browserDeps.clock = clock;
        if (m_options.browserPairingLifetimeS > 0)
            browserDeps.pairingLifetimeMs = qint64(m_options.browserPairingLifetimeS) * 1000;
        auto provider = std::make_unique<browser::BrowserLinkProvider>(std::move(browserDeps));
        browserLinks = provider.get();
        deps.providers.push_back(std::move(provider));
    }
    deps.touches = this;
    m_connectionManager = std::make_unique<ConnectionManager>(std::move(deps));
    m_usbHub->keepListening();
    return browserLinks;
}

void Application::constructDisplay(browser::BrowserLinkProvider* browserLinks) {
    DisplayPlatform platform;
    platform.desktop = m_desktop.get();
    platform.defaults = &m_defaults;
    m_displayManager = std::make_unique<VirtualDisplayManager>(
        kAssumedTabletScreen.width, kAssumedTabletScreen.height, QStringLiteral("Velmora iPad"), platform,
        linkFrameSink(*m_connectionManager));
    AppSettings* settings = m_appSettings.get();
    // The stream's quality follows the settings, live: the link stays up.
    if (m_options.bitRate > 0) settings->setBitRate(m_options.bitRate);
    if (m_options.frameRateCap > 0) settings->setFrameRateCap(m_options.frameRateCap);
    m_displayManager->setBitRate(settings->bitRate());
    m_displayManager->setFrameRateCap(settings->frameRateCap());
    VirtualDisplayManager* display = m_displayManager.get();
    connect(settings, &AppSettings::bitRateChanged, display,
            [settings, display] { display->setBitRate(settings->bitRate()); });
    connect(settings, &AppSettings::frameRateCapChanged, display,
            [settings, display] { display->setFrameRateCap(settings->frameRateCap()); });
    // The display's scale follows the settings, live, where the desktop has one per display.
    if (!m_desktop->scalesDisplays())
        settings->setDisplayScaleUnavailable(
            QStringLiteral("%1 has no scale per display: the tablet's display stays at 100 %.")
                .arg(m_desktop->name()));
    if (m_options.displayScale) settings->setDisplayScaleChoice(*m_options.displayScale);
    display->setDisplayScale(settings->displayScaleChoice());
    connect(settings, &AppSettings::displayScaleChanged, display,
            [settings, display] { display->setDisplayScale(settings->displayScaleChoice()); });
    // Extend or Mirror follows the settings, live; a fallback to Extend is kept there too.
    settings->setScreenLister([desktop = m_desktop.get()] {
        QStringList names;
        for (const Desktop::Screen& screen : desktop->screens())
            names << screen.name;
        return names;
    });
    if (m_options.mirrorScreen) settings->setMirrorScreen(*m_options.mirrorScreen);
    display->setMirrorScreen(settings->mirrorScreen());
    connect(settings, &AppSettings::mirrorScreenChanged, display,
            [settings, display] { display->setMirrorScreen(settings->mirrorScreen()); });
    connect(display, &VirtualDisplayManager::mirrorScreenChanged, settings,
            [settings, display] { settings->setMirrorScreen(display->mirrorScreen()); });
    wireStream(*m_connectionManager, *m_displayManager, [settings] { return settings->autoCreateDisplay(); });
    if (browserLinks)
        connect(browserLinks, &browser::BrowserLinkProvider::keyframeWanted, display,
                [display] { display->requestKeyframe(); });
    wireBrowserPairing(browserLinks);
}

void Application::wireBrowserPairing(browser::BrowserLinkProvider* provider) {
    m_browserPairing = std::make_unique<BrowserPairing>(&m_defaults, provider);
    // The count on the Settings page and the list below it read the same keys: either change shows in both.
    AppSettings* settings = m_appSettings.get();
    BrowserPairing* pairing = m_browserPairing.get();
    connect(pairing, &BrowserPairingStatus::browsersChanged, settings, &AppSettings::syncRememberedBrowsers);
    connect(settings, &SettingsStatus::rememberedBrowsersChanged, pairing, &BrowserPairing::reload);
}

void Application::start() {
    // 1. The account session, before anything else.
    QString accountOff;
    m_firebase = account::FirebaseApp::fromSettingsFile(&accountOff);
    m_authManager = std::make_unique<account::AuthManager>(&m_defaults);
    m_authManager->configure(m_firebase.get(), accountOff);

    ConnectionManager* link = m_connectionManager.get();
    VirtualDisplayManager* display = m_displayManager.get();

    // Hand the managers to the tray; its icon follows them.
    if (m_trayIcon) {
        m_trayIcon->setManagers(link, display);
        connect(m_trayIcon.get(), &TrayIcon::showMainWindowRequested, this, &Application::showMainWindow);
    }

    // Without a window the log is the only place the link state shows.
    if (m_options.headless) {
        // Read one turn later: the transport is set right after the link comes up.
        connect(link, &ConnectionManager::isConnectedChanged, this, [link] {
            QMetaObject::invokeMethod(
                link,
                [link] {
                    qCInfo(lcApp).noquote()
                        << (link->isConnected()
                                ? QStringLiteral("[App] Link up over %1").arg(link->connectionTypeText())
                                : QStringLiteral("[App] Link down: idle"));
                },
                Qt::QueuedConnection);
        });
    }

    // The tray icon comes once the link and the display are wired.
    if (m_trayIcon) m_trayIcon->createStatusItem();

    if (m_options.headless) return;
    // A mirrored monitor is the user's own: not the tablet's display on the map, and never placed as one.
    m_arrangement = std::make_unique<DisplayArrangement>(&m_desktop->arrangement(), &m_defaults, [display] {
        return display->isMirroring() ? 0u : display->displayID();
    });
    QTimer::singleShot(kActivationDelayMs, this, &Application::showMainWindow);
}

void Application::createMainWindow() {
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Where the application's QML module lives in the resources (not a default import path in Qt 6.4).
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The panel keeps an engine of its own: this one goes whenever the window closes.
    // Typed as the views declare them.
    m_engine->setInitialProperties({
        {QStringLiteral("connectionManager"), QVariant::fromValue<LinkStatus*>(m_connectionManager.get())},
        {QStringLiteral("displayManager"), QVariant::fromValue<DisplayStatus*>(m_displayManager.get())},
        {QStringLiteral("trayIcon"), QVariant::fromValue(m_trayIcon.get())},
        {QStringLiteral("arrangement"), QVariant::fromValue<ArrangementStatus*>(m_arrangement.get())},
        {QStringLiteral("settings"), QVariant::fromValue<SettingsStatus*>(m_appSettings.get())},
        {QStringLiteral("wifiTrust"), QVariant::fromValue(m_wifiTrust.get())},
        {QStringLiteral("browserPairing"),
         QVariant::fromValue<BrowserPairingStatus*>(m_browserPairing.get())},
        {QStringLiteral("account"), QVariant::fromValue<account::AccountStatus*>(m_authManager.get())},
    });
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Velmora/qml/Main.qml")));
    QQuickWindow* window = mainWindow();
    if (!window) {
        qCInfo(lcApp).noquote() << QStringLiteral("[App] The main window could not be loaded");
        return;
    }
    // Hidden by its close button, by the tray or by the desktop: released once the close is through.
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible)
            QTimer::singleShot(0, this, [this] {
                if (QQuickWindow* w = mainWindow(); w && !w->isVisible()) releaseMainWindow();
            });
    });
}

void Application::releaseMainWindow() {
    // Streaming 2048 x 1536 (bench/memory): 115 MiB with the window open, 110 closed, 92 for a process that
    // never opened it. What stays after a close is library code paged in (13 MiB of clean file pages) and
    // Qt's font and type data (5 MiB); reopening and closing again takes it back to the same figures.
    m_engine.reset();
    // Freed blocks stay with the allocator unless handed back.
    malloc_trim(0);
}

QQuickWindow* Application::mainWindow() const {
    if (!m_engine || m_engine->rootObjects().isEmpty()) return nullptr;
    return qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
}

void Application::showMainWindow() {
    if (m_options.headless) return;
    if (!mainWindow()) createMainWindow();
    QQuickWindow* window = mainWindow();
    if (!window) return;
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace velmora

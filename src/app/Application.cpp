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

Application::Application(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

Application::~Application() {
    // The window and the tray read the managers: they go first.
    engine_.reset();
    trayIcon_.reset();
    arrangement_.reset();
    browserPairing_.reset();
    // Its destructor stops the capture thread before the callbacks that point at the link go.
    displayManager_.reset();
    connectionManager_.reset();
}

bool Application::pointAt(QPointF fraction) {
    // Touches land on the virtual display; before the display manager exists there is none.
    return displayManager_ && displayManager_->pointAt(fraction);
}

bool Application::click() {
    return displayManager_ && displayManager_->click();
}

bool Application::constructPlatform(QString* why) {
    const DesktopRegistry& registry = desktopRegistry();
    qCInfo(lcApp).noquote() << QStringLiteral("[App] Desktops built in: ") + builtDesktopsText(registry);
    SessionFacts facts;
    facts.sessionType = qEnvironmentVariable("XDG_SESSION_TYPE");
    facts.xDisplay = options_.xDisplay.isEmpty() ? qEnvironmentVariable("DISPLAY") : options_.xDisplay;
    facts.environment = QProcessEnvironment::systemEnvironment();
    DesktopChoice choice = chooseDesktop(registry, options_.backend, facts);
    if (!choice.backend) {
        *why = choice.why;
        return false;
    }
    desktop_ = choice.backend->open(facts, std::move(choice.probed), why);
    return desktop_ != nullptr;
}

bool Application::listScreens(QStringList* lines, QString* why) {
    if (!desktop_ && !constructPlatform(why)) return false;
    // A desktop that tells its layout later (GNOME) has it after a turn or two of the event loop; this runs
    // before the application's loop, so it is given one here, for as long as a desktop has to answer.
    if (desktop_->arrangement().activeDisplays().empty()) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        connect(&desktop_->arrangement(), &DisplayConfiguration::displaysChanged, &loop, &QEventLoop::quit);
        connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(5000);
        loop.exec();
    }
    for (const Desktop::Screen& screen : desktop_->screens())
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
    if (const int leftovers = desktop_->cleanupLeftovers(); leftovers > 0)
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Removed %1 virtual display(s) left by an earlier run").arg(leftovers);

    autostart_ = std::make_unique<Autostart>();
    appSettings_ = std::make_unique<AppSettings>(&defaults_, autostart_.get());

    // WiFi tablets the user connected to before, and any named on the command line.
    wifiTrust_ = std::make_unique<WiFiTrust>(&defaults_);
    for (const QString& name : options_.trustWiFi) {
        wifiTrust_->trust(name);
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Trusting the WiFi device ") + name;
    }

    // 1. The link: listening for tablets starts here, before any window exists.
    browser::BrowserLinkProvider* browserLinks = constructLink();
    // 2. The display pipeline.
    constructDisplay(browserLinks);

    // 3. The tray (not when headless: no desktop to show it on).
    if (!options_.headless) trayIcon_ = std::make_unique<TrayIcon>(autostart_.get());
    return true;
}

browser::BrowserLinkProvider* Application::constructLink() {
    // USB first: a USB link ends a WiFi one.
    usbHub_ = std::make_unique<lirakit::UsbHub>();
    auto clock = std::make_shared<SystemClock>();
    ConnectionDependencies deps;
    deps.clock = clock;
    deps.providers.push_back(std::make_unique<UsbLinkProvider>(*usbHub_, clock));
    deps.providers.push_back(
        std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{{}, wifiTrust_.get(), clock}));
    // Browsers last: any tablet takes precedence over a page.
    browser::BrowserLinkProvider* browserLinks = nullptr;
    if (options_.browserDisplays) appSettings_->setBrowserDisplays(*options_.browserDisplays);
    if (options_.browserPort > 0) appSettings_->setBrowserPort(options_.browserPort);
    if (appSettings_->browserDisplays()) {
        browser::BrowserLinkProvider::Dependencies browserDeps;
        browserDeps.settings = &defaults_;
        browserDeps.configFolder = QFileInfo(defaults_.fileName()).absolutePath();
        browserDeps.port = quint16(appSettings_->browserPort());
        browserDeps.clock = clock;
        if (options_.browserPairingLifetimeS > 0)
            browserDeps.pairingLifetimeMs = qint64(options_.browserPairingLifetimeS) * 1000;
        auto provider = std::make_unique<browser::BrowserLinkProvider>(std::move(browserDeps));
        browserLinks = provider.get();
        deps.providers.push_back(std::move(provider));
    }
    deps.touches = this;
    connectionManager_ = std::make_unique<ConnectionManager>(std::move(deps));
    usbHub_->keepListening();
    return browserLinks;
}

void Application::constructDisplay(browser::BrowserLinkProvider* browserLinks) {
    DisplayPlatform platform;
    platform.desktop = desktop_.get();
    platform.defaults = &defaults_;
    displayManager_ = std::make_unique<VirtualDisplayManager>(
        kAssumedTabletScreen.width, kAssumedTabletScreen.height, QStringLiteral("Velmora iPad"), platform,
        linkFrameSink(*connectionManager_));
    AppSettings* settings = appSettings_.get();
    // The stream's quality follows the settings, live: the link stays up.
    if (options_.bitRate > 0) settings->setBitRate(options_.bitRate);
    if (options_.frameRateCap > 0) settings->setFrameRateCap(options_.frameRateCap);
    displayManager_->setBitRate(settings->bitRate());
    displayManager_->setFrameRateCap(settings->frameRateCap());
    VirtualDisplayManager* display = displayManager_.get();
    connect(settings, &AppSettings::bitRateChanged, display,
            [settings, display] { display->setBitRate(settings->bitRate()); });
    connect(settings, &AppSettings::frameRateCapChanged, display,
            [settings, display] { display->setFrameRateCap(settings->frameRateCap()); });
    // The display's scale follows the settings, live, where the desktop has one per display.
    if (!desktop_->scalesDisplays())
        settings->setDisplayScaleUnavailable(
            QStringLiteral("%1 has no scale per display: the tablet's display stays at 100 %.")
                .arg(desktop_->name()));
    if (options_.displayScale) settings->setDisplayScaleChoice(*options_.displayScale);
    display->setDisplayScale(settings->displayScaleChoice());
    connect(settings, &AppSettings::displayScaleChanged, display,
            [settings, display] { display->setDisplayScale(settings->displayScaleChoice()); });
    // Extend or Mirror follows the settings, live; a fallback to Extend is kept there too.
    settings->setScreenLister([desktop = desktop_.get()] {
        QStringList names;
        for (const Desktop::Screen& screen : desktop->screens())
            names << screen.name;
        return names;
    });
    if (options_.mirrorScreen) settings->setMirrorScreen(*options_.mirrorScreen);
    display->setMirrorScreen(settings->mirrorScreen());
    connect(settings, &AppSettings::mirrorScreenChanged, display,
            [settings, display] { display->setMirrorScreen(settings->mirrorScreen()); });
    connect(display, &VirtualDisplayManager::mirrorScreenChanged, settings,
            [settings, display] { settings->setMirrorScreen(display->mirrorScreen()); });
    wireStream(*connectionManager_, *displayManager_, [settings] { return settings->autoCreateDisplay(); });
    if (browserLinks)
        connect(browserLinks, &browser::BrowserLinkProvider::keyframeWanted, display,
                [display] { display->requestKeyframe(); });
    wireBrowserPairing(browserLinks);
}

void Application::wireBrowserPairing(browser::BrowserLinkProvider* provider) {
    browserPairing_ = std::make_unique<BrowserPairing>(&defaults_, provider);
    // The count on the Settings page and the list below it read the same keys: either change shows in both.
    AppSettings* settings = appSettings_.get();
    BrowserPairing* pairing = browserPairing_.get();
    connect(pairing, &BrowserPairingStatus::browsersChanged, settings, &AppSettings::syncRememberedBrowsers);
    connect(settings, &SettingsStatus::rememberedBrowsersChanged, pairing, &BrowserPairing::reload);
}

void Application::start() {
    // 1. The account session, before anything else.
    QString accountOff;
    firebase_ = account::FirebaseApp::fromSettingsFile(&accountOff);
    authManager_ = std::make_unique<account::AuthManager>(&defaults_);
    authManager_->configure(firebase_.get(), accountOff);

    ConnectionManager* link = connectionManager_.get();
    VirtualDisplayManager* display = displayManager_.get();

    // Hand the managers to the tray; its icon follows them.
    if (trayIcon_) {
        trayIcon_->setManagers(link, display);
        connect(trayIcon_.get(), &TrayIcon::showMainWindowRequested, this, &Application::showMainWindow);
    }

    // Without a window the log is the only place the link state shows.
    if (options_.headless) {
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
    if (trayIcon_) trayIcon_->createStatusItem();

    if (options_.headless) return;
    // A mirrored monitor is the user's own: not the tablet's display on the map, and never placed as one.
    arrangement_ = std::make_unique<DisplayArrangement>(&desktop_->arrangement(), &defaults_, [display] {
        return display->isMirroring() ? 0u : display->displayID();
    });
    QTimer::singleShot(kActivationDelayMs, this, &Application::showMainWindow);
}

void Application::createMainWindow() {
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // Where the application's QML module lives in the resources (not a default import path in Qt 6.4).
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The popover keeps an engine of its own: this one goes whenever the window closes.
    // Typed as the views declare them.
    engine_->setInitialProperties({
        {QStringLiteral("connectionManager"), QVariant::fromValue<LinkStatus*>(connectionManager_.get())},
        {QStringLiteral("displayManager"), QVariant::fromValue<DisplayStatus*>(displayManager_.get())},
        {QStringLiteral("trayIcon"), QVariant::fromValue(trayIcon_.get())},
        {QStringLiteral("arrangement"), QVariant::fromValue<ArrangementStatus*>(arrangement_.get())},
        {QStringLiteral("settings"), QVariant::fromValue<SettingsStatus*>(appSettings_.get())},
        {QStringLiteral("wifiTrust"), QVariant::fromValue(wifiTrust_.get())},
        {QStringLiteral("browserPairing"), QVariant::fromValue<BrowserPairingStatus*>(browserPairing_.get())},
        {QStringLiteral("account"), QVariant::fromValue<account::AccountStatus*>(authManager_.get())},
    });
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Velmora/qml/Main.qml")));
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
    engine_.reset();
    // Freed blocks stay with the allocator unless handed back.
    malloc_trim(0);
}

QQuickWindow* Application::mainWindow() const {
    if (!engine_ || engine_->rootObjects().isEmpty()) return nullptr;
    return qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
}

void Application::showMainWindow() {
    if (options_.headless) return;
    if (!mainWindow()) createMainWindow();
    QQuickWindow* window = mainWindow();
    if (!window) return;
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace velmora

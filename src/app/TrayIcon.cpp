/*
 * Shows the state of the link and the display as a tray icon, with a QML panel and a context menu
 * to act on it. Signals from the two managers pass through updateStatusIcon to a queued
 * applyStatusIcon, which picks the symbol and redraws when it differs. The panel is built at its
 * first showing and reused, the menu is built for each opening. The panel gets the managers known
 * at that first showing, so setManagers has to come before it.
 */
#include "TrayIcon.h"

#include "Autostart.h"
#include "core/Log.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>

namespace velmora {

namespace {
const QString kCapturing = QStringLiteral("rectangle.on.rectangle.fill");
const QString kConnected = QStringLiteral("rectangle.on.rectangle");
const QString kIdle = QStringLiteral("rectangle.on.rectangle.slash");

QString checkMarkLine(bool on, const QString& onText, const QString& offText) {
    return on ? QStringLiteral("\u2713 ") + onText : QStringLiteral("\u25CB ") + offText;
}
} // namespace

TrayIcon::TrayIcon(Autostart* autostart, QObject* parent)
    : QObject(parent), m_autostart(autostart), m_statusSymbol(kIdle) {}

TrayIcon::~TrayIcon() {
    // An open menu has no parent, and its own deleteLater needs a running event loop, so it is
    // deleted here. The QPointer is null when the menu is gone already.
    if (m_openMenu) delete m_openMenu.data();
}

void TrayIcon::setManagers(LinkStatus* link, DisplayStatus* display) {
    // Former managers must stop driving the icon; this also keeps a manager that is passed twice
    // from being connected twice.
    if (m_link) disconnect(m_link, nullptr, this, nullptr);
    if (m_display) disconnect(m_display, nullptr, this, nullptr);
    m_link = link;
    m_display = display;
    // A link going down must not leave the connected symbol behind.
    if (m_link) connect(m_link, &LinkStatus::isConnectedChanged, this, &TrayIcon::updateStatusIcon);
    if (m_display) {
        // One list can hold the three signals because they share the same signature.
        for (auto signal : {&DisplayStatus::isDisplayCreatedChanged, &DisplayStatus::isCapturingChanged,
                            &DisplayStatus::statusChanged})
            connect(m_display, signal, this, &TrayIcon::updateStatusIcon);
    }
}

bool TrayIcon::isConnected() const {
    return m_link && m_link->isConnected();
}

bool TrayIcon::isDisplayCreated() const {
    return m_display && m_display->isDisplayCreated();
}

bool TrayIcon::isCapturing() const {
    return m_display && m_display->isCapturing();
}

QString TrayIcon::symbolForState() const {
    // Capturing is asked first: with the link up and a capture running, both tests hold and the
    // filled symbol has to win.
    if (isCapturing()) return kCapturing;
    if (isConnected()) return kConnected;
    return kIdle;
}

QIcon TrayIcon::symbolIcon(const QString& symbol) {
    // The tray symbols are one-colour drawings; they take the text colour of the desktop's palette,
    // as a template image takes the menu bar's tint.
    QFile file(QStringLiteral(":/qt/qml/Velmora/icons/%1.svg").arg(symbol));
    // A symbol without a drawing in the resources gets the theme's icon instead of an empty one.
    if (!file.open(QIODevice::ReadOnly)) return QIcon::fromTheme(QStringLiteral("video-display"));
    QByteArray svg = file.readAll();
    const QColor tint = QGuiApplication::palette().color(QPalette::WindowText);
    svg.replace("currentColor", tint.name().toLatin1());
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QByteArray sized = svg;
        // Each size is rendered from the drawing itself, not scaled from another pixmap: for 48
        // the root says width="48" height="48". The match is literal, so a drawing that writes its
        // size differently is rendered at its own size on every pass.
        sized.replace("width=\"24\" height=\"24\"",
                      QStringLiteral("width=\"%1\" height=\"%1\"").arg(size).toLatin1());
        const QImage image = QImage::fromData(sized, "SVG");
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    icon.setIsMask(true);
    return icon;
}

void TrayIcon::createStatusItem() {
    if (m_trayIcon) return;
    m_trayIcon = std::make_unique<QSystemTrayIcon>();
    m_trayIcon->setToolTip(QStringLiteral("Velmora"));
    m_trayIcon->setIcon(symbolIcon(kIdle));
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Every other reason, a double or middle click included, toggles the panel.
                if (reason == QSystemTrayIcon::Context)
                    showMenu();
                else
                    statusItemClicked();
            });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCInfo(lcTray).noquote() << QStringLiteral(
            "[MenuBar] No system tray on this desktop: the main window is the way in "
            "(start Velmora again to bring it forward)");
    // Shown even without a tray now: Qt puts the icon in a tray that appears later.
    m_trayIcon->show();
    applyStatusIcon();
}

void TrayIcon::updateStatusIcon() {
    // Queued even on the main thread: the state is read after the emitting manager has finished
    // its change, and the pixmaps are made on this object's thread.
    QMetaObject::invokeMethod(this, &TrayIcon::applyStatusIcon, Qt::QueuedConnection);
}

void TrayIcon::applyStatusIcon() {
    const QString symbol = symbolForState();
    if (m_trayIcon && symbol != m_statusSymbol) m_trayIcon->setIcon(symbolIcon(symbol));
    if (symbol != m_statusSymbol) {
        // Stored before the signal, so whoever reads statusSymbol in answer to it gets the new
        // value. When several refreshes are queued for one change, the first does the work and the
        // rest find nothing to do.
        m_statusSymbol = symbol;
        emit statusSymbolChanged();
    }
}

QRect TrayIcon::trayIconGeometry() const {
    return m_trayIcon ? m_trayIcon->geometry() : QRect();
}

void TrayIcon::statusItemClicked() {
    if (isPanelShown())
        closePanel();
    else
        showPanel();
}

bool TrayIcon::isPanelShown() const {
    return m_panel && m_panel->isVisible();
}

void TrayIcon::showPanel() {
    if (!m_panel) {
        if (!m_engine) {
            // As a child of this object the engine is deleted in the QObject destructor, after the
            // members, so the view that uses it goes first.
            m_engine = new QQmlEngine(this);
            m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        }
        m_panel = std::make_unique<QQuickView>(m_engine, nullptr);
        m_panel->setTitle(QStringLiteral("Velmora status"));
        m_panel->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        m_panel->setResizeMode(QQuickView::SizeViewToRootObject);
        // These have to be set before setSource, which creates the root object with them. They are
        // the pointers of this moment; a later setManagers does not reach a panel already made.
        m_panel->setInitialProperties(
            {{QStringLiteral("connectionManager"), QVariant::fromValue(m_link.data())},
             {QStringLiteral("displayManager"), QVariant::fromValue(m_display.data())},
             {QStringLiteral("trayIcon"), QVariant::fromValue(this)}});
        m_panel->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Velmora/qml/TrayPanel.qml")));
        // A failed load is logged and the panel is kept; placePanel copes with the missing root
        // object.
        if (m_panel->status() == QQuickView::Error) {
            for (const QQmlError& e : m_panel->errors())
                qCInfo(lcTray).noquote() << QStringLiteral("[MenuBar] Popover: ") + e.toString();
        }
        // Transient: the panel goes away as soon as the user works elsewhere.
        connect(m_panel.get(), &QWindow::activeChanged, this, [this] {
            // Right after show the window may not be active yet, so losing focus counts only once
            // it has had it. The visibility test skips a panel that is hidden already.
            if (m_panel->isActive())
                m_panelWasActive = true;
            else if (m_panelWasActive && m_panel->isVisible())
                closePanel();
        });
        connect(m_panel.get(), &QWindow::visibleChanged, this, &TrayIcon::panelShownChanged);
    }
    placePanel();
    // The panel is reused, so the flag of the last showing has to be cleared before this one.
    m_panelWasActive = false;
    m_panel->show();
    m_panel->raise();
    // Without activation m_panelWasActive stays false and the panel does not close by itself when
    // the user turns elsewhere.
    m_panel->requestActivate();
}

void TrayIcon::placePanel() {
    const QSize size(kPanelWidth,
                     m_panel->rootObject() ? int(m_panel->rootObject()->height()) : kPanelHeight);
    if (m_panel->rootObject()) m_panel->resize(size);
    QRect anchor = trayIconGeometry();
    // When the tray tells no place, a 1 x 1 rectangle at the cursor is the anchor, and the same
    // arithmetic applies.
    if (anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    // No screen holds the anchor's centre when the tray reports a place outside them all.
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);
    // Hang below the icon, centred on it; above it when the tray sits at the bottom of the screen.
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 4;
    // Example: a 280 x 200 panel, an available area of 1920 x 1040 at the origin and a 24 x 24
    // icon at (1800, 1050). Below the icon y is 1077, and 1277 is past 1039, so y becomes 1050 - 4
    // - 200 = 846.
    if (y + size.height() > area.bottom()) y = anchor.top() - 4 - size.height();
    // In that example the clamps move x from 1671 to 1639 and y from 846 to 839. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp does not allow; a
    // panel larger than the area starts at its top left.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
    m_panel->setPosition(x, y);
}

void TrayIcon::closePanel() {
    if (m_panel) m_panel->hide();
}

std::unique_ptr<QMenu> TrayIcon::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    // Read once here, so an open menu keeps the state it was built with.
    const bool connected = isConnected();
    const bool capturing = isCapturing();
    const bool created = isDisplayCreated();

    menu->addAction(checkMarkLine(connected, QStringLiteral("iPad Connected"), QStringLiteral("No iPad")))
        ->setEnabled(false);
    if (capturing) menu->addAction(QStringLiteral("\u2713 Streaming"))->setEnabled(false);
    menu->addSeparator();
    QAction* display =
        created ? menu->addAction(QStringLiteral("Destroy Display"), this, &TrayIcon::destroyDisplay)
                : menu->addAction(QStringLiteral("Create Display"), this, &TrayIcon::createDisplay);
    display->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    menu->addSeparator();
    QAction* login = menu->addAction(QStringLiteral("Launch at Login"), this, &TrayIcon::toggleLaunchAtLogin);
    login->setCheckable(true);
    // Asked from the login item itself, not remembered, so after a failed toggle the next menu
    // shows what really holds.
    login->setChecked(m_autostart && m_autostart->isEnabled());
    menu->addSeparator();
    menu->addAction(QStringLiteral("Show Window"), this, &TrayIcon::showMainWindow)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit Velmora"), this, &TrayIcon::quitApp)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void TrayIcon::showMenu() {
    if (m_openMenu) m_openMenu->close();
    // Built afresh for every opening and dropped when it closes, so it always shows this moment's state.
    QMenu* menu = buildMenu().release();
    // popup returns at once, so the menu has to outlive this method and delete itself.
    // deleteLater, not delete: a chosen action can still fire after aboutToHide.
    connect(menu, &QMenu::aboutToHide, menu, [menu] { menu->deleteLater(); });
    m_openMenu = menu;
    const QRect anchor = trayIconGeometry();
    const QPoint at = anchor.isEmpty() ? QCursor::pos() : QPoint(anchor.left(), anchor.bottom() + 1);
    menu->popup(at);
    emit menuShown(menu);
}

void TrayIcon::createDisplay() {
    if (m_display) m_display->createDisplay();
}

void TrayIcon::destroyDisplay() {
    if (m_display) m_display->destroyDisplay();
}

void TrayIcon::showMainWindow() {
    // The panel stays on top of other windows, so it is hidden before the main window is asked
    // for.
    closePanel();
    emit showMainWindowRequested();
}

void TrayIcon::quitApp() {
    QCoreApplication::quit();
}

void TrayIcon::toggleLaunchAtLogin() {
    // Turns round the login item's present state, not the check mark of the menu entry; without a
    // login item it asks for on, which ends in the log line below.
    setLaunchAtLogin(!(m_autostart && m_autostart->isEnabled()));
}

void TrayIcon::setLaunchAtLogin(bool enabled) {
    QString error;
    // Success returns early; both kinds of failure reach the one log line, and the caller is not
    // told.
    if (!m_autostart)
        error = QStringLiteral("no login item");
    else if (m_autostart->setEnabled(enabled, &error))
        return;
    qCInfo(lcTray).noquote() << QStringLiteral("[MenuBar] Failed to set launch at login: ") + error;
}

} // namespace velmora

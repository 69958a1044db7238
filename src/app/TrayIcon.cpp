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
    : QObject(parent), autostart_(autostart), statusSymbol_(kIdle) {}

TrayIcon::~TrayIcon() {
    if (openMenu_) delete openMenu_.data();
}

void TrayIcon::setManagers(LinkStatus* link, DisplayStatus* display) {
    if (link_) disconnect(link_, nullptr, this, nullptr);
    if (display_) disconnect(display_, nullptr, this, nullptr);
    link_ = link;
    display_ = display;
    // A link going down must not leave the connected symbol behind.
    if (link_) connect(link_, &LinkStatus::isConnectedChanged, this, &TrayIcon::updateStatusIcon);
    if (display_) {
        for (auto signal : {&DisplayStatus::isDisplayCreatedChanged, &DisplayStatus::isCapturingChanged,
                            &DisplayStatus::statusChanged})
            connect(display_, signal, this, &TrayIcon::updateStatusIcon);
    }
}

bool TrayIcon::isConnected() const {
    return link_ && link_->isConnected();
}

bool TrayIcon::isDisplayCreated() const {
    return display_ && display_->isDisplayCreated();
}

bool TrayIcon::isCapturing() const {
    return display_ && display_->isCapturing();
}

QString TrayIcon::symbolForState() const {
    if (isCapturing()) return kCapturing;
    if (isConnected()) return kConnected;
    return kIdle;
}

QIcon TrayIcon::symbolIcon(const QString& symbol) {
    // The tray symbols are one-colour drawings; they take the text colour of the desktop's palette,
    // as a template image takes the menu bar's tint.
    QFile file(QStringLiteral(":/qt/qml/Velmora/icons/%1.svg").arg(symbol));
    if (!file.open(QIODevice::ReadOnly)) return QIcon::fromTheme(QStringLiteral("video-display"));
    QByteArray svg = file.readAll();
    const QColor tint = QGuiApplication::palette().color(QPalette::WindowText);
    svg.replace("currentColor", tint.name().toLatin1());
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QByteArray sized = svg;
        sized.replace("width=\"24\" height=\"24\"",
                      QStringLiteral("width=\"%1\" height=\"%1\"").arg(size).toLatin1());
        const QImage image = QImage::fromData(sized, "SVG");
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    icon.setIsMask(true);
    return icon;
}

void TrayIcon::createStatusItem() {
    if (trayIcon_) return;
    trayIcon_ = std::make_unique<QSystemTrayIcon>();
    trayIcon_->setToolTip(QStringLiteral("Velmora"));
    trayIcon_->setIcon(symbolIcon(kIdle));
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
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
    trayIcon_->show();
    applyStatusIcon();
}

void TrayIcon::updateStatusIcon() {
    QMetaObject::invokeMethod(this, &TrayIcon::applyStatusIcon, Qt::QueuedConnection);
}

void TrayIcon::applyStatusIcon() {
    const QString symbol = symbolForState();
    if (trayIcon_ && symbol != statusSymbol_) trayIcon_->setIcon(symbolIcon(symbol));
    if (symbol != statusSymbol_) {
        statusSymbol_ = symbol;
        emit statusSymbolChanged();
    }
}

QRect TrayIcon::trayIconGeometry() const {
    return trayIcon_ ? trayIcon_->geometry() : QRect();
}

void TrayIcon::statusItemClicked() {
    if (isPopoverShown())
        closePopover();
    else
        showPopover();
}

bool TrayIcon::isPopoverShown() const {
    return popover_ && popover_->isVisible();
}

void TrayIcon::showPopover() {
    if (!popover_) {
        if (!engine_) {
            engine_ = new QQmlEngine(this);
            engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        }
        popover_ = std::make_unique<QQuickView>(engine_, nullptr);
        popover_->setTitle(QStringLiteral("Velmora status"));
        popover_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        popover_->setResizeMode(QQuickView::SizeViewToRootObject);
        popover_->setInitialProperties(
            {{QStringLiteral("connectionManager"), QVariant::fromValue(link_.data())},
             {QStringLiteral("displayManager"), QVariant::fromValue(display_.data())},
             {QStringLiteral("trayIcon"), QVariant::fromValue(this)}});
        popover_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Velmora/qml/TrayPanel.qml")));
        if (popover_->status() == QQuickView::Error) {
            for (const QQmlError& e : popover_->errors())
                qCInfo(lcTray).noquote() << QStringLiteral("[MenuBar] Popover: ") + e.toString();
        }
        // Transient: the popover goes away as soon as the user works elsewhere.
        connect(popover_.get(), &QWindow::activeChanged, this, [this] {
            if (popover_->isActive())
                popoverWasActive_ = true;
            else if (popoverWasActive_ && popover_->isVisible())
                closePopover();
        });
        connect(popover_.get(), &QWindow::visibleChanged, this, &TrayIcon::popoverShownChanged);
    }
    placePopover();
    popoverWasActive_ = false;
    popover_->show();
    popover_->raise();
    popover_->requestActivate();
}

void TrayIcon::placePopover() {
    const QSize size(kPopoverWidth,
                     popover_->rootObject() ? int(popover_->rootObject()->height()) : kPopoverHeight);
    if (popover_->rootObject()) popover_->resize(size);
    QRect anchor = trayIconGeometry();
    if (anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);
    // Hang below the icon, centred on it; above it when the tray sits at the bottom of the screen.
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 4;
    if (y + size.height() > area.bottom()) y = anchor.top() - 4 - size.height();
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
    popover_->setPosition(x, y);
}

void TrayIcon::closePopover() {
    if (popover_) popover_->hide();
}

std::unique_ptr<QMenu> TrayIcon::buildMenu() {
    auto menu = std::make_unique<QMenu>();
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
    login->setChecked(autostart_ && autostart_->isEnabled());
    menu->addSeparator();
    menu->addAction(QStringLiteral("Show Window"), this, &TrayIcon::showMainWindow)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit Velmora"), this, &TrayIcon::quitApp)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void TrayIcon::showMenu() {
    if (openMenu_) openMenu_->close();
    // Built afresh for every opening and dropped when it closes, so it always shows this moment's state.
    QMenu* menu = buildMenu().release();
    connect(menu, &QMenu::aboutToHide, menu, [menu] { menu->deleteLater(); });
    openMenu_ = menu;
    const QRect anchor = trayIconGeometry();
    const QPoint at = anchor.isEmpty() ? QCursor::pos() : QPoint(anchor.left(), anchor.bottom() + 1);
    menu->popup(at);
    emit menuShown(menu);
}

void TrayIcon::createDisplay() {
    if (display_) display_->createDisplay();
}

void TrayIcon::destroyDisplay() {
    if (display_) display_->destroyDisplay();
}

void TrayIcon::showMainWindow() {
    closePopover();
    emit showMainWindowRequested();
}

void TrayIcon::quitApp() {
    QCoreApplication::quit();
}

void TrayIcon::toggleLaunchAtLogin() {
    setLaunchAtLogin(!(autostart_ && autostart_->isEnabled()));
}

void TrayIcon::setLaunchAtLogin(bool enabled) {
    QString error;
    if (!autostart_)
        error = QStringLiteral("no login item");
    else if (autostart_->setEnabled(enabled, &error))
        return;
    qCInfo(lcTray).noquote() << QStringLiteral("[MenuBar] Failed to set launch at login: ") + error;
}

} // namespace velmora

#pragma once

#include "display/DisplayStatus.h"
#include "link/LinkStatus.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <memory>
#include <qqmlintegration.h>
class QQmlEngine;
class QQuickView;
class QSystemTrayIcon;

namespace velmora {

class Autostart;

// The tray icon, its panel (left click) and its menu (right click), over the link and the display as
// the views see them; the icon follows their state by itself.
class TrayIcon : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY statusSymbolChanged)
    Q_PROPERTY(bool panelShown READ isPanelShown NOTIFY panelShownChanged)

  public:
    static constexpr int kPanelWidth = 280;
    static constexpr int kPanelHeight = 200;

    explicit TrayIcon(Autostart* autostart, QObject* parent = nullptr);
    ~TrayIcon() override;

    void setManagers(LinkStatus* link, DisplayStatus* display);

    // Makes the tray icon; says once in the log when the desktop has no tray to show it in.
    void createStatusItem();

    // The symbol for the state right now: "rectangle.on.rectangle.fill" while capturing,
    // "rectangle.on.rectangle" while connected, "rectangle.on.rectangle.slash" otherwise.
    QString symbolForState() const;
    // The symbol the tray icon shows.
    QString statusSymbol() const { return m_statusSymbol; }
    static QIcon symbolIcon(const QString& symbol);

    // Any thread: schedules one refresh of the tray icon on the main thread.
    void updateStatusIcon();

    // Left click: closes a shown panel, otherwise shows it.
    void statusItemClicked();
    void showPanel();
    void closePanel();
    bool isPanelShown() const;
    QQuickView* panel() const { return m_panel.get(); }

    // Right click: a new menu with the state of this moment, opened at the tray icon.
    void showMenu();
    // The menu as showMenu builds it; the caller owns it.
    std::unique_ptr<QMenu> buildMenu();
    QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    // The tray icon's place on the screen, empty when the tray does not tell.
    QRect trayIconGeometry() const;

    Q_INVOKABLE void createDisplay();
    Q_INVOKABLE void destroyDisplay();
    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void quitApp();
    Q_INVOKABLE void toggleLaunchAtLogin();
    void setLaunchAtLogin(bool enabled);

  signals:
    void statusSymbolChanged();
    void panelShownChanged();
    // The application brings its window forward.
    void showMainWindowRequested();
    // A menu opened by showMenu; tests and the window system see the same object.
    void menuShown(QMenu* menu);

  private:
    // A manager that is gone reads as down: not connected, no display, not capturing.
    bool isConnected() const;
    bool isDisplayCreated() const;
    bool isCapturing() const;
    void applyStatusIcon();
    void placePanel();

    QPointer<Autostart> m_autostart;
    QPointer<QQmlEngine> m_engine; // the panel's, made with it: the window's goes when it closes
    QPointer<LinkStatus> m_link;
    QPointer<DisplayStatus> m_display;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<QQuickView> m_panel;
    QPointer<QMenu> m_openMenu;
    QString m_statusSymbol;
    bool m_panelWasActive = false;
};

} // namespace velmora

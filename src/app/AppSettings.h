#pragma once

#include "SettingsStatus.h"
#include "display/DisplayScale.h"

#include <QPointer>
#include <functional>

class QSettings;

namespace velmora {

class Autostart;

// The two switches of the Settings page. Both act: launchAtLogin is the autostart entry itself
// (the stored key follows it), autoCreateDisplay lets a tablet's screen size create the display.
class AppSettings : public SettingsStatus {
    Q_OBJECT

  public:
    AppSettings(QSettings* settings, Autostart* autostart, QObject* parent = nullptr);

    bool launchAtLogin() const override;
    void setLaunchAtLogin(bool enabled) override;
    bool autoCreateDisplay() const override;
    void setAutoCreateDisplay(bool enabled) override;
    // Kept in range: a value outside it is brought in and logged, from the file or from a caller.
    int bitRate() const override;
    void setBitRate(int mbit) override;
    int frameRateCap() const override;
    void setFrameRateCap(int fps) override;

    // The monitor the tablet mirrors, by the desktop's name for it; empty: Extend (a display of its own).
    QString mirrorScreen() const override;
    void setMirrorScreen(const QString& screenName) override;
    QStringList screens() const override { return m_screens; }
    // Where the monitors' names come from (the desktop); read now and with every refresh.
    void setScreenLister(std::function<QStringList()> lister);

    // Stored as DisplayScale spells it; a text that is no choice reads as Automatic (said once).
    QString displayScale() const override { return DisplayScale::text(displayScaleChoice()); }
    void setDisplayScale(const QString& choice) override;
    DisplayScaleChoice displayScaleChoice() const;
    void setDisplayScaleChoice(DisplayScaleChoice choice);
    QString displayScaleUnavailable() const override { return m_displayScaleUnavailable; }
    // Why the desktop keeps the tablet's display at 100 %; empty where it scales it. Set once, before the
    // views read it.
    void setDisplayScaleUnavailable(const QString& why) { m_displayScaleUnavailable = why; }

    void refresh() override;

    // Browsers as displays (off by default) and the port their page is served on; read as Velmora starts.
    static constexpr int kDefaultBrowserPort = 8443;
    bool browserDisplays() const override;
    void setBrowserDisplays(bool enabled) override;
    int rememberedBrowsers() const override { return m_rememberedBrowsers; }
    void forgetBrowsers() override;
    int browserPort() const;
    void setBrowserPort(int port);
    // Counts the remembered browsers again (one was paired or forgotten elsewhere).
    void syncRememberedBrowsers();

  private:
    void syncLaunchAtLogin();
    int readStream(const QString& key, int (*clamp)(int, QString*), int fallback) const;
    void writeStream(const QString& key, int value, int (*clamp)(int, QString*), int fallback,
                     void (AppSettings::*changed)());

    QSettings* m_settings;
    QPointer<Autostart> m_autostart;
    bool m_launchAtLogin = false;
    std::function<QStringList()> m_screenLister;
    QStringList m_screens;
    int m_rememberedBrowsers = 0;
    QString m_displayScaleUnavailable;
};

} // namespace velmora

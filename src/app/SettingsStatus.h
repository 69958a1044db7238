#pragma once

#include <QObject>
#include <QStringList>
#include <qqmlintegration.h>

namespace velmora {

// The Settings page's switches as the page sees them. AppSettings is the real one;
// view tests pass a stand-in the compiler checks against this.
class SettingsStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool autoCreateDisplay READ autoCreateDisplay WRITE setAutoCreateDisplay NOTIFY
                   autoCreateDisplayChanged)
    // The stream's average bit rate in Mbit/s (2 to 20) and its most pictures a second (30 or 60).
    Q_PROPERTY(int bitRate READ bitRate WRITE setBitRate NOTIFY bitRateChanged)
    Q_PROPERTY(int frameRateCap READ frameRateCap WRITE setFrameRateCap NOTIFY frameRateCapChanged)
    // What the tablet shows: "" extends the desktop; a monitor's name (one of screens) mirrors it.
    Q_PROPERTY(QString mirrorScreen READ mirrorScreen WRITE setMirrorScreen NOTIFY mirrorScreenChanged)
    // Browsers as displays; read as Velmora starts, so a change takes effect at the next start.
    Q_PROPERTY(
        bool browserDisplays READ browserDisplays WRITE setBrowserDisplays NOTIFY browserDisplaysChanged)
    // Browsers that paired and come back without pairing; read again by refresh().
    Q_PROPERTY(int rememberedBrowsers READ rememberedBrowsers NOTIFY rememberedBrowsersChanged)
    // How large the desktop draws on the tablet: "auto" (200 % on a dense screen, else 100 %), "1" or "2".
    Q_PROPERTY(QString displayScale READ displayScale WRITE setDisplayScale NOTIFY displayScaleChanged)
    // Empty where the desktop scales the tablet's display; else why it stays at 100 %.
    Q_PROPERTY(QString displayScaleUnavailable READ displayScaleUnavailable CONSTANT)
    // The monitors that can be mirrored, by name; read again by refresh().
    Q_PROPERTY(QStringList screens READ screens NOTIFY screensChanged)

  public:
    using QObject::QObject;

    virtual bool launchAtLogin() const = 0;
    virtual void setLaunchAtLogin(bool enabled) = 0;
    virtual bool autoCreateDisplay() const = 0;
    virtual void setAutoCreateDisplay(bool enabled) = 0;
    virtual int bitRate() const = 0;
    virtual void setBitRate(int mbit) = 0;
    virtual int frameRateCap() const = 0;
    virtual void setFrameRateCap(int fps) = 0;
    virtual QString mirrorScreen() const = 0;
    virtual void setMirrorScreen(const QString& screenName) = 0;
    virtual QStringList screens() const = 0;
    virtual bool browserDisplays() const = 0;
    virtual void setBrowserDisplays(bool enabled) = 0;
    virtual int rememberedBrowsers() const = 0;
    // Every paired browser has to pair again; pages open now stay until they go.
    Q_INVOKABLE virtual void forgetBrowsers() = 0;
    virtual QString displayScale() const = 0;
    virtual void setDisplayScale(const QString& choice) = 0;
    virtual QString displayScaleUnavailable() const = 0;

    // Reads the autostart entry and the monitors again (someone else may have changed them since).
    Q_INVOKABLE virtual void refresh() = 0;

  signals:
    void launchAtLoginChanged();
    void autoCreateDisplayChanged();
    void bitRateChanged();
    void frameRateCapChanged();
    void mirrorScreenChanged();
    void screensChanged();
    void browserDisplaysChanged();
    void rememberedBrowsersChanged();
    void displayScaleChanged();
};

} // namespace velmora

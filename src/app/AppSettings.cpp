#include "AppSettings.h"

#include "Autostart.h"
#include "browser/Pairing.h"
#include "core/Log.h"
#include "display/StreamQuality.h"

#include <QSettings>

namespace velmora {

namespace {
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kAutoCreateDisplay = QStringLiteral("autoCreateDisplay");
const QString kBitRate = QStringLiteral("videoBitRate");           // Mbit/s
const QString kFrameRateCap = QStringLiteral("videoFrameRateCap"); // pictures a second
const QString kMirrorScreen = QStringLiteral("mirrorScreen");      // monitor name; empty: Extend
const QString kBrowserDisplays = QStringLiteral("browserDisplays");
const QString kBrowserPort = QStringLiteral("browserPort");
const QString kDisplayScale = QStringLiteral("displayScale"); // "auto", "1", "2"

// A stored number: a text that is none reads as the default.
int storedNumber(const QSettings* settings, const QString& key, int fallback) {
    if (!settings) return fallback;
    bool ok = false;
    const int value = settings->value(key, fallback).toInt(&ok);
    return ok ? value : fallback;
}
} // namespace

AppSettings::AppSettings(QSettings* settings, Autostart* autostart, QObject* parent)
    : SettingsStatus(parent), settings_(settings), autostart_(autostart) {
    // A hand-edited file may hold anything: what is out of range is said once, and used in range.
    QString note;
    StreamQuality::clampBitRate(storedNumber(settings_, kBitRate, StreamQuality::kDefaultBitRateMbit), &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] Settings: ") + note;
    note.clear();
    StreamQuality::clampFrameRateCap(
        storedNumber(settings_, kFrameRateCap, StreamQuality::kDefaultFrameRateCap), &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] Settings: ") + note;
    const QString scale = settings_ ? settings_->value(kDisplayScale).toString() : QString();
    if (settings_ && settings_->contains(kDisplayScale) && !DisplayScale::parse(scale))
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Settings: display scale \"%1\" is none of auto, 1 or 2: using auto")
                   .arg(scale);
    if (autostart_) connect(autostart_, &Autostart::changed, this, &AppSettings::syncLaunchAtLogin);
    syncLaunchAtLogin();
    syncRememberedBrowsers();
}

void AppSettings::syncLaunchAtLogin() {
    // The switch shows the entry as it is, also after someone else removed or hid it.
    const bool enabled = autostart_ && autostart_->isEnabled();
    if (settings_ && settings_->value(kLaunchAtLogin, false).toBool() != enabled)
        settings_->setValue(kLaunchAtLogin, enabled);
    if (enabled == launchAtLogin_) return;
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged();
}

bool AppSettings::launchAtLogin() const {
    return launchAtLogin_;
}

void AppSettings::setLaunchAtLogin(bool enabled) {
    QString error;
    if (autostart_ && !autostart_->setEnabled(enabled, &error))
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Failed to set launch at login: ") + error;
    syncLaunchAtLogin();
    // A refused change leaves the switch where the entry is; tell the view so it flips back.
    if (launchAtLogin_ != enabled) emit launchAtLoginChanged();
}

void AppSettings::setScreenLister(std::function<QStringList()> lister) {
    screenLister_ = std::move(lister);
    refresh();
}

void AppSettings::refresh() {
    syncLaunchAtLogin();
    syncRememberedBrowsers();
    const QStringList now = screenLister_ ? screenLister_() : QStringList();
    if (now == screens_) return;
    screens_ = now;
    emit screensChanged();
}

QString AppSettings::mirrorScreen() const {
    return settings_ ? settings_->value(kMirrorScreen).toString() : QString();
}

void AppSettings::setMirrorScreen(const QString& screenName) {
    if (!settings_ || mirrorScreen() == screenName) return;
    if (screenName.isEmpty())
        settings_->remove(kMirrorScreen);
    else
        settings_->setValue(kMirrorScreen, screenName);
    emit mirrorScreenChanged();
}

DisplayScaleChoice AppSettings::displayScaleChoice() const {
    if (!settings_) return DisplayScaleChoice::Automatic;
    return DisplayScale::parse(settings_->value(kDisplayScale).toString())
        .value_or(DisplayScaleChoice::Automatic);
}

void AppSettings::setDisplayScaleChoice(DisplayScaleChoice choice) {
    if (!settings_) return;
    const bool differs = displayScaleChoice() != choice;
    settings_->setValue(kDisplayScale, DisplayScale::text(choice)); // also over a text that read as this one
    if (differs) emit displayScaleChanged();
}

void AppSettings::setDisplayScale(const QString& choice) {
    const std::optional<DisplayScaleChoice> parsed = DisplayScale::parse(choice);
    if (!parsed) {
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Display scale \"%1\" is none of auto, 1 or 2: unchanged").arg(choice);
        return;
    }
    setDisplayScaleChoice(*parsed);
}

bool AppSettings::autoCreateDisplay() const {
    return settings_ ? settings_->value(kAutoCreateDisplay, true).toBool() : true;
}

void AppSettings::setAutoCreateDisplay(bool enabled) {
    if (!settings_ || autoCreateDisplay() == enabled) return;
    settings_->setValue(kAutoCreateDisplay, enabled);
    emit autoCreateDisplayChanged();
}

// Reads a stream setting in range; a value out of it reads as the nearest in range.
int AppSettings::readStream(const QString& key, int (*clamp)(int, QString*), int fallback) const {
    return clamp(storedNumber(settings_, key, fallback), nullptr);
}

// Stores a stream setting in range, saying so when it was not; announced only when what reads changes.
void AppSettings::writeStream(const QString& key, int value, int (*clamp)(int, QString*), int fallback,
                              void (AppSettings::*changed)()) {
    QString note;
    value = clamp(value, &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] ") + note;
    if (!settings_) return;
    const bool differs = readStream(key, clamp, fallback) != value;
    settings_->setValue(key, value); // also over an out-of-range value that read as this one
    if (differs) emit(this->*changed)();
}

int AppSettings::bitRate() const {
    return readStream(kBitRate, StreamQuality::clampBitRate, StreamQuality::kDefaultBitRateMbit);
}

void AppSettings::setBitRate(int mbit) {
    writeStream(kBitRate, mbit, StreamQuality::clampBitRate, StreamQuality::kDefaultBitRateMbit,
                &AppSettings::bitRateChanged);
}

int AppSettings::frameRateCap() const {
    return readStream(kFrameRateCap, StreamQuality::clampFrameRateCap, StreamQuality::kDefaultFrameRateCap);
}

void AppSettings::setFrameRateCap(int fps) {
    writeStream(kFrameRateCap, fps, StreamQuality::clampFrameRateCap, StreamQuality::kDefaultFrameRateCap,
                &AppSettings::frameRateCapChanged);
}

bool AppSettings::browserDisplays() const {
    return settings_ ? settings_->value(kBrowserDisplays, false).toBool() : false;
}

void AppSettings::setBrowserDisplays(bool enabled) {
    if (!settings_ || browserDisplays() == enabled) return;
    settings_->setValue(kBrowserDisplays, enabled);
    emit browserDisplaysChanged();
}

void AppSettings::syncRememberedBrowsers() {
    const int count = browser::CredentialStore(settings_).size();
    if (count == rememberedBrowsers_) return;
    rememberedBrowsers_ = count;
    emit rememberedBrowsersChanged();
}

void AppSettings::forgetBrowsers() {
    browser::CredentialStore(settings_).forgetAll();
    syncRememberedBrowsers();
}

int AppSettings::browserPort() const {
    const int port = storedNumber(settings_, kBrowserPort, kDefaultBrowserPort);
    return port >= 1 && port <= 65535 ? port : kDefaultBrowserPort;
}

void AppSettings::setBrowserPort(int port) {
    if (settings_) settings_->setValue(kBrowserPort, port);
}

} // namespace velmora

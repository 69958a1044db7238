/*
 * Keeps the user's settings in QSettings and signals when what they read as changes. Most getters
 * go to the store each time and bring a bad value into range or to its default, so a setter
 * compares with what reads now, not with the raw text. The autostart state, the monitor names and
 * the count of remembered browsers come from elsewhere: they are cached in members, and the sync
 * methods and refresh bring them up to date. Without a store the getters give defaults and the
 * setters keep nothing.
 */
#include "AppSettings.h"

#include "Autostart.h"
#include "browser/Pairing.h"
#include "core/Log.h"
#include "display/StreamQuality.h"

#include <QSettings>

namespace velmora {

namespace {
// These keys find the values of earlier launches: renaming one makes its setting read as the
// default again.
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
    // A missing key gives the fallback itself, so ok turns false only for a stored value that does
    // not convert, such as "fast".
    const int value = settings->value(key, fallback).toInt(&ok);
    return ok ? value : fallback;
}
} // namespace

AppSettings::AppSettings(QSettings* settings, Autostart* autostart, QObject* parent)
    : SettingsStatus(parent), m_settings(settings), m_autostart(autostart) {
    // A hand-edited file may hold anything: what is out of range is said once, and used in range.
    QString note;
    // Only the note is wanted here. The file stays as it is, and the getters clamp again on each
    // read without a note, which keeps the log to one line.
    StreamQuality::clampBitRate(storedNumber(m_settings, kBitRate, StreamQuality::kDefaultBitRateMbit),
                                &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] Settings: ") + note;
    // Both checks share the note: a bit rate remark left in it could be logged a second time for
    // the frame rate.
    note.clear();
    StreamQuality::clampFrameRateCap(
        storedNumber(m_settings, kFrameRateCap, StreamQuality::kDefaultFrameRateCap), &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] Settings: ") + note;
    const QString scale = m_settings ? m_settings->value(kDisplayScale).toString() : QString();
    // A missing key also reads as an empty text, so contains() keeps a first launch from being
    // reported as a bad choice.
    if (m_settings && m_settings->contains(kDisplayScale) && !DisplayScale::parse(scale))
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Settings: display scale \"%1\" is none of auto, 1 or 2: using auto")
                   .arg(scale);
    if (m_autostart) connect(m_autostart, &Autostart::changed, this, &AppSettings::syncLaunchAtLogin);
    syncLaunchAtLogin();
    syncRememberedBrowsers();
}

void AppSettings::syncLaunchAtLogin() {
    // The switch shows the entry as it is, also after someone else removed or hid it.
    const bool enabled = m_autostart && m_autostart->isEnabled();
    // The entry decides and the key follows. Writing only on a difference leaves the settings
    // untouched on the many calls that find nothing new.
    if (m_settings && m_settings->value(kLaunchAtLogin, false).toBool() != enabled)
        m_settings->setValue(kLaunchAtLogin, enabled);
    if (enabled == m_launchAtLogin) return;
    m_launchAtLogin = enabled;
    emit launchAtLoginChanged();
}

bool AppSettings::launchAtLogin() const {
    return m_launchAtLogin;
}

void AppSettings::setLaunchAtLogin(bool enabled) {
    QString error;
    if (m_autostart && !m_autostart->setEnabled(enabled, &error))
        qCInfo(lcApp).noquote() << QStringLiteral("[App] Failed to set launch at login: ") + error;
    // Reads the entry back rather than trusting the request. If the change already came in through
    // Autostart::changed, this finds nothing left to do.
    syncLaunchAtLogin();
    // A refused change leaves the switch where the entry is; tell the view so it flips back.
    if (m_launchAtLogin != enabled) emit launchAtLoginChanged();
}

void AppSettings::setScreenLister(std::function<QStringList()> lister) {
    m_screenLister = std::move(lister);
    refresh();
}

void AppSettings::refresh() {
    syncLaunchAtLogin();
    syncRememberedBrowsers();
    const QStringList now = m_screenLister ? m_screenLister() : QStringList();
    // The order counts too: the same names in another order are announced as a change.
    if (now == m_screens) return;
    m_screens = now;
    emit screensChanged();
}

QString AppSettings::mirrorScreen() const {
    return m_settings ? m_settings->value(kMirrorScreen).toString() : QString();
}

void AppSettings::setMirrorScreen(const QString& screenName) {
    // The display manager is set from mirrorScreenChanged and reports its own changes back to this
    // setter; stopping at an equal name ends that round trip.
    if (!m_settings || mirrorScreen() == screenName) return;
    if (screenName.isEmpty())
        m_settings->remove(kMirrorScreen);
    else
        m_settings->setValue(kMirrorScreen, screenName);
    emit mirrorScreenChanged();
}

DisplayScaleChoice AppSettings::displayScaleChoice() const {
    if (!m_settings) return DisplayScaleChoice::Automatic;
    return DisplayScale::parse(m_settings->value(kDisplayScale).toString())
        .value_or(DisplayScaleChoice::Automatic);
}

void AppSettings::setDisplayScaleChoice(DisplayScaleChoice choice) {
    if (!m_settings) return;
    // Compared before the write, since afterwards the two would be equal. A stored "3" reads as
    // Automatic, so choosing Automatic replaces the text but emits nothing.
    const bool differs = displayScaleChoice() != choice;
    m_settings->setValue(kDisplayScale, DisplayScale::text(choice)); // also over a text that read as this one
    if (differs) emit displayScaleChanged();
}

void AppSettings::setDisplayScale(const QString& choice) {
    const std::optional<DisplayScaleChoice> parsed = DisplayScale::parse(choice);
    // A bad text in the file falls back to auto, but one from a caller must not overwrite a good
    // choice.
    if (!parsed) {
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Display scale \"%1\" is none of auto, 1 or 2: unchanged").arg(choice);
        return;
    }
    setDisplayScaleChoice(*parsed);
}

bool AppSettings::autoCreateDisplay() const {
    return m_settings ? m_settings->value(kAutoCreateDisplay, true).toBool() : true;
}

void AppSettings::setAutoCreateDisplay(bool enabled) {
    if (!m_settings || autoCreateDisplay() == enabled) return;
    m_settings->setValue(kAutoCreateDisplay, enabled);
    emit autoCreateDisplayChanged();
}

// Reads a stream setting in range; a value out of it reads as the nearest in range.
int AppSettings::readStream(const QString& key, int (*clamp)(int, QString*), int fallback) const {
    // The null note keeps this silent, so any clamp passed in has to accept null.
    return clamp(storedNumber(m_settings, key, fallback), nullptr);
}

// Stores a stream setting in range, saying so when it was not; announced only when what reads changes.
void AppSettings::writeStream(const QString& key, int value, int (*clamp)(int, QString*), int fallback,
                              void (AppSettings::*changed)()) {
    QString note;
    value = clamp(value, &note);
    if (!note.isEmpty()) qCInfo(lcApp).noquote() << QStringLiteral("[App] ") + note;
    if (!m_settings) return;
    // Both sides are in range here. If the range ended at 100 and the file held 500, setting 100
    // would replace the 500 without a signal, as it read as 100 before.
    const bool differs = readStream(key, clamp, fallback) != value;
    m_settings->setValue(key, value); // also over an out-of-range value that read as this one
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
    return m_settings ? m_settings->value(kBrowserDisplays, false).toBool() : false;
}

void AppSettings::setBrowserDisplays(bool enabled) {
    if (!m_settings || browserDisplays() == enabled) return;
    m_settings->setValue(kBrowserDisplays, enabled);
    emit browserDisplaysChanged();
}

void AppSettings::syncRememberedBrowsers() {
    const int count = browser::CredentialStore(m_settings).size();
    // The pairing list reloads on this signal and calls back here when it changes; an unchanged
    // count ends the exchange.
    if (count == m_rememberedBrowsers) return;
    m_rememberedBrowsers = count;
    emit rememberedBrowsersChanged();
}

void AppSettings::forgetBrowsers() {
    browser::CredentialStore(m_settings).forgetAll();
    syncRememberedBrowsers();
}

int AppSettings::browserPort() const {
    const int port = storedNumber(m_settings, kBrowserPort, kDefaultBrowserPort);
    // Out of range means the default, not the nearest port. The link takes the port as a quint16,
    // where 70000 would wrap to 4464; here it becomes 8443, as 0 does.
    return port >= 1 && port <= 65535 ? port : kDefaultBrowserPort;
}

void AppSettings::setBrowserPort(int port) {
    // Stored unchecked, since browserPort() sorts out a bad value when it reads. No signal goes
    // out: a link already built keeps its port.
    if (m_settings) m_settings->setValue(kBrowserPort, port);
}

} // namespace velmora

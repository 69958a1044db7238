/*
 * Holds the state of the application's view objects in plain members that a test can write and a
 * view can read. Writes mostly pass through assign(), which stores the value and then emits the
 * interface's own change signal, so QML bindings and the tray react as they would in the running
 * application. Commands record that they were called and announce it, but mostly leave the visible
 * state alone; the test plays the rest of the system and writes the outcome itself.
 * QmlTestMain.cpp registers the types for QML, while TrayTest.cpp uses FakeLink and FakeDisplay
 * directly from C++.
 */
#pragma once

// Stand-ins for the objects the views and the tray read, each a subclass of the interface the real one
// implements: a stand-in that misses a property or a command does not compile. Every state the views
// show is writable here, and every command is counted.
#include "ArrangementStatus.h"
#include "BrowserPairingStatus.h"
#include "SettingsStatus.h"
#include "account/AccountStatus.h"
#include "display/DisplayStatus.h"
#include "link/LinkMessages.h"
#include "link/LinkStatus.h"
#include "wifi/WiFiTrust.h"

#include <QVariantList>

namespace velmora::test {

// Sets a field and announces the change, as the real objects do: only when the value differs.
template <typename Object, typename T, typename Signal>
void assign(Object* object, T& field, T value, Signal signal) {
    // Writing the value already held is silent, so a signal always means a real change and a
    // binding that writes back what it has just read cannot loop. A command that must be noticed
    // on every call therefore has to emit for itself.
    if (field == value) return;
    // Stored before the signal goes out, because slots run inside the emit and read the getter:
    // they must find the new value. The parameter is a copy of its own, so moving from it leaves
    // the caller's value intact.
    field = std::move(value);
    (object->*signal)();
}

// The setters are independent of each other. After setConnected(true) the connection type is still
// "None" and the model still empty until the test writes them, so a test has to build the whole
// combination it wants to show.
class FakeLink : public LinkStatus {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected WRITE setConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(
        QString connectionType READ connectionTypeText WRITE setConnectionType NOTIFY connectionTypeChanged)
    Q_PROPERTY(int tabletScreenWidth READ tabletScreenWidth WRITE setTabletScreenWidth NOTIFY
                   tabletScreenWidthChanged)
    Q_PROPERTY(int tabletScreenHeight READ tabletScreenHeight WRITE setTabletScreenHeight NOTIFY
                   tabletScreenHeightChanged)
    Q_PROPERTY(QString tabletModel READ tabletModel WRITE setTabletModel NOTIFY tabletModelChanged)
    Q_PROPERTY(QVariantList discoveredDevices READ discoveredDevices WRITE setDiscoveredDevices NOTIFY
                   discoveredDevicesChanged)
    Q_PROPERTY(bool isSearching READ isSearching WRITE setSearching NOTIFY isSearchingChanged)
    // The device the last Connect handed over.
    Q_PROPERTY(QVariant connectedTo READ connectedTo NOTIFY connectedToChanged)

  public:
    using LinkStatus::LinkStatus;

    bool isConnected() const override { return connected_; }
    QString connectionTypeText() const override { return type_; }
    int tabletScreenWidth() const override { return width_; }
    int tabletScreenHeight() const override { return height_; }
    QString tabletModel() const override { return model_; }
    QVariantList discoveredDevices() const override { return devices_; }
    bool isSearching() const override { return searching_; }
    // Emits without comparing, so connecting twice to the same device is announced twice. The link
    // does not become connected by this; a test that wants that calls setConnected(true)
    // afterwards.
    void connectToDevice(const QVariant& device) override {
        connectedTo_ = device;
        emit connectedToChanged();
    }
    QVariant connectedTo() const { return connectedTo_; }

    // The signal named is the one LinkStatus declares, so code that knows only the interface, as
    // the tray does, hears the change too.
    void setConnected(bool v) { assign(this, connected_, v, &LinkStatus::isConnectedChanged); }
    void setConnectionType(const QString& v) { assign(this, type_, v, &LinkStatus::connectionTypeChanged); }
    void setTabletScreenWidth(int v) { assign(this, width_, v, &LinkStatus::tabletScreenWidthChanged); }
    void setTabletScreenHeight(int v) { assign(this, height_, v, &LinkStatus::tabletScreenHeightChanged); }
    void setTabletModel(const QString& v) { assign(this, model_, v, &LinkStatus::tabletModelChanged); }
    void setDiscoveredDevices(const QVariantList& v) {
        assign(this, devices_, v, &LinkStatus::discoveredDevicesChanged);
    }
    void setSearching(bool v) { assign(this, searching_, v, &LinkStatus::isSearchingChanged); }

  signals:
    void connectedToChanged();

  private:
    bool connected_ = false;
    QString type_ = QStringLiteral("None");
    // Width and height start from the assumed tablet screen, which is what a view reads until a
    // test sets another size.
    int width_ = kAssumedTabletScreen.width;
    int height_ = kAssumedTabletScreen.height;
    QString model_;
    QVariantList devices_;
    bool searching_ = false;
    // Invalid until the first connectToDevice(), which QML sees as undefined; a test can tell
    // "never called" from a device handed over.
    QVariant connectedTo_;
};

// Created, capturing and status do not constrain one another. TrayTest relies on this to show
// states such as capturing after the link has dropped.
class FakeDisplay : public DisplayStatus {
    Q_OBJECT
    Q_PROPERTY(
        bool isDisplayCreated READ isDisplayCreated WRITE setDisplayCreated NOTIFY isDisplayCreatedChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool isCapturing READ isCapturing WRITE setCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(QString liveFigures READ liveFigures WRITE setLiveFigures NOTIFY liveFiguresChanged)
    Q_PROPERTY(
        QVariantList streamHistory READ streamHistory WRITE setStreamHistory NOTIFY streamHistoryChanged)
    Q_PROPERTY(int creates READ creates NOTIFY commandsChanged)
    Q_PROPERTY(int destroys READ destroys NOTIFY commandsChanged)

  public:
    using DisplayStatus::DisplayStatus;

    bool isDisplayCreated() const override { return created_; }
    QString status() const override { return status_; }
    bool isCapturing() const override { return capturing_; }
    // The size is fixed and has no setter here, so tests can expect 2048 x 1536 whatever else they
    // change.
    int currentWidth() const override { return 2048; }
    int currentHeight() const override { return 1536; }
    QString liveFigures() const override { return figures_; }
    QVariantList streamHistory() const override { return history_; }
    // Plays only the first step of creating a display: the count goes up, then the status text
    // changes, while isDisplayCreated() stays false until the test calls setDisplayCreated(true).
    // A second call in a row raises creates to 2 but sends no statusChanged, since the text is
    // already the same.
    void createDisplay() override {
        ++creates_;
        emit commandsChanged();
        setStatus(QStringLiteral("Checking Screen Recording permission..."));
    }
    // Counts the request and nothing more. The display still reads as created until the test
    // writes otherwise.
    void destroyDisplay() override {
        ++destroys_;
        emit commandsChanged();
    }
    int creates() const { return creates_; }
    int destroys() const { return destroys_; }

    void setDisplayCreated(bool v) { assign(this, created_, v, &DisplayStatus::isDisplayCreatedChanged); }
    void setStatus(const QString& v) { assign(this, status_, v, &DisplayStatus::statusChanged); }
    void setCapturing(bool v) { assign(this, capturing_, v, &DisplayStatus::isCapturingChanged); }
    void setLiveFigures(const QString& v) { assign(this, figures_, v, &DisplayStatus::liveFiguresChanged); }
    void setStreamHistory(const QVariantList& v) {
        assign(this, history_, v, &DisplayStatus::streamHistoryChanged);
    }

  signals:
    // Shared by both counters, so a handler has to compare creates and destroys to learn which
    // command ran.
    void commandsChanged();

  private:
    bool created_ = false;
    QString status_ = QStringLiteral("Not started");
    bool capturing_ = false;
    QString figures_;
    QVariantList history_;
    int creates_ = 0;
    int destroys_ = 0;
};

class FakeArrangement : public ArrangementStatus {
    Q_OBJECT
    Q_PROPERTY(QVariantList displays READ displaysForView WRITE setDisplays NOTIFY displaysChanged)
    Q_PROPERTY(int refreshes READ refreshes NOTIFY commandsChanged)
    Q_PROPERTY(int clears READ clears NOTIFY commandsChanged)
    // Each move a list [dx, dy].
    Q_PROPERTY(QVariantList moves READ moves NOTIFY commandsChanged)

  public:
    using ArrangementStatus::ArrangementStatus;

    QVariantList displaysForView() const override { return displays_; }
    // Does not announce displaysChanged: the list is the test's to change, through setDisplays().
    void refreshDisplays() override {
        ++refreshes_;
        emit commandsChanged();
    }
    void clear() override {
        ++clears_;
        emit commandsChanged();
    }
    // Reports success for any offset, yet the displays keep their old positions; a test that needs
    // the view to see the move writes a new list with setDisplays().
    bool applyNewPosition(qreal dx, qreal dy) override {
        // The pair is wrapped in a QVariant because appending a bare QVariantList would join its
        // elements to the log. Moves of (10, 0) and (0, 5) thus give [[10, 0], [0, 5]] and not
        // [10, 0, 0, 5].
        moves_.append(QVariant(QVariantList{dx, dy}));
        emit commandsChanged();
        return true;
    }
    int refreshes() const { return refreshes_; }
    int clears() const { return clears_; }
    QVariantList moves() const { return moves_; }
    void setDisplays(const QVariantList& v) {
        assign(this, displays_, v, &ArrangementStatus::displaysChanged);
    }

  signals:
    void commandsChanged();

  private:
    QVariantList displays_;
    int refreshes_ = 0;
    int clears_ = 0;
    QVariantList moves_;
};

class FakeSettings : public SettingsStatus {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    // Turning launch at login on fails, as it does when the autostart folder cannot be written.
    Q_PROPERTY(bool refuseLaunchAtLogin MEMBER refuseLaunchAtLogin_)
    // The desktop keeps the display at 100 % (X11): the note the row shows.
    Q_PROPERTY(QString scaleUnavailableNote MEMBER displayScaleUnavailable_)

  public:
    using SettingsStatus::SettingsStatus;

    bool launchAtLogin() const override { return launchAtLogin_; }
    void setLaunchAtLogin(bool enabled) override {
        // Refused, the real settings keep the value and still announce it, so the switch flips back.
        if (enabled && refuseLaunchAtLogin_) {
            // Emitted directly because assign() stays silent when nothing changes. With false
            // stored and a refused request for true, the switch hears the signal, reads false
            // again and goes back to off.
            emit launchAtLoginChanged();
            return;
        }
        // Turning off is never refused, even while refuseLaunchAtLogin is set.
        assign(this, launchAtLogin_, enabled, &SettingsStatus::launchAtLoginChanged);
    }
    bool autoCreateDisplay() const override { return autoCreate_; }
    void setAutoCreateDisplay(bool enabled) override {
        assign(this, autoCreate_, enabled, &SettingsStatus::autoCreateDisplayChanged);
    }
    int bitRate() const override { return bitRate_; }
    // Stored as given, with no range check, so a test reads back exactly the number the view sent.
    // The same holds for the frame rate cap.
    void setBitRate(int mbit) override { assign(this, bitRate_, mbit, &SettingsStatus::bitRateChanged); }
    int frameRateCap() const override { return frameRateCap_; }
    void setFrameRateCap(int fps) override {
        assign(this, frameRateCap_, fps, &SettingsStatus::frameRateCapChanged);
    }
    QString mirrorScreen() const override { return mirrorScreen_; }
    // The name is not checked against screens(). The initial value is empty, which matches neither
    // of the two listed screens.
    void setMirrorScreen(const QString& name) override {
        assign(this, mirrorScreen_, name, &SettingsStatus::mirrorScreenChanged);
    }
    QStringList screens() const override { return screens_; }
    bool browserDisplays() const override { return browserDisplays_; }
    void setBrowserDisplays(bool enabled) override {
        assign(this, browserDisplays_, enabled, &SettingsStatus::browserDisplaysChanged);
    }
    int rememberedBrowsers() const override { return rememberedBrowsers_; }
    // Keeps no call count; the effect shows only in the number. The first call takes 2 to 0 and
    // signals, a second finds 0 and is silent.
    void forgetBrowsers() override {
        assign(this, rememberedBrowsers_, 0, &SettingsStatus::rememberedBrowsersChanged);
    }
    QString displayScale() const override { return displayScale_; }
    void setDisplayScale(const QString& choice) override {
        assign(this, displayScale_, choice, &SettingsStatus::displayScaleChanged);
    }
    QString displayScaleUnavailable() const override { return displayScaleUnavailable_; }
    // Leaves no trace, neither a count nor a signal: the values here change only when written.
    void refresh() override {}

  private:
    bool launchAtLogin_ = false;
    bool autoCreate_ = true;
    int bitRate_ = 5;
    int frameRateCap_ = 60;
    QString mirrorScreen_;
    QString displayScale_ = QStringLiteral("auto");
    // Written from QML through a MEMBER property that has no NOTIFY, so a change is not announced.
    // Set it before the view first reads the note.
    QString displayScaleUnavailable_;
    QStringList screens_{QStringLiteral("DP-1"), QStringLiteral("HDMI-1")};
    bool refuseLaunchAtLogin_ = false;
    bool browserDisplays_ = false;
    int rememberedBrowsers_ = 2;
};

// A listening server whose address the test renews, and a list the test fills; forget() takes from it.
class FakeBrowserPairing : public BrowserPairingStatus {
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening WRITE setListening NOTIFY pairingChanged)
    Q_PROPERTY(QString pairingAddress READ pairingAddress WRITE setPairingAddress NOTIFY pairingChanged)
    Q_PROPERTY(QVariantList browsers READ browsers WRITE setBrowsers NOTIFY browsersChanged)

  public:
    using BrowserPairingStatus::BrowserPairingStatus;

    bool isListening() const override { return listening_; }
    QString pairingAddress() const override { return address_; }
    QString localPairingAddress() const override {
        return QString(address_).replace(QStringLiteral("192.0.2.10"), QStringLiteral("desk.local"));
    }
    QString certificateFingerprint() const override { return QStringLiteral("AB:CD:EF"); }
    QVariantList browsers() const override { return browsers_; }
    // Rebuilds the list without the entries carrying this id. With ids a, b, a, forgetting a
    // leaves only b and signals once; an unknown id yields an equal list, so setBrowsers() stays
    // silent.
    void forget(const QString& id) override {
        QVariantList kept;
        for (const QVariant& entry : browsers_)
            if (entry.toMap().value(QStringLiteral("id")).toString() != id) kept.append(entry);
        setBrowsers(kept);
    }

    // Shares pairingChanged with the address. A test that writes both sends two signals, and at
    // the first of them the other value is still the old one.
    void setListening(bool v) { assign(this, listening_, v, &BrowserPairingStatus::pairingChanged); }
    void setPairingAddress(const QString& v) {
        assign(this, address_, v, &BrowserPairingStatus::pairingChanged);
    }
    void setBrowsers(const QVariantList& v) {
        assign(this, browsers_, v, &BrowserPairingStatus::browsersChanged);
    }

  private:
    bool listening_ = false;
    QString address_;
    QVariantList browsers_;
};

// Being logged in and having a user are separate states: setLoggedIn(true) leaves currentUser()
// null until setUserEmail() is called as well.
class FakeAccount : public account::AccountStatus {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn WRITE setLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isLoading READ isLoading WRITE setLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isAvailable READ isAvailable WRITE setAvailable NOTIFY availabilityChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReason WRITE setUnavailableReason NOTIFY
                   availabilityChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn WRITE setSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(QString signInError READ signInError WRITE setSignInError NOTIFY signInErrorChanged)
    Q_PROPERTY(QString sessionNotice READ sessionNotice WRITE setSessionNotice NOTIFY sessionNoticeChanged)
    // The signed-in user's address; empty: nobody.
    Q_PROPERTY(QString userEmail READ userEmail WRITE setUserEmail NOTIFY currentUserChanged)
    // Each sign-in a list [email, password].
    Q_PROPERTY(QVariantList signIns READ signIns NOTIFY commandsChanged)
    Q_PROPERTY(int signOuts READ signOuts NOTIFY commandsChanged)

  public:
    using AccountStatus::AccountStatus;

    bool isLoggedIn() const override { return loggedIn_; }
    bool isLoading() const override { return loading_; }
    account::AccountUser* currentUser() const override { return user_; }
    bool isAvailable() const override { return available_; }
    QString unavailableReason() const override { return reason_; }
    bool isSigningIn() const override { return signingIn_; }
    QString signInError() const override { return error_; }
    QString sessionNotice() const override { return notice_; }
    void signIn(const QString& email, const QString& password) override {
        signIns_.append(QVariant(QVariantList{email, password}));
        emit commandsChanged();
        // The sign-in then stays in progress until the test ends it with setSigningIn(false),
        // usually along with an error or a login. A further signIn() meanwhile is still recorded,
        // but isSigningInChanged is not sent again.
        setSigningIn(true);
    }
    // The user and the logged-in flag stay as they are; the test clears them to show the
    // signed-out view.
    void signOut() override {
        ++signOuts_;
        emit commandsChanged();
    }
    QString userEmail() const { return user_ ? user_->email() : QString(); }
    QVariantList signIns() const { return signIns_; }
    int signOuts() const { return signOuts_; }

    void setLoggedIn(bool v) { assign(this, loggedIn_, v, &AccountStatus::isLoggedInChanged); }
    void setLoading(bool v) { assign(this, loading_, v, &AccountStatus::isLoadingChanged); }
    // Availability and its reason announce themselves through one signal, so writing both sends it
    // twice.
    void setAvailable(bool v) { assign(this, available_, v, &AccountStatus::availabilityChanged); }
    void setUnavailableReason(const QString& v) {
        assign(this, reason_, v, &AccountStatus::availabilityChanged);
    }
    void setSigningIn(bool v) { assign(this, signingIn_, v, &AccountStatus::isSigningInChanged); }
    void setSignInError(const QString& v) { assign(this, error_, v, &AccountStatus::signInErrorChanged); }
    void setSessionNotice(const QString& v) {
        assign(this, notice_, v, &AccountStatus::sessionNoticeChanged);
    }
    // Compares addresses instead of using assign(), since the state is an owned object and not a
    // value. An empty address means no user, so clearing twice signals once.
    void setUserEmail(const QString& email) {
        if (email == userEmail()) return;
        // A pointer obtained earlier from currentUser() is invalid from here on; listeners must
        // fetch it again on currentUserChanged, which is sent once the new user is in place.
        delete user_;
        // Every user gets the same id, so tests can tell two users apart only by address.
        user_ = email.isEmpty() ? nullptr : new account::AccountUser(QStringLiteral("u1"), email, this);
        emit currentUserChanged();
    }

  signals:
    void commandsChanged();

  private:
    bool loggedIn_ = false;
    bool loading_ = false;
    account::AccountUser* user_ = nullptr;
    bool available_ = true;
    QString reason_;
    bool signingIn_ = false;
    QString error_;
    QString notice_;
    QVariantList signIns_;
    int signOuts_ = 0;
};

// The real list of trusted tablets, in memory, with names trusted up front.
class TrustedWiFi : public WiFiTrust {
    Q_OBJECT
  public:
    // The parent has a default because qmlRegisterType needs a type it can construct without
    // arguments.
    explicit TrustedWiFi(QObject* parent = nullptr) : WiFiTrust(nullptr, parent) {}
    // Invokable so that a QML test can seed names; it goes through the base's trust(), so the list
    // is filled by the real code.
    Q_INVOKABLE void trustName(const QString& name) { trust(name); }
};

} // namespace velmora::test

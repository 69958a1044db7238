#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QSettings;

namespace velmora::account {

class FirebaseApp;
struct AuthUser;

// The signed-in user as the window shows it.
class AccountUser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)
  public:
    AccountUser(QString uid, QString email, QObject* parent)
        : QObject(parent), uid_(std::move(uid)), email_(std::move(email)) {}
    QString uid() const { return uid_; }
    QString email() const { return email_; }

  private:
    QString uid_;
    QString email_;
};

// Follows the account session the authentication service reports and, whenever a user is signed in,
// records the user's last login and registers this computer in the database. It reacts to the session;
// signIn and signOut only hand the request to the service (the Settings page's account card uses them).
class AuthManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(velmora::account::AccountUser* currentUser READ currentUser NOTIFY currentUserChanged)
    // For the account card: whether a project is configured at all, and why not.
    Q_PROPERTY(bool isAvailable READ isAvailable NOTIFY availabilityChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY availabilityChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(QString signInError READ signInError NOTIFY signInErrorChanged)
    // Empty, or why the session will not outlast this run.
    Q_PROPERTY(QString sessionNotice READ sessionNotice NOTIFY sessionNoticeChanged)

  public:
    static AuthManager& shared();

    // defaults: where "macDeviceId" lives (the application's settings when null).
    explicit AuthManager(QSettings* defaults = nullptr, QObject* parent = nullptr);
    ~AuthManager() override;

    // Launch step 1: configures the default project from the settings file when none is configured
    // yet (the feature is off, and says so once, without one), then follows its session.
    void configure();
    // Follows the session of the given project.
    void configure(FirebaseApp* app);

    bool isLoggedIn() const { return isLoggedIn_; }
    bool isLoading() const { return isLoading_; }
    AccountUser* currentUser() const { return currentUser_; }
    bool isAvailable() const;
    QString unavailableReason() const { return unavailableReason_; }
    bool isSigningIn() const { return isSigningIn_; }
    QString signInError() const { return signInError_; }
    QString sessionNotice() const { return sessionNotice_; }

    Q_INVOKABLE void signIn(const QString& email, const QString& password);
    Q_INVOKABLE void signOut();

    void updateUserLoginInfo(const AuthUser& user);
    void registerCurrentDevice(const QString& userId);
    // The persistent identifier of this computer, made on first use.
    QString deviceId();

    // Where the "[Auth] " lines go; standard output by default.
    std::function<void(const QString&)> printLine;

  signals:
    void isLoggedInChanged();
    void isLoadingChanged();
    void currentUserChanged();
    void availabilityChanged();
    void isSigningInChanged();
    void signInErrorChanged();
    void sessionNoticeChanged();

  private:
    void sessionUpdate(const std::optional<AuthUser>& user);
    void updateSessionNotice();
    void setSigningIn(bool busy, const QString& error);

    QSettings* defaults_;
    QSettings* ownDefaults_ = nullptr;
    QPointer<FirebaseApp> app_;
    bool isLoggedIn_ = false;
    bool isLoading_ = true;
    AccountUser* currentUser_ = nullptr;
    QString unavailableReason_;
    bool isSigningIn_ = false;
    QString signInError_;
    QString sessionNotice_;
    bool listening_ = false;
};

} // namespace velmora::account

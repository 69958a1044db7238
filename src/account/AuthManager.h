#pragma once

#include "AccountStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QSettings;

namespace velmora::account {

class FirebaseApp;
struct AuthUser;

// Follows the account session the authentication service reports and, whenever a user is signed in,
// records the user's last login and registers this computer in the database. It reacts to the session;
// signIn and signOut only hand the request to the service (the Settings page's account card uses them).
class AuthManager : public AccountStatus {
    Q_OBJECT

  public:
    // defaults: where "macDeviceId" lives (the application's settings); it outlives the manager.
    explicit AuthManager(QSettings* defaults, QObject* parent = nullptr);
    ~AuthManager() override;

    // Launch step 1: follows the session of the project. Without one (null), the feature is off and
    // says so, once, with whyNone. Only the first call counts.
    void configure(FirebaseApp* app, const QString& whyNone = QString());

    bool isLoggedIn() const override { return m_isLoggedIn; }
    bool isLoading() const override { return m_isLoading; }
    AccountUser* currentUser() const override { return m_currentUser; }
    bool isAvailable() const override;
    QString unavailableReason() const override { return m_unavailableReason; }
    bool isSigningIn() const override { return m_isSigningIn; }
    QString signInError() const override { return m_signInError; }
    QString sessionNotice() const override { return m_sessionNotice; }

    void signIn(const QString& email, const QString& password) override;
    void signOut() override;

    void updateUserLoginInfo(const AuthUser& user);
    void registerCurrentDevice(const QString& userId);
    // The persistent identifier of this computer, made on first use.
    QString deviceId();

    // Where the "[Auth] " lines go; standard output by default.
    std::function<void(const QString&)> printLine;

  private:
    void sessionUpdate(const std::optional<AuthUser>& user);
    void updateSessionNotice();
    void setSigningIn(bool busy, const QString& error);

    QSettings* m_defaults;
    QPointer<FirebaseApp> m_app;
    bool m_isLoggedIn = false;
    bool m_isLoading = true;
    AccountUser* m_currentUser = nullptr;
    QString m_unavailableReason;
    bool m_isSigningIn = false;
    QString m_signInError;
    QString m_sessionNotice;
    bool m_configured = false;
};

} // namespace velmora::account

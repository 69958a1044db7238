#pragma once

#include <QObject>
#include <QString>

namespace velmora::account {

// The signed-in user as the window shows it.
class AccountUser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uid READ uid CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)
  public:
    AccountUser(QString uid, QString email, QObject* parent)
        : QObject(parent), m_uid(std::move(uid)), m_email(std::move(email)) {}
    QString uid() const { return m_uid; }
    QString email() const { return m_email; }

  private:
    QString m_uid;
    QString m_email;
};

// The account session as the Settings page sees it: the state it shows and the two commands it gives.
// The auth manager is the real one; view tests pass a stand-in the compiler checks against this.
class AccountStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(velmora::account::AccountUser* currentUser READ currentUser NOTIFY currentUserChanged)
    // Whether a project is configured at all, and why not.
    Q_PROPERTY(bool isAvailable READ isAvailable NOTIFY availabilityChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY availabilityChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(QString signInError READ signInError NOTIFY signInErrorChanged)
    // Empty, or why the session will not outlast this run.
    Q_PROPERTY(QString sessionNotice READ sessionNotice NOTIFY sessionNoticeChanged)

  public:
    using QObject::QObject;

    virtual bool isLoggedIn() const = 0;
    virtual bool isLoading() const = 0;
    virtual AccountUser* currentUser() const = 0;
    virtual bool isAvailable() const = 0;
    virtual QString unavailableReason() const = 0;
    virtual bool isSigningIn() const = 0;
    virtual QString signInError() const = 0;
    virtual QString sessionNotice() const = 0;

    Q_INVOKABLE virtual void signIn(const QString& email, const QString& password) = 0;
    Q_INVOKABLE virtual void signOut() = 0;

  signals:
    void isLoggedInChanged();
    void isLoadingChanged();
    void currentUserChanged();
    void availabilityChanged();
    void isSigningInChanged();
    void signInErrorChanged();
    void sessionNoticeChanged();
};

} // namespace velmora::account

#include "AuthManager.h"

#include "AuthService.h"
#include "DeviceInfo.h"
#include "FirebaseApp.h"
#include "Firestore.h"
#include "core/Log.h"

#include <QSettings>
#include <QUuid>

namespace velmora::account {

namespace {
const QString kDeviceIdKey = QStringLiteral("macDeviceId");
const QString kNoSecretService =
    QStringLiteral("No Secret Service is running: you stay signed in only until Velmora quits.");

void writeStdout(const QString& line) {
    qCInfo(lcAuth).noquote() << line;
}
} // namespace

AuthManager::AuthManager(QSettings* defaults, QObject* parent)
    : AccountStatus(parent), printLine(writeStdout), m_defaults(defaults) {}

AuthManager::~AuthManager() = default;

bool AuthManager::isAvailable() const {
    return !m_app.isNull();
}

void AuthManager::configure(FirebaseApp* app, const QString& whyNone) {
    if (m_configured) return;
    m_configured = true;
    if (!app) {
        m_unavailableReason = whyNone;
        printLine(QStringLiteral("[Auth] Account is off: ") + whyNone);
        // No session will ever be reported: nothing is loading.
        m_isLoading = false;
        emit isLoadingChanged();
        emit availabilityChanged();
        return;
    }
    m_app = app;
    m_unavailableReason.clear();
    emit availabilityChanged();
    connect(app->auth(), &AuthService::persistenceChanged, this, &AuthManager::updateSessionNotice);
    QPointer<AuthManager> self(this);
    // The listener does no work itself: the update runs on the main thread, later.
    app->auth()->addStateListener([self](const std::optional<AuthUser>& user) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self,
            [self, user] {
                if (self) self->sessionUpdate(user);
            },
            Qt::QueuedConnection);
    });
    app->auth()->start();
}

void AuthManager::sessionUpdate(const std::optional<AuthUser>& user) {
    AccountUser* previous = m_currentUser;
    m_currentUser = user ? new AccountUser(user->uid, user->email, this) : nullptr;
    emit currentUserChanged();
    if (previous) previous->deleteLater();
    if (m_isLoggedIn != user.has_value()) {
        m_isLoggedIn = user.has_value();
        emit isLoggedInChanged();
    }
    if (m_isLoading) {
        m_isLoading = false;
        emit isLoadingChanged();
    }
    if (user) {
        updateUserLoginInfo(*user);
        registerCurrentDevice(user->uid);
    }
}

void AuthManager::updateUserLoginInfo(const AuthUser& user) {
    if (!m_app) return;
    Firestore* db = m_app->firestore();
    const QJsonObject write = db->updateWrite({QStringLiteral("users"), user.uid},
                                              {{QStringLiteral("lastLoginDevice"), QStringLiteral("Mac")}},
                                              {QStringLiteral("lastLogin")}, /*mustExist=*/true);
    db->commit(QJsonArray{write}, this, [this](const Firestore::CommitResult& result) {
        if (!result.ok) printLine(QStringLiteral("[Auth] Error updating login info: ") + result.error);
    });
}

void AuthManager::registerCurrentDevice(const QString& userId) {
    if (!m_app) return;
    Firestore* db = m_app->firestore();
    const QJsonObject write =
        db->updateWrite({QStringLiteral("users"), userId, QStringLiteral("devices"), deviceId()},
                        {{QStringLiteral("type"), QStringLiteral("Mac")},
                         {QStringLiteral("model"), machineModel()},
                         {QStringLiteral("name"), computerName()},
                         {QStringLiteral("systemVersion"), systemVersion()}},
                        {QStringLiteral("lastSeen"), QStringLiteral("registeredAt")},
                        /*mustExist=*/false);
    db->commit(QJsonArray{write}, this, [this](const Firestore::CommitResult& result) {
        if (result.ok)
            printLine(QStringLiteral("[Auth] Mac registered: ") + deviceId());
        else
            printLine(QStringLiteral("[Auth] Error registering Mac: ") + result.error);
    });
}

QString AuthManager::deviceId() {
    QString id = m_defaults->value(kDeviceIdKey).toString();
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        m_defaults->setValue(kDeviceIdKey, id);
        m_defaults->sync();
    }
    return id;
}

void AuthManager::signIn(const QString& email, const QString& password) {
    if (!m_app || m_isSigningIn) return;
    setSigningIn(true, QString());
    m_app->auth()->signIn(email.trimmed(), password, this, [this](const AuthService::SignInResult& result) {
        setSigningIn(false, result.error);
    });
}

void AuthManager::signOut() {
    if (m_app) m_app->auth()->signOut();
}

void AuthManager::setSigningIn(bool busy, const QString& error) {
    if (m_signInError != error) {
        m_signInError = error;
        emit signInErrorChanged();
    }
    if (m_isSigningIn != busy) {
        m_isSigningIn = busy;
        emit isSigningInChanged();
    }
}

void AuthManager::updateSessionNotice() {
    const QString notice = m_app && m_app->auth()->persistence() == AuthService::Persistence::ThisRunOnly
                               ? kNoSecretService
                               : QString();
    if (notice == m_sessionNotice) return;
    m_sessionNotice = notice;
    emit sessionNoticeChanged();
}

} // namespace velmora::account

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
    : AccountStatus(parent), printLine(writeStdout), defaults_(defaults) {}

AuthManager::~AuthManager() = default;

bool AuthManager::isAvailable() const {
    return !app_.isNull();
}

void AuthManager::configure(FirebaseApp* app, const QString& whyNone) {
    if (configured_) return;
    configured_ = true;
    if (!app) {
        unavailableReason_ = whyNone;
        printLine(QStringLiteral("[Auth] Account is off: ") + whyNone);
        // No session will ever be reported: nothing is loading.
        isLoading_ = false;
        emit isLoadingChanged();
        emit availabilityChanged();
        return;
    }
    app_ = app;
    unavailableReason_.clear();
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
    AccountUser* previous = currentUser_;
    currentUser_ = user ? new AccountUser(user->uid, user->email, this) : nullptr;
    emit currentUserChanged();
    if (previous) previous->deleteLater();
    if (isLoggedIn_ != user.has_value()) {
        isLoggedIn_ = user.has_value();
        emit isLoggedInChanged();
    }
    if (isLoading_) {
        isLoading_ = false;
        emit isLoadingChanged();
    }
    if (user) {
        updateUserLoginInfo(*user);
        registerCurrentDevice(user->uid);
    }
}

void AuthManager::updateUserLoginInfo(const AuthUser& user) {
    if (!app_) return;
    Firestore* db = app_->firestore();
    const QJsonObject write = db->updateWrite({QStringLiteral("users"), user.uid},
                                              {{QStringLiteral("lastLoginDevice"), QStringLiteral("Mac")}},
                                              {QStringLiteral("lastLogin")}, /*mustExist=*/true);
    db->commit(QJsonArray{write}, this, [this](const Firestore::CommitResult& result) {
        if (!result.ok) printLine(QStringLiteral("[Auth] Error updating login info: ") + result.error);
    });
}

void AuthManager::registerCurrentDevice(const QString& userId) {
    if (!app_) return;
    Firestore* db = app_->firestore();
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
    QString id = defaults_->value(kDeviceIdKey).toString();
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        defaults_->setValue(kDeviceIdKey, id);
        defaults_->sync();
    }
    return id;
}

void AuthManager::signIn(const QString& email, const QString& password) {
    if (!app_ || isSigningIn_) return;
    setSigningIn(true, QString());
    app_->auth()->signIn(email.trimmed(), password, this, [this](const AuthService::SignInResult& result) {
        setSigningIn(false, result.error);
    });
}

void AuthManager::signOut() {
    if (app_) app_->auth()->signOut();
}

void AuthManager::setSigningIn(bool busy, const QString& error) {
    if (signInError_ != error) {
        signInError_ = error;
        emit signInErrorChanged();
    }
    if (isSigningIn_ != busy) {
        isSigningIn_ = busy;
        emit isSigningInChanged();
    }
}

void AuthManager::updateSessionNotice() {
    const QString notice = app_ && app_->auth()->persistence() == AuthService::Persistence::thisRunOnly
                               ? kNoSecretService
                               : QString();
    if (notice == sessionNotice_) return;
    sessionNotice_ = notice;
    emit sessionNoticeChanged();
}

} // namespace velmora::account

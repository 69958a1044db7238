#include "AuthService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <algorithm>

namespace velmora::account {

namespace {
QByteArray encodeSecret(const QString& uid, const QString& email, const QString& refreshToken) {
    return QJsonDocument(QJsonObject{{QStringLiteral("uid"), uid},
                                     {QStringLiteral("email"), email},
                                     {QStringLiteral("refreshToken"), refreshToken}})
        .toJson(QJsonDocument::Compact);
}

// expiresIn arrives as a decimal string of seconds; nullopt when it is anything else.
std::optional<qint64> expiresInFrom(const QJsonValue& expiresIn) {
    bool ok = false;
    const qint64 seconds = expiresIn.toVariant().toString().toLongLong(&ok);
    if (!ok || seconds <= 0) return std::nullopt;
    return std::min(seconds, kMaxTokenLifeSeconds);
}

// A string field of an answer; empty when it is missing or of another type.
QString text(const QJsonObject& body, const char* name) {
    return body.value(QLatin1String(name)).toString();
}
} // namespace

std::optional<SignInAnswer> parseSignInAnswer(const QJsonObject& body) {
    SignInAnswer answer;
    answer.localId = text(body, "localId");
    answer.email = text(body, "email");
    answer.refreshToken = text(body, "refreshToken");
    answer.idToken = text(body, "idToken");
    const std::optional<qint64> expiresIn = expiresInFrom(body.value(QStringLiteral("expiresIn")));
    if (answer.localId.isEmpty() || answer.email.isEmpty() || answer.refreshToken.isEmpty() ||
        answer.idToken.isEmpty() || !expiresIn)
        return std::nullopt;
    answer.expiresInSeconds = *expiresIn;
    return answer;
}

std::optional<RefreshAnswer> parseRefreshAnswer(const QJsonObject& body) {
    RefreshAnswer answer;
    answer.idToken = text(body, "id_token");
    answer.refreshToken = text(body, "refresh_token");
    const std::optional<qint64> expiresIn = expiresInFrom(body.value(QStringLiteral("expires_in")));
    if (answer.idToken.isEmpty() || !expiresIn) return std::nullopt;
    answer.expiresInSeconds = *expiresIn;
    return answer;
}

AuthService::AuthService(FirebaseOptions options, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(network) {}

std::optional<AuthUser> AuthService::currentUser() const {
    if (!session_) return std::nullopt;
    return session_->user;
}

void AuthService::start() {
    if (started_) return;
    started_ = true;
    restoring_ = true;
    const quint64 generation = generation_;
    store_.read(options_.sessionKey(), this,
                [this, generation](SessionStore::Status status, const QByteArray& secret) {
                    if (generation == generation_) onStoredSession(status, secret);
                });
}

void AuthService::onStoredSession(SessionStore::Status status, const QByteArray& secret) {
    if (status == SessionStore::Status::unavailable) {
        setPersistence(Persistence::thisRunOnly);
        markKnown();
        return;
    }
    setPersistence(Persistence::secretService);
    const QJsonObject stored = QJsonDocument::fromJson(secret).object();
    Session session;
    session.user.uid = stored.value(QStringLiteral("uid")).toString();
    session.user.email = stored.value(QStringLiteral("email")).toString();
    session.refreshToken = stored.value(QStringLiteral("refreshToken")).toString();
    if (status != SessionStore::Status::ok || session.user.uid.isEmpty() || session.refreshToken.isEmpty()) {
        markKnown();
        return;
    }
    session_ = std::move(session);
    // A restored session is checked with the service first; offline, the stored one stands, as the SDKs do.
    const quint64 generation = generation_;
    getIdToken(this, [this, generation](const QString& token, const QString&) {
        if (generation != generation_) return;
        if (token.isEmpty())
            markKnown(); // offline: the stored user; revoked: signed out by the refresh already
        else
            lookupAfterRestore();
    });
}

void AuthService::lookupAfterRestore() {
    const quint64 generation = generation_;
    postJson(network_, options_.identityToolkitUrl(QStringLiteral("lookup")),
             QJsonObject{{QStringLiteral("idToken"), session_->idToken}}, {}, limits_, this,
             [this, generation](const RestResult& r) {
                 if (generation != generation_) return;
                 if (r.ok() && session_) {
                     // The address may have been changed elsewhere since the session was stored.
                     const QJsonObject user =
                         r.body.value(QStringLiteral("users")).toArray().at(0).toObject();
                     const QString email = user.value(QStringLiteral("email")).toString();
                     if (!email.isEmpty() && email != session_->user.email) {
                         session_->user.email = email;
                         storeSession([](bool) {});
                     }
                 } else if (sessionRevoked(r)) {
                     signOut();
                     return;
                 }
                 markKnown();
             });
}

void AuthService::addStateListener(Listener listener) {
    listeners_.push_back(listener);
    if (!known_) return;
    const std::optional<AuthUser> user = currentUser();
    const auto tell = [listener, user] { listener(user); };
    QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
}

void AuthService::markKnown() {
    known_ = true;
    restoring_ = false;
    report();
}

void AuthService::report() {
    const std::optional<AuthUser> user = currentUser();
    for (const Listener& listener : listeners_) {
        const auto tell = [listener, user] { listener(user); };
        QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
    }
}

void AuthService::setSession(std::optional<Session> session) {
    // Anything still on its way belongs to the session being replaced.
    ++generation_;
    refreshing_ = false;
    auto waiters = std::move(tokenWaiters_);
    tokenWaiters_.clear();
    session_ = std::move(session);
    for (auto& waiter : waiters)
        waiter(QStringLiteral("the session changed"));
}

void AuthService::setPersistence(Persistence p) {
    if (persistence_ == p) return;
    persistence_ = p;
    emit persistenceChanged();
}

void AuthService::storeSession(std::function<void(bool stored)> done) {
    if (!session_) {
        done(false);
        return;
    }
    store_.write(options_.sessionKey(),
                 encodeSecret(session_->user.uid, session_->user.email, session_->refreshToken), this,
                 [this, done = std::move(done)](SessionStore::Status status) {
                     setPersistence(status == SessionStore::Status::ok ? Persistence::secretService
                                                                       : Persistence::thisRunOnly);
                     done(status == SessionStore::Status::ok);
                 });
}

void AuthService::signIn(const QString& email, const QString& password, QObject* context,
                         std::function<void(const SignInResult&)> done) {
    QPointer<QObject> alive(context);
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    postJson(
        network_, options_.identityToolkitUrl(QStringLiteral("signInWithPassword")), body, {}, limits_, this,
        [this, alive, done = std::move(done)](const RestResult& r) {
            if (!r.ok()) {
                if (alive) done(SignInResult{false, signInErrorText(r), false});
                return;
            }
            // Anything short of a whole session is no session: nothing of it is kept.
            const std::optional<SignInAnswer> answer = parseSignInAnswer(r.body);
            if (!answer) {
                if (alive)
                    done(SignInResult{false, QStringLiteral("The account service gave no session."), false});
                return;
            }
            Session session;
            session.user.uid = answer->localId;
            session.user.email = answer->email;
            session.refreshToken = answer->refreshToken;
            session.idToken = answer->idToken;
            session.idTokenExpiry = QDeadlineTimer(answer->expiresInSeconds * 1000);
            setSession(std::move(session));
            const quint64 generation = generation_;
            storeSession([this, alive, done, generation](bool stored) {
                if (generation == generation_) markKnown();
                if (alive) done(SignInResult{true, QString(), stored});
            });
        });
}

void AuthService::signOut(QObject* context, std::function<void()> done) {
    setSession(std::nullopt);
    markKnown();
    QPointer<QObject> alive(context);
    store_.remove(options_.sessionKey(), this, [alive, done = std::move(done)](SessionStore::Status) {
        if (done && alive) done();
    });
}

void AuthService::getIdToken(QObject* context, std::function<void(const QString&, const QString&)> done) {
    if (!session_) {
        done(QString(), QStringLiteral("not signed in"));
        return;
    }
    if (!session_->idToken.isEmpty() &&
        session_->idTokenExpiry.remainingTime() > refreshMarginSeconds_ * 1000LL) {
        done(session_->idToken, QString());
        return;
    }
    QPointer<QObject> alive(context);
    tokenWaiters_.push_back([this, alive, done = std::move(done)](const QString& error) {
        if (!alive) return;
        if (error.isEmpty() && session_)
            done(session_->idToken, QString());
        else
            done(QString(), error.isEmpty() ? QStringLiteral("not signed in") : error);
    });
    if (!refreshing_) refreshIdToken();
}

void AuthService::refreshIdToken() {
    refreshing_ = true;
    const quint64 generation = generation_;
    const QByteArray form =
        "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(session_->refreshToken);
    postForm(network_, options_.secureTokenUrl(), form, limits_, this,
             [this, generation](const RestResult& r) {
                 if (generation != generation_) return;
                 refreshing_ = false;
                 const std::optional<RefreshAnswer> answer = parseRefreshAnswer(r.body);
                 if (r.ok() && !answer) {
                     finishRefresh(QStringLiteral("the answer holds no ID token"));
                 } else if (r.ok()) {
                     session_->idToken = answer->idToken;
                     session_->idTokenExpiry = QDeadlineTimer(answer->expiresInSeconds * 1000);
                     const QString& next = answer->refreshToken;
                     if (!next.isEmpty() && next != session_->refreshToken) {
                         session_->refreshToken = next;
                         if (persistence_ == Persistence::secretService) storeSession([](bool) {});
                     }
                     finishRefresh(QString());
                 } else if (sessionRevoked(r)) {
                     // The service ended this session (password changed, account deleted or disabled): signed
                     // out, and whoever waited for a token hears why.
                     auto waiters = std::move(tokenWaiters_);
                     tokenWaiters_.clear();
                     signOut();
                     for (auto& waiter : waiters)
                         waiter(QStringLiteral("the session has ended (%1)").arg(r.description()));
                 } else {
                     finishRefresh(r.description());
                 }
             });
}

void AuthService::finishRefresh(const QString& error) {
    auto waiters = std::move(tokenWaiters_);
    tokenWaiters_.clear();
    for (auto& waiter : waiters)
        waiter(error);
}

bool AuthService::sessionRevoked(const RestResult& r) {
    if (r.failure != RestResult::Failure::refused) return false;
    for (const char* reason : {"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN"})
        if (r.errorMessage.startsWith(QLatin1String(reason))) return true;
    return false;
}

QString AuthService::signInErrorText(const RestResult& r) {
    switch (r.failure) {
    case RestResult::Failure::none:
        return QString();
    case RestResult::Failure::noNetwork:
        return QStringLiteral("No network connection.");
    case RestResult::Failure::unreachable:
        return QStringLiteral("The account service cannot be reached.");
    case RestResult::Failure::timedOut:
        return QStringLiteral("The account service did not answer in time.");
    case RestResult::Failure::badAnswer:
        return QStringLiteral("The account service gave an unusable answer (%1).").arg(r.errorMessage);
    case RestResult::Failure::refused:
        break;
    }
    static const std::pair<const char*, const char*> texts[] = {
        {"INVALID_PASSWORD", "Wrong password."},
        {"EMAIL_NOT_FOUND", "No account uses this e-mail address."},
        {"INVALID_LOGIN_CREDENTIALS", "Wrong e-mail address or password."},
        {"INVALID_EMAIL", "That is not a valid e-mail address."},
        {"MISSING_PASSWORD", "Enter your password."},
        {"USER_DISABLED", "This account has been disabled."},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Try again later."},
        {"API_KEY_INVALID", "The project settings are wrong: the API key is not valid."},
    };
    for (const auto& [reason, text] : texts)
        if (r.errorMessage.startsWith(QLatin1String(reason))) return QString::fromLatin1(text);
    return QStringLiteral("Sign-in failed: ") + r.description();
}

} // namespace velmora::account

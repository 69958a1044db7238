/*
 * Keeps one account session and shares it with the rest of the program. A session comes from the
 * Secret Service at start or from a sign-in, and listeners hear of it once its state is known.
 * Callers who need an ID token get the cached one or wait together on a single refresh. Replacing
 * the session raises m_generation; callbacks compare the number they captured with it, so a late
 * answer can't touch a newer session. A revoked refresh or lookup ends in signOut, while other
 * failures leave the session in place.
 */
#include "AuthService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <algorithm>

namespace velmora::account {

namespace {
// The ID token and its expiry are left out, so a restored session has to fetch a new one through a
// refresh. onStoredSession reads the same three field names; change them together.
QByteArray encodeSecret(const QString& uid, const QString& email, const QString& refreshToken) {
    return QJsonDocument(QJsonObject{{QStringLiteral("uid"), uid},
                                     {QStringLiteral("email"), email},
                                     {QStringLiteral("refreshToken"), refreshToken}})
        .toJson(QJsonDocument::Compact);
}

// expiresIn arrives as a decimal string of seconds; nullopt when it is anything else.
std::optional<qint64> expiresInFrom(const QJsonValue& expiresIn) {
    // Going through QVariant lets a JSON number 3600 pass as well as the string "3600". "0", "-5"
    // and "soon" give nullopt, and "100000" is cut to 86400.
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

// All four strings and a usable lifetime are required. A missing field and one of the wrong type
// both read as empty, so either one rejects the whole answer.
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

// This endpoint spells its fields with underscores, unlike the sign-in answer. A missing refresh
// token is accepted, and the caller then goes on using the one it has.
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
    : QObject(parent), m_options(std::move(options)), m_network(network) {}

// Returns a copy without tokens, so listeners can keep it after the session changes. It may
// already hold a restored user before the state is announced as known.
std::optional<AuthUser> AuthService::currentUser() const {
    if (!m_session) return std::nullopt;
    return m_session->user;
}

void AuthService::start() {
    if (m_started) return;
    m_started = true;
    m_restoring = true;
    // A sign-in or sign-out made while the store is still being read raises the generation, and
    // the stored session is then ignored instead of overwriting the newer state.
    const quint64 generation = m_generation;
    m_store.read(m_options.sessionKey(), this,
                 [this, generation](SessionStore::Status status, const QByteArray& secret) {
                     if (generation == m_generation) onStoredSession(status, secret);
                 });
}

void AuthService::onStoredSession(SessionStore::Status status, const QByteArray& secret) {
    // Without a Secret Service there is nothing to restore, but the state still has to be marked
    // known, or listeners would go on waiting for their first report.
    if (status == SessionStore::Status::Unavailable) {
        setPersistence(Persistence::ThisRunOnly);
        markKnown();
        return;
    }
    setPersistence(Persistence::SecretService);
    // Unreadable JSON gives an empty object, so a damaged secret ends up as "no uid" and counts as
    // signed out. The email may be empty; uid and refresh token may not.
    const QJsonObject stored = QJsonDocument::fromJson(secret).object();
    Session session;
    session.user.uid = stored.value(QStringLiteral("uid")).toString();
    session.user.email = stored.value(QStringLiteral("email")).toString();
    session.refreshToken = stored.value(QStringLiteral("refreshToken")).toString();
    if (status != SessionStore::Status::Ok || session.user.uid.isEmpty() || session.refreshToken.isEmpty()) {
        markKnown();
        return;
    }
    m_session = std::move(session);
    // A restored session is checked with the service first; offline, the stored one stands, as the SDKs do.
    const quint64 generation = m_generation;
    // The session has no ID token yet, so this call leads to a refresh. Listeners hear nothing
    // until that, and the lookup after it, have finished.
    getIdToken(this, [this, generation](const QString& token, const QString&) {
        // If the refresh found the session revoked, signOut has already raised the generation and
        // marked the state known, so there is nothing left to do here.
        if (generation != m_generation) return;
        if (token.isEmpty())
            markKnown(); // offline: the stored user; revoked: signed out by the refresh already
        else
            lookupAfterRestore();
    });
}

// Runs only after a successful token refresh, so m_session is set and holds an ID token. It brings
// the stored email up to date before the first report.
void AuthService::lookupAfterRestore() {
    const quint64 generation = m_generation;
    postJson(m_network, m_options.identityToolkitUrl(QStringLiteral("lookup")),
             QJsonObject{{QStringLiteral("idToken"), m_session->idToken}}, {}, m_limits, this,
             [this, generation](const RestResult& r) {
                 if (generation != m_generation) return;
                 if (r.ok() && m_session) {
                     // The address may have been changed elsewhere since the session was stored.
                     const QJsonObject user =
                         r.body.value(QStringLiteral("users")).toArray().at(0).toObject();
                     // An answer without users yields an empty email here, and the stored address
                     // is kept.
                     const QString email = user.value(QStringLiteral("email")).toString();
                     if (!email.isEmpty() && email != m_session->user.email) {
                         m_session->user.email = email;
                         storeSession([](bool) {});
                     }
                 } else if (sessionRevoked(r)) {
                     // signOut marks the state known itself, hence the return; going on would
                     // report the same state twice.
                     signOut();
                     return;
                 }
                 // Reached on success and also on failures that don't mean revocation, such as a
                 // lost network. The restored user then stands as it was stored.
                 markKnown();
             });
}

// Before the state is known the listener is only stored, and markKnown brings its first call.
// Afterwards it gets the current user through the event loop, so it doesn't run inside this call.
void AuthService::addStateListener(Listener listener) {
    m_listeners.push_back(listener);
    if (!m_known) return;
    const std::optional<AuthUser> user = currentUser();
    const auto tell = [listener, user] { listener(user); };
    QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
}

// m_known stays true from here on, so each later call is simply another report of the current
// session.
void AuthService::markKnown() {
    m_known = true;
    m_restoring = false;
    report();
}

// User and listener are copied into each queued call. A listener therefore sees the user as of
// this report, even if the session changes before the call runs, and reports arrive in the order
// they were made.
void AuthService::report() {
    const std::optional<AuthUser> user = currentUser();
    for (const Listener& listener : m_listeners) {
        const auto tell = [listener, user] { listener(user); };
        QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
    }
}

// Replaces the session in memory only; storing it and telling listeners is left to the caller.
void AuthService::setSession(std::optional<Session> session) {
    // Anything still on its way belongs to the session being replaced.
    ++m_generation;
    // The old refresh's answer will be dropped by its generation check and can't clear this flag,
    // so it is cleared here. Otherwise the new session could not start a refresh.
    m_refreshing = false;
    auto waiters = std::move(m_tokenWaiters);
    m_tokenWaiters.clear();
    m_session = std::move(session);
    // The waiters run after the new session is in place, so one that asks for a token again is
    // served from that session.
    for (auto& waiter : waiters)
        waiter(QStringLiteral("the session changed"));
}

// The signal is emitted on a real change only, so repeated successful writes stay silent.
void AuthService::setPersistence(Persistence p) {
    if (m_persistence == p) return;
    m_persistence = p;
    emit persistenceChanged();
}

// Writes the session as it is now. With no session, done(false) runs at once and the persistence
// state is left alone.
void AuthService::storeSession(std::function<void(bool stored)> done) {
    if (!m_session) {
        done(false);
        return;
    }
    m_store.write(m_options.sessionKey(),
                  encodeSecret(m_session->user.uid, m_session->user.email, m_session->refreshToken), this,
                  [this, done = std::move(done)](SessionStore::Status status) {
                      // Each write decides the persistence anew: one failure turns it to
                      // ThisRunOnly, and a later successful write, for instance at the next
                      // sign-in, turns it back.
                      setPersistence(status == SessionStore::Status::Ok ? Persistence::SecretService
                                                                        : Persistence::ThisRunOnly);
                      done(status == SessionStore::Status::Ok);
                  });
}

void AuthService::signIn(const QString& email, const QString& password, QObject* context,
                         std::function<void(const SignInResult&)> done) {
    // The guard covers done alone. If the context is gone when the answer comes, a valid session
    // is still taken over and stored.
    QPointer<QObject> alive(context);
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    postJson(
        m_network, m_options.identityToolkitUrl(QStringLiteral("signInWithPassword")), body, {}, m_limits,
        this, [this, alive, done = std::move(done)](const RestResult& r) {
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
            // The lifetime is in seconds and the timer takes milliseconds: 3600 becomes 3600000.
            // The deadline counts from the arrival of the answer.
            session.idTokenExpiry = QDeadlineTimer(answer->expiresInSeconds * 1000);
            setSession(std::move(session));
            // Must be read after setSession, which has just raised it; a number taken earlier
            // would make the check below fail for this very session.
            const quint64 generation = m_generation;
            storeSession([this, alive, done, generation](bool stored) {
                // Listeners are told after the write attempt, whether or not it worked. Since
                // reports are queued, done runs before them. A failed write is still a successful
                // sign-in, with stored set to false.
                if (generation == m_generation) markKnown();
                if (alive) done(SignInResult{true, QString(), stored});
            });
        });
}

// The session is gone from memory and the report queued before the store is asked to remove it. A
// null context counts as gone, so done needs a live one to run.
void AuthService::signOut(QObject* context, std::function<void()> done) {
    setSession(std::nullopt);
    markKnown();
    QPointer<QObject> alive(context);
    m_store.remove(m_options.sessionKey(), this, [alive, done = std::move(done)](SessionStore::Status) {
        if (done && alive) done();
    });
}

// done may run before this call returns: with an error when nobody is signed in, or with the
// cached token. Otherwise it waits for the refresh and is dropped if the context is gone by then.
void AuthService::getIdToken(QObject* context, std::function<void(const QString&, const QString&)> done) {
    if (!m_session) {
        done(QString(), QStringLiteral("not signed in"));
        return;
    }
    // With the default margin of 300 seconds, a token valid for 3600 is reused for about 3300. One
    // that lives 300 seconds or less is refreshed on each request.
    if (!m_session->idToken.isEmpty() &&
        m_session->idTokenExpiry.remainingTime() > m_refreshMarginSeconds * 1000LL) {
        done(m_session->idToken, QString());
        return;
    }
    QPointer<QObject> alive(context);
    m_tokenWaiters.push_back([this, alive, done = std::move(done)](const QString& error) {
        if (!alive) return;
        // An earlier waiter in the same round may have signed out, so the session is checked again
        // even when the refresh succeeded.
        if (error.isEmpty() && m_session)
            done(m_session->idToken, QString());
        else
            done(QString(), error.isEmpty() ? QStringLiteral("not signed in") : error);
    });
    // Callers arriving during a refresh only join the queue, so one request serves them all.
    if (!m_refreshing) refreshIdToken();
}

// Needs a session and no refresh under way; getIdToken checks both.
void AuthService::refreshIdToken() {
    m_refreshing = true;
    const quint64 generation = m_generation;
    // The token is percent-encoded because characters such as "&" or "+" would change the meaning
    // of a form body.
    const QByteArray form =
        "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(m_session->refreshToken);
    postForm(m_network, m_options.secureTokenUrl(), form, m_limits, this,
             [this, generation](const RestResult& r) {
                 // This check comes before m_refreshing is cleared, since the flag may by now
                 // belong to a newer session's refresh.
                 if (generation != m_generation) return;
                 m_refreshing = false;
                 const std::optional<RefreshAnswer> answer = parseRefreshAnswer(r.body);
                 if (r.ok() && !answer) {
                     finishRefresh(QStringLiteral("the answer holds no ID token"));
                 } else if (r.ok()) {
                     m_session->idToken = answer->idToken;
                     m_session->idTokenExpiry = QDeadlineTimer(answer->expiresInSeconds * 1000);
                     const QString& next = answer->refreshToken;
                     if (!next.isEmpty() && next != m_session->refreshToken) {
                         // A replaced refresh token has to reach the store too, or the next launch
                         // would start from the old one.
                         m_session->refreshToken = next;
                         if (m_persistence == Persistence::SecretService) storeSession([](bool) {});
                     }
                     finishRefresh(QString());
                 } else if (sessionRevoked(r)) {
                     // The service ended this session (password changed, account deleted or disabled): signed
                     // out, and whoever waited for a token hears why.
                     auto waiters = std::move(m_tokenWaiters);
                     // The waiters are taken out before signOut; left in place, setSession would
                     // tell them "the session changed" instead of the real reason.
                     m_tokenWaiters.clear();
                     signOut();
                     for (auto& waiter : waiters)
                         waiter(QStringLiteral("the session has ended (%1)").arg(r.description()));
                 } else {
                     finishRefresh(r.description());
                 }
             });
}

// The list is emptied before anyone is called, because a waiter may ask for another token and so
// add to m_tokenWaiters during the loop.
void AuthService::finishRefresh(const QString& error) {
    auto waiters = std::move(m_tokenWaiters);
    m_tokenWaiters.clear();
    for (auto& waiter : waiters)
        waiter(error);
}

// Only a refusal by the service with one of these reasons counts. Timeouts and network failures
// return false, so being offline doesn't sign anyone out.
bool AuthService::sessionRevoked(const RestResult& r) {
    if (r.failure != RestResult::Failure::Refused) return false;
    for (const char* reason : {"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN"})
        if (r.errorMessage.startsWith(QLatin1String(reason))) return true;
    return false;
}

QString AuthService::signInErrorText(const RestResult& r) {
    switch (r.failure) {
    case RestResult::Failure::None:
        return QString();
    case RestResult::Failure::NoNetwork:
        return QStringLiteral("No network connection.");
    case RestResult::Failure::Unreachable:
        return QStringLiteral("The account service cannot be reached.");
    case RestResult::Failure::TimedOut:
        return QStringLiteral("The account service did not answer in time.");
    case RestResult::Failure::BadAnswer:
        return QStringLiteral("The account service gave an unusable answer (%1).").arg(r.errorMessage);
    case RestResult::Failure::Refused:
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
    // Matching by prefix lets a reason be followed by details: "USER_DISABLED : x" still finds its
    // text. An unlisted reason falls through to the general message.
    for (const auto& [reason, text] : texts)
        if (r.errorMessage.startsWith(QLatin1String(reason))) return QString::fromLatin1(text);
    return QStringLiteral("Sign-in failed: ") + r.description();
}

} // namespace velmora::account

#pragma once

#include "FirebaseOptions.h"
#include "RestCall.h"
#include "SessionStore.h"

#include <QDeadlineTimer>
#include <QObject>
#include <functional>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace velmora::account {

// A signed-in user as listeners see it: no tokens.
struct AuthUser {
    QString uid;
    QString email;
};

// What an answer to signInWithPassword holds when it holds a whole session; nothing of a part of one is kept.
struct SignInAnswer {
    QString localId;
    QString email;
    QString idToken;
    QString refreshToken;
    qint64 expiresInSeconds = 0; // above 0, at most kMaxTokenLifeSeconds
};
// What an answer to a token refresh holds when it holds an ID token; refreshToken is empty when none came.
struct RefreshAnswer {
    QString idToken;
    QString refreshToken;
    qint64 expiresInSeconds = 0; // above 0, at most kMaxTokenLifeSeconds
};
// ID tokens live an hour; a longer life announced is taken as this (the token is only refreshed sooner).
inline constexpr qint64 kMaxTokenLifeSeconds = 24 * 60 * 60;
std::optional<SignInAnswer> parseSignInAnswer(const QJsonObject& body);
std::optional<RefreshAnswer> parseRefreshAnswer(const QJsonObject& body);

// The authentication service of one project, over the Identity Toolkit and Secure Token REST APIs: it
// restores the stored session at start, signs in and out, keeps a fresh ID token for the database, and
// reports the session to its listeners. Tokens stay inside; nothing here writes them anywhere but the
// Secret Service.
class AuthService : public QObject {
    Q_OBJECT
  public:
    enum class Persistence {
        Unknown,       // the Secret Service has not been asked yet
        SecretService, // the session is kept across launches
        ThisRunOnly,   // no Secret Service: the session ends with the process
    };
    using Listener = std::function<void(const std::optional<AuthUser>&)>;

    struct SignInResult {
        bool ok = false;
        QString error;       // a plain text for the person signing in
        bool stored = false; // the session was kept in the Secret Service
    };

    AuthService(FirebaseOptions options, QNetworkAccessManager* network, QObject* parent = nullptr);

    // Reads the stored session (once); listeners hear the result.
    void start();
    // Called with the current session once it is known (at once, queued, when it already is), then after
    // every sign-in and sign-out. Never removed.
    void addStateListener(Listener listener);

    std::optional<AuthUser> currentUser() const;
    Persistence persistence() const { return m_persistence; }
    const FirebaseOptions& options() const { return m_options; }

    void signIn(const QString& email, const QString& password, QObject* context,
                std::function<void(const SignInResult&)> done);
    // Forgets the session here and in the Secret Service; done runs when both are gone.
    void signOut(QObject* context = nullptr, std::function<void()> done = {});

    // An ID token valid for a few minutes more, refreshed first when needed; an empty token with the
    // reason when there is none to be had.
    void getIdToken(QObject* context, std::function<void(const QString& token, const QString& error)> done);

    // Refreshes early from now on when the token has less than this left (tests force a refresh with it).
    void setRefreshMargin(int seconds) { m_refreshMarginSeconds = seconds; }
    // The deadline and answer size of each request to the service from now on.
    void setRestLimits(const RestLimits& limits) { m_limits = limits; }

  signals:
    void persistenceChanged();

  private:
    struct Session {
        AuthUser user;
        QString refreshToken;
        QString idToken;
        QDeadlineTimer idTokenExpiry;
    };

    void onStoredSession(SessionStore::Status status, const QByteArray& secret);
    void refreshIdToken();
    void finishRefresh(const QString& error);
    void lookupAfterRestore();
    void setSession(std::optional<Session> session);
    void storeSession(std::function<void(bool stored)> done);
    void setPersistence(Persistence p);
    void markKnown();
    void report();
    static QString signInErrorText(const RestResult& result);
    static bool sessionRevoked(const RestResult& result);

    FirebaseOptions m_options;
    QNetworkAccessManager* m_network;
    RestLimits m_limits;
    SessionStore m_store;
    std::optional<Session> m_session;
    bool m_started = false;
    bool m_known = false;
    bool m_restoring = false;
    Persistence m_persistence = Persistence::Unknown;
    std::vector<Listener> m_listeners;
    std::vector<std::function<void(const QString&)>> m_tokenWaiters;
    bool m_refreshing = false;
    int m_refreshMarginSeconds = 300;
    quint64 m_generation = 0; // bumped on every sign-in and sign-out, so stale answers are dropped
};

} // namespace velmora::account

// The account against the real services' emulators: the Firebase Auth emulator, Google's Cloud Firestore
// emulator with the shipped rules, and gnome-keyring's Secret Service on a private session bus. One stand
// serves the whole binary; every test has its own users, settings and session.
#include "AccountStand.h"
#include "StandUnavailable.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"
#include "account/AuthManager.h"
#include "account/AuthService.h"
#include "account/DeviceInfo.h"
#include "account/FirebaseApp.h"
#include "account/Firestore.h"
#include "account/SessionStore.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::account;
using namespace velmora::test;

namespace {

// The emulators, each client and the direct document reads all take this one id, so they see the
// same accounts and documents.
const QString kProject = QStringLiteral("demo-velmora-test");
// The password of every account newUser() makes; the sign-in helpers and the commands rely on
// that.
const QString kPassword = QStringLiteral("correct horse 7");

// A null pointer means that service did not start, and the matching text then says why. The
// keyring is declared first so that its bus is the last of the three to go.
struct Stand {
    std::unique_ptr<SecretServiceBus> keyring;
    std::unique_ptr<AuthEmulator> auth;
    std::unique_ptr<FirestoreEmulator> db;
    QString keyringWhy, authWhy, dbWhy;
};
// Made and deleted by the environment below. Tests use it unchecked, because googletest sets
// environments up before the first test runs.
Stand* stand = nullptr;

// Starts the three services once for the whole run. A service that does not start is not a failure
// here: its reason is kept, and the fixture reports it in each test's set-up.
class StandEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        stand = new Stand;
        // The Secret Service clients read the bus address once: it is set before anything uses D-Bus.
        stand->keyring = SecretServiceBus::start(true, &stand->keyringWhy);
        // This changes the test process's own environment, so SessionStore, used directly and
        // through the clients, talks to the private bus.
        if (stand->keyring) qputenv("DBUS_SESSION_BUS_ADDRESS", stand->keyring->address().toUtf8());
        stand->auth = AuthEmulator::start(kProject, &stand->authWhy);
        stand->db =
            FirestoreEmulator::start(QStringLiteral(VELMORA_SOURCE_DIR "/firestore.rules"), &stand->dbWhy);
    }
    void TearDown() override {
        delete stand;
        stand = nullptr;
    }
};
// Registered while statics are initialised, before the tests run. googletest takes ownership and
// deletes the environment; the variable exists only to make the call happen.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new StandEnvironment);

// Firestore's REST form wraps each value in its type: with
// {"fields":{"type":{"stringValue":"Mac"}}}, asking for "type" gives "Mac". A missing field, or
// one of another kind, gives an empty string instead of an error, so a test that expects text also
// notices absence.
QString field(const QJsonObject& doc, const QString& name,
              const QString& kind = QStringLiteral("stringValue")) {
    return doc.value(QStringLiteral("fields")).toObject().value(name).toObject().value(kind).toString();
}
// Empty until the timestamp has been written, which is what the polling below waits on.
QString timeField(const QJsonObject& doc, const QString& name) {
    return field(doc, name, QStringLiteral("timestampValue"));
}
// RFC 3339 with up to nine fraction digits, as (seconds, nanoseconds): Qt's parser keeps milliseconds only.
std::pair<qint64, qint64> instant(const QString& rfc3339) {
    const QString whole = rfc3339.section(u'.', 0, 0).remove(u'Z');
    // The fraction is padded on the right before it becomes a number: ".12Z" gives "12", then
    // "120000000", so 120000000 ns. Without a fraction the result is 0, and digits past the ninth
    // are cut.
    const QString fraction = rfc3339.section(u'.', 1).remove(u'Z');
    const QDateTime seconds = QDateTime::fromString(whole + u'Z', Qt::ISODate);
    // Pairs compare by seconds first and nanoseconds second, so two results can go straight into
    // EXPECT_GT. Text that does not parse gets -1 seconds and sorts before any time since 1970.
    return {seconds.isValid() ? seconds.toSecsSinceEpoch() : -1,
            fraction.leftJustified(9, u'0').left(9).toLongLong()};
}

// One launch of the application's account part: a project client and the manager following it.
struct Launch {
    // Declared before the manager and therefore destroyed after it: the manager was configured
    // with a plain pointer to this client.
    std::unique_ptr<FirebaseApp> app;
    std::unique_ptr<AuthManager> manager;
    QStringList lines;

    int count(const QString& prefix) const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& l) { return l.startsWith(prefix); }));
    }
    // Counts the lines since the launch began, including those already there, so a second
    // registration is awaited with n = 2 and not with another wait for 1. False means the time ran
    // out.
    bool waitFor(const QString& prefix, int n = 1, int timeoutMs = 60000) const {
        return waitUntil([&] { return count(prefix) >= n; }, timeoutMs);
    }
};

// Gives each test its own directory, settings file and fresh accounts on the shared stand. The
// usual path is newUser(), storeSession() and launch(): the session travels from one client to the
// next only through the Secret Service, as it does between two runs of the program. Results are
// then read back from the emulator directly, not through the client under test.
class AccountTest : public testing::Test {
  protected:
    void SetUp() override {
        // These checks come before anything else because options() dereferences both emulators and
        // the store needs the keyring's bus.
        if (!stand->auth) VELMORA_STAND_UNAVAILABLE() << stand->authWhy.toStdString();
        if (!stand->db) VELMORA_STAND_UNAVAILABLE() << stand->dbWhy.toStdString();
        if (!stand->keyring) VELMORA_STAND_UNAVAILABLE() << stand->keyringWhy.toStdString();
        ASSERT_TRUE(m_dir.isValid());
        m_settings =
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
        // The session key is the project's, shared by the tests of this binary: each starts signed out.
        ASSERT_EQ(storeCall([&](QObject* ctx, auto done) {
                      // Ok is required even when nothing was stored, as in the first test of a
                      // run: removing an absent entry has to count as success.
                      SessionStore().remove(options().sessionKey(), ctx, done);
                  }),
                  SessionStore::Status::Ok);
    }

    // Makes one asynchronous store operation blocking: it starts the call, runs until the status
    // arrives and returns it. No answer within 30 seconds is reported as Unavailable, so a
    // comparison with Ok fails instead of hanging.
    template <typename Call> SessionStore::Status storeCall(Call call) {
        std::optional<SessionStore::Status> status;
        QObject ctx;
        call(&ctx, [&](SessionStore::Status s) { status = s; });
        waitUntil([&] { return status.has_value(); }, 30000);
        return status.value_or(SessionStore::Status::Unavailable);
    }

    // The same values on every call within a run, and so the same sessionKey(): that is how
    // storeSession(), launch() and the direct store calls meet at one entry.
    static FirebaseOptions options() {
        FirebaseOptions o;
        o.apiKey = QStringLiteral("test-api-key");
        o.projectId = kProject;
        o.authEmulatorHost = stand->auth->host();
        o.firestoreEmulatorHost = stand->db->host();
        return o;
    }

    // A new account; with a users/{uid} document unless told otherwise.
    QString newUser(QString* email, bool withUserDocument = true) {
        // Counts across all tests of the process. Together with the process id it keeps addresses
        // apart on the shared emulator: process 4711 makes user4711-1, then user4711-2.
        static int n = 0;
        *email = QStringLiteral("user%1-%2@example.com").arg(::getpid()).arg(++n);
        QString why;
        const auto account = stand->auth->signUp(*email, kPassword, &why);
        // A non-fatal check, since googletest's ASSERT macros cannot be used in a function that
        // returns a value. The caller gets an empty uid after a failure.
        EXPECT_TRUE(account) << why.toStdString();
        if (!account) return QString();
        if (withUserDocument) {
            // displayName is there to be left alone: if the login update replaced the document
            // instead of changing fields in it, this value would be gone.
            EXPECT_TRUE(
                stand->db->putDocument(kProject, QStringLiteral("users/") + account->uid,
                                       QJsonObject{{QStringLiteral("displayName"), QStringLiteral("Kept")}}));
        }
        return account->uid;
    }

    // What `velmora --sign-in` leaves behind: the session in the Secret Service.
    void storeSession(const QString& email) {
        // This client lives only inside the helper. Once it returns, the stored entry is all that
        // remains of the sign-in, so a later launch has to restore the session from there.
        FirebaseApp app(options());
        std::optional<AuthService::SignInResult> result;
        app.auth()->signIn(email, kPassword, &app, [&](const AuthService::SignInResult& r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 30000));
        ASSERT_TRUE(result->ok) << result->error.toStdString();
        // A sign-in can succeed without its session being kept. A launch after that would simply
        // start signed out, so the cause is caught here.
        ASSERT_TRUE(result->stored);
    }

    // A new user with a stored session, and Velmora launched with it; uid (and email) receive the user's.
    std::unique_ptr<Launch> launchSignedIn(QString* uid, bool withUserDocument = true,
                                           QString* email = nullptr) {
        QString address;
        *uid = newUser(&address, withUserDocument);
        // Has to come before launch(), which hands the client to the manager at once and would
        // otherwise find no session to restore.
        storeSession(address);
        if (email) *email = address;
        return launch();
    }

    std::unique_ptr<Launch> launch() {
        auto l = std::make_unique<Launch>();
        l->app = std::make_unique<FirebaseApp>(options());
        l->manager = std::make_unique<AuthManager>(m_settings.get());
        // The Launch is on the heap, so this pointer stays good when the unique_ptr is moved out
        // to the test.
        Launch* raw = l.get();
        l->manager->printLine = [raw](const QString& line) { raw->lines.append(line); };
        // Last, after printLine is set, so that no line the manager prints from here on is missed.
        l->manager->configure(l->app.get());
        return l;
    }

    // Asks the emulator itself, so the answer shows what was really stored and not what the client
    // believes it wrote.
    std::optional<QJsonObject> deviceDocument(const QString& uid, const QString& id) {
        return stand->db->document(kProject, QStringLiteral("users/%1/devices/%2").arg(uid, id));
    }

    // Declared before the settings and so removed after them: QSettings may still write its file
    // when it is destroyed.
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
};

// Follows one installation through two launches. The first has a session but no device identifier
// and must make one, register under it and update the user's document; the second has to arrive at
// the same identifier and the same device document.
TEST_F(AccountTest, FirstLaunchSignedInMakesTheDeviceIdAndALaterLaunchReusesIt) {
    QString email;
    const QString uid = newUser(&email);
    storeSession(email);
    // Makes sure the identifier found later was made by this launch.
    ASSERT_FALSE(m_settings->contains(QStringLiteral("macDeviceId")));

    auto first = launch();
    // No event loop has run since configure(), so the answer about the session is still to come.
    EXPECT_TRUE(first->manager->isLoading());
    ASSERT_TRUE(first->waitFor(QStringLiteral("[Auth] Mac registered: ")))
        << first->lines.join(u'\n').toStdString();
    EXPECT_FALSE(first->manager->isLoading());
    EXPECT_TRUE(first->manager->isLoggedIn());
    ASSERT_TRUE(first->manager->currentUser());
    EXPECT_EQ(first->manager->currentUser()->uid(), uid);
    EXPECT_EQ(first->manager->currentUser()->email(), email);

    const QString id = m_settings->value(QStringLiteral("macDeviceId")).toString();
    // Upper case and without braces. QUuid::toString() gives lower case in braces by default, so
    // its plain output would not pass.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(id)
            .hasMatch())
        << id.toStdString();
    // Comparing the whole filtered list checks two things: the line was printed exactly once, and
    // it names the identifier that was saved.
    EXPECT_EQ(first->lines.filter(QStringLiteral("[Auth] Mac registered: ")),
              QStringList{QStringLiteral("[Auth] Mac registered: ") + id});
    EXPECT_EQ(first->count(QStringLiteral("[Auth] Error")), 0) << first->lines.join(u'\n').toStdString();

    const auto device = deviceDocument(uid, id);
    ASSERT_TRUE(device);
    EXPECT_EQ(field(*device, QStringLiteral("type")), QStringLiteral("Mac"));
    EXPECT_EQ(field(*device, QStringLiteral("model")), machineModel());
    // Needed beside the comparison above: machineModel() is called on the expecting side too, so
    // two empty strings would have counted as equal.
    EXPECT_FALSE(field(*device, QStringLiteral("model")).isEmpty());
    EXPECT_EQ(field(*device, QStringLiteral("name")), computerName());
    EXPECT_EQ(field(*device, QStringLiteral("systemVersion")), QSysInfo::prettyProductName());
    EXPECT_FALSE(timeField(*device, QStringLiteral("lastSeen")).isEmpty());
    // Both fields are compared as text, down to the last digit: a first registration has to give
    // them one and the same time.
    EXPECT_EQ(timeField(*device, QStringLiteral("registeredAt")),
              timeField(*device, QStringLiteral("lastSeen")));

    // The login update changed its two fields and kept the rest.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The registration line says nothing about the login update, which may land later, so
            // the document is polled until its timestamp appears.
            const auto u = stand->db->document(kProject, QStringLiteral("users/") + uid);
            return u && !timeField(*u, QStringLiteral("lastLogin")).isEmpty();
        },
        30000));
    const auto user = stand->db->document(kProject, QStringLiteral("users/") + uid);
    EXPECT_EQ(field(*user, QStringLiteral("lastLoginDevice")), QStringLiteral("Mac"));
    EXPECT_EQ(field(*user, QStringLiteral("displayName")), QStringLiteral("Kept"));

    // A later launch: the same identifier, the same document, no second one.
    first.reset();
    // The first launch has been destroyed by now, so the identifier can come only from the
    // settings and the session only from the Secret Service.
    auto later = launch();
    ASSERT_TRUE(later->waitFor(QStringLiteral("[Auth] Mac registered: ")));
    EXPECT_EQ(later->lines.filter(QStringLiteral("[Auth] Mac registered: ")),
              QStringList{QStringLiteral("[Auth] Mac registered: ") + id});
    // Registering under a new identifier would show up here as a second entry.
    EXPECT_EQ(stand->db->listDocuments(kProject, QStringLiteral("users/%1/devices").arg(uid)),
              QStringList{id});
}

TEST_F(AccountTest, LaunchSignedOutWritesNothing) {
    auto l = launch();
    ASSERT_TRUE(waitUntil([&] { return !l->manager->isLoading(); }, 30000));
    EXPECT_FALSE(l->manager->isLoggedIn());
    EXPECT_EQ(l->manager->currentUser(), nullptr);
    // The writes start with the report itself: no identifier was made, so no registration began.
    EXPECT_FALSE(m_settings->contains(QStringLiteral("macDeviceId")));
    // Waiting for isLoading() alone would end the test too early to see a late line. Half a second
    // more of the event loop gives one the chance to appear, and an error line would count as
    // well.
    spinEventLoop(500);
    EXPECT_TRUE(l->lines.isEmpty()) << l->lines.join(u'\n').toStdString();
}

// Takes both documents as they are before the sign-out and compares them afterwards, then launches
// again to see that the stored session is gone too.
TEST_F(AccountTest, SignOutWritesAndDeletesNothing) {
    QString uid;
    auto l = launchSignedIn(&uid);
    ASSERT_TRUE(l->waitFor(QStringLiteral("[Auth] Mac registered: ")));
    const QString id = m_settings->value(QStringLiteral("macDeviceId")).toString();
    // Both writes of the launch must have landed before the documents are copied; a login update
    // still on its way would later look like a write made by the sign-out.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto u = stand->db->document(kProject, QStringLiteral("users/") + uid);
            return u && !timeField(*u, QStringLiteral("lastLogin")).isEmpty();
        },
        30000));
    const auto deviceBefore = deviceDocument(uid, id);
    const auto userBefore = stand->db->document(kProject, QStringLiteral("users/") + uid);
    ASSERT_TRUE(deviceBefore && userBefore);

    const int linesBefore = int(l->lines.size());
    l->manager->signOut();
    ASSERT_TRUE(waitUntil([&] { return !l->manager->isLoggedIn(); }, 30000));
    EXPECT_EQ(l->manager->currentUser(), nullptr);
    spinEventLoop(500);
    // Signing out prints nothing either, neither a success line nor an error.
    EXPECT_EQ(l->lines.size(), linesBefore);
    // The whole document is compared, with the updateTime that Firestore keeps beside the fields,
    // so rewriting the same values would be noticed too.
    EXPECT_EQ(deviceDocument(uid, id), deviceBefore);
    EXPECT_EQ(stand->db->document(kProject, QStringLiteral("users/") + uid), userBefore);

    // And the next launch finds no session.
    l.reset();
    auto next = launch();
    ASSERT_TRUE(waitUntil([&] { return !next->manager->isLoading(); }, 30000));
    EXPECT_FALSE(next->manager->isLoggedIn());
}

// Registration and login update have separate outcomes: with no user document to update, the
// second fails and prints its error, while the first still succeeds.
TEST_F(AccountTest, UserWithoutADocumentGetsTheErrorLineAndIsStillRegistered) {
    QString uid;
    auto l = launchSignedIn(&uid, /*withUserDocument=*/false);
    ASSERT_TRUE(l->waitFor(QStringLiteral("[Auth] Mac registered: ")));
    ASSERT_TRUE(l->waitFor(QStringLiteral("[Auth] Error updating login info: ")))
        << l->lines.join(u'\n').toStdString();
    EXPECT_EQ(l->count(QStringLiteral("[Auth] Error registering Mac: ")), 0);
    // Firestore lets a document exist below a parent that does not, so the device can be stored
    // although users/{uid} is missing.
    EXPECT_TRUE(deviceDocument(uid, m_settings->value(QStringLiteral("macDeviceId")).toString()));
    // The update never creates the user's document.
    EXPECT_FALSE(stand->db->document(kProject, QStringLiteral("users/") + uid));
}

// Signs the same user in again within one launch and checks that the second report writes both
// documents anew, under the same device identifier.
TEST_F(AccountTest, TwoReportsWriteBothDocumentsTwice) {
    QString uid, email;
    auto l = launchSignedIn(&uid, true, &email);
    ASSERT_TRUE(l->waitFor(QStringLiteral("[Auth] Mac registered: ")));
    const QString id = m_settings->value(QStringLiteral("macDeviceId")).toString();
    // Empty while the document or its field is missing, so one helper serves both to wait for the
    // first login and to see the second one change it.
    auto lastLogin = [&] {
        const auto u = stand->db->document(kProject, QStringLiteral("users/") + uid);
        return u ? timeField(*u, QStringLiteral("lastLogin")) : QString();
    };
    ASSERT_TRUE(waitUntil([&] { return !lastLogin().isEmpty(); }, 30000));
    const QString firstLogin = lastLogin();
    const QString firstRegistration = timeField(*deviceDocument(uid, id), QStringLiteral("registeredAt"));
    // updateTime is set by Firestore itself and stands at the top of the document, outside
    // "fields", so field() cannot read it.
    const QString firstApplied = deviceDocument(uid, id)->value(QStringLiteral("updateTime")).toString();

    // The same user reported again: a sign-in from the window.
    l->manager->signIn(email, kPassword);
    // Two, because the first launch's line is still in the list and would satisfy a wait for one.
    ASSERT_TRUE(l->waitFor(QStringLiteral("[Auth] Mac registered: "), 2));
    ASSERT_TRUE(waitUntil([&] { return lastLogin() != firstLogin; }, 30000));
    const auto device = deviceDocument(uid, id);
    ASSERT_TRUE(device);
    const QString registeredAt = timeField(*device, QStringLiteral("registeredAt"));
    // Compared as instants because text can order times wrongly: "05Z" sorts after "05.5Z", as Z
    // is greater than the full stop, while (5, 0) is less than (5, 500000000).
    EXPECT_GT(instant(registeredAt), instant(firstRegistration));
    EXPECT_EQ(registeredAt, timeField(*device, QStringLiteral("lastSeen")));
    // The later write's time: after the first write was applied, not after the second (the emulator takes
    // the request's time a moment before it applies the write).
    EXPECT_GT(instant(registeredAt), instant(firstApplied));
    EXPECT_LE(instant(registeredAt), instant(device->value(QStringLiteral("updateTime")).toString()));
    EXPECT_GT(instant(lastLogin()), instant(firstLogin));
    EXPECT_EQ(stand->db->listDocuments(kProject, QStringLiteral("users/%1/devices").arg(uid)),
              QStringList{id});
}

// One signed-in client sends the same write twice, first below another user and then below its own
// user. Only the owner in the path differs, so the different outcomes come from the rules and not
// from a malformed request.
TEST_F(AccountTest, RulesRefuseWritesToAnotherUsersDocuments) {
    QString emailA, emailB;
    const QString a = newUser(&emailA);
    const QString b = newUser(&emailB);
    FirebaseApp app(options());
    std::optional<AuthService::SignInResult> signedIn;
    app.auth()->signIn(emailA, kPassword, &app, [&](const AuthService::SignInResult& r) { signedIn = r; });
    ASSERT_TRUE(waitUntil([&] { return signedIn.has_value(); }, 30000));
    ASSERT_TRUE(signedIn->ok);

    auto commit = [&](const QString& owner) {
        std::optional<Firestore::CommitResult> result;
        const QJsonObject write = app.firestore()->updateWrite(
            {QStringLiteral("users"), owner, QStringLiteral("devices"), QStringLiteral("probe")},
            {{QStringLiteral("type"), QStringLiteral("Mac")}}, {QStringLiteral("lastSeen")}, false);
        app.firestore()->commit(QJsonArray{write}, &app,
                                [&](const Firestore::CommitResult& r) { result = r; });
        waitUntil([&] { return result.has_value(); }, 30000);
        // A missing answer becomes a failed result with its own text. It lacks PERMISSION_DENIED,
        // so a timeout cannot pass for a refusal in the check below.
        return result.value_or(Firestore::CommitResult{false, QStringLiteral("no answer"), {}});
    };
    const Firestore::CommitResult other = commit(b);
    EXPECT_FALSE(other.ok);
    EXPECT_TRUE(other.error.contains(QStringLiteral("PERMISSION_DENIED"))) << other.error.toStdString();
    // Looks in the emulator as well, so the refusal is confirmed by the data and not just by the
    // reply.
    EXPECT_FALSE(stand->db->document(kProject, QStringLiteral("users/%1/devices/probe").arg(b)));
    // The same write to the user's own place goes through.
    const Firestore::CommitResult own = commit(a);
    EXPECT_TRUE(own.ok) << own.error.toStdString();
    EXPECT_FALSE(own.commitTime.isEmpty());
}

// Covers both ends of a stored session: one the service accepts is restored and its token renewed
// when due, and one it refuses leaves the user signed out with nothing in the store.
TEST_F(AccountTest, ARestoredSessionRefreshesItsTokenAndEndsWhenTheServiceEndsIt) {
    QString email;
    const QString uid = newUser(&email);
    storeSession(email);
    {
        // The inner scope destroys this client before the stored entry is overwritten below, so
        // the launch after it is the one that meets the bad session.
        FirebaseApp app(options());
        std::optional<AuthUser> reported;
        // Kept apart from the reported user because "no user" is a valid report too: an empty
        // optional alone would not tell it from silence.
        bool heard = false;
        app.auth()->addStateListener([&](const std::optional<AuthUser>& u) {
            reported = u;
            heard = true;
        });
        // Started only after the listener is in place, so the first report cannot be missed.
        app.auth()->start();
        ASSERT_TRUE(waitUntil([&] { return heard; }, 30000));
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->uid, uid);
        // The restored session was refreshed already: its token is handed out at once.
        QString first;
        app.auth()->getIdToken(&app, [&](const QString& t, const QString&) { first = t; });
        // The event loop has not run since the call, so a token here means the callback ran inside
        // getIdToken().
        EXPECT_FALSE(first.isEmpty());
        // A token near its end is refreshed with the service before it is handed out.
        app.auth()->setRefreshMargin(24 * 3600);
        QString second;
        app.auth()->getIdToken(&app, [&](const QString& t, const QString&) { second = t; });
        // Still empty straight after the call: the token held was not simply handed out. The wait
        // below then lets the refresh finish.
        EXPECT_TRUE(second.isEmpty());
        ASSERT_TRUE(waitUntil([&] { return !second.isEmpty(); }, 30000));
    }
    // A stored session the service no longer honours: the launch reports no user and forgets it.
    ASSERT_EQ(storeCall([&](QObject* ctx, auto done) {
                  // Written by hand in the form the client stores, with a real uid but a refresh
                  // token the service did not issue. The entry can be read, so it is the service
                  // that turns it down.
                  SessionStore().write(options().sessionKey(),
                                       QByteArray(R"({"uid":")") + uid.toUtf8() +
                                           R"(","email":"x@example.com","refreshToken":"not-a-token"})",
                                       ctx, done);
              }),
              SessionStore::Status::Ok);
    auto l = launch();
    ASSERT_TRUE(waitUntil([&] { return !l->manager->isLoading(); }, 30000));
    EXPECT_FALSE(l->manager->isLoggedIn());
    std::optional<SessionStore::Status> left;
    QObject ctx;
    // Being signed out is not enough: the entry itself must be gone, or each later launch would
    // try the same useless token again.
    SessionStore().read(options().sessionKey(), &ctx,
                        [&](SessionStore::Status s, const QByteArray&) { left = s; });
    ASSERT_TRUE(waitUntil([&] { return left.has_value(); }, 30000));
    EXPECT_EQ(*left, SessionStore::Status::NotFound);
}

} // namespace

// The velmora binary's account commands and a headless launch, against the same stand.
namespace {

// An exit code of -1 stands for a process that did not start, crashed or had to be killed, so it
// cannot be mistaken for one of the codes the tests expect.
struct CommandRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the binary once to its end with the given standard input and collects both output streams.
// It reports trouble only through the exit code, leaving the judgement to the test.
CommandRun runVelmora(const QStringList& args, const QByteArray& input, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(VelmoraProcess::binaryPath(), args);
    CommandRun run;
    if (!p.waitForStarted(10000)) return run;
    p.write(input);
    // Gives the command an end of input. Without it, a sign-in with no password would go on
    // waiting instead of reporting that there is none.
    p.closeWriteChannel();
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 60000);
    // Still running after 60 seconds: it is killed, which Qt reports as a crash exit, and the code
    // below becomes -1.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(3000);
    }
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// Adds the real binary to the fixture. Its environment points at the same keyring and emulators,
// so what a command stores can be read back in the test process with options().sessionKey().
class AccountCommandTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        // A skip or a fatal failure in the base set-up only returns from that function, so this
        // one has to stop by itself before it uses the stand.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!QFileInfo(VelmoraProcess::binaryPath()).isExecutable())
            VELMORA_STAND_UNAVAILABLE() << "velmora is not built";
        m_env = m_velmora.environment();
        // Inside the test's directory, so that whatever the program writes to its home can be
        // searched for tokens later.
        m_env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), stand->keyring->address());
        m_env.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), stand->auth->host());
        m_env.insert(QStringLiteral("FIRESTORE_EMULATOR_HOST"), stand->db->host());
        // A path in the fresh directory that no one creates: the program finds no usbmuxd there
        // and leaves the host's own daemon alone.
        m_env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"),
                     QStringLiteral("UNIX:") + m_dir.filePath(QStringLiteral("no-usbmuxd")));
        QDir().mkpath(m_dir.filePath(QStringLiteral("home")));
        writeProjectSettings();
    }

    // The key and project must match options(). The session key follows from these settings, and
    // with others storedSecret() would look at a different entry from the one the binary wrote.
    void writeProjectSettings() {
        QDir().mkpath(m_velmora.configHome() + QStringLiteral("/Velmora"));
        QFile f(m_velmora.configHome() + QStringLiteral("/Velmora/firebase.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{QStringLiteral("apiKey"), QStringLiteral("test-api-key")},
                                          {QStringLiteral("projectId"), kProject}})
                    .toJson());
    }

    // The stored bytes, or nothing. An absent entry, a failed read and no answer within 30 seconds
    // all give nullopt.
    std::optional<QByteArray> storedSecret() {
        std::optional<SessionStore::Status> status;
        QByteArray secret;
        QObject ctx;
        SessionStore().read(options().sessionKey(), &ctx,
                            [&](SessionStore::Status s, const QByteArray& bytes) {
                                status = s;
                                secret = bytes;
                            });
        waitUntil([&] { return status.has_value(); }, 30000);
        if (status != SessionStore::Status::Ok) return std::nullopt;
        return secret;
    }

    VelmoraProcess m_velmora;
    QProcessEnvironment m_env;
};

// Runs the sign-in command once per way to fail and checks the exit code, the message, that the
// password is not echoed and that no session was stored.
TEST_F(AccountCommandTest, SignInFailuresSayWhyAndKeepNothing) {
    QString email;
    newUser(&email);
    struct Case {
        const char* name;
        QString email;
        QByteArray input;
        QString authHost; // empty: the emulator
        bool projectSettings;
        int exitCode;
        QString message;
    };
    // Not an address newUser() can produce, since those begin with "user".
    const QString nobody = QStringLiteral("nobody-%1@example.com").arg(::getpid());
    // The exit code tells the kinds apart: 1 when the sign-in was tried and refused or the service
    // was out of reach, 2 when the password or the project settings were missing. The unreachable
    // service is a local port that freePort() picked, put in place of the emulator's.
    const Case cases[] = {
        {"wrong password",
         email,
         "not the password\n",
         {},
         true,
         1,
         QStringLiteral("[Auth] Sign-in failed: Wrong password.")},
        {"unknown account",
         nobody,
         "whatever\n",
         {},
         true,
         1,
         QStringLiteral("[Auth] Sign-in failed: No account uses this e-mail address.")},
        {"service unreachable", email, kPassword.toUtf8() + '\n',
         QStringLiteral("127.0.0.1:%1").arg(freePort()), true, 1,
         QStringLiteral("[Auth] Sign-in failed: The account service cannot be reached.")},
        {"no password",
         email,
         "",
         {},
         true,
         2,
         QStringLiteral("[Auth] Sign-in failed: no password on standard input")},
        {"no project settings",
         email,
         kPassword.toUtf8() + '\n',
         {},
         false,
         2,
         QStringLiteral("[Auth] Account is off: no project settings in ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one case's changes do not carry over to the next.
        QProcessEnvironment e = m_env;
        if (!c.authHost.isEmpty()) e.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), c.authHost);
        // Points at a directory that was not created, so there is no Velmora/firebase.json to
        // find.
        if (!c.projectSettings)
            e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("empty-config")));
        const CommandRun run = runVelmora({QStringLiteral("--sign-in"), c.email}, c.input, e);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // Only the beginning is compared, because the message about missing settings goes on after
        // "in ".
        EXPECT_TRUE(run.err.startsWith(c.message)) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains(QStringLiteral("Signed in")));
        // Every string contains the empty string, so the case without a password would fail the
        // checks inside.
        if (!c.input.trimmed().isEmpty()) {
            EXPECT_FALSE(run.err.contains(QString::fromUtf8(c.input.trimmed())));
            EXPECT_FALSE(run.out.contains(QString::fromUtf8(c.input.trimmed())));
        }
        EXPECT_FALSE(storedSecret());
    }
}

// The account and password are right and the emulator is running. What differs is the bus, so exit
// code 3 is about keeping the session and not about the sign-in.
TEST_F(AccountCommandTest, SignInWithoutASecretServiceSaysTheSessionCannotBeKept) {
    QString email;
    newUser(&email);
    QString why;
    // A second bus just for this test, started with false where the shared one is started with
    // true. It has to stay in scope until the command has ended.
    const auto bareBus = SecretServiceBus::start(false, &why);
    ASSERT_TRUE(bareBus) << why.toStdString();
    QProcessEnvironment e = m_env;
    e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bareBus->address());
    const CommandRun run = runVelmora({QStringLiteral("--sign-in"), email}, kPassword.toUtf8() + '\n', e);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no Secret Service is running"))) << run.err.toStdString();
}

// Signs in with one process, launches a second that must register from the stored session alone,
// and signs out with a third. In between, everything printed and every file written is searched
// for tokens.
TEST_F(AccountCommandTest, TheSessionSurvivesARestartAndNoTokenLeaks) {
    QString email;
    const QString uid = newUser(&email);
    const CommandRun signIn =
        runVelmora({QStringLiteral("--sign-in"), email}, kPassword.toUtf8() + '\n', m_env);
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err.toStdString();
    EXPECT_EQ(signIn.out, QStringLiteral("[Auth] Signed in as %1\n").arg(email));
    const auto secret = storedSecret();
    ASSERT_TRUE(secret);
    // Taken from the stored entry so that the search below knows the exact text to look for.
    const QString refreshToken =
        QJsonDocument::fromJson(*secret).object().value(QStringLiteral("refreshToken")).toString();
    ASSERT_FALSE(refreshToken.isEmpty());

#ifndef VELMORA_HAS_X11
    // The skip returns from the test here; the sign-in checks above have already run and still
    // count.
    GTEST_SKIP() << "the launch runs on a dummy Xorg: this build has no X11 desktop";
#endif
    QString why;
    auto x = XServer::startDummyXorg(&why);
    if (!x) VELMORA_STAND_UNAVAILABLE() << "the launch needs a dummy Xorg: " << why.toStdString();
    m_velmora.environment() = m_env;
    // Set after the whole environment was assigned, since the assignment would have replaced it.
    // m_env itself stays as it was for the sign-out below.
    m_velmora.environment().insert(QStringLiteral("DISPLAY"), x->displayName());
    ASSERT_TRUE(m_velmora.start({QStringLiteral("--headless")}, &why)) << why.toStdString();
    const auto registered =
        m_velmora.waitForLine(QRegularExpression(QStringLiteral("^\\[Auth\\] Mac registered: ")), 60000);
    ASSERT_TRUE(registered) << m_velmora.output().toStdString();
    // Everything after the first ": ", so "[Auth] Mac registered: X" gives "X".
    const QString id = registered->section(QStringLiteral(": "), 1);
    EXPECT_TRUE(stand->db->document(kProject, QStringLiteral("users/%1/devices/%2").arg(uid, id)));
    m_velmora.stop();
    // Read only after stop(), when the program has had its chance to write the settings out.
    QSettings written(m_velmora.configHome() + QStringLiteral("/Velmora/Velmora.conf"), QSettings::IniFormat);
    EXPECT_EQ(written.value(QStringLiteral("macDeviceId")).toString(), id);

    // No token in what it printed or in any file it wrote (settings, runtime files, its home).
    const QString printed = m_velmora.output() + signIn.out + signIn.err;
    EXPECT_FALSE(printed.contains(refreshToken));
    // The test does not know the ID token itself, so it looks for how one begins: a JWT starts
    // with its JSON header in base64url, and an opening brace, a quote and a letter come out as
    // "eyJ".
    EXPECT_FALSE(printed.contains(QStringLiteral("eyJ"))) << "an ID token (JWT) was printed";
    for (const QString& root :
         {m_velmora.configHome(), m_velmora.runtimeDir(), m_dir.filePath(QStringLiteral("home"))}) {
        // Hidden is needed to reach dot files and dot directories, where programs tend to keep
        // their data in a home directory.
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            // A file that cannot be opened fails the test, as skipping it would leave its contents
            // unsearched.
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
            const QByteArray bytes = f.readAll();
            EXPECT_FALSE(bytes.contains(refreshToken.toUtf8())) << f.fileName().toStdString();
            EXPECT_FALSE(bytes.contains("eyJ")) << f.fileName().toStdString();
        }
    }

    // Signed out on the command line: nothing is kept any more.
    const CommandRun signOut = runVelmora({QStringLiteral("--sign-out")}, {}, m_env);
    EXPECT_EQ(signOut.exitCode, 0) << signOut.err.toStdString();
    EXPECT_EQ(signOut.out, QStringLiteral("[Auth] Signed out\n"));
    // Reads the Secret Service itself, so the sign-out is judged by what is left there and not by
    // the line it printed.
    EXPECT_FALSE(storedSecret());
}

} // namespace

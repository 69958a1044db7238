// The account against a service that misbehaves: one that trickles, floods, answers in the wrong shape or
// points elsewhere. A small HTTP server in this process plays it, reached the way the emulators are; the
// session store is gnome-keyring's Secret Service on a private bus, so what a failure left behind can be
// read back.
#include "AccountStand.h"
#include "HeapUsage.h"
#include "HostileHttpServer.h"
#include "StandUnavailable.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "account/AuthManager.h"
#include "account/AuthService.h"
#include "account/FirebaseApp.h"
#include "account/RestCall.h"
#include "account/SessionStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSslSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmora::account;
using namespace velmora::test;
using namespace std::chrono_literals;
using Answer = HostileHttpServer::Answer;

namespace {

// These values are spelled so that secretIn() can search for them in messages; a text that repeats
// the key, the password or either token is caught by its literal value.
const QString kApiKey = QStringLiteral("AIza-hostile-test-key");
const QString kPassword = QStringLiteral("correct horse 7");
const QString kEmail = QStringLiteral("someone@example.com");
const QByteArray kIdToken = "eyJ-id-token-secret";
const QByteArray kRefreshToken = "refresh-token-secret";
// Short enough for the tests that wait it out; the cap is the product's.
const RestLimits kTestLimits{1500ms, 1024 * 1024};
#ifdef VELMORA_TEST_ASAN
// The sanitizer keeps freed blocks resident for a while and adds its shadow memory.
constexpr qint64 kMaxPeakGrowthKiB = 32 * 1024;
#else
// Measured against the 1 MiB cap of kTestLimits: 8 MiB leaves room for buffers and allocator
// noise, while an answer of 300 MB held whole would pass it many times over.
constexpr qint64 kMaxPeakGrowthKiB = 8 * 1024;
#endif

// One keyring serves every test of the process. It stays null if the bus could not be started;
// keyringWhy then holds the reason, which the fixture's SetUp() prints.
std::unique_ptr<SecretServiceBus> keyring;
QString keyringWhy;

class KeyringEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        // The Secret Service clients read the bus address once: it is set before anything uses D-Bus.
        keyring = SecretServiceBus::start(true, &keyringWhy);
        if (keyring) qputenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().toUtf8());
    }
    // Ends the bus while the test program is still running, rather than leaving it to the
    // destruction of static objects.
    void TearDown() override { keyring.reset(); }
};
// The pointer exists only for its initializer, which registers the environment before main() runs.
// gtest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// A complete sign-in answer. expiresIn is a string of digits, not a number, and the failing cases
// are made from this text by replacing one quoted key or value, so the rest of the answer stays
// valid.
QByteArray sessionAnswer() {
    return QJsonDocument(QJsonObject{{QStringLiteral("localId"), QStringLiteral("uid-1")},
                                     {QStringLiteral("email"), kEmail},
                                     {QStringLiteral("idToken"), QString::fromLatin1(kIdToken)},
                                     {QStringLiteral("refreshToken"), QString::fromLatin1(kRefreshToken)},
                                     {QStringLiteral("expiresIn"), QStringLiteral("3600")}})
        .toJson(QJsonDocument::Compact);
}

Answer json(const QByteArray& body, int status = 200) {
    return Answer{.status = status, .body = body};
}

const QByteArray kHtmlPage = "<html><body><h1>Something went wrong</h1></body></html>";
// 314,572,800 bytes, 300 times the cap in kTestLimits.
constexpr qint64 k300MB = 300LL * 1024 * 1024;

// A write the account accepts. The commit time is the part that counts: the "no commit time" case
// below leaves it out and gets an error.
Answer commitAnswer() {
    return json(R"({"writeResults": [{}], "commitTime": "2024-05-01T10:00:00.123456Z"})");
}

// A field of /proc/self/status in KiB.
qint64 statusKiB(const char* field) {
    // The field is passed with its colon. For "VmRSS:" the line "VmRSS:   51200 kB" loses the
    // prefix, is trimmed to "51200 kB" and gives 51200. The result is -1 if the file cannot be
    // opened or has no such line.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts a new peak of the resident memory (VmHWM) at the current size.
bool resetPeakResident() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 asks the kernel to set VmHWM back to the current resident size. Without it the
    // peak of an earlier test in the same process would hide or distort the growth measured here.
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Turns the asynchronous read into a blocking one by waiting up to 30 s for the callback. If none
// comes the optional stays empty and compares unequal to any Status, so the caller's EXPECT_EQ
// fails instead of mistaking silence for NotFound.
std::optional<SessionStore::Status> storedSession(const QString& key) {
    std::optional<SessionStore::Status> status;
    QObject ctx;
    SessionStore().read(key, &ctx, [&](SessionStore::Status s, const QByteArray&) { status = s; });
    waitUntil([&] { return status.has_value(); }, 30000);
    return status;
}

// Returns the first secret found, so a failure can name it, or an empty string if there is none.
// The email address is not among the secrets.
QString secretIn(const QString& text) {
    for (const QString& secret :
         {kApiKey, kPassword, QString::fromLatin1(kIdToken), QString::fromLatin1(kRefreshToken)})
        if (text.contains(secret)) return secret;
    return QString();
}

// gtest accepts only letters, digits and underscores in a parameter name, so "a Content-Length of
// 300 MB" becomes "a_Content_Length_of_300_MB". Names must still be unique after this: two that
// differ only in punctuation would collide.
template <typename Case> std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // The cast above matters because isalnum() is undefined for negative values, which a plain
    // char can hold.
    return name;
}

// Gives each test its own server, directory and settings file, while the keyring is shared by the
// process. A test first sets the server's answers, then calls launch(), then acts and reads back
// requests, printed lines and the stored session.
class HostileService : public testing::Test {
  protected:
    void SetUp() override {
        if (!keyring) VELMORA_STAND_UNAVAILABLE() << keyringWhy.toStdString();
        ASSERT_TRUE(m_dir.isValid());
        QString why;
        ASSERT_TRUE(m_server.listen(&why)) << why.toStdString();
        m_settings =
            std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    }

    // Both emulator hosts name the same server, so sign-ins and database writes end up in one
    // request list and can be counted together.
    FirebaseOptions options() const {
        FirebaseOptions o;
        o.apiKey = kApiKey;
        o.projectId = QStringLiteral("demo-hostile");
        o.authEmulatorHost = m_server.host();
        o.firestoreEmulatorHost = m_server.host();
        return o;
    }

    // A launch of the account part as the application makes it, with the tests' short deadline.
    void launch() {
        m_app = std::make_unique<FirebaseApp>(options());
        // The limits and printLine are both in place before configure(), so that whatever
        // configure() sets off already runs with the short deadline and has its lines collected.
        m_app->setRestLimits(kTestLimits);
        m_manager = std::make_unique<AuthManager>(m_settings.get());
        m_manager->printLine = [this](const QString& line) { m_lines.append(line); };
        m_manager->configure(m_app.get());
        ASSERT_TRUE(waitUntil([&] { return !m_manager->isLoading(); }, 30000));
    }

    // Matches by substring, so an endpoint name is enough to count the requests made to it.
    QStringList requestsFor(const QString& part) const { return m_server.requests().filter(part); }

    // Members are destroyed in reverse order, so the manager goes before the app and the settings
    // whose raw pointers it was given, and those go before the server and the directory.
    QTemporaryDir m_dir;
    HostileHttpServer m_server;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<FirebaseApp> m_app;
    std::unique_ptr<AuthManager> m_manager;
    QStringList m_lines;
};

struct SignInCase {
    const char* name;
    Answer answer;
    QString error; // empty: the sign-in succeeds
    // The target cannot be part of the case: the second server's port is known only once the test
    // has started it, so the flag asks the test to add the Location header itself.
    bool redirected = false;
};
// gtest picks this up to print the parameter; otherwise it would dump the bytes of the struct.
void PrintTo(const SignInCase& c, std::ostream* os) {
    *os << c.name;
}

class SignInAgainst : public HostileService, public testing::WithParamInterface<SignInCase> {};

TEST_P(SignInAgainst, FailsClearlyInTimeAndKeepsNothing) {
    const SignInCase& c = GetParam();
    HostileHttpServer elsewhere;
    QString why;
    ASSERT_TRUE(elsewhere.listen(&why)) << why.toStdString();
    // A copy, because the parameter is const and the redirect case needs one more header.
    Answer answer = c.answer;
    if (c.redirected)
        answer.headers.append(
            {"Location", "http://" + elsewhere.host().toLatin1() +
                             "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=k"});
    m_server.answer("signInWithPassword", answer);
    // The database would accept a write, so in the failing cases a missing write means that none
    // was tried.
    m_server.answer(":commit", commitAnswer());
    launch();

    // Taken after launch(), so start-up memory is not counted, and right before the peak is reset,
    // so that VmHWM minus this value is the growth caused by the sign-in alone.
    const qint64 residentBefore = statusKiB("VmRSS:");
    ASSERT_TRUE(resetPeakResident());
    QElapsedTimer clock;
    clock.start();
    m_manager->signIn(kEmail, kPassword);
    // The flag has to be set before signIn() returns. If it were not, the wait below would end at
    // once and the checks would look at a sign-in that had not begun.
    ASSERT_TRUE(m_manager->isSigningIn());
    // Waits far longer than the 1.5 s deadline, so a sign-in that ends late is still measured and
    // reported by the EXPECT_LT on the time.
    ASSERT_TRUE(waitUntil([&] { return !m_manager->isSigningIn(); }, 20000));
    const qint64 took = clock.elapsed();
    const qint64 growthKiB = statusKiB("VmHWM:") - residentBefore;

    RecordProperty("milliseconds", int(took));
    RecordProperty("peakGrowthKiB", int(growthKiB));
    EXPECT_EQ(m_manager->signInError().toStdString(), c.error.toStdString());
    // Within the deadline and a little (the error text tells a cut for size from one for time).
    EXPECT_LT(took, kTestLimits.deadline.count() + 1500);
    // Exactly one request: a failed sign-in is not retried, which would send the password again.
    EXPECT_EQ(requestsFor(QStringLiteral("signInWithPassword")).size(), 1)
        << m_server.requests().join(u' ').toStdString();
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "the redirect was followed";
    EXPECT_TRUE(secretIn(m_manager->signInError()).isEmpty())
        << secretIn(m_manager->signInError()).toStdString();
    for (const QString& line : m_lines)
        EXPECT_TRUE(secretIn(line).isEmpty()) << line.toStdString();
    // The answer was never held whole: the peak stayed a few MiB above where it was.
    EXPECT_LT(growthKiB, kMaxPeakGrowthKiB) << "peak resident memory grew by " << growthKiB << " KiB";
    // Bytes can lie in socket buffers without having been read, so the bound is looser than the 1
    // MiB cap; 32 MiB is still only about a tenth of what the server offers.
    if (c.answer.pace == Answer::Pace::stream) {
        EXPECT_LT(m_server.streamedBytes(), 32 * 1024 * 1024) << "the answer was read on past its limit";
    }

    if (c.error.isEmpty()) {
        // The control: the same checks see a session that is kept and used.
        EXPECT_TRUE(m_manager->isLoggedIn());
        EXPECT_EQ(storedSession(options().sessionKey()), SessionStore::Status::Ok);
        // A session that begins causes two writes, the login info and the registration of the Mac;
        // CommitAgainst sees one error line for each.
        EXPECT_TRUE(waitUntil([&] { return requestsFor(QStringLiteral(":commit")).size() == 2; }, 10000));
        return;
    }
    EXPECT_FALSE(m_manager->isLoggedIn());
    // NotFound is an answer from the keyring itself, so it differs from a read that failed or
    // never came back.
    EXPECT_EQ(storedSession(options().sessionKey()), SessionStore::Status::NotFound);
    // No session was reported, so nothing was written to the database.
    spinEventLoop(300);
    // The one request is the sign-in. A write started during the 300 ms above would make it two.
    EXPECT_EQ(m_server.requests().size(), 1) << m_server.requests().join(u' ').toStdString();
    EXPECT_TRUE(m_lines.isEmpty()) << m_lines.join(u'\n').toStdString();
}

const QString kLate = QStringLiteral("The account service did not answer in time.");
// The 1024 KiB here are the 1024 * 1024 bytes of kTestLimits, so the two have to change together.
const QString kTooLarge =
    QStringLiteral("The account service gave an unusable answer (an answer larger than 1024 KiB).");
const QString kNotJson =
    QStringLiteral("The account service gave an unusable answer (an answer that is not a JSON object).");
const QString kNoSession = QStringLiteral("The account service gave no session.");

// The first case is the control. In the Content-Length case one byte arrives and the rest is only
// announced, so kTooLarge instead of kLate shows that the header alone was enough to refuse. The
// case just over the limit is 1,048,577 bytes, one past the cap. A 500 counts as an unreachable
// service, while a 404 is named with its status. Of the 100 KiB error message only the first 200
// characters are kept. A 307 keeps method and body, so following it would hand the password to the
// other server.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInAgainst,
    testing::Values(
        SignInCase{"a whole session", json(sessionAnswer()), {}},
        SignInCase{"the status line trickles", Answer{.pace = Answer::Pace::trickle, .body = sessionAnswer()},
                   kLate},
        SignInCase{"the body trickles after the head",
                   Answer{.pace = Answer::Pace::trickleBody, .body = sessionAnswer()}, kLate},
        SignInCase{"a body of 300 MB", Answer{.pace = Answer::Pace::stream, .streamBytes = k300MB},
                   kTooLarge},
        SignInCase{"a Content-Length of 300 MB", Answer{.body = "{", .announcedLength = k300MB}, kTooLarge},
        SignInCase{"an answer just over the limit", json(QByteArray(1024 * 1024 + 1, ' ')), kTooLarge},
        SignInCase{"an HTML error page with 500",
                   Answer{.status = 500, .contentType = "text/html", .body = kHtmlPage},
                   QStringLiteral("The account service cannot be reached.")},
        SignInCase{"an HTML page with 200",
                   Answer{.status = 200, .contentType = "text/html", .body = kHtmlPage}, kNotJson},
        SignInCase{"an HTML page with 404",
                   Answer{.status = 404, .contentType = "text/html", .body = kHtmlPage},
                   QStringLiteral("Sign-in failed: HTTP 404")},
        SignInCase{"a JSON array", json("[1, 2]"), kNotJson},
        SignInCase{"fields of the wrong types",
                   json(R"({"localId": 7, "email": ["a"], "idToken": {}, "refreshToken": true,
                            "expiresIn": "3600"})"),
                   kNoSession},
        SignInCase{"no refresh token",
                   json(QByteArray(sessionAnswer()).replace("\"refreshToken\"", "\"somethingElse\"")),
                   kNoSession},
        SignInCase{"no ID token", json(QByteArray(sessionAnswer()).replace("\"idToken\"", "\"other\"")),
                   kNoSession},
        SignInCase{"an expiry that is no number",
                   json(QByteArray(sessionAnswer()).replace("\"3600\"", "\"soon\"")), kNoSession},
        SignInCase{"an error message of 100 KiB",
                   json(R"({"error": {"message": ")" + QByteArray(100 * 1024, 'A') + R"("}})", 400),
                   QStringLiteral("Sign-in failed: HTTP 400: ") + QString(200, u'A')},
        SignInCase{"a redirect to another port", Answer{.status = 307, .contentType = {}},
                   QStringLiteral("The account service gave an unusable answer (a redirect)."), true}),
    caseName<SignInCase>);

// After a good sign-in, the database misbehaves: each write gives up in time and says why.
struct CommitCase {
    const char* name;
    Answer answer;
    // The text expected after the prefix of both error lines. It is matched as a substring, so a
    // line may carry more after it.
    QString error;
};
void PrintTo(const CommitCase& c, std::ostream* os) {
    *os << c.name;
}

class CommitAgainst : public HostileService, public testing::WithParamInterface<CommitCase> {};

// Sign-in succeeds and both writes get the same bad answer. The user must stay signed in, since a
// failed write says nothing about the session.
TEST_P(CommitAgainst, GivesUpInTimeAndSaysWhy) {
    const CommitCase& c = GetParam();
    m_server.answer("signInWithPassword", json(sessionAnswer()));
    m_server.answer(":commit", c.answer);
    launch();
    QElapsedTimer clock;
    clock.start();
    m_manager->signIn(kEmail, kPassword);
    // Two lines, one for each write; going on after the first would leave the second unchecked.
    ASSERT_TRUE(waitUntil([&] { return m_lines.filter(QStringLiteral("[Auth] Error")).size() == 2; },
                          kTestLimits.deadline.count() + 10000))
        << m_lines.join(u'\n').toStdString();
    // The bound is 4.5 s, enough for two writes of 1.5 s each even if they ran one after the
    // other.
    EXPECT_LT(clock.elapsed(), kTestLimits.deadline.count() + 3000);
    EXPECT_TRUE(m_manager->isLoggedIn());
    EXPECT_EQ(m_lines.filter(QStringLiteral("[Auth] Error updating login info: ") + c.error).size(), 1)
        << m_lines.join(u'\n').toStdString();
    EXPECT_EQ(m_lines.filter(QStringLiteral("[Auth] Error registering Mac: ") + c.error).size(), 1)
        << m_lines.join(u'\n').toStdString();
    for (const QString& line : m_lines)
        EXPECT_TRUE(secretIn(line).isEmpty()) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommitAgainst,
    testing::Values(CommitCase{"trickle", Answer{.pace = Answer::Pace::trickleBody, .body = "{"},
                               QStringLiteral("no complete answer within 1.5 s")},
                    CommitCase{"flood", Answer{.pace = Answer::Pace::stream, .streamBytes = k300MB},
                               QStringLiteral("HTTP 200: an answer larger than 1024 KiB")},
                    CommitCase{"no commit time", json(R"({"writeResults": []})"),
                               QStringLiteral("the answer holds no commit time")}),
    caseName<CommitCase>);

// https to a port that speaks plain HTTP: the handshake fails, and nothing is sent in the clear.
TEST_F(HostileService, TlsThatFailsIsAnUnreachableService) {
    // Without a TLS backend the request would fail for another reason, and the handshake would not
    // be tested.
    if (!QSslSocket::supportsSsl()) VELMORA_STAND_UNAVAILABLE() << "this Qt has no TLS backend";
    QNetworkAccessManager network;
    QObject context;
    std::optional<RestResult> result;
    postJson(&network,
             QUrl(QStringLiteral("https://%1/v1/accounts:lookup?key=%2").arg(m_server.host(), kApiKey)),
             QJsonObject{{QStringLiteral("idToken"), QString::fromLatin1(kIdToken)}}, {}, kTestLimits,
             &context, [&](const RestResult& r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 10000));
    EXPECT_EQ(result->failure, RestResult::Failure::Unreachable);
    EXPECT_EQ(result->description().toStdString(), "TLS handshake failed");
    // The server's list holds just the mark for a TLS attempt and no HTTP request, so neither the
    // key in the URL nor the token in the body arrived in readable form.
    EXPECT_EQ(m_server.requests().join(u' ').toStdString(), "TLS");
}

// A request whose caller is gone is dropped, not left to trickle on.
TEST_F(HostileService, ARequestEndsWithItsCaller) {
    m_server.answer({}, Answer{.pace = Answer::Pace::trickleBody, .body = sessionAnswer()});
    QNetworkAccessManager network;
    auto context = std::make_unique<QObject>();
    bool called = false;
    // Uses the default limits on purpose: with the 1.5 s of kTestLimits the deadline could close
    // the connection within the 5 s wait below, and the test would pass without the caller's end
    // having any effect.
    postJson(&network, QUrl(QStringLiteral("http://%1/v1/token").arg(m_server.host())), {}, {}, RestLimits{},
             context.get(), [&](const RestResult&) { called = true; });
    // Waits for the request as well as the connection, so the context is destroyed while an answer
    // is under way and not before anything was sent.
    ASSERT_TRUE(waitUntil([&] { return m_server.connections() == 1 && m_server.requests().size() == 1; }));
    context.reset();
    EXPECT_TRUE(waitUntil([&] { return m_server.connections() == 0; }, 5000));
    // The callback must not run once its context is gone, because what it captured may have gone
    // with it.
    EXPECT_FALSE(called);
}

// The command line with the product's deadline: `velmora --sign-in` against a service that trickles
// gives up after it, with the usual failure status.
TEST_F(HostileService, SignInCommandGivesUpAfterTheDeadline) {
    if (!QFileInfo(VelmoraProcess::binaryPath()).isExecutable())
        VELMORA_STAND_UNAVAILABLE() << "velmora is not built";
    m_server.answer({}, Answer{.pace = Answer::Pace::trickleBody, .body = sessionAnswer()});
    VelmoraProcess velmora;
    // The command reads its key and project from this file and the emulator hosts from the
    // environment below, so it needs no access to the FirebaseApp of this process.
    ASSERT_TRUE(QDir().mkpath(velmora.configHome() + QStringLiteral("/Velmora")));
    QFile settingsFile(velmora.configHome() + QStringLiteral("/Velmora/firebase.json"));
    ASSERT_TRUE(settingsFile.open(QIODevice::WriteOnly));
    settingsFile.write(
        QJsonDocument(QJsonObject{{QStringLiteral("apiKey"), kApiKey},
                                  {QStringLiteral("projectId"), QStringLiteral("demo-hostile")}})
            .toJson());
    settingsFile.close();
    QProcessEnvironment env = velmora.environment();
    // Keeps the command away from the real home directory of whoever runs the tests.
    env.insert(QStringLiteral("HOME"), m_dir.path());
    // The command has to use the same keyring as this process, or the storedSession() check at the
    // end would look in the wrong place.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring->address());
    env.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), m_server.host());
    env.insert(QStringLiteral("FIRESTORE_EMULATOR_HOST"), m_server.host());

    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    p.start(VelmoraProcess::binaryPath(), {QStringLiteral("--sign-in"), kEmail});
    ASSERT_TRUE(p.waitForStarted(10000));
    // The password goes through standard input, so it does not show up in the process list as an
    // argument would. Closing the channel then gives end of file, so the command cannot wait for
    // more input.
    p.write(kPassword.toUtf8() + '\n');
    p.closeWriteChannel();
    // Taken from the default RestLimits, which a separate process uses because nothing here can
    // call setRestLimits() on it.
    const std::chrono::milliseconds deadline = RestLimits{}.deadline;
    const bool ended =
        waitUntil([&] { return p.state() == QProcess::NotRunning; }, int(deadline.count()) + 15000);
    const qint64 took = clock.elapsed();
    // The time was taken before this, so the kill and its wait of up to 3 s do not count. It also
    // keeps a running process from being left to the QProcess destructor.
    if (!ended) {
        p.kill();
        p.waitForFinished(3000);
    }
    ASSERT_TRUE(ended) << "still signing in after " << took << " ms";
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Checked apart from the exit code, which means nothing after a crash.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(err.toStdString(), "[Auth] Sign-in failed: The account service did not answer in time.\n");
    // The lower bound shows that the deadline ended the sign-in and not some earlier error; 100 ms
    // allow for timer inaccuracy. The upper bound also has to cover process start and keyring
    // access.
    EXPECT_GE(took, deadline.count() - 100);
    EXPECT_LT(took, deadline.count() + 10000);
    EXPECT_TRUE(secretIn(err + out).isEmpty());
    EXPECT_EQ(m_server.requests().filter(QStringLiteral("signInWithPassword")).size(), 1);
    // options() has the same key, project and hosts as the command was given, so its session key
    // names the entry the command would have written.
    EXPECT_EQ(storedSession(options().sessionKey()), SessionStore::Status::NotFound);
}

} // namespace

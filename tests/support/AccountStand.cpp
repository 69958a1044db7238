/*
 * Starts throwaway local services for account tests: the Firebase Auth and Cloud Firestore
 * emulators, and a private session bus with an optional keyring. Each static start first checks
 * that the programs it needs are installed, then launches them through StandDaemon inside a
 * temporary directory and polls until they answer. On failure it returns null with the reason in
 * why, and the destructors of the half-built stand end what already runs. Requests and polls block
 * on nested event loops, so a Qt application object has to exist.
 */
#include "AccountStand.h"

#include "Wait.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

namespace {
constexpr int kStartTimeoutMs = 180000; // both emulators start in 6-25 s on a busy 2-core machine

// The status stays 0 when no HTTP answer came at all (connection refused, timeout), so comparing
// it with 200 also catches transport errors. The body is an empty object when the answer is not a
// JSON object.
struct Http {
    int status = 0;
    QJsonObject body;
};

// Makes the asynchronous network call synchronous by running a local event loop until the reply
// finishes. An empty body object sends no bytes at all, not "{}", which is what the GET calls rely
// on.
Http request(const QString& method, const QUrl& url, const QByteArray& bearer, const QJsonObject& body = {}) {
    QNetworkAccessManager network;
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty()) req.setRawHeader("Authorization", "Bearer " + bearer);
    // A server that accepts the connection and then stays silent would otherwise keep loop.exec()
    // waiting for good. The timeout aborts the reply after 30 s, and an aborted reply still emits
    // finished.
    req.setTransferTimeout(30000);
    QNetworkReply* reply = network.sendCustomRequest(
        req, method.toLatin1(), body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Http http;
    http.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    http.body = QJsonDocument::fromJson(reply->readAll()).object();
    // The loop has returned, so no signal of the reply is still being handled and it needs no
    // deleteLater().
    delete reply;
    return http;
}

// Finds the launcher by its path ending in the package's file list, so the install directory is
// not fixed here. The result is empty when dpkg is missing, the package is not installed or no
// listed path matches.
QString firestoreEmulatorScript() {
    QProcess dpkg;
    dpkg.start(QStringLiteral("dpkg"),
               {QStringLiteral("-L"), QStringLiteral("google-cloud-cli-firestore-emulator")});
    if (!dpkg.waitForFinished(30000) || dpkg.exitCode() != 0) return QString();
    for (const QString& line : QString::fromUtf8(dpkg.readAllStandardOutput()).split(u'\n'))
        if (line.endsWith(QLatin1String("/cloud_firestore_emulator"))) return line;
    return QString();
}

// True only for a normal exit with code 0 within 10 s and "true" in the output. The text matters
// because dbus-send also exits with 0 when the answer it prints is "boolean false".
bool runQuietly(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 &&
           p.readAllStandardOutput().contains("true");
}
} // namespace

StandDaemon::~StandDaemon() {
    stop();
}

// True means that the process runs, not that its service is ready; the callers poll for that. On
// failure the reason is written through why without a null check, so why has to point to a string.
bool StandDaemon::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                        const QString& workingDir, const QString& logPath, QString* why,
                        const QByteArray& input) {
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(workingDir);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(logPath);
    // Its own group, so the children it starts end with it; and it goes when the test process dies.
    process_.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    // Children that outlive their parent in the group (the Firestore emulator's JVM under its launcher
    // script) come to this process, which reaps them in stop().
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    process_.start(program, arguments);
    if (!process_.waitForStarted(10000)) {
        *why = QStringLiteral("cannot start %1: %2").arg(program, process_.errorString());
        return false;
    }
    // The channel closes only after the buffered input is written. The program then sees the end
    // of its input, so one that reads to the end does not wait for more.
    if (!input.isEmpty()) process_.write(input);
    process_.closeWriteChannel();
    // The child modifier ran setpgid(0, 0) before the program was executed, so the process id is
    // also the id of the new group.
    group_ = process_.processId();
    return true;
}

// Asks the whole group to end with SIGTERM, gives the leader up to 10 s and then the rest another
// 10 s, and falls back to SIGKILL.
void StandDaemon::stop() {
    // The id is -1 before start() and after stop(). Without this check, negating -1 would send the
    // signal to process 1, and an id of 0 would signal the test's own group.
    if (group_ <= 0) return;
    ::kill(pid_t(-group_), SIGTERM);
    // QProcess should collect the leader's exit status itself. The waitpid() loop below covers the
    // whole group and would otherwise take that status away from it.
    process_.waitForFinished(10000);
    // Children may outlive the leader for a moment; a group that does not go gets SIGKILL.
    const bool gone = waitUntil(
        [this] {
            // Collects the members that have already exited and stops at 0 (the others still run)
            // or -1 (none left to collect). Exited but uncollected processes still count as part
            // of the group, so without this loop the check below would go on finding it.
            while (::waitpid(pid_t(-group_), nullptr, WNOHANG) > 0) {
            }
            // Signal 0 delivers nothing and only tests whether the group exists. Only ESRCH means
            // that it is empty; another error, such as EPERM, means that a member is still there.
            return ::kill(pid_t(-group_), 0) != 0 && errno == ESRCH;
        },
        10000);
    if (!gone) ::kill(pid_t(-group_), SIGKILL);
    // The wait after kill() lets QProcess notice the end, so that isRunning() turns false.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Makes a second call, such as the one from the destructor after an explicit stop(), do
    // nothing. The system may by then have given the old id to another group.
    group_ = -1;
}

// Listening on port 0 lets the system choose. The listener closes on return, so that the daemon
// can bind the same number itself.
quint16 freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool waitForHttp(quint16 port, const StandDaemon& daemon, int timeoutMs) {
    // An HTTP answer, not just an open port: the emulators' launchers open their ports briefly to
    // check them before the servers start.
    QNetworkAccessManager network;
    return waitUntil(
               [&] {
                   // A daemon that died ends the wait at once instead of using up the timeout. The
                   // isRunning() check after the wait turns this true into a false result.
                   if (!daemon.isRunning()) return true;
                   QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
                   // Drops an attempt that stalls, so one silent connection cannot use up the
                   // whole wait: 180 s leaves room for up to 90 attempts of 2 s.
                   request.setTransferTimeout(2000);
                   QNetworkReply* reply = network.get(request);
                   QEventLoop loop;
                   QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                   // Running the loop also lets QProcess notice that the daemon has exited, which
                   // isRunning() depends on.
                   loop.exec();
                   const bool answered =
                       reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
                   delete reply;
                   return answered;
               },
               timeoutMs) &&
           daemon.isRunning();
}

namespace {

// Starts an emulator and waits until it answers HTTP on its port; otherwise why ends with the end of its log.
bool startEmulator(StandDaemon& daemon, quint16 port, const QString& what, const QString& program,
                   const QStringList& arguments, const QProcessEnvironment& env, const QString& dir,
                   QString* why) {
    const QString logPath = dir + QStringLiteral("/emulator.log");
    if (!daemon.start(program, arguments, env, dir, logPath, why)) return false;
    if (waitForHttp(port, daemon, kStartTimeoutMs)) return true;
    // The daemon's output went to this file and not to the test's console, so the cause has to be
    // read back from it. The last 2000 bytes are enough to show how the start ended.
    QFile log(logPath);
    log.open(QIODevice::ReadOnly);
    *why = QStringLiteral("the %1 emulator did not start: ").arg(what) +
           QString::fromUtf8(log.readAll().right(2000));
    return false;
}

} // namespace

std::unique_ptr<AuthEmulator> AuthEmulator::start(const QString& projectId, QString* why) {
    const QString firebase =
        QStringLiteral(VELMORA_SOURCE_DIR "/tools/firebase-emulators/node_modules/.bin/firebase");
    if (!QFileInfo(firebase).isExecutable()) {
        *why = QStringLiteral(
            "the Firebase Auth emulator is not installed (scripts/install-firebase-emulators.sh)");
        return nullptr;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) {
        *why = QStringLiteral("node is not installed");
        return nullptr;
    }
    // Members are destroyed in reverse order: on an early return daemon_ stops before dir_ removes
    // the directory the daemon writes to.
    std::unique_ptr<AuthEmulator> e(new AuthEmulator);
    e->projectId_ = projectId;
    const QString dir = e->dir_.path();
    e->port_ = freePort();
    // The hub and the logging service get free ports as well, because their fixed default ports
    // would make stands that run side by side collide.
    const QJsonObject config{
        {QStringLiteral("emulators"),
         QJsonObject{
             {QStringLiteral("auth"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                  {QStringLiteral("port"), e->port_}}},
             {QStringLiteral("hub"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                 {QStringLiteral("port"), freePort()}}},
             {QStringLiteral("logging"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                     {QStringLiteral("port"), freePort()}}},
             {QStringLiteral("ui"), QJsonObject{{QStringLiteral("enabled"), false}}},
         }}};
    // The CLI looks for firebase.json in its working directory, and startEmulator runs it in this
    // one.
    QFile file(dir + QStringLiteral("/firebase.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0) {
        *why = QStringLiteral("cannot write firebase.json");
        return nullptr;
    }
    file.close();
    // The CLI fetches a message of the day unless it has one from the last 24 hours: it gets one, so it
    // does not reach out to the network.
    QDir().mkpath(dir + QStringLiteral("/home/.config/configstore"));
    QFile store(dir + QStringLiteral("/home/.config/configstore/firebase-tools.json"));
    // Unlike firebase.json, this file is optional: failing to open it does not end the start.
    if (store.open(QIODevice::WriteOnly))
        store.write(QJsonDocument(QJsonObject{{QStringLiteral("motd"),
                                               QJsonObject{{QStringLiteral("fetched"),
                                                            QDateTime::currentMSecsSinceEpoch()}}},
                                              {QStringLiteral("usage"), false}})
                        .toJson());
    store.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Leads the CLI to the configstore file written above and keeps the user's own home directory
    // out of the run.
    env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), dir); // the hub's locator file goes there
    env.insert(QStringLiteral("NO_UPDATE_NOTIFIER"), QStringLiteral("1"));
    // No probing for a cloud metadata server (it hangs for up to 100 s where there is none).
    env.insert(QStringLiteral("METADATA_SERVER_DETECTION"), QStringLiteral("none"));
    // Values inherited from the test's environment could point to a different emulator than the
    // one being started.
    env.remove(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"));
    env.remove(QStringLiteral("FIRESTORE_EMULATOR_HOST"));
    if (!startEmulator(e->daemon_, e->port_, QStringLiteral("Auth"), firebase,
                       {QStringLiteral("emulators:start"), QStringLiteral("--only"), QStringLiteral("auth"),
                        QStringLiteral("--project"), projectId},
                       env, dir, why))
        return nullptr;
    return e;
}

// The Auth emulator does not check the API key, so any text serves as key. The reason written to
// why holds the status and the JSON answer, with status 0 when the emulator could not be reached.
std::optional<AuthEmulator::Account> AuthEmulator::signUp(const QString& email, const QString& password,
                                                          QString* why) const {
    const Http r =
        request(QStringLiteral("POST"),
                QUrl(QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test")
                         .arg(host())),
                {},
                QJsonObject{{QStringLiteral("email"), email},
                            {QStringLiteral("password"), password},
                            {QStringLiteral("returnSecureToken"), true}});
    if (r.status != 200) {
        *why = QStringLiteral("signUp: HTTP %1 %2")
                   .arg(r.status)
                   .arg(QString::fromUtf8(QJsonDocument(r.body).toJson()));
        return std::nullopt;
    }
    // The REST API calls localId what the Firebase SDKs call the uid.
    return Account{r.body.value(QStringLiteral("localId")).toString(),
                   r.body.value(QStringLiteral("idToken")).toString(),
                   r.body.value(QStringLiteral("refreshToken")).toString()};
}

// Takes its settings from the command line, so no configuration file is written. The emulator runs
// in the temporary directory, so rulesPath should be absolute: a relative one would not be looked
// up from the caller's directory.
std::unique_ptr<FirestoreEmulator> FirestoreEmulator::start(const QString& rulesPath, QString* why) {
    const QString script = firestoreEmulatorScript();
    if (script.isEmpty()) {
        *why = QStringLiteral(
            "the Cloud Firestore emulator is not installed (google-cloud-cli-firestore-emulator)");
        return nullptr;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("java")).isEmpty()) {
        *why = QStringLiteral("java is not installed (the Firestore emulator needs Java 17)");
        return nullptr;
    }
    std::unique_ptr<FirestoreEmulator> e(new FirestoreEmulator);
    const QString dir = e->dir_.path();
    e->port_ = freePort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir);
    if (!startEmulator(e->daemon_, e->port_, QStringLiteral("Firestore"), script,
                       {QStringLiteral("start"), QStringLiteral("--host=127.0.0.1"),
                        QStringLiteral("--port=%1").arg(e->port_),
                        QStringLiteral("--websocket_port=%1").arg(freePort()),
                        QStringLiteral("--rules=") + rulesPath},
                       env, dir, why))
        return nullptr;
    return e;
}

// Path alternates collections and documents, as in "users/u1". The result is the raw REST document
// with typed values, such as {"fields":{"name":{"stringValue":"A"}}}. An unreachable emulator
// gives nullopt, just like a missing document.
std::optional<QJsonObject> FirestoreEmulator::document(const QString& projectId, const QString& path) const {
    const Http r = request(QStringLiteral("GET"),
                           QUrl(QStringLiteral("http://%1/v1/projects/%2/databases/(default)/documents/%3")
                                    .arg(host(), projectId, path)),
                           "owner");
    if (r.status != 200) return std::nullopt;
    return r.body;
}

// A failed request and an empty collection both give an empty list, because neither answer has a
// "documents" array.
QStringList FirestoreEmulator::listDocuments(const QString& projectId, const QString& collectionPath) const {
    const Http r = request(QStringLiteral("GET"),
                           QUrl(QStringLiteral("http://%1/v1/projects/%2/databases/(default)/documents/%3")
                                    .arg(host(), projectId, collectionPath)),
                           "owner");
    QStringList names;
    // Each name is a full resource path, and the part after the last slash is the document id:
    // "projects/demo/databases/(default)/documents/users/u1" gives "u1".
    for (const QJsonValue& d : r.body.value(QStringLiteral("documents")).toArray())
        names.append(d.toObject().value(QStringLiteral("name")).toString().section(u'/', -1));
    return names;
}

// Wraps each value in the REST API's typed form, so {"a":"x"} is sent as
// {"fields":{"a":{"stringValue":"x"}}}. A value that is not a string becomes an empty one. PATCH
// without an update mask replaces the whole document, so fields left out here disappear.
bool FirestoreEmulator::putDocument(const QString& projectId, const QString& path,
                                    const QJsonObject& stringFields) const {
    QJsonObject fields;
    for (auto it = stringFields.begin(); it != stringFields.end(); ++it)
        fields.insert(it.key(), QJsonObject{{QStringLiteral("stringValue"), it.value().toString()}});
    const Http r = request(QStringLiteral("PATCH"),
                           QUrl(QStringLiteral("http://%1/v1/projects/%2/databases/(default)/documents/%3")
                                    .arg(host(), projectId, path)),
                           "owner", QJsonObject{{QStringLiteral("fields"), fields}});
    return r.status == 200;
}

// Works in two stages: first the bus, until it answers a call, then the keyring daemon, until it
// owns its name on that bus. Without a keyring it returns after the first stage.
std::unique_ptr<SecretServiceBus> SecretServiceBus::start(bool withKeyring, QString* why) {
    for (const char* program : {"dbus-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed (dbus)").arg(QString::fromLatin1(program));
            return nullptr;
        }
    if (withKeyring && QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
        *why = QStringLiteral("gnome-keyring-daemon is not installed (gnome-keyring)");
        return nullptr;
    }
    // An early return, like normal destruction, ends keyring_ before bus_ and removes dir_ last.
    std::unique_ptr<SecretServiceBus> s(new SecretServiceBus);
    const QString dir = s->dir_.path();
    const QString socket = dir + QStringLiteral("/bus");
    s->address_ = QStringLiteral("unix:path=") + socket;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With --nofork the bus stays the very process that StandDaemon started, so its process id and
    // state remain those of the daemon.
    if (!s->bus_.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--address=") + s->address_},
                       env, dir, dir + QStringLiteral("/bus.log"), why))
        return nullptr;
    // Both dbus-send, through --session, and the keyring daemon find the private bus through this
    // variable. Without it they would use the session of the user who runs the tests.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), s->address_);
    // Asks the bus whether its own name has an owner. A "true" shows that it handles calls, which
    // the mere presence of the socket file does not.
    const QStringList hasOwner{QStringLiteral("--session"),
                               QStringLiteral("--print-reply"),
                               QStringLiteral("--dest=org.freedesktop.DBus"),
                               QStringLiteral("/"),
                               QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                               QStringLiteral("string:org.freedesktop.DBus")};
    if (!waitUntil(
            [&] {
                // Checking for the socket first avoids starting a dbus-send process on each poll
                // before there is anything to connect to.
                return QFileInfo::exists(socket) && runQuietly(QStringLiteral("dbus-send"), hasOwner, env);
            },
            30000)) {
        *why = QStringLiteral("the private session bus did not start");
        return nullptr;
    }
    if (!withKeyring) return s;

    // The keyring files live in this stand's own home; --unlock creates the login keyring, unlocked,
    // with the password read from its input (an empty one creates none).
    const QString home = s->homeDir();
    QDir().mkpath(home);
    // XDG_RUNTIME_DIR has to be accessible to its owner alone, hence the permissions set next.
    QDir().mkpath(dir + QStringLiteral("/runtime"));
    QFile::setPermissions(dir + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/runtime"));
    // Runs in the foreground to stay in the group that stop() signals. The last argument arrives
    // on its standard input, which start() then closes.
    if (!s->keyring_.start(QStringLiteral("gnome-keyring-daemon"),
                           {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                            QStringLiteral("--components=secrets")},
                           env, dir, dir + QStringLiteral("/keyring.log"), why, QByteArrayLiteral("stand")))
        return nullptr;
    // The last argument is the name being asked about, so replacing it turns the same call into a
    // check that the Secret Service is there.
    QStringList secrets = hasOwner;
    secrets.last() = QStringLiteral("string:org.freedesktop.secrets");
    if (!waitUntil([&] { return runQuietly(QStringLiteral("dbus-send"), secrets, env); }, 30000)) {
        *why = QStringLiteral("gnome-keyring-daemon did not take the Secret Service name");
        return nullptr;
    }
    return s;
}

} // namespace velmora::test

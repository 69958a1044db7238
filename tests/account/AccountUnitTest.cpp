// The account's parts that need no service: the project settings file, the emulator environment, the
// device description and the device identifier.
#include "account/AuthManager.h"
#include "account/DeviceInfo.h"
#include "account/FirebaseApp.h"
#include "account/FirebaseOptions.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmora::account;

namespace {

// Runs the account code on throwaway files and chosen environment variables, with no network
// service behind it. Settings and hardware names are written into a temporary directory by one
// helper and read back through the loaders under test. The helper's QFile closes when it goes out
// of scope, so the bytes are flushed before a loader opens the returned path. XDG_CONFIG_HOME
// belongs to the whole process: the two tests that depend on it set it themselves, and it stays
// set afterwards.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// One row of the loader's table. reasonHas is a fragment of the expected message and is looked at
// only when loads is false.
struct ConfigCase {
    const char* name;
    const char* contents; // nullptr: no file
    bool loads;
    const char* reasonHas;
};

class ConfigFile : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, LoadsOrSaysWhy) {
    const ConfigCase& c = GetParam();
    QTemporaryDir dir;
    // With no contents the path still names a file in the directory, but nothing is created there,
    // so the loader meets a missing file and not an empty one.
    const QString path = c.contents ? writeFile(dir, QStringLiteral("firebase.json"), c.contents)
                                    : dir.filePath(QStringLiteral("firebase.json"));
    QString why;
    const auto options = FirebaseOptions::load(path, &why);
    EXPECT_EQ(options.has_value(), c.loads) << why.toStdString();
    if (!c.loads) {
        EXPECT_TRUE(why.contains(QString::fromLatin1(c.reasonHas))) << why.toStdString();
        // The reason never quotes the key.
        EXPECT_FALSE(why.contains(QStringLiteral("AIza-secret")));
    }
}

// The key text is put into the failing rows so that a message quoting its input would be caught. A
// key of one blank counts as absent, and a project id holding slashes is refused because the id
// becomes a segment of the Firestore URL's path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    testing::Values(ConfigCase{"valid", R"({"apiKey": "AIza-secret", "projectId": "velmora-1"})", true, ""},
                    ConfigCase{"extra keys are ignored",
                               R"({"apiKey": "k", "projectId": "p-2", "authDomain": "x"})", true, ""},
                    ConfigCase{"missing", nullptr, false, "no project settings in"},
                    ConfigCase{"not JSON", "apiKey=AIza-secret", false, "not a JSON object"},
                    ConfigCase{"no project", R"({"apiKey": "AIza-secret"})", false, "needs both"},
                    ConfigCase{"empty key", R"({"apiKey": " ", "projectId": "p"})", false, "needs both"},
                    ConfigCase{"project id with a path in it",
                               R"({"apiKey": "AIza-secret", "projectId": "p/../../x"})", false,
                               "not a project id"}),
    [](const testing::TestParamInfo<ConfigCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "empty key" becomes
        // "empty_key". Row names must stay unique after this replacement.
        std::string name = info.param.name;
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(FirebaseOptions, EmulatorHostsAsTheSdksReadThem) {
    FirebaseOptions o;
    o.apiKey = QStringLiteral("key");
    o.projectId = QStringLiteral("demo-p");
    EXPECT_EQ(
        o.identityToolkitUrl(QStringLiteral("signInWithPassword")).toString(),
        QStringLiteral("https://identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=key"));
    EXPECT_EQ(o.secureTokenUrl().toString(),
              QStringLiteral("https://securetoken.googleapis.com/v1/token?key=key"));
    EXPECT_EQ(
        o.firestoreUrl(o.databaseRoot() + QStringLiteral(":commit")).toString(),
        QStringLiteral(
            "https://firestore.googleapis.com/v1/projects/demo-p/databases/(default)/documents:commit"));
    // Taken before the emulator hosts are applied, because the same object is changed in place and
    // compared with this value at the end.
    const QString hostedKey = o.sessionKey();

    // A separate environment object keeps the process's own variables out of this test.
    QProcessEnvironment env;
    env.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), QStringLiteral("127.0.0.1:9099"));
    env.insert(QStringLiteral("FIRESTORE_EMULATOR_HOST"), QStringLiteral("localhost:8080"));
    o.applyEmulatorEnvironment(env);
    // For the two sign-in services the emulator address replaces https and the host, and the
    // hosted name moves into the path as its first segment.
    EXPECT_EQ(
        o.identityToolkitUrl(QStringLiteral("lookup")).toString(),
        QStringLiteral("http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:lookup?key=key"));
    EXPECT_EQ(o.secureTokenUrl().toString(),
              QStringLiteral("http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=key"));
    // Firestore's emulator differs: only the scheme and host change, and no hosted name is added
    // to the path.
    EXPECT_EQ(
        o.firestoreUrl(o.databaseRoot() + QStringLiteral(":commit")).toString(),
        QStringLiteral("http://localhost:8080/v1/projects/demo-p/databases/(default)/documents:commit"));
    // An emulator's session is never taken for the hosted service's.
    EXPECT_NE(o.sessionKey(), hostedKey);
}

TEST(DeviceInfo, ModelFromFirmwareThenDeviceTreeThenArchitecture) {
    QTemporaryDir dir;
    const QString dmi = writeFile(dir, QStringLiteral("product_name"), "ThinkPad X1 Carbon Gen 9\n");
    // The length is given because a plain C string would end at the first NUL. The text has 30
    // characters; the written NUL and the literal's own terminator make 32, and the expected model
    // has neither.
    const QString dt =
        writeFile(dir, QStringLiteral("model"), QByteArray("Raspberry Pi 4 Model B Rev 1.4\0", 32));
    // A file holding just a newline must count as no name, so the lookup goes on to the next
    // source.
    const QString empty = writeFile(dir, QStringLiteral("empty"), "\n");
    const QString none = dir.filePath(QStringLiteral("absent"));
    EXPECT_EQ(machineModel(dmi, dt), QStringLiteral("ThinkPad X1 Carbon Gen 9"));
    EXPECT_EQ(machineModel(none, dt), QStringLiteral("Raspberry Pi 4 Model B Rev 1.4"));
    EXPECT_EQ(machineModel(empty, dt), QStringLiteral("Raspberry Pi 4 Model B Rev 1.4"));
    EXPECT_EQ(machineModel(none, none), QSysInfo::currentCpuArchitecture());
    EXPECT_FALSE(computerName().isEmpty());
}

TEST(DeviceId, UpperCaseUuidMadeOnceAndKept) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    AuthManager manager(&settings);
    const QString id = manager.deviceId();
    // Upper case and no braces, unlike the text QUuid::toString() gives by default.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(id)
            .hasMatch())
        << id.toStdString();
    EXPECT_EQ(manager.deviceId(), id);
    // QSettings objects on one file within a process see each other's changes at once, so no sync
    // is needed before this read.
    QSettings reread(dir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QStringLiteral("macDeviceId")).toString(), id);
    // A new manager over the stored value must take it up and not make another.
    AuthManager another(&reread);
    EXPECT_EQ(another.deviceId(), id);
}

// The project as a launch makes it: from the settings file in the configuration folder, pointed at the
// emulators the environment names.
TEST(FirebaseApp, FromTheSettingsFileWithTheEmulatorHosts) {
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099");
    qputenv("FIRESTORE_EMULATOR_HOST", "localhost:8080");
    // The subfolder has to exist first, since opening a QFile for writing does not create
    // directories.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Velmora")));
    writeFile(dir, QStringLiteral("Velmora/firebase.json"), R"({"apiKey": "k", "projectId": "demo-p"})");
    QString why;
    const std::unique_ptr<FirebaseApp> project = FirebaseApp::fromSettingsFile(&why);
    // Removed before the assertion below, which would leave the function early on failure and let
    // the variables reach later tests.
    qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    qunsetenv("FIRESTORE_EMULATOR_HOST");
    ASSERT_TRUE(project) << why.toStdString();
    EXPECT_EQ(project->options().projectId, QStringLiteral("demo-p"));
    EXPECT_EQ(project->options().authEmulatorHost, QStringLiteral("127.0.0.1:9099"));
    EXPECT_EQ(project->options().firestoreEmulatorHost, QStringLiteral("localhost:8080"));
}

TEST(AuthManager, WithoutProjectSettingsTheFeatureIsOffAndSaysSoOnce) {
    QTemporaryDir dir;
    // The folder is empty, so the lookup finds no settings file and hands back a null project with
    // the reason in why.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    QSettings settings(dir.filePath(QStringLiteral("Velmora.conf")), QSettings::IniFormat);
    QString why;
    const std::unique_ptr<FirebaseApp> project = FirebaseApp::fromSettingsFile(&why);
    EXPECT_FALSE(project);
    AuthManager manager(&settings);
    QStringList lines;
    manager.printLine = [&](const QString& l) { lines.append(l); };
    // Configured twice with the same null project and reason; the single expected line shows that
    // the repeat is not printed.
    manager.configure(project.get(), why);
    manager.configure(project.get(), why);
    EXPECT_EQ(lines, QStringList{QStringLiteral("[Auth] Account is off: no project settings in ") +
                                 dir.filePath(QStringLiteral("Velmora/firebase.json"))});
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isLoading());
    EXPECT_FALSE(manager.isLoggedIn());
    // Signing in while the feature is off must not leave the manager in its signing-in state.
    manager.signIn(QStringLiteral("a@example.com"), QStringLiteral("pw"));
    EXPECT_FALSE(manager.isSigningIn());
}

} // namespace

#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace velmora::test {

// A daemon of a test stand in its own process group (the emulators start children of their own), with
// its output in a log file; the destructor ends the whole group.
class StandDaemon {
  public:
    StandDaemon() = default;
    ~StandDaemon();
    StandDaemon(const StandDaemon&) = delete;
    StandDaemon& operator=(const StandDaemon&) = delete;

    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
               const QString& workingDir, const QString& logPath, QString* why, const QByteArray& input = {});
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    void stop();

  private:
    QProcess process_;
    qint64 group_ = -1;
};

// A port nobody listens on right now, on 127.0.0.1.
quint16 freePort();
// Waits until http://127.0.0.1:port/ answers 200 (or the daemon dies, or the time is up).
bool waitForHttp(quint16 port, const StandDaemon& daemon, int timeoutMs);

// The Firebase Auth emulator of firebase-tools (installed by scripts/install-firebase-emulators.sh), on
// free ports, with its own HOME and temp dir; it talks to nothing but loopback.
class AuthEmulator {
  public:
    static std::unique_ptr<AuthEmulator> start(const QString& projectId, QString* why);
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    QString projectId() const { return projectId_; }

    struct Account {
        QString uid;
        QString idToken;
        QString refreshToken;
    };
    // Creates an account (accounts:signUp); nullopt with the reason on failure.
    std::optional<Account> signUp(const QString& email, const QString& password, QString* why) const;

  private:
    QTemporaryDir dir_;
    StandDaemon daemon_;
    quint16 port_ = 0;
    QString projectId_;
};

// Google's Cloud Firestore emulator (Debian package google-cloud-cli-firestore-emulator) with the given
// rules, on free ports.
class FirestoreEmulator {
  public:
    static std::unique_ptr<FirestoreEmulator> start(const QString& rulesPath, QString* why);
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    // Reads a document as the emulator's owner (rules do not apply); nullopt when it does not exist.
    std::optional<QJsonObject> document(const QString& projectId, const QString& path) const;
    // The documents of a collection (names only), as the owner.
    QStringList listDocuments(const QString& projectId, const QString& collectionPath) const;
    // Creates or replaces a document with string fields, as the owner.
    bool putDocument(const QString& projectId, const QString& path, const QJsonObject& stringFields) const;

  private:
    QTemporaryDir dir_;
    StandDaemon daemon_;
    quint16 port_ = 0;
};

// A private D-Bus session bus with gnome-keyring-daemon's Secret Service on it (login keyring unlocked).
class SecretServiceBus {
  public:
    // withKeyring false: the bus alone, a session where no Secret Service runs.
    static std::unique_ptr<SecretServiceBus> start(bool withKeyring, QString* why);
    QString address() const { return address_; }
    QString homeDir() const { return dir_.filePath(QStringLiteral("home")); }

  private:
    QTemporaryDir dir_;
    StandDaemon bus_;
    StandDaemon keyring_;
    QString address_;
};

} // namespace velmora::test

#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <optional>

namespace velmora::account {

// The hosted project Velmora's account belongs to, and where its services are reached. The project
// settings come from a file in the user's configuration folder, never from the code; the emulator hosts
// come from the environment, under the names the official SDKs read.
struct FirebaseOptions {
    QString apiKey;
    QString projectId;
    QString authEmulatorHost;      // host:port of an Auth emulator, or empty for the hosted service
    QString firestoreEmulatorHost; // host:port of a Firestore emulator, or empty for the hosted service

    // $XDG_CONFIG_HOME/Velmora/firebase.json (~/.config/Velmora/firebase.json by default).
    static QString defaultConfigPath();
    // Reads {"apiKey": "...", "projectId": "..."}; nullopt with the reason when the file is missing or
    // unusable. The reason never quotes the key.
    static std::optional<FirebaseOptions> load(const QString& path, QString* why);
    // FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST, as the SDKs honour them.
    void applyEmulatorEnvironment(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

    // Identity Toolkit v1 accounts method, e.g. "signInWithPassword", with the API key.
    QUrl identityToolkitUrl(const QString& method) const;
    QUrl secureTokenUrl() const;
    // projects/{projectId}/databases/(default)/documents
    QString databaseRoot() const;
    QUrl firestoreUrl(const QString& pathAndVerb) const; // e.g. databaseRoot() + ":commit"
    // Names the place a session belongs to, so an emulator's session never stands for the hosted one.
    QString sessionKey() const;
};

} // namespace velmora::account

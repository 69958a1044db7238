/*
 * Turns a small JSON settings file and two environment variables into the addresses the REST
 * clients call. Loading checks the key and the project id and leaves the emulator hosts empty;
 * applying the environment may fill them, and from then on the URL builders and the session key
 * follow whichever hosts are set. Nothing is cached, so each URL reflects the fields at the time
 * of the call.
 */
#include "FirebaseOptions.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrlQuery>

namespace velmora::account {

namespace {
QString withScheme(const QString& emulatorHost, const QString& hostedHost) {
    return emulatorHost.isEmpty() ? QStringLiteral("https://") + hostedHost
                                  : QStringLiteral("http://") + emulatorHost;
}

// The emulators take the hosted service's host name as the first path segment.
QString authBase(const FirebaseOptions& o, const QString& service) {
    return o.authEmulatorHost.isEmpty() ? QStringLiteral("https://") + service
                                        : QStringLiteral("http://") + o.authEmulatorHost + u'/' + service;
}
} // namespace

QString FirebaseOptions::defaultConfigPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Velmora/firebase.json");
}

std::optional<FirebaseOptions> FirebaseOptions::load(const QString& path, QString* why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("no project settings in ") + QDir::toNativeSeparators(path);
        return std::nullopt;
    }
    QJsonParseError error{};
    // Reading stops at 64 KiB, which bounds the memory used; an object cut off there is reported
    // as a parse error.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(64 * 1024), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *why = QStringLiteral("%1 is not a JSON object (%2)").arg(path, error.errorString());
        return std::nullopt;
    }
    FirebaseOptions options;
    // toString() yields an empty string for a missing or non-string value, so {"apiKey": 5} ends
    // in the same error as no key at all.
    options.apiKey = doc.object().value(QStringLiteral("apiKey")).toString().trimmed();
    options.projectId = doc.object().value(QStringLiteral("projectId")).toString().trimmed();
    if (options.apiKey.isEmpty() || options.projectId.isEmpty()) {
        *why = path + QStringLiteral(" needs both \"apiKey\" and \"projectId\"");
        return std::nullopt;
    }
    // The project id becomes a path segment of every database request.
    static const QRegularExpression projectPattern(QStringLiteral("^[a-z0-9][a-z0-9-]{0,62}$"));
    // Admits 1 to 63 characters: "demo-1" passes, while "Demo" and "a/b" fail, so the id cannot
    // add a path segment of its own.
    if (!projectPattern.match(options.projectId).hasMatch()) {
        *why = path + QStringLiteral(": \"projectId\" is not a project id");
        return std::nullopt;
    }
    return options;
}

// Overwrites both hosts: an unset variable gives an empty string, which selects the hosted
// service.
void FirebaseOptions::applyEmulatorEnvironment(const QProcessEnvironment& env) {
    authEmulatorHost = env.value(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST")).trimmed();
    firestoreEmulatorHost = env.value(QStringLiteral("FIRESTORE_EMULATOR_HOST")).trimmed();
}

QUrl FirebaseOptions::identityToolkitUrl(const QString& method) const {
    QUrl url(authBase(*this, QStringLiteral("identitytoolkit.googleapis.com")) +
             QStringLiteral("/v1/accounts:") + method);
    url.setQuery(QUrlQuery{{QStringLiteral("key"), apiKey}});
    return url;
}

QUrl FirebaseOptions::secureTokenUrl() const {
    QUrl url(authBase(*this, QStringLiteral("securetoken.googleapis.com")) + QStringLiteral("/v1/token"));
    url.setQuery(QUrlQuery{{QStringLiteral("key"), apiKey}});
    return url;
}

QString FirebaseOptions::databaseRoot() const {
    return QStringLiteral("projects/%1/databases/(default)/documents").arg(projectId);
}

QUrl FirebaseOptions::firestoreUrl(const QString& pathAndVerb) const {
    // Unlike in authBase, an emulator host here replaces the service's name outright instead of
    // preceding it in the path.
    return QUrl(withScheme(firestoreEmulatorHost, QStringLiteral("firestore.googleapis.com")) +
                QStringLiteral("/v1/") + pathAndVerb);
}

QString FirebaseOptions::sessionKey() const {
    QString key = QStringLiteral("session/") + projectId;
    // Only the auth host counts, not the Firestore one: project demo gives "session/demo", or
    // "session/demo@emulator:localhost:9099" with an auth emulator.
    if (!authEmulatorHost.isEmpty()) key += QStringLiteral("@emulator:") + authEmulatorHost;
    return key;
}

} // namespace velmora::account

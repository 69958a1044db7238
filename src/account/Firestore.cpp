/*
 * Builds Firestore update writes and commits them with the signed-in user's ID token. updateWrite
 * only produces JSON; commit first gets a token from the authentication service, then posts the
 * writes and turns the answer into a CommitResult.
 */
#include "Firestore.h"

#include "AuthService.h"
#include "RestCall.h"

#include <QPointer>

namespace velmora::account {

Firestore::Firestore(FirebaseOptions options, AuthService* auth, QNetworkAccessManager* network,
                     QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_auth(auth), m_network(network) {}

// Segments {"users", "u1"} give the database root followed by "/users/u1".
QString Firestore::documentName(const QStringList& segments) const {
    return m_options.databaseRoot() + u'/' + segments.join(u'/');
}

QJsonObject Firestore::updateWrite(const QStringList& segments,
                                   const QList<std::pair<QString, QString>>& fields,
                                   const QStringList& serverTimeFields, bool mustExist) const {
    QJsonObject values;
    QJsonArray mask;
    for (const auto& [name, value] : fields) {
        values.insert(name, QJsonObject{{QStringLiteral("stringValue"), value}});
        // Server-time fields are kept out of the mask: Firestore deletes a masked field that has
        // no value in the update.
        mask.append(name);
    }
    QJsonArray transforms;
    for (const QString& name : serverTimeFields)
        transforms.append(QJsonObject{{QStringLiteral("fieldPath"), name},
                                      {QStringLiteral("setToServerValue"), QStringLiteral("REQUEST_TIME")}});
    QJsonObject write{
        {QStringLiteral("update"),
         QJsonObject{{QStringLiteral("name"), documentName(segments)}, {QStringLiteral("fields"), values}}},
        {QStringLiteral("updateMask"), QJsonObject{{QStringLiteral("fieldPaths"), mask}}},
        {QStringLiteral("updateTransforms"), transforms},
    };
    // With this precondition a missing document makes the commit fail, and as a commit is atomic,
    // none of its other writes are applied either.
    if (mustExist)
        write.insert(QStringLiteral("currentDocument"), QJsonObject{{QStringLiteral("exists"), true}});
    return write;
}

Firestore::CommitResult Firestore::commitResultFrom(const RestResult& r) {
    CommitResult result;
    result.commitTime = r.body.value(QStringLiteral("commitTime")).toString();
    // A commit that was applied says when.
    result.ok = r.ok() && !result.commitTime.isEmpty();
    // A failed call reports its own description. A successful one without a commit time is also an
    // error, so ok and an empty error go together.
    if (!r.ok())
        result.error = r.description();
    else if (!result.ok)
        result.error = QStringLiteral("the answer holds no commit time");
    return result;
}

// When nobody is signed in, done can run before this call returns. The writes are sent even if the
// context has gone while the token was fetched; only done is dropped.
void Firestore::commit(const QJsonArray& writes, QObject* context, Done done) {
    QPointer<QObject> alive(context);
    m_auth->getIdToken(
        this, [this, writes, alive, done = std::move(done)](const QString& token, const QString& error) {
            if (token.isEmpty()) {
                if (alive) done(CommitResult{false, QStringLiteral("no ID token: ") + error, {}});
                return;
            }
            postJson(m_network, m_options.firestoreUrl(m_options.databaseRoot() + QStringLiteral(":commit")),
                     QJsonObject{{QStringLiteral("writes"), writes}}, token.toUtf8(), m_limits, this,
                     [alive, done](const RestResult& r) {
                         if (alive) done(commitResultFrom(r));
                     });
        });
}

} // namespace velmora::account

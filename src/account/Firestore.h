#pragma once

#include "FirebaseOptions.h"
#include "RestCall.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <functional>

class QNetworkAccessManager;

namespace velmora::account {

class AuthService;

// Writes to Cloud Firestore over its REST API (documents:commit), as the signed-in user.
class Firestore : public QObject {
    Q_OBJECT
  public:
    struct CommitResult {
        bool ok = false;
        QString error;      // safe for a log line
        QString commitTime; // RFC 3339, the server's time the writes were applied at
    };
    using Done = std::function<void(const CommitResult&)>;
    // What the answer to a commit says. Pure: commit uses it, and a fuzzer drives it.
    static CommitResult commitResultFrom(const RestResult& answer);

    Firestore(FirebaseOptions options, AuthService* auth, QNetworkAccessManager* network,
              QObject* parent = nullptr);

    // projects/{id}/databases/(default)/documents/{segments joined by /}
    QString documentName(const QStringList& segments) const;

    // One update write. fields are plain strings; serverTimeFields get the server's time of the write
    // (REQUEST_TIME); mustExist adds the precondition that the document exists, so it is never created.
    // The update mask names exactly the fields given, so other fields of the document are kept.
    QJsonObject updateWrite(const QStringList& segments, const QList<std::pair<QString, QString>>& fields,
                            const QStringList& serverTimeFields, bool mustExist) const;

    // Commits the writes atomically with a fresh ID token; done runs on this object's thread.
    void commit(const QJsonArray& writes, QObject* context, Done done);

    // The deadline and answer size of each commit from now on.
    void setRestLimits(const RestLimits& limits) { m_limits = limits; }

  private:
    FirebaseOptions m_options;
    AuthService* m_auth;
    QNetworkAccessManager* m_network;
    RestLimits m_limits;
};

} // namespace velmora::account

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <functional>

class QNetworkAccessManager;
class QObject;

namespace velmora::account {

// The answer to one request to a Google REST API. Its description is safe for a log line: request URLs
// (they carry the API key) and bodies (they carry tokens) never go into it.
struct RestResult {
    enum class Failure {
        none,
        noNetwork,   // no route to the service: host name not found, network down
        unreachable, // the service did not answer usefully: refused, timed out, 5xx
        refused,     // the service answered with an error (4xx)
    };
    Failure failure = Failure::none;
    int httpStatus = 0;
    QJsonObject body;
    QString errorMessage; // the API's error.message, e.g. "INVALID_PASSWORD"
    QString errorStatus;  // the API's error.status, e.g. "NOT_FOUND"

    bool ok() const { return failure == Failure::none; }
    QString description() const;
};

using RestCallback = std::function<void(const RestResult&)>;

// POSTs a body and hands the parsed answer to done on the context's thread; nothing is called once the
// context is gone. bearer, when not empty, goes into the Authorization header.
void postJson(QNetworkAccessManager* network, const QUrl& url, const QJsonObject& body,
              const QByteArray& bearer, QObject* context, RestCallback done);
void postForm(QNetworkAccessManager* network, const QUrl& url, const QByteArray& formBody, QObject* context,
              RestCallback done);

// Sorts a finished reply into a result (exposed for the parts that read documents).
RestResult readReply(QNetworkReply* reply);

} // namespace velmora::account

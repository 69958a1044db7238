#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QObject;

namespace velmora::account {

// The answer to one request to a Google REST API. Its description is safe for a log line: request URLs
// (they carry the API key) and bodies (they carry tokens) never go into it.
struct RestResult {
    enum class Failure {
        None,
        NoNetwork,   // no route to the service: host name not found, network down
        Unreachable, // the service did not answer usefully: refused, timed out, 5xx
        Refused,     // the service answered with an error (4xx)
        TimedOut,    // no complete answer within the deadline
        BadAnswer,   // an answer no Google API gives: too large, not JSON, a redirect
    };
    Failure failure = Failure::None;
    int httpStatus = 0;
    QJsonObject body;
    QString errorMessage; // the API's error.message, e.g. "INVALID_PASSWORD", or what went wrong
    QString errorStatus;  // the API's error.status, e.g. "NOT_FOUND"

    bool ok() const { return failure == Failure::None; }
    QString description() const;
};

using RestCallback = std::function<void(const RestResult&)>;

// Sorts an answer that arrived whole: its HTTP status (0 when none came), the network error Qt reported for
// it, and its bytes. Pure: the requests below use it, and a fuzzer drives it.
RestResult parseRestAnswer(int httpStatus, QNetworkReply::NetworkError error, const QByteArray& bytes);

// What one request may cost. The services answer in well under a second with a few KiB; a service that
// keeps a request open or sends far more is broken or hostile, and must neither hold a sign-in nor fill
// the memory.
struct RestLimits {
    // From sending to the last byte of the answer, whatever trickles in meanwhile.
    std::chrono::milliseconds deadline{20000};
    // Answers past this (announced or received) are cut off unread.
    qint64 maxAnswerBytes = 1024 * 1024;
};

// POSTs a body and hands the parsed answer to done on the context's thread; nothing is called once the
// context is gone (the request is abandoned then). bearer, when not empty, goes into the Authorization
// header. Redirects are not followed: they are an error.
void postJson(QNetworkAccessManager* network, const QUrl& url, const QJsonObject& body,
              const QByteArray& bearer, const RestLimits& limits, QObject* context, RestCallback done);
void postForm(QNetworkAccessManager* network, const QUrl& url, const QByteArray& formBody,
              const RestLimits& limits, QObject* context, RestCallback done);

} // namespace velmora::account

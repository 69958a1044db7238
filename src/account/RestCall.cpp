#include "RestCall.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

namespace velmora::account {

namespace {
constexpr int kTransferTimeoutMs = 30000;
constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

QString networkErrorName(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed by the service");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake failed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("network down");
    default:
        return QStringLiteral("network error %1").arg(int(error));
    }
}

void send(QNetworkAccessManager* network, QNetworkRequest request, const QByteArray& body, QObject* context,
          RestCallback done) {
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = network->post(request, body);
    QPointer<QObject> alive(context);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, alive, done = std::move(done)] {
        reply->deleteLater();
        const RestResult result = readReply(reply);
        if (alive) done(result);
    });
}
} // namespace

RestResult readReply(QNetworkReply* reply) {
    RestResult result;
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->read(kMaxAnswerBytes);
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) result.body = doc.object();
    const QJsonObject error = result.body.value(QStringLiteral("error")).toObject();
    result.errorMessage = error.value(QStringLiteral("message")).toString();
    result.errorStatus = error.value(QStringLiteral("status")).toString();

    if (result.httpStatus >= 200 && result.httpStatus < 300 && reply->error() == QNetworkReply::NoError) {
        result.failure = RestResult::Failure::none;
    } else if (result.httpStatus >= 500 || result.httpStatus == 429) {
        result.failure = RestResult::Failure::unreachable;
    } else if (result.httpStatus >= 400) {
        result.failure = RestResult::Failure::refused;
    } else {
        switch (reply->error()) {
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
            result.failure = RestResult::Failure::noNetwork;
            break;
        default:
            result.failure = RestResult::Failure::unreachable;
            break;
        }
        result.errorMessage = networkErrorName(reply->error());
    }
    return result;
}

QString RestResult::description() const {
    if (ok()) return QStringLiteral("OK");
    if (httpStatus == 0) return errorMessage;
    QString text = QStringLiteral("HTTP %1").arg(httpStatus);
    if (!errorStatus.isEmpty()) text += u' ' + errorStatus;
    if (!errorMessage.isEmpty()) text += QStringLiteral(": ") + errorMessage;
    return text;
}

void postJson(QNetworkAccessManager* network, const QUrl& url, const QJsonObject& body,
              const QByteArray& bearer, QObject* context, RestCallback done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer);
    send(network, request, QJsonDocument(body).toJson(QJsonDocument::Compact), context, std::move(done));
}

void postForm(QNetworkAccessManager* network, const QUrl& url, const QByteArray& formBody, QObject* context,
              RestCallback done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    send(network, request, formBody, context, std::move(done));
}

} // namespace velmora::account

#include "RestCall.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace velmora::account {

namespace {
// How much the network thread may hand over for a reply before it waits for us to read, so that an answer
// we stop reading stops coming.
constexpr qint64 kReadBufferBytes = 64 * 1024;
// The API's own error texts are short codes; a service's text goes no longer than this into a message.
constexpr qsizetype kMaxErrorTextChars = 200;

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

QString errorText(const QJsonValue& value) {
    return value.toString().left(kMaxErrorTextChars);
}

// One request on its way: the answer read so far, and why it was cut short, if it was.
struct Exchange {
    enum class Cut { No, Late, TooLarge };
    QByteArray bytes;
    Cut cut = Cut::No;

    // Takes what the reply has buffered; false once the answer is over the limit.
    bool take(QNetworkReply* reply, qint64 limit) {
        bytes += reply->read(limit + 1 - bytes.size());
        return bytes.size() <= limit;
    }
};

RestResult sortAnswer(QNetworkReply* reply, const Exchange& exchange, const RestLimits& limits) {
    RestResult result;
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    switch (exchange.cut) {
    case Exchange::Cut::Late:
        result.failure = RestResult::Failure::TimedOut;
        result.errorMessage =
            QStringLiteral("no complete answer within %1 s").arg(limits.deadline.count() / 1000.0);
        return result;
    case Exchange::Cut::TooLarge:
        result.failure = RestResult::Failure::BadAnswer;
        result.errorMessage =
            QStringLiteral("an answer larger than %1 KiB").arg(limits.maxAnswerBytes / 1024);
        return result;
    case Exchange::Cut::No:
        break;
    }
    return parseRestAnswer(result.httpStatus, reply->error(), exchange.bytes);
}

void send(QNetworkAccessManager* network, QNetworkRequest request, const QByteArray& body,
          const RestLimits& limits, QObject* context, RestCallback done) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network->post(request, body);
    // Qt starts a POST on its next event-loop turn, and a read buffer size set before then never reaches its
    // network thread (which then reads on without limit): it is set once the request is under way, before
    // any answer can arrive.
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kReadBufferBytes); }, Qt::QueuedConnection);
    const auto exchange = std::make_shared<Exchange>();
    const qint64 limit = limits.maxAnswerBytes;
    // The cut says why the answer ends here; nothing more is read. The abort that finishes the reply is
    // queued, so it never runs inside one of the reply's own signals.
    const auto cutShort = [reply, exchange](Exchange::Cut why) {
        if (exchange->cut != Exchange::Cut::No || reply->isFinished()) return;
        exchange->cut = why;
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };

    // The transfer timeout restarts with every byte, so a trickling answer never meets it: the deadline
    // is a timer of its own, for the whole exchange.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer); // a coarse one may fire 5% early
    QObject::connect(deadline, &QTimer::timeout, reply, [cutShort] { cutShort(Exchange::Cut::Late); });
    deadline->start(limits.deadline);

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, cutShort] {
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > limit) cutShort(Exchange::Cut::TooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, exchange, limit, cutShort] {
        if (exchange->cut == Exchange::Cut::No && !exchange->take(reply, limit))
            cutShort(Exchange::Cut::TooLarge);
    });
    // Nobody waits for the answer any more: the request is dropped rather than left running.
    QObject::connect(context, &QObject::destroyed, reply, &QNetworkReply::abort);

    QPointer<QObject> alive(context);
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, exchange, limits, deadline, alive, done = std::move(done)] {
                         deadline->stop();
                         reply->deleteLater();
                         if (!alive) return;
                         if (exchange->cut == Exchange::Cut::No &&
                             !exchange->take(reply, limits.maxAnswerBytes))
                             exchange->cut = Exchange::Cut::TooLarge;
                         done(sortAnswer(reply, *exchange, limits));
                     });
}
} // namespace

QString RestResult::description() const {
    if (ok()) return QStringLiteral("OK");
    if (httpStatus == 0 || failure == Failure::TimedOut) return errorMessage;
    QString text = QStringLiteral("HTTP %1").arg(httpStatus);
    if (!errorStatus.isEmpty()) text += u' ' + errorStatus;
    if (!errorMessage.isEmpty()) text += QStringLiteral(": ") + errorMessage;
    return text;
}

RestResult parseRestAnswer(int httpStatus, QNetworkReply::NetworkError networkError,
                           const QByteArray& bytes) {
    RestResult result;
    result.httpStatus = httpStatus;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) result.body = doc.object();
    const QJsonObject error = result.body.value(QStringLiteral("error")).toObject();
    result.errorMessage = errorText(error.value(QStringLiteral("message")));
    result.errorStatus = errorText(error.value(QStringLiteral("status")));

    const bool success = result.httpStatus >= 200 && result.httpStatus < 300;
    if (success && networkError == QNetworkReply::NoError) {
        if (!doc.isObject()) {
            result.failure = RestResult::Failure::BadAnswer;
            result.errorMessage = QStringLiteral("an answer that is not a JSON object");
        }
    } else if (result.httpStatus >= 300 && result.httpStatus < 400) {
        // Not followed: the request carries the API key and the password or a token.
        result.failure = RestResult::Failure::BadAnswer;
        result.errorMessage = QStringLiteral("a redirect");
        result.errorStatus.clear();
    } else if (result.httpStatus >= 500 || result.httpStatus == 429) {
        result.failure = RestResult::Failure::Unreachable;
    } else if (result.httpStatus >= 400) {
        result.failure = RestResult::Failure::Refused;
    } else {
        switch (networkError) {
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
            result.failure = RestResult::Failure::NoNetwork;
            break;
        case QNetworkReply::TimeoutError:
            result.failure = RestResult::Failure::TimedOut;
            break;
        default:
            result.failure = RestResult::Failure::Unreachable;
            break;
        }
        result.errorMessage = networkErrorName(networkError);
        result.errorStatus.clear();
    }
    return result;
}

void postJson(QNetworkAccessManager* network, const QUrl& url, const QJsonObject& body,
              const QByteArray& bearer, const RestLimits& limits, QObject* context, RestCallback done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer);
    send(network, request, QJsonDocument(body).toJson(QJsonDocument::Compact), limits, context,
         std::move(done));
}

void postForm(QNetworkAccessManager* network, const QUrl& url, const QByteArray& formBody,
              const RestLimits& limits, QObject* context, RestCallback done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    send(network, request, formBody, limits, context, std::move(done));
}

} // namespace velmora::account

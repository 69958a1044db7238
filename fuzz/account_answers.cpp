// The account service's answers as they arrive (an HTTP status, Qt's network error, the body bytes), through
// parseRestAnswer and what sign-in, token refresh and Firestore's commit take from them. Checked: a session
// is accepted exactly when the answer holds every part of one, with the values the answer holds and a life
// above 0 and within the bound; likewise a refreshed token; a commit is applied only with a commit time;
// error texts stay short, and hold a token from the answer only where the service put it into its first 200
// characters of error.message or error.status.

#include "FuzzSupport.h"
#include "account/AuthService.h"
#include "account/Firestore.h"
#include "account/RestCall.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <fuzzer/FuzzedDataProvider.h>

using namespace velmora::account;

namespace {

constexpr qsizetype kCut = 200; // the service's own texts in an error, at most
// The longest fixed text around them ("HTTP 123456789 " and ": ").
constexpr qsizetype kErrorBound = 2 * kCut + 32;

// A field holding a whole positive number of seconds, as the service writes it.
bool positiveSeconds(const QJsonValue& value) {
    bool ok = false;
    const qint64 seconds = value.toVariant().toString().toLongLong(&ok);
    return ok && seconds > 0;
}

bool present(const QJsonObject& body, const char* name) {
    return !body.value(QLatin1String(name)).toString().isEmpty();
}

void checkErrorText(const QString& text, const QJsonObject& body, const char* what) {
    FUZZ_CHECK(text.size() <= kErrorBound, "%s of %lld characters", what, (long long)text.size());
    const QJsonObject error = body.value(QStringLiteral("error")).toObject();
    const QString shown = error.value(QStringLiteral("message")).toString().left(kCut) + u'\n' +
                          error.value(QStringLiteral("status")).toString().left(kCut);
    for (const char* name : {"idToken", "refreshToken", "id_token", "refresh_token"}) {
        const QString token = body.value(QLatin1String(name)).toString();
        if (token.size() < 8) continue; // short ones turn up in any text by chance
        FUZZ_CHECK(!text.contains(token) || shown.contains(token), "%s shows the answer's %s", what, name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    static const int statuses[] = {200, 200, 200, 400, 401, 403, 404, 429, 500, 503, 302, 0};
    const size_t choice = in.ConsumeIntegralInRange<size_t>(0, std::size(statuses));
    const int status = choice < std::size(statuses) ? statuses[choice] : in.ConsumeIntegral<int16_t>();
    // What Qt reports with the answer (HTTP errors come with their own status).
    static const QNetworkReply::NetworkError errors[] = {QNetworkReply::NoError,
                                                         QNetworkReply::NoError,
                                                         QNetworkReply::HostNotFoundError,
                                                         QNetworkReply::TimeoutError,
                                                         QNetworkReply::ConnectionRefusedError,
                                                         QNetworkReply::RemoteHostClosedError,
                                                         QNetworkReply::OperationCanceledError,
                                                         QNetworkReply::SslHandshakeFailedError,
                                                         QNetworkReply::TemporaryNetworkFailureError,
                                                         QNetworkReply::UnknownNetworkError,
                                                         QNetworkReply::ContentAccessDenied,
                                                         QNetworkReply::ContentNotFoundError,
                                                         QNetworkReply::InternalServerError,
                                                         QNetworkReply::ProtocolFailure};
    const QNetworkReply::NetworkError error =
        errors[in.ConsumeIntegralInRange<size_t>(0, std::size(errors) - 1)];
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray answerBytes(rest.data(), qsizetype(rest.size()));

    const RestResult r = parseRestAnswer(status, error, answerBytes);
    FUZZ_CHECK(r.httpStatus == status);
    FUZZ_CHECK(r.errorMessage.size() <= kCut && r.errorStatus.size() <= kCut, "error texts of %lld and %lld",
               (long long)r.errorMessage.size(), (long long)r.errorStatus.size());
    const QJsonObject body = QJsonDocument::fromJson(answerBytes).object();
    FUZZ_CHECK(r.body == body, "the body differs from the answer's object");
    if (r.ok()) {
        FUZZ_CHECK(status >= 200 && status < 300 && error == QNetworkReply::NoError);
        FUZZ_CHECK(QJsonDocument::fromJson(answerBytes).isObject(), "an answer that is not an object is ok");
    } else {
        checkErrorText(r.description(), body, "the description");
    }

    // Sign-in: all or nothing.
    const std::optional<SignInAnswer> signIn = parseSignInAnswer(r.body);
    const bool whole = present(body, "localId") && present(body, "email") && present(body, "idToken") &&
                       present(body, "refreshToken") &&
                       positiveSeconds(body.value(QStringLiteral("expiresIn")));
    FUZZ_CHECK(bool(signIn) == whole, "a sign-in answer %s", whole ? "refused whole" : "accepted in part");
    if (signIn) {
        FUZZ_CHECK(!signIn->localId.isEmpty() && !signIn->email.isEmpty() && !signIn->idToken.isEmpty() &&
                   !signIn->refreshToken.isEmpty());
        FUZZ_CHECK(signIn->localId == body.value(QStringLiteral("localId")).toString() &&
                   signIn->email == body.value(QStringLiteral("email")).toString() &&
                   signIn->idToken == body.value(QStringLiteral("idToken")).toString() &&
                   signIn->refreshToken == body.value(QStringLiteral("refreshToken")).toString());
        FUZZ_CHECK(signIn->expiresInSeconds > 0 && signIn->expiresInSeconds <= kMaxTokenLifeSeconds,
                   "a token life of %lld s", (long long)signIn->expiresInSeconds);
        const QDeadlineTimer expiry(signIn->expiresInSeconds * 1000); // as the service keeps it
        FUZZ_CHECK(!expiry.isForever() && expiry.remainingTime() <= kMaxTokenLifeSeconds * 1000);
    }

    // Token refresh.
    const std::optional<RefreshAnswer> refresh = parseRefreshAnswer(r.body);
    FUZZ_CHECK(bool(refresh) ==
               (present(body, "id_token") && positiveSeconds(body.value(QStringLiteral("expires_in")))));
    if (refresh) {
        FUZZ_CHECK(refresh->idToken == body.value(QStringLiteral("id_token")).toString());
        FUZZ_CHECK(refresh->refreshToken == body.value(QStringLiteral("refresh_token")).toString());
        FUZZ_CHECK(refresh->expiresInSeconds > 0 && refresh->expiresInSeconds <= kMaxTokenLifeSeconds);
    }

    // Firestore's commit.
    const Firestore::CommitResult commit = Firestore::commitResultFrom(r);
    FUZZ_CHECK(commit.ok == (r.ok() && present(body, "commitTime")));
    FUZZ_CHECK(commit.ok == commit.error.isEmpty(), "ok %d with the error \"%s\"", commit.ok,
               qPrintable(commit.error));
    if (!commit.ok) checkErrorText(commit.error, body, "the commit error");
    return 0;
}

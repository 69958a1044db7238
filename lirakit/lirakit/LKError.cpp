#include "LKError.h"

#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

Q_LOGGING_CATEGORY(lcLirakit, "velmora.lirakit")

QString LKError::localizedDescription() const {
    if (!description.isEmpty()) return description;
    if (domain == LKPOSIXErrorDomain) return QString::fromLocal8Bit(std::strerror(code));
    return QStringLiteral("The operation couldn’t be completed. (%1 error %2.)").arg(domain).arg(code);
}

QString LKError::toString() const {
    if (isNull()) return QStringLiteral("no error");
    return QStringLiteral("%1 %2: %3").arg(domain).arg(code).arg(localizedDescription());
}

LKError LKError::posix(int errnoValue) {
    return make(LKPOSIXErrorDomain, errnoValue);
}

LKError LKError::make(const QString& domain, int code, const QString& description) {
    LKError e;
    e.domain = domain;
    e.code = code;
    e.description = description;
    return e;
}

namespace {
std::mutex sinkMutex;
std::function<void(const QString&)>& sink() {
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void LKLog(const QString& message) {
    const QByteArray utf8 = message.toUtf8();
    // QT_LOGGING_RULES="velmora.*=false" silences the library's system log lines too.
    if (lcLirakit().isWarningEnabled()) syslog(LOG_WARNING, "%s", utf8.constData());
    qCWarning(lcLirakit).noquote() << message;
    std::lock_guard lock(sinkMutex);
    if (sink()) sink()(message);
}

void LKSetLogSink(std::function<void(const QString&)> s) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(s);
}

void LKAssertionFailure(const char* text, const char* file, int line) {
    std::fprintf(stderr, "Assertion failure: %s (%s:%d)\n", text, file, line);
    std::fflush(stderr);
    std::abort();
}

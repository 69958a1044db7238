#include "Log.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace velmora {

Q_LOGGING_CATEGORY(lcApp, "velmora.app")
Q_LOGGING_CATEGORY(lcLink, "velmora.link")
Q_LOGGING_CATEGORY(lcWiFi, "velmora.wifi")
Q_LOGGING_CATEGORY(lcDisplay, "velmora.display")
Q_LOGGING_CATEGORY(lcEncoder, "velmora.encoder")
Q_LOGGING_CATEGORY(lcArrangement, "velmora.arrangement")
Q_LOGGING_CATEGORY(lcTray, "velmora.menubar")
Q_LOGGING_CATEGORY(lcAuth, "velmora.auth")

namespace {

QtMessageHandler previousHandler = nullptr;
std::atomic<bool> everythingToStandardError{false};
// VELMORA_LOG_MONOTONIC set: each line on standard output or error begins with the steady clock's time in
// microseconds and a space, so a benchmark can tell where time goes between lines of different threads.
const bool withMonotonicTime = std::getenv("VELMORA_LOG_MONOTONIC") != nullptr;

int syslogPriority(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_ERR;
    case QtFatalMsg:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!context.category || std::strncmp(context.category, "velmora.", 8) != 0) {
        if (previousHandler) {
            previousHandler(type, context, message);
        } else {
            const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        }
        return;
    }
    QByteArray utf8 = message.toUtf8();
    syslog(syslogPriority(type), "%s", utf8.constData());
    // One write per line: lines from the capture thread never interleave with the main thread's.
    utf8.append('\n');
    if (withMonotonicTime) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        utf8.prepend(
            QByteArray::number(qint64(std::chrono::duration_cast<std::chrono::microseconds>(now).count())) +
            ' ');
    }
    std::FILE* stream =
        (type == QtDebugMsg || type == QtInfoMsg) && !everythingToStandardError.load() ? stdout : stderr;
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stream);
    std::fflush(stream);
}

} // namespace

void installLogHandler() {
    const QtMessageHandler previous = qInstallMessageHandler(handleMessage);
    // On a second call the previous handler is this one; storing it would make foreign messages
    // call handleMessage without end.
    if (previous != handleMessage) previousHandler = previous;
}

void logToStandardError() {
    everythingToStandardError.store(true);
}

} // namespace velmora

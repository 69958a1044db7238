#include "Log.h"

#include <cstdio>
#include <syslog.h>

namespace velmora {

Q_LOGGING_CATEGORY(lcApp, "velmora.app")
Q_LOGGING_CATEGORY(lcLink, "velmora.link")
Q_LOGGING_CATEGORY(lcWiFi, "velmora.wifi")
Q_LOGGING_CATEGORY(lcDisplay, "velmora.display")
Q_LOGGING_CATEGORY(lcEncoder, "velmora.encoder")
Q_LOGGING_CATEGORY(lcArrangement, "velmora.arrangement")
Q_LOGGING_CATEGORY(lcMenuBar, "velmora.menubar")
Q_LOGGING_CATEGORY(lcAuth, "velmora.auth")

void logLine(const QLoggingCategory& category, const QString& line) {
    if (!category.isInfoEnabled()) return;
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    syslog(LOG_INFO, "%s", utf8.constData());
}

} // namespace velmora

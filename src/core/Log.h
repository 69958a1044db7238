#pragma once

#include <QLoggingCategory>
#include <QString>

// Velmora's own lines: one path for every component. Each line goes to standard output (flushed at once,
// so a log collector or a test reading the pipe sees it in order) and to the system log, unless its
// category is switched off — `QT_LOGGING_RULES="velmora.*=false"` silences them all, as Qt users expect.
// The texts themselves, tags included ("[App] ", "[VirtualDisplay] ", …), are the caller's.
namespace velmora {

Q_DECLARE_LOGGING_CATEGORY(lcApp)         // "[App] "
Q_DECLARE_LOGGING_CATEGORY(lcLink)        // "[Velmora] ": the connection log
Q_DECLARE_LOGGING_CATEGORY(lcWiFi)        // "[WiFi-Mac] ": the WiFi transport on its own
Q_DECLARE_LOGGING_CATEGORY(lcDisplay)     // "[VirtualDisplay] "
Q_DECLARE_LOGGING_CATEGORY(lcEncoder)     // "[VideoEncoder] "
Q_DECLARE_LOGGING_CATEGORY(lcArrangement) // "[DisplayArrangement] "
Q_DECLARE_LOGGING_CATEGORY(lcMenuBar)     // "[MenuBar] "
Q_DECLARE_LOGGING_CATEGORY(lcAuth)        // "[Auth] "

// Writes one line (no line feed in it) to standard output and the system log.
void logLine(const QLoggingCategory& category, const QString& line);
// The same, named as declared above: logLine(lcApp, "[App] …").
inline void logLine(const QLoggingCategory& (*category)(), const QString& line) {
    logLine(category(), line);
}

} // namespace velmora

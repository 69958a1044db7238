#pragma once

#include <QLoggingCategory>

// Velmora's lines: every component logs through its Qt logging category (`qCInfo(lcDisplay) << …`), and one
// message handler (installLogHandler) takes them to standard output — standard error for warnings — flushed
// at once, so a log collector or a test reading the pipe sees them in order, and to the system log. Switching
// a category off (`QT_LOGGING_RULES="velmora.*=false"`) silences it, as Qt users expect. The texts
// themselves, tags included ("[App] ", "[VirtualDisplay] ", …), are the caller's. With VELMORA_LOG_MONOTONIC
// set (bench/firstpicture) each line on standard output and error begins with the steady clock's
// microseconds.
namespace velmora {

Q_DECLARE_LOGGING_CATEGORY(lcApp)         // "[App] "
Q_DECLARE_LOGGING_CATEGORY(lcLink)        // "[Velmora] ": the connection log
Q_DECLARE_LOGGING_CATEGORY(lcWiFi)        // "[WiFi-Mac] ": the WiFi transport on its own
Q_DECLARE_LOGGING_CATEGORY(lcDisplay)     // "[VirtualDisplay] "
Q_DECLARE_LOGGING_CATEGORY(lcEncoder)     // "[VideoEncoder] "
Q_DECLARE_LOGGING_CATEGORY(lcArrangement) // "[DisplayArrangement] "
Q_DECLARE_LOGGING_CATEGORY(lcTray)        // "[MenuBar] "
Q_DECLARE_LOGGING_CATEGORY(lcAuth)        // "[Auth] "

// Makes the one handler the process's Qt message handler. Lines of the "velmora.*" categories are written
// as they are, one per line; everything else (Qt's own warnings) goes on to the handler that was there.
// Idempotent; call it before the first line.
void installLogHandler();
// From now on every line goes to standard error: for a one-shot command whose standard output is its answer.
void logToStandardError();

} // namespace velmora

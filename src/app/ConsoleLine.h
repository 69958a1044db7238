#pragma once

#include <QString>

#include <cstdio>

namespace velmora {

// The application's messages are single lines on standard output, flushed at once so a log
// collector (or a test reading the pipe) sees them in order with the rest of the process.
inline void writeLine(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace velmora

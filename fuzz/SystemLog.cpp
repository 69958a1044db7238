#include "SystemLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace velmora::fuzz {

std::vector<QByteArray>& systemLog() {
    static std::vector<QByteArray> lines;
    return lines;
}

void forgetSystemLog() {
    std::vector<QByteArray>().swap(systemLog());
}

} // namespace velmora::fuzz

extern "C" void syslog(int, const char* format, ...) {
    // Not on the stack: under AddressSanitizer a 64 KiB frame costs a shadow clear at every line.
    thread_local char line[1 << 16];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    velmora::fuzz::systemLog().emplace_back(line, std::min<int>(n, int(sizeof line) - 1));
}

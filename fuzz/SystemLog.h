#pragma once

// The system log, kept in memory to be looked at instead of written: a target that checks what reaches it
// links SystemLog.cpp, whose syslog() takes the C library's place.

#include <QByteArray>
#include <vector>

namespace velmora::fuzz {

// Every line since the last clear().
std::vector<QByteArray>& systemLog();

} // namespace velmora::fuzz

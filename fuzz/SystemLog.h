#pragma once

// The system log, kept in memory to be looked at instead of written: a target that checks what reaches it
// links SystemLog.cpp, whose syslog() takes the C library's place.

#include <QByteArray>
#include <vector>

namespace velmora::fuzz {

// Every line since the last forgetSystemLog().
std::vector<QByteArray>& systemLog();

// Frees the lines and their vector. A target calls it before it returns: what an input leaves allocated
// makes libFuzzer suspect a leak and run the input again with a leak check.
void forgetSystemLog();

} // namespace velmora::fuzz

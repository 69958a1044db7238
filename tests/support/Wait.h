#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <sys/ioctl.h>

namespace velmora::test {

// Runs the event loop until the condition holds or the deadline passes; returns the condition's last value.
template <typename Condition> bool waitUntil(Condition condition, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QThread::msleep(1);
    }
    return true;
}

// Bytes in a socket's receive buffer that its reader has not taken yet.
inline int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Runs the event loop for a while, for checks that something does NOT happen.
inline void spinEventLoop(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

} // namespace velmora::test

#include "TerminationSignals.h"

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {

int signalSocket[2] = {-1, -1};
volatile std::sig_atomic_t signalsReceived = 0;

void onTerminationSignal(int signo) {
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    if (signalsReceived != 0) {
        static const char line[] = "[App] Second termination signal: ending at once\n";
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line, sizeof line - 1);
        // Delivered with the default action as soon as this handler returns.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        errno = savedErrno;
        return;
    }
    signalsReceived = 1;
    // Never blocks: with the socket full, the byte is not needed (the reader is woken anyway).
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::send(signalSocket[1], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = savedErrno;
}

} // namespace

bool TerminationSignals::install(QObject* context, std::function<void()> onFirstSignal, QString* why) {
    if (signalSocket[0] >= 0) return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalSocket) != 0) {
        if (why) *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    auto* notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [onFirstSignal = std::move(onFirstSignal), handled = false]() mutable {
                         // Drained every time, so a readable socket never wakes the loop again and again.
                         char bytes[64];
                         while (::recv(signalSocket[0], bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
                         }
                         if (!handled) {
                             handled = true;
                             if (onFirstSignal) onFirstSignal();
                         }
                     });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return true;
}

int TerminationSignals::writeEndForTesting() {
    return signalSocket[1];
}

} // namespace velmora

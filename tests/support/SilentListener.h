#pragma once

#include <QHostAddress>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// A loopback address whose TCP handshake never completes: a socket listening with a backlog of 0 and one
// connection queued that nobody accepts. Linux drops every further SYN while the accept queue is full, so
// a connect to it stays in progress until the client gives up (about two minutes by default). Nothing
// leaves 127.0.0.1.
class SilentListener {
  public:
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            fail("socket");
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            fail("bind");
            return;
        }
        if (::listen(listener_, 0) != 0) {
            fail("listen");
            return;
        }
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("getsockname");
            return;
        }
        port_ = ntohs(address.sin_port);
        // The one connection the queue holds.
        if (!connects(1000)) {
            fail("the first connection was not queued");
            return;
        }
        // Proof that the next one hangs.
        if (connects(300)) {
            problem_ = QStringLiteral("a connection completed although the accept queue was full");
            port_ = 0;
        }
    }
    ~SilentListener() {
        for (int fd : clients_)
            ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Empty when the listener hangs connects as it should; otherwise why not.
    const QString& problem() const { return problem_; }
    QHostAddress host() const { return QHostAddress(QHostAddress::LocalHost); }
    quint16 port() const { return port_; }

  private:
    void fail(const char* what) {
        problem_ = QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
        port_ = 0;
    }
    // Starts a connection and says whether it completed within the time.
    bool connects(int timeoutMs) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        clients_.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        if (errno != EINPROGRESS) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::vector<int> clients_;
    QString problem_;
};

} // namespace velmora::test

// lkmux: the usbmuxd client on the command line.
//   lkmux listen               one line per attach/detach until interrupted
//   lkmux connect DEVICE PORT  relays stdin/stdout to a port on the device
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <lirakit/UsbHub.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void usage(FILE* out) {
    std::fprintf(out, "usage: lkmux listen\n"
                      "       lkmux connect DEVICE PORT\n"
                      "The daemon is reached at $USBMUXD_SOCKET_ADDRESS (UNIX:/path or host:port), "
                      "else /var/run/usbmuxd.\n");
}

// "lkmux: unknown device (usbmuxd 2)", "lkmux: Connection refused (generic 111)".
int fail(std::error_code error) {
    std::fprintf(stderr, "lkmux: %s (%s %d)\n", qPrintable(lirakit::errorMessage(error)),
                 error.category().name(), error.value());
    return 1;
}

void printLine(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int listen() {
    lirakit::UsbHub hub;
    QObject::connect(&hub, &lirakit::UsbHub::deviceAttached, [](const QVariantMap& info) {
        printLine(QStringLiteral("%1 Attached").arg(info.value(lirakit::kDeviceIdKey).toLongLong()));
    });
    QObject::connect(&hub, &lirakit::UsbHub::deviceDetached, [](const QVariantMap& info) {
        printLine(QStringLiteral("%1 Detached").arg(info.value(lirakit::kDeviceIdKey).toLongLong()));
    });
    int status = 0;
    hub.listen(
        [&](std::error_code error) {
            if (error) {
                status = fail(error);
                QCoreApplication::exit(status);
            }
        },
        [&](std::error_code error) {
            if (error)
                fail(error);
            else
                std::fprintf(stderr, "lkmux: the daemon closed the connection\n");
            QCoreApplication::exit(2);
        });
    if (status) return status;
    return QCoreApplication::exec();
}

// Copies stdin to the device and the device to stdout until either side ends.
int connect(qint64 device, int port) {
    lirakit::UsbHub hub;
    std::shared_ptr<lirakit::IoChannel> io;
    std::function<void()> pump; // reads the next piece from the device
    QSocketNotifier* input = nullptr;
    int status = 0;
    hub.connectToDevice(
        device, port,
        [&](std::error_code error, const std::shared_ptr<lirakit::IoChannel>& channel) {
            if (error) {
                status = fail(error);
                QCoreApplication::exit(status);
                return;
            }
            io = channel;
            // Read whatever is available, in pieces up to the requested size, by asking for one byte at a
            // time beyond what arrived: a request for 64 KiB would otherwise wait for all of it.
            pump = [&io, &pump] {
                io->read(1, [&io, &pump](bool done, const QByteArray& piece, int error) {
                    if (!done) return;
                    if (error || piece.isEmpty()) {
                        QCoreApplication::exit(error ? fail(lirakit::errnoCode(error)) : 0);
                        return;
                    }
                    QByteArray out = piece;
                    char buffer[64 * 1024];
                    const ssize_t more = ::recv(io->fileDescriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (more > 0) out.append(buffer, more);
                    if (::write(STDOUT_FILENO, out.constData(), size_t(out.size())) < 0) {
                        QCoreApplication::exit(1);
                        return;
                    }
                    pump();
                });
            };
            pump();
            input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
            QObject::connect(input, &QSocketNotifier::activated, [&io, input] {
                char buffer[64 * 1024];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    input->setEnabled(false);
                    ::shutdown(io->fileDescriptor(), SHUT_WR);
                    return;
                }
                io->write(lirakit::Data(QByteArray(buffer, n)), nullptr);
            });
        },
        nullptr);
    if (status) return status;
    const int result = QCoreApplication::exec();
    if (io) io->close(true);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lkmux"));
    // Every line is flushed as it is written, so an interrupt loses nothing.
    std::signal(SIGINT, [](int) { std::_Exit(0); });
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("listen") && args.size() == 1) return listen();
    if (args.value(0) == QLatin1String("connect") && args.size() == 3) {
        bool deviceOk = false, portOk = false;
        const qint64 device = args[1].toLongLong(&deviceOk);
        const int port = args[2].toInt(&portOk);
        if (deviceOk && portOk && port > 0 && port < 65536) return connect(device, port);
    }
    if (args.value(0) == QLatin1String("--help") || args.value(0) == QLatin1String("-h")) {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 64;
}

#include "FuzzSupport.h"

#include <core/Log.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::fuzz {

void initQt(int* argc, char*** argv) {
    static QCoreApplication* app = nullptr;
    if (app) return;
    // Velmora's information lines take the product's road (the targets look at what reaches the system log);
    // warnings and Qt's own messages are dropped, since hostile inputs cause them by the thousand.
    velmora::installLogHandler();
    static const QtMessageHandler product = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        const bool information = type == QtDebugMsg || type == QtInfoMsg;
        if (information && context.category && std::strncmp(context.category, "velmora.", 8) == 0)
            product(type, context, message);
    });
    // libFuzzer reports on standard error; the program's log lines would drown it.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    app = new QCoreApplication(*argc, *argv);
}

} // namespace velmora::fuzz

#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

namespace velmora::fuzz {

void initQt(int* argc, char*** argv) {
    static QCoreApplication* app = nullptr;
    if (app) return;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // libFuzzer reports on standard error; the program's log lines would drown it.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    app = new QCoreApplication(*argc, *argv);
}

} // namespace velmora::fuzz

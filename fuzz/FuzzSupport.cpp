#include "FuzzSupport.h"

#include <atomic>
#include <core/Log.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

namespace velmora::fuzz {

namespace {

// Counted by allocation hooks, where the sanitizer's own total merges every thread's statistics at each
// call: the targets that measure after every piece of a stream paid that hundreds of times an input.
std::atomic<std::ptrdiff_t> heldSinceHooked{0};

void countAllocation(const volatile void*, size_t size) {
    heldSinceHooked.fetch_add(std::ptrdiff_t(size), std::memory_order_relaxed);
}

void countRelease(const volatile void* pointer) {
    const void* p = const_cast<const void*>(pointer);
    // A pointer the heap does not own is the sanitizer's to report, as a bad free.
    if (__sanitizer_get_ownership(p))
        heldSinceHooked.fetch_sub(std::ptrdiff_t(__sanitizer_get_allocated_size(p)),
                                  std::memory_order_relaxed);
}

} // namespace

size_t heapBytes() {
    static const size_t atHooking = [] {
        const size_t held = __sanitizer_get_current_allocated_bytes();
        __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease);
        return held;
    }();
    return atHooking + size_t(heldSinceHooked.load(std::memory_order_relaxed));
}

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
    // The log handler flushes standard output after every line: a stream that drops what it is given
    // spares a system call per line (thousands a second), and nothing is lost that /dev/null kept.
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, size_t size) { return ssize_t(size); };
    if (std::FILE* sink = ::fopencookie(nullptr, "w", discard)) stdout = sink;
    // Qt's own dispatcher, not GLib's: GLib writes its wake-up descriptor on every posted event, Qt's
    // only when the loop is not already due to wake; the targets post events by the thousand.
    qputenv("QT_NO_GLIB", "1");
    app = new QCoreApplication(*argc, *argv);
}

} // namespace velmora::fuzz

// Where a block was allocated and freed is not recorded: the stack walk and its store cost a sixth of the
// time of the targets that allocate for every message. A finding is replayed with
// ASAN_OPTIONS=malloc_context_size=30 for those stacks (the environment overrides this).
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=0";
}

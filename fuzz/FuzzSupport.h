#pragma once

// What every fuzz target shares: a property check that stops the run, the Qt application object,
// the heap's current size, and a quiet process.

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

// A violated property is a finding: report it and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                                           \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "property violated at %s:%d: %s\n  ", __FILE__, __LINE__, #condition);      \
            std::fprintf(stderr, "" __VA_ARGS__);                                                            \
            std::fprintf(stderr, "\n");                                                                      \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

// The target's own machinery (a peer, a check's loop over characters): no coverage, so its branches neither
// cost time nor count as news; never inlined, since code inlined into an instrumented caller is instrumented
// with it.
#define VELMORA_FUZZ_HARNESS __attribute__((no_sanitize("coverage"), noinline))

namespace velmora::fuzz {

// Creates the application object once (event loop, socket notifiers) and keeps the program's own
// chatter (Qt messages, standard output) out of libFuzzer's report.
void initQt(int* argc, char*** argv);

// Bytes the process holds on the heap right now (as asked for, the sanitizer's redzones not counted).
size_t heapBytes();

// Runs posted events and ready sockets until done() holds or the loop has nothing left to do for
// a while; returns done().
template <typename Done> bool spinUntil(Done done, int rounds = 200) {
    for (int i = 0; i < rounds && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    return done();
}

} // namespace velmora::fuzz

// SIGTERM and SIGINT: the first asks the event loop to quit without blocking or disturbing the code it
// interrupts; a second ends the process at once. Handlers belong to the whole process, so every case
// runs in a process of its own (a death test started afresh).
#include "TerminationSignals.h"

#include "Wait.h"

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;

namespace {

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
}

// A first signal arriving while the signal socket is full (signals nobody has read yet): the handler
// must neither block nor change errno, and the loop must still be told and drain the socket.
void firstSignalWithTheSocketFull() {
    int calls = 0;
    if (!TerminationSignals::install(QCoreApplication::instance(), [&calls] { ++calls; }))
        fail("no signal socket");
    const int writeEnd = TerminationSignals::writeEndForTesting();
    const char byte = 0;
    int filled = 0;
    while (::send(writeEnd, &byte, 1, MSG_DONTWAIT) == 1)
        ++filled;
    if (filled == 0) fail("the socket could not be filled");

    errno = EDOM;
    std::raise(SIGTERM);
    if (errno != EDOM) fail("the handler changed errno");

    if (!velmora::test::waitUntil([&] { return calls > 0; }, 5000)) fail("the event loop was not told");
    // Drained, not just read from: the socket takes about as much again as it did when empty.
    int refilled = 0;
    while (::send(writeEnd, &byte, 1, MSG_DONTWAIT) == 1)
        ++refilled;
    if (refilled < filled / 2) fail("the socket was not drained");
    std::fprintf(stderr, "first signal handled\n");
    std::fflush(stderr);
    std::_Exit(0);
}

void twoSignals(int first, int second) {
    if (!TerminationSignals::install(QCoreApplication::instance(), [] {})) fail("no signal socket");
    std::raise(first);
    std::raise(second);
    fail("still running after the second signal");
}

TEST(TerminationSignalsDeathTest, FirstSignalNeitherBlocksNorTouchesErrnoAndReachesTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstSignalWithTheSocketFull(), testing::ExitedWithCode(0), "first signal handled");
}

TEST(TerminationSignalsDeathTest, SecondSignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<int, int> cases[] = {
        {SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(testing::Message() << first << " then " << second);
        EXPECT_EXIT(twoSignals(first, second), testing::KilledBySignal(second), "");
    }
}

} // namespace

#pragma once

#include "Wait.h"

#include <QThread>
#include <lirakit/LKUSBHub.h>
#include <optional>

namespace velmora::test {

// Starts the hub listening on this thread and waits for the daemon's answer: a null error when it listens,
// the reason otherwise; empty when no answer came in time.
inline std::optional<LKError> listenAndWait(LKUSBHub& hub, int timeoutMs = 5000) {
    std::optional<LKError> started;
    hub.listenOnQueue(
        QThread::currentThread(), [&](const LKError& e) { started = e; }, nullptr);
    waitUntil([&] { return started.has_value(); }, timeoutMs);
    return started;
}

} // namespace velmora::test

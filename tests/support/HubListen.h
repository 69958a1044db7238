#pragma once

#include "Wait.h"

#include <lirakit/UsbHub.h>
#include <optional>
#include <system_error>

namespace velmora::test {

// Starts the hub listening on this thread and waits for the daemon's answer: zero when it listens, the
// reason otherwise; empty when no answer came in time.
inline std::optional<std::error_code> listenAndWait(lirakit::UsbHub& hub, int timeoutMs = 5000) {
    std::optional<std::error_code> started;
    hub.listen([&](std::error_code e) { started = e; }, nullptr);
    waitUntil([&] { return started.has_value(); }, timeoutMs);
    return started;
}

} // namespace velmora::test

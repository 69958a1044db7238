#pragma once

#include "Wait.h"
#include "platform/DisplayConfiguration.h"

#include <QObject>
#include <gtest/gtest.h>
#include <optional>

namespace velmora::test {

// Asks for the origins and runs the event loop until the desktop answers; null when no answer came within
// timeoutMs. Checks on the way that the answer did not come before applyOrigins returned.
inline std::optional<ArrangementResult> applyAndWait(DisplayConfiguration& configuration,
                                                     DisplayConfiguration::Origins origins,
                                                     int timeoutMs = 10000) {
    QObject context;
    std::optional<ArrangementResult> answer;
    configuration.applyOrigins(std::move(origins), &context,
                               [&answer](const ArrangementResult& result) { answer = result; });
    if (answer) {
        ADD_FAILURE() << "the answer came before applyOrigins returned";
        return answer;
    }
    waitUntil([&] { return answer.has_value(); }, timeoutMs);
    return answer;
}

} // namespace velmora::test

/*
 * Turns one environment variable into a result type and a note, reading it again on each call.
 */
#include "StandUnavailable.h"

#include <QByteArray>
#include <QtGlobal>

namespace velmora::test {

bool standsRequired() {
    const QByteArray value = qgetenv("VELMORA_REQUIRE_STANDS");
    // An unset variable reads as empty; a value such as "false" counts as set.
    return !value.isEmpty() && value != "0";
}

::testing::TestPartResult::Type standUnavailableResult() {
    return standsRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* standUnavailableNote() {
    return standsRequired() ? "VELMORA_REQUIRE_STANDS is set, and a stand this test needs cannot start:" : "";
}

} // namespace velmora::test

#pragma once

#include <gtest/gtest.h>

namespace velmora::test {

// True when VELMORA_REQUIRE_STANDS is set to anything but "" or "0" (CI sets it to 1): then a stand that
// cannot start fails its test instead of skipping it, so a green run cannot leave a transport untested.
bool standsRequired();

// The result a test reports when a stand it needs cannot start: a skip, or under VELMORA_REQUIRE_STANDS a
// fatal failure.
::testing::TestPartResult::Type standUnavailableResult();

// The line above the reason when the skip has become a failure.
const char* standUnavailableNote();

} // namespace velmora::test

// Use like GTEST_SKIP(), where a stand the test needs (an X server, usbmuxd, avahi-daemon, Mutter, the
// emulators, the keyring, a package, root) cannot start:
//     if (!server) VELMORA_STAND_UNAVAILABLE() << "no X server: " << why.toStdString();
// It returns from the current function; a helper's caller checks IsSkipped() || HasFatalFailure().
#define VELMORA_STAND_UNAVAILABLE()                                                                          \
    return GTEST_MESSAGE_(::velmora::test::standUnavailableNote(), ::velmora::test::standUnavailableResult())

#pragma once

// What the end-to-end tests check the same way whatever the desktop or the transport.

#include "platform/DisplayConfiguration.h"

#include <QJsonObject>
#include <QPoint>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <gtest/gtest.h>
#include <optional>

namespace velmora::test {

class DeviceSim;
class StandClient;

// Matches the text as it is, in a line of the output.
QRegularExpression literal(const QString& text);

// The display of this pixel size that is not the main one, if the desktop has it.
std::optional<ActiveDisplay> virtualDisplayOfSize(DisplayConfiguration& config, QSize size);

// The first frame the tablet decoded at this size, within the time.
std::optional<QJsonObject> waitForDecodedFrame(DeviceSim& device, QSize size, int timeoutMs);

// The X pointer's place on the root window; empty when the server cannot be asked.
std::optional<QPoint> pointerPosition(const QString& xDisplay);

// What --list-screens printed on standard output is exactly this many lines, each a screen ("NAME WxH+X+Y"),
// and nothing else.
::testing::AssertionResult isScreenList(const QString& standardOutput, size_t screens);

// A touch in the middle of the tablet puts the X pointer in the middle of the display (within 2 pixels).
::testing::AssertionResult touchInTheMiddleMovesThePointerThere(DeviceSim& device, const QString& xDisplay,
                                                                QRect displayBounds);

// A tap in the middle of the tablet clicks the test window (picture_client "window", full screen on a display
// of `size`) in its middle (within a pixel). A tap that comes right as the window maps can reach the
// compositor before the window has the pointer focus (seen under the sanitizer build's load); a user's
// later tap lands, so it taps up to three times.
::testing::AssertionResult tapInTheMiddleClicksTheWindowThere(DeviceSim& device, StandClient& window,
                                                              QSize size);

} // namespace velmora::test

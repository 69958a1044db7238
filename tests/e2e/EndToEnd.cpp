/*
 * Helpers for the end-to-end tests: some send a touch through the simulated tablet and wait until
 * its effect shows on the X server or in a window's output, others look up a display, a decoded
 * frame or the pointer, or check printed text. The ones that judge return an AssertionResult, so a
 * failure says what was seen; the ones that look something up return an optional, empty when
 * nothing was found.
 */
#include "EndToEnd.h"

#include "DeviceSim.h"
#include "MutterStand.h"
#include "Wait.h"

#include <xcb/xcb.h>

namespace velmora::test {

QRegularExpression literal(const QString& text) {
    // Unescaped, the "[App]" that begins a log line would be a character class matching a single
    // letter.
    return QRegularExpression(QRegularExpression::escape(text));
}

::testing::AssertionResult isScreenList(const QString& standardOutput, size_t screens) {
    if (!standardOutput.endsWith(QLatin1Char('\n')))
        return ::testing::AssertionFailure() << "no line ends the output: " << standardOutput.toStdString();
    // With the last newline left on, split would add an empty entry, which is no screen. A lone
    // newline still gives one empty entry and fails.
    const QStringList lines = standardOutput.chopped(1).split(QLatin1Char('\n'));
    // The plus stays in front of a negative offset: "A 800x600+-800+0" matches.
    static const QRegularExpression screen(QStringLiteral("^\\S+ \\d+x\\d+\\+-?\\d+\\+-?\\d+$"));
    for (const QString& line : lines)
        if (!screen.match(line).hasMatch())
            return ::testing::AssertionFailure() << "not a screen: \"" << line.toStdString() << "\"";
    if (size_t(lines.size()) != screens)
        return ::testing::AssertionFailure() << lines.size() << " screens listed, not " << screens << ":\n"
                                             << standardOutput.toStdString();
    return ::testing::AssertionSuccess();
}

std::optional<ActiveDisplay> virtualDisplayOfSize(DisplayConfiguration& config, QSize size) {
    for (const ActiveDisplay& d : config.activeDisplays(16))
        if (d.pixelSize == size && !d.isMain) return d;
    return std::nullopt;
}

std::optional<QJsonObject> waitForDecodedFrame(DeviceSim& device, QSize size, int timeoutMs) {
    return device.waitForEvent(
        [size](const QJsonObject& e) {
            return e["event"] == "frame" && e["decoded"].toBool() && e["width"].toInt() == size.width() &&
                   e["height"].toInt() == size.height();
        },
        timeoutMs);
}

std::optional<QPoint> pointerPosition(const QString& xDisplay) {
    xcb_connection_t* c = xcb_connect(xDisplay.toLocal8Bit().constData(), nullptr);
    std::optional<QPoint> p;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The reply is null when the query fails, which leaves p empty; otherwise the caller owns
        // it and must free it.
        if (auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
            p = QPoint(r->root_x, r->root_y);
            free(r);
        }
    }
    // A connection that failed still has to be disconnected to release it.
    xcb_disconnect(c);
    return p;
}

::testing::AssertionResult touchInTheMiddleMovesThePointerThere(DeviceSim& device, const QString& xDisplay,
                                                                QRect displayBounds) {
    if (!device.command(QStringLiteral("touch 0 0.5 0.5")).ok)
        return ::testing::AssertionFailure() << "no touch";
    const QPoint centre =
        displayBounds.topLeft() + QPoint(displayBounds.width() / 2, displayBounds.height() / 2);
    std::optional<QPoint> pointer;
    if (waitUntil(
            [&] {
                // Kept outside the lambda so that the failure message can give the last place
                // seen; -1,-1 stands for no answer.
                pointer = pointerPosition(xDisplay);
                return pointer && (*pointer - centre).manhattanLength() <= 2;
            },
            10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pointer at " << (pointer ? pointer->x() : -1) << "," << (pointer ? pointer->y() : -1)
           << ", expected " << centre.x() << "," << centre.y();
}

::testing::AssertionResult tapInTheMiddleClicksTheWindowThere(DeviceSim& device, StandClient& window,
                                                              QSize size) {
    std::optional<QString> press;
    for (int tap = 0; tap < 3 && !press; ++tap) {
        if (!device.command(QStringLiteral("touch 2 0.5 0.5")).ok)
            return ::testing::AssertionFailure() << "no touch";
        // A press ends the loop; without one, the three waits add up to 21 seconds at most.
        press = window.waitForLine(QStringLiteral("PRESS"), 7000);
    }
    if (!press) return ::testing::AssertionFailure() << "no click reached the window";
    const QStringList parts = press->split(QLatin1Char(' '));
    if (parts.size() != 3) return ::testing::AssertionFailure() << press->toStdString();
    const QPointF at(parts[1].toDouble(), parts[2].toDouble());
    // Halved as doubles, so an odd size keeps its half pixel: a width of 801 gives 400.5.
    const QPointF middle(size.width() / 2.0, size.height() / 2.0);
    if (std::abs(at.x() - middle.x()) > 1.0 || std::abs(at.y() - middle.y()) > 1.0)
        return ::testing::AssertionFailure() << "the click landed at " << at.x() << "," << at.y();
    return ::testing::AssertionSuccess();
}

} // namespace velmora::test

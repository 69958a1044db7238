// The real velmora binary, headless, in a headless Sway session with the usbmuxd simulator and the
// simulated tablet: what a Sway user gets from plugging in an iPad.
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "SwayStand.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// The output of this size, as Sway lists it: its name and place; empty when there is none.
struct SwayOutput {
    QString name;
    QRect rect;
};
std::optional<SwayOutput> outputOfSize(const SwayStand& stand, QSize size) {
    const QJsonArray outputs =
        QJsonDocument::fromJson(stand.command({}, QStringLiteral("get_outputs"))).array();
    for (const QJsonValue& value : outputs) {
        const QJsonObject o = value.toObject();
        const QJsonObject r = o.value(QLatin1String("rect")).toObject();
        const QRect rect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                         r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
        if (o.value(QLatin1String("active")).toBool() && rect.size() == size)
            return SwayOutput{o.value(QLatin1String("name")).toString(), rect};
    }
    return std::nullopt;
}

TEST(SwayHeadless, AttachStreamTouchDetachAndTheOutputServesTheNextRun) {
    QString why;
    const auto stand = SwayStand::start(&why);
    if (!stand) VELMORA_STAND_UNAVAILABLE() << "no headless Sway: " << why.toStdString();
    UsbmuxSim mux;
    ASSERT_TRUE(mux.start({}, &why)) << why.toStdString();
    DeviceSim::Options options;
    options.unixEndpoint = true;
    const QSize tablet(1180, 820);
    options.args = {"--screen", "1180x820", "--model", "iPad Test"};
    const auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();

    // One user session: both runs share the runtime directory where Velmora remembers its outputs.
    QTemporaryDir session;
    ASSERT_TRUE(session.isValid());
    const auto run = [&](VelmoraProcess& velmora) {
        velmora.environment().insert("XDG_RUNTIME_DIR", session.path());
        // A Sway session: no X display, Sway's sockets; Velmora keeps its own runtime directory.
        velmora.environment().remove("DISPLAY");
        velmora.environment().insert("XDG_SESSION_TYPE", "wayland");
        velmora.environment().insert("SWAYSOCK", stand->ipcSocket());
        velmora.environment().insert("WAYLAND_DISPLAY", QString::fromLocal8Bit(stand->waylandSocket()));
        velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.socketPath());
        QString failed;
        EXPECT_TRUE(velmora.start({"--headless"}, &failed)) << failed.toStdString();
        EXPECT_TRUE(velmora.waitForLine(literal("[App] Velmora is running headless")))
            << velmora.output().toStdString();
    };

    VelmoraProcess velmora;
    run(velmora);
    ASSERT_TRUE(mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(velmora.waitForLine(literal("[App] Link up over USB"), 15000))
        << velmora.output().toStdString();
    ASSERT_TRUE(velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
        << velmora.output().toStdString();
    std::optional<SwayOutput> made;
    ASSERT_TRUE(waitUntil([&] { return (made = outputOfSize(*stand, tablet)).has_value(); }, 10000))
        << "Sway has no output of the tablet's size";
    EXPECT_EQ(made->rect.topLeft(), QPoint(1440, 0)) << "right of the main output with nothing saved";
    EXPECT_TRUE(velmora.output().contains(made->name)) << "the log does not name the output";

    const auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // A tap in the middle of the tablet clicks a window in the middle of its output.
    stand->command(QStringLiteral("focus output ") + made->name); // Sway opens windows on the focused output
    StandClient window(
        stand->clientEnvironment(), QStringLiteral(VELMORA_PICTURE_CLIENT),
        {QStringLiteral("window"), QString::number(tablet.width()), QString::number(tablet.height())});
    ASSERT_TRUE(window.waitForLine(QStringLiteral("SHOWN"))) << "the test window did not show";
    EXPECT_TRUE(tapInTheMiddleClicksTheWindowThere(*device, window, tablet))
        << velmora.output().toStdString();

    ASSERT_TRUE(mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << velmora.output().toStdString();

    // Killed, not quit; the next run and tablet get the output again, or a new one where Sway could
    // remove it: never one more.
    velmora.kill();
    const auto countOutputs = [&] {
        return QJsonDocument::fromJson(stand->command({}, QStringLiteral("get_outputs"))).array().size();
    };
    const qsizetype afterKill = countOutputs();
    VelmoraProcess again;
    run(again);
    ASSERT_TRUE(mux.command("attach 6 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(again.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 30000))
        << again.output().toStdString();
    ASSERT_TRUE(waitForDecodedFrame(*device, tablet, 30000)) << again.output().toStdString();
    EXPECT_LE(countOutputs(), std::max<qsizetype>(afterKill, 2)) << "outputs piled up";
}

} // namespace

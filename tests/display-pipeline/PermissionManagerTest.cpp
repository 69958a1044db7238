// The permission holder over the real X11 probe: on X11 the permission is there exactly when the
// X server answers; a declined answer (desktops that ask for consent) reads as denied.

#include "display/PermissionManager.h"

#include "PipelineStand.h"
#include "Wait.h"

#include <QSignalSpy>

namespace velmora::test {
namespace {

TEST(PermissionManager, FollowsWhatTheProbeAnswers) {
    QString why;
    auto xvfb = XServer::startXvfb(&why);
    if (!xvfb) GTEST_SKIP() << "no Xvfb: " << why.toStdString();
    x11::X11ScreenCapture live(xvfb->displayName());
    DecliningCapture declining(live);
    declining.declineProbe = true;
    auto gone = XServer::startXvfb(&why);
    ASSERT_TRUE(gone) << why.toStdString();
    x11::X11ScreenCapture unreachable(gone->displayName());
    gone.reset();

    struct Case {
        const char* name;
        ScreenCapture* capture;
        bool granted;
        QString status; // a prefix
    };
    const Case cases[] = {
        {"X server answers", &live, true, "Granted"},
        {"user declined", &declining, false, "Denied"},
        {"X server gone", &unreachable, false, "Error: "},
        {"no capture at all", nullptr, false, "Error: screen capture is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionManager manager(c.capture);
        EXPECT_FALSE(manager.hasScreenRecordingPermission());
        EXPECT_EQ(manager.permissionStatus(), "Ready");
        QSignalSpy statusChanged(&manager, &PermissionManager::permissionStatusChanged);
        std::optional<bool> answer;
        manager.requestPermission([&](bool granted) { answer = granted; });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(*answer, c.granted);
        EXPECT_EQ(manager.hasScreenRecordingPermission(), c.granted);
        EXPECT_TRUE(manager.permissionStatus().startsWith(c.status))
            << manager.permissionStatus().toStdString();
        if (c.status == "Error: ") {
            EXPECT_GT(manager.permissionStatus().size(), c.status.size()) << "the reason is shown";
        }
        EXPECT_EQ(statusChanged.size(), 1);

        // Asking again with the same answer changes nothing observable.
        answer.reset();
        manager.requestPermission([&](bool granted) { answer = granted; });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(*answer, c.granted);
        EXPECT_EQ(statusChanged.size(), 1);
    }
}

} // namespace
} // namespace velmora::test

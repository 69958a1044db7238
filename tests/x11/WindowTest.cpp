// The velmora binary with its window, on a private Xvfb without a tray: the window comes up by itself,
// closing it keeps Velmora running, and launching it again brings the window back.
#include "TopLevelWindows.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"

#include <QRegularExpression>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace velmora::test;

namespace {

TEST(VelmoraWindow, ComesUpClosesToTheBackgroundAndReturnsOnRelaunch) {
    QString why;
    auto server = XServer::startXvfb(&why);
    ASSERT_TRUE(server) << why.toStdString();
    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", server->displayName());
    velmora.environment().insert("QT_QPA_PLATFORM", "xcb");
    // No Mesa: its software GL, unloaded before the leak check of sanitizer builds, leaves nameless leaks.
    velmora.environment().insert("QT_QUICK_BACKEND", "software");
    velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + velmora.runtimeDir() + "/no-usbmuxd");
    ASSERT_TRUE(velmora.start({}, &why)) << why.toStdString();

    TopLevelWindows x(server->displayName());
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(waitUntil(
        [&] { return (window = x.findTopLevel("Velmora")) != XCB_WINDOW_NONE && x.isViewable(window); },
        20000))
        << "the main window did not come up\n"
        << velmora.output().toStdString();
    // Without a tray host Velmora says so, once.
    EXPECT_EQ(velmora.lines().filter("[MenuBar] No system tray").size(), 1) << velmora.output().toStdString();

    x.requestClose(window);
    ASSERT_TRUE(waitUntil(
        [&] {
            const xcb_window_t w = x.findTopLevel("Velmora");
            return w == XCB_WINDOW_NONE || !x.isViewable(w);
        },
        10000))
        << "closing did not hide the window";
    // A second launch after the close finds the first still running and answering.
    QString out;
    EXPECT_EQ(velmora.runOnce({}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[App] Velmora is already running")) << out.toStdString();
    EXPECT_TRUE(velmora.isRunning()) << "closing the window must not quit\n"
                                     << velmora.output().toStdString();
    // Closing destroyed the native window; the one shown again is new.
    EXPECT_TRUE(waitUntil(
        [&] { return (window = x.findTopLevel("Velmora")) != XCB_WINDOW_NONE && x.isViewable(window); },
        10000))
        << "a second launch brings the window back";

    EXPECT_EQ(velmora.stop(), 0) << velmora.output().toStdString();
    // The views ran against the real managers without a QML warning or error (Qt names the file in each).
    EXPECT_TRUE(velmora.lines().filter("qrc:/qt/qml/").isEmpty()) << velmora.output().toStdString();
}

} // namespace

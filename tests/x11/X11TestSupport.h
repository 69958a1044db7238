#pragma once

#include "XServer.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/XcbSupport.h"

#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace velmora::test {

using namespace std::chrono_literals;

// Waits for an event the predicate accepts; other events are dropped. Null when the deadline passes.
x11::XcbReply<xcb_generic_event_t> waitForEvent(const x11::XcbConnection& c,
                                                const std::function<bool(const xcb_generic_event_t*)>& accept,
                                                std::chrono::milliseconds timeout = 5s);

// Polls the condition until it holds or the deadline passes, without running any event loop (the X11 tests
// have none; waitUntil in Wait.h runs Qt's).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// Gives the output a mode of another size in place, as xrandr or the desktop's settings would behind
// Velmora's back; the mode's name ("user-WxH") is not one of Velmora's. False when the server refused.
bool setOutputModeBehind(const x11::XcbConnection& c, uint32_t output, QSize size);

// A dummy Xorg (16 outputs, the main one 1440x900) with an X connection, the virtual-display backend and the
// display configuration over it; the test is skipped when no dummy Xorg can start.
class DummyXorgStand : public ::testing::Test {
  protected:
    void SetUp() override;

    std::unique_ptr<XServer> server;
    std::unique_ptr<x11::XcbConnection> connection;
    std::unique_ptr<x11::X11Desktop> backend;
    std::unique_ptr<x11::X11DisplayConfiguration> configuration;
};

// An override-redirect window (no window manager places it), mapped and exposed, destroyed with the object.
class TestWindow {
  public:
    TestWindow(const x11::XcbConnection& c, QRect rootRect, uint32_t eventMask, uint32_t background = 0);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    xcb_window_t id() const { return m_window; }
    bool mapped() const { return m_mapped; }
    // Fills a rectangle (window coordinates) with a 0xRRGGBB colour and waits until the server has done it.
    void fill(QRect rect, uint32_t rgb);

  private:
    const x11::XcbConnection& m_connection;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    bool m_mapped = false;
};

} // namespace velmora::test

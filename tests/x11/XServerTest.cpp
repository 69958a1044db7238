// The test stands themselves: they must start on a free display, answer, and go away with their owner.

#include "XServer.h"

#include "StandUnavailable.h"
#include "X11TestSupport.h"
#include "platform/x11/RandrState.h"

#include <gtest/gtest.h>
#include <set>

namespace velmora::test {
namespace {

TEST(XServerStand, XvfbStartsOnAFreeDisplayAndStopsWithItsOwner) {
    QString why;
    auto first = XServer::startXvfb(&why);
    ASSERT_TRUE(first) << why.toStdString();
    auto second = XServer::startXvfb(&why);
    ASSERT_TRUE(second) << why.toStdString();
    EXPECT_TRUE(first->displayName().startsWith(QLatin1Char(':')));
    EXPECT_NE(first->displayName(), second->displayName());

    auto c = x11::XcbConnection::open(first->displayName(), &why);
    ASSERT_TRUE(c) << why.toStdString();
    EXPECT_EQ(c->screen()->width_in_pixels, 1440);
    EXPECT_EQ(c->screen()->height_in_pixels, 900);

    // Gone with its owner: a client of it sees the connection end. (Its display number may already
    // serve another test's server, so connecting by name proves nothing.)
    first.reset();
    EXPECT_FALSE(x11::reply(xcb_get_input_focus_reply, c->get(), xcb_get_input_focus(c->get())));
    EXPECT_TRUE(c->hasError()) << "the server outlived its owner";
    // The other stand is untouched.
    EXPECT_TRUE(x11::XcbConnection::open(second->displayName(), &why)) << why.toStdString();
}

TEST(XServerStand, DummyXorgHasSixteenOutputsWithOneLitAt1440x900) {
    QString why;
    auto server = XServer::startDummyXorg(&why);
    if (!server) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
    auto c = x11::XcbConnection::open(server->displayName(), &why);
    ASSERT_TRUE(c) << why.toStdString();
    const auto state = x11::RandrState::read(*c, &why);
    ASSERT_TRUE(state) << why.toStdString();

    ASSERT_EQ(state->outputs.size(), 16u);
    std::set<xcb_randr_crtc_t> ownCrtcs;
    for (const auto& output : state->outputs) {
        ASSERT_EQ(output.possibleCrtcs.size(), 1u) << output.name.toStdString();
        ownCrtcs.insert(output.possibleCrtcs.front());
    }
    EXPECT_EQ(ownCrtcs.size(), 16u) << "every output has a CRTC of its own";

    const auto active = state->activeOutputs();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.front()->name, QStringLiteral("DUMMY0"));
    EXPECT_EQ(state->crtc(active.front()->crtc)->rect, QRect(0, 0, 1440, 900));
    EXPECT_EQ(state->screenSize, QSize(1440, 900));
    EXPECT_EQ(state->mainOutput(), active.front()->id);
}

} // namespace
} // namespace velmora::test

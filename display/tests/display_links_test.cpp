// The display and cursor channels of one client link where their factories make them, whichever comes first,
// and a channel that goes leaves the links, so that the other never reaches it again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "display/display_links.h"
#include "display/testing/cursor_display_session.h"

using namespace cursor_display;

namespace {

// The channel list is made from its end: the first entry is made last. Either side's attach links the pair:
// the display's (on its connect) or the cursor's (on its own). A linked display holds the shown shape, a
// third reference besides the cache's and the current slot's.
TEST(DisplayLinksTest, EitherMadeFirstTheyLinkFromEitherSide) {
    const SpiceChannelId display{SPICE_CHANNEL_DISPLAY, 0};
    const SpiceChannelId cursor{SPICE_CHANNEL_CURSOR, 0};
    struct Case {
        const char* what;
        std::vector<SpiceChannelId> list;
        bool display_attaches;
    } cases[] = {
        {"cursor made first, the display attaches", {display, cursor}, true},
        {"cursor made first, the cursor attaches", {display, cursor}, false},
        {"display made first, the display attaches", {cursor, display}, true},
        {"display made first, the cursor attaches", {cursor, display}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(c.list);
        ASSERT_NE(session.displays.made, nullptr);
        session.set_shape(1);
        EXPECT_EQ(session.refs(1), 2) << "not attached before the connect";
        if (c.display_attaches) {
            session.displays.made->attach_channels();
        } else {
            session.cursors.made->attach_display_of_client();
        }
        EXPECT_EQ(session.refs(1), 3);
    }
}

TEST(DisplayLinksTest, AGoneDisplayIsNotFoundAndAnotherIdIsNotLinked) {
    Session session({{SPICE_CHANNEL_CURSOR, 0}});
    ASSERT_EQ(session.displays.made, nullptr);
    std::shared_ptr<DisplayLinks> links = DisplayLinks::of(session.client);
    std::unique_ptr<IdleDisplay> other(
        new IdleDisplay(session.client, 1, session.app, session.displays.images));
    links->join(*other);
    std::unique_ptr<IdleDisplay> display(
        new IdleDisplay(session.client, 0, session.app, session.displays.images));
    links->join(*display);

    session.set_shape(1);
    other->attach_channels();
    EXPECT_EQ(session.refs(1), 2) << "display 1 has no cursor channel";
    session.cursors.made->attach_display_of_client();
    EXPECT_EQ(session.refs(1), 3) << "the cursor channel finds display 0";

    display.reset();
    session.app.run_events();
    EXPECT_EQ(session.refs(1), 2) << "the display that went released its shape";
    session.cursors.made->attach_display_of_client();
    session.set_shape(2);
    EXPECT_EQ(session.refs(2), 2) << "no display is found any more";
    other.reset();
    session.app.run_events();
}

}  // namespace

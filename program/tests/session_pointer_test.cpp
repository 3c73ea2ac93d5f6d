// The pointer of the running program in the server's mouse mode: taken by a click into the session window,
// it stays in the window whatever moves it.
#include "session_under_window_manager.h"

namespace {

using namespace session_wiring;

// The pointer taken by the session (the server's mouse mode, a click into its window) stays in the window
// also when a device puts it somewhere else at once, as a pen tablet, a touch screen or a desktop viewed
// through a remote-desktop program does (XTest's absolute motion here), and when another program warps it
// there (as xdotool's mousemove does): it comes back into the window, and the next click goes to the guest,
// not to the other client's window it was put over.
TEST_F(SessionUnderWindowManager, CapturedPointerStaysInTheWindowUnderAnAbsoluteMoveOrAWarp) {
    const Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));
    ASSERT_TRUE(pointer_taken_by_click(session_x)) << "the click did not take the pointer";

    const RECT session_area = client_on_screen(session_x);
    const RECT other_area = client_on_screen(other->window);
    auto pointer_in_session = [&] {
        Window root, child;
        int x = -1, y = -1, window_x, window_y;
        unsigned mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y,
                      &mask);
        return x >= session_area.left && x < session_area.right && y >= session_area.top &&
               y < session_area.bottom;
    };
    for (int round = 0; round < 4; round++) {
        const bool warp = round % 2 == 1;
        SCOPED_TRACE(testing::Message() << "round " << round << (warp ? ", a warp" : ", a device's move"));
        const int x = (other_area.left + other_area.right) / 2 + round;
        const int y = (other_area.top + other_area.bottom) / 2;
        if (warp) {
            XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        } else {
            XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
        }
        XSync(display, False);
        ASSERT_TRUE(session_process::wait_until(kWaitMs, pointer_in_session))
            << "the pointer left the window";
    }
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(guest_gets(kMousePress, false)) << "the click did not reach the guest";
    EXPECT_EQ(session_x, focused());
}

}  // namespace

// A warp far out of the window and a click sent with it at once (as `xdotool mousemove X Y click 1` does)
// find the pointer still in the window: the click is the guest's, the other client's window under the warp's
// target gets none, and the session keeps the focus, every time; also after the session's menu, whose own
// grab takes the pointer for a while, was opened and closed.
TEST_F(SessionUnderWindowManager, CapturedPointerKeepsAClickSentWithAWarp) {
    const Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));
    ASSERT_TRUE(pointer_taken_by_click(session_x)) << "the click did not take the pointer";

    const RECT other_area = client_on_screen(other->window);
    int presses = 0;
    auto presses_reach_the_guest = [&](int wanted) {
        return session_process::wait_until(kWaitMs, [&] {
            fake_spice::Message message;
            while (presses < wanted && inputs_channel->read_message(&message, 100)) {
                presses += message.type == kMousePress;
            }
            return presses == wanted;
        });
    };
    for (int round = 0; round < 11; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        if (round == 10) {
            press({XK_Control_L, XK_Alt_L, XK_space});
            ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
            press({XK_Escape});
            ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !menu_shown(); }));
        }
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0,
                     (other_area.left + other_area.right) / 2 + round,
                     (other_area.top + other_area.bottom) / 2);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        XSync(other->display, False);  // whatever the click gave the other client is queued there now
        XEvent event;
        EXPECT_FALSE(XCheckTypedWindowEvent(other->display, other->window, ButtonPress, &event))
            << "the click reached the other window";
        EXPECT_TRUE(presses_reach_the_guest(round + 1)) << "the click did not reach the guest";
        EXPECT_EQ(session_x, focused());
    }
}

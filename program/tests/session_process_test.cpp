// The tests' reads of the program's windows from the X server outlive a window that cannot be read: one
// partly off the screen or gone gives nothing, and the test goes on (Xlib's default handler for the error
// would end the whole test program).
#include <gtest/gtest.h>

#include "program/testing/session_process.h"
#include "winapi/testing/xvfb_server.h"

#include <X11/Xlib.h>

namespace {

TEST(SessionProcess, AWindowThatCannotBeReadGivesNothing) {
    KTW_REQUIRE_XVFB();
    Display* display = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, display);
    XWindowAttributes root{};
    ASSERT_TRUE(XGetWindowAttributes(display, DefaultRootWindow(display), &root));
    Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 100, 100, 0, 0, 0xFF0000);
    XStoreName(display, window, "QELT read back");
    XMapWindow(display, window);
    XSync(display, False);
    std::vector<uint32_t> pixels = session_process::window_pixels(display, window, 100, 100);
    ASSERT_EQ(100u * 100u, pixels.size());
    EXPECT_EQ(0xFF0000u, pixels[50 * 100 + 50]);
    EXPECT_EQ(window, session_process::find_session_window(display));

    // Partly off the screen: the server refuses the read (BadMatch).
    XMoveWindow(display, window, root.width - 50, 10);
    XSync(display, False);
    EXPECT_TRUE(session_process::window_pixels(display, window, 100, 100).empty());

    // Gone (BadWindow).
    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_TRUE(session_process::window_pixels(display, window, 100, 100).empty());
    EXPECT_EQ("", session_process::window_title(display, window));
    XCloseDisplay(display);
}

}  // namespace

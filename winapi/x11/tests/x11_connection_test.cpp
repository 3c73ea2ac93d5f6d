// The process's X connection: opened once on the GUI thread, refused to other threads, events handed to the
// handler chain in order.
#include "x11/x11_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <X11/Xlib.h>  // after gtest: its macros clash with gtest's names

#include "winapi/testing/test_files.h"
#include "winapi/testing/xvfb_server.h"

using namespace winapi_internal;

TEST(X11Connection, NoDisplayMeansNullEverywhere) {
    test_support::ScopedEnv no_display("DISPLAY", std::nullopt);
    x11_close_display();
    EXPECT_EQ(x11_display(), nullptr);
    EXPECT_FALSE(x11_is_gui_thread());
    EXPECT_EQ(x11_connection_fd(), -1);
    x11_pump_events();  // does nothing
    x11_close_display();
}

TEST(X11Connection, GuiThreadOnlyAndEventsReachTheFirstHandlerThatTakesThem) {
    KTW_REQUIRE_XVFB();
    x11_close_display();
    Display* display = x11_display();
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(x11_is_gui_thread());
    EXPECT_GE(x11_connection_fd(), 0);

    std::thread other([] {
        EXPECT_EQ(x11_display(), nullptr);
        EXPECT_FALSE(x11_is_gui_thread());
    });
    other.join();

    // The handlers stay in the chain after the test (there is no taking one out): they count into a record
    // that outlives it, and only while the test runs, and take only the map of the test's own window (the
    // layer's windows after it are mapped too).
    struct Counts {
        bool live = true;
        Window window = 0;
        int first_calls = 0;
        int second_maps = 0;
    };
    auto counts = std::make_shared<Counts>();
    x11_add_event_handler([counts](XEvent&) {
        counts->first_calls += counts->live ? 1 : 0;
        return false;
    });
    x11_add_event_handler([counts](XEvent& event) {
        if (counts->live && event.type == MapNotify && event.xmap.window == counts->window) {
            ++counts->second_maps;
            return true;
        }
        return false;
    });
    const int& first_calls = counts->first_calls;
    const int& second_maps = counts->second_maps;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    counts->window = window;
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    XSync(display, False);
    x11_pump_events();
    EXPECT_EQ(second_maps, 1);
    EXPECT_GE(first_calls, 1);

    // A request on a window that is gone reports an X error; the process goes on.
    XDestroyWindow(display, window);
    XMapWindow(display, window);
    XSync(display, False);
    x11_pump_events();
    counts->live = false;
    x11_close_display();
}

// A trap sees the errors of the requests made while it lives, the innermost of nested traps first; requests
// before it and errors it did not cover leave it at 0.
TEST(X11Connection, ErrorTrapSeesTheFailedRequestsItCovers) {
    KTW_REQUIRE_XVFB();
    Display* display = x11_display();
    ASSERT_NE(display, nullptr);
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    XMapWindow(display, gone);  // fails before any trap
    {
        X11ErrorTrap outer(display);
        EXPECT_EQ(0, outer.sync());
        {
            X11ErrorTrap inner(display);
            XMapWindow(display, gone);
            EXPECT_EQ(BadWindow, inner.sync());
        }
        EXPECT_EQ(0, outer.sync());
        XUnmapWindow(display, gone);
        EXPECT_EQ(BadWindow, outer.sync());
    }
    X11ErrorTrap after(display);
    EXPECT_EQ(0, after.sync());
}

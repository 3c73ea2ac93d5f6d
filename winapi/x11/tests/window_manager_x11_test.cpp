// Windows under a real window manager (openbox on the private Xvfb): owned windows stay above their owner,
// the window manager's minimize and restore reach the window procedure as Windows tells them, a frameless
// window over the monitor is full screen, and another client's keyboard grab is a loss of focus. What the
// window manager did is read back from the X server.
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/test_files.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/x11_observer.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/dwmapi.h"
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "winapi/winuser.h"
#include "winapi/winuser_display.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<MSG> seen;  // what the window procedure got

LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back(MSG{hwnd, message, wparam, lparam, 0, POINT{0, 0}});
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

using test_support::pump_until;
constexpr uint32_t kWaitMs = 10000;

// What the window procedure got for the window, in order, as `name` names each message; a message it gives
// no name ("") is left out.
std::vector<std::string> told(HWND hwnd, const std::function<std::string(const MSG&)>& name) {
    std::vector<std::string> out;
    for (const MSG& msg : seen) {
        std::string named = msg.hwnd == hwnd ? name(msg) : std::string();
        if (!named.empty()) {
            out.push_back(named);
        }
    }
    return out;
}

// The messages of these kinds, in order, as "WM_SIZE 1" style names.
std::vector<std::string> story(HWND hwnd) {
    return told(hwnd, [](const MSG& msg) -> std::string {
        const WPARAM command = msg.wParam & 0xFFF0;
        switch (msg.message) {
            case WM_SYSCOMMAND:
                return command == SC_MINIMIZE  ? "SC_MINIMIZE"
                       : command == SC_RESTORE ? "SC_RESTORE"
                                               : "WM_SYSCOMMAND";
            case WM_SIZE:
                return "WM_SIZE " + std::to_string(msg.wParam);
            case WM_WINDOWPOSCHANGED:
                return "WM_WINDOWPOSCHANGED";
            case WM_ACTIVATE:
                return LOWORD(msg.wParam) == WA_INACTIVE ? "inactive" : "active";
            default:
                return "";
        }
    });
}

// The frame each change of frame told the window of (WM_NCCALCSIZE) showed at that moment: its top strip
// above the client area, from DwmGetWindowAttribute.
std::vector<long> frame_tops;

LRESULT CALLBACK frame_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCALCSIZE) {
        RECT client{};
        GetWindowRect(hwnd, &client);
        RECT frame = client;
        DwmGetWindowAttribute(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame);
        frame_tops.push_back(client.top - frame.top);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A window that answers WM_MOUSEACTIVATE with click_answer (the default procedure's answer when 0), and
// records what it gets in `seen`.
LRESULT click_answer = 0;

LRESULT CALLBACK click_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back(MSG{hwnd, message, wparam, lparam, 0, POINT{0, 0}});
    if (message == WM_MOUSEACTIVATE && click_answer) {
        return click_answer;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class WindowManagerX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::open_layer_display_first();
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = u"ktw_wm_test";
        RegisterClassW(&wc);
        wc.lpfnWndProc = click_proc;
        wc.lpszClassName = u"ktw_click_test";
        RegisterClassW(&wc);
    }
    void SetUp() override {
        KTW_REQUIRE_LAYER_DISPLAY();
        seen.clear();
    }

    Display* peer() const { return observer_.display(); }

    // Everything the X server has sent the layer so far is handled, and what it queued has run.
    static void settle() { test_support::layer_settle(); }

    // A window shown and mapped by the window manager, and activated as its show asks: the layer's request
    // for that is behind, not still to come after what the test asks of the window manager next.
    HWND make_window(const char16_t* title, DWORD style, DWORD ex_style, HWND owner, int x, int y, int width,
                     int height, const char16_t* class_name = u"ktw_wm_test") {
        HWND hwnd = CreateWindowExW(ex_style, class_name, title, style, x, y, width, height, owner, nullptr,
                                    nullptr, nullptr);
        EXPECT_NE(hwnd, nullptr);
        ShowWindow(hwnd, SW_SHOW);
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return viewable(hwnd) && GetForegroundWindow() == hwnd; }))
            << "mapped by the window manager and activated";
        return hwnd;
    }

    // The window manager has handled every request the layer has made so far: a request of ours made after
    // them (the frame extents of a window of ours) has its answer.
    void window_manager_caught_up() {
        XSync(test_support::layer_x11_display(), False);
        Window probe = XCreateSimpleWindow(peer(), DefaultRootWindow(peer()), 0, 0, 10, 10, 0, 0, 0);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = probe;
        event.xclient.message_type = XInternAtom(peer(), "_NET_REQUEST_FRAME_EXTENTS", False);
        event.xclient.format = 32;
        XSendEvent(peer(), DefaultRootWindow(peer()), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(peer());
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return observer_.frame_extents(probe).size() == 4; }));
        XDestroyWindow(peer(), probe);
        XSync(peer(), False);
    }

    bool viewable(HWND hwnd) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(peer(), x_window(hwnd), &attributes) &&
               attributes.map_state == IsViewable;
    }

    static Window x_window(HWND hwnd) { return test_support::layer_x11_window(hwnd); }

    bool has_state(HWND hwnd, const char* name) const {
        auto states = observer_.states(x_window(hwnd));
        return std::find(states.begin(), states.end(), name) != states.end();
    }

    bool stacked_above(Window upper, Window lower) const { return observer_.stacked_above(upper, lower); }
    bool stacked_above(HWND upper, HWND lower) const {
        return stacked_above(x_window(upper), x_window(lower));
    }

    // Another client's window where it asks to be (not where the window manager would place it), mapped.
    Window map_other_client(int x, int y, int width, int height) const {
        Window other =
            XCreateSimpleWindow(peer(), DefaultRootWindow(peer()), x, y, width, height, 0, 0, 0xFFFFFF);
        XSizeHints place{};
        place.flags = USPosition | USSize;
        XSetWMNormalHints(peer(), other, &place);
        XStoreName(peer(), other, "other client");
        XMapWindow(peer(), other);
        XSync(peer(), False);
        return other;
    }

    // The client area as the X server has it: root position and size.
    RECT client_on_screen(HWND hwnd) const {
        Window child;
        int x = 0, y = 0;
        XWindowAttributes attributes{};
        XGetWindowAttributes(peer(), x_window(hwnd), &attributes);
        XTranslateCoordinates(peer(), x_window(hwnd), DefaultRootWindow(peer()), 0, 0, &x, &y, &child);
        return RECT{x, y, x + attributes.width, y + attributes.height};
    }

    // The root's child that holds the window: the window manager's frame around it, or the window itself.
    Window frame_of(HWND hwnd) const {
        Window window = x_window(hwnd);
        for (;;) {
            Window root, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(peer(), window, &root, &parent, &children, &count)) {
                return 0;
            }
            if (children) {
                XFree(children);
            }
            if (parent == root) {
                return window;
            }
            window = parent;
        }
    }

    // A window made as make_window makes it (60, 60, 200 x 120, overlapped) that the X server gives the
    // focus, once the layer has seen it.
    HWND make_focused_window(const char16_t* title) {
        HWND hwnd = make_window(title, WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 200, 120);
        XSetInputFocus(peer(), x_window(hwnd), RevertToParent, CurrentTime);
        XSync(peer(), False);
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == hwnd; }));
        return hwnd;
    }

    // The window that has the X server's keyboard focus.
    Window focus() const {
        Window focused = 0;
        int revert;
        XGetInputFocus(peer(), &focused, &revert);
        return focused;
    }

    void root_message(HWND hwnd, const char* type, long l0, long l1 = 0, long l2 = 0) const {
        root_message(x_window(hwnd), type, l0, l1, l2);
    }
    void root_message(Window window, const char* type, long l0, long l1 = 0, long l2 = 0) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(peer(), type, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = l0;
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        XSendEvent(peer(), DefaultRootWindow(peer()), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(peer());
    }

    test_support::X11Observer observer_;
};

}  // namespace

// A window made with an owner is the window manager's transient window for it (a dialog says so too), and
// stays above it: over a windowed, an "above" and a full-screen owner, also after a click on the owner.
TEST_F(WindowManagerX11, OwnedWindowsStayAboveTheirOwner) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT& m = monitor.rcMonitor;
    struct Case {
        const char* name;
        DWORD style;
        DWORD ex_style;
        RECT rect;
    };
    const Case cases[] = {
        {"windowed", WS_OVERLAPPEDWINDOW, 0, RECT{100, 100, 500, 400}},
        {"above", WS_OVERLAPPEDWINDOW, WS_EX_TOPMOST, RECT{100, 100, 500, 400}},
        {"full screen", WS_POPUP, WS_EX_TOPMOST, m},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = make_window(u"owner", c.style, c.ex_style, nullptr, c.rect.left, c.rect.top,
                                 c.rect.right - c.rect.left, c.rect.bottom - c.rect.top);
        if (c.style == WS_POPUP) {
            ASSERT_TRUE(pump_until(kWaitMs, [&] { return has_state(owner, "_NET_WM_STATE_FULLSCREEN"); }));
        }
        HWND dialog = make_window(u"owned dialog", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, owner, 200, 200,
                                  200, 120, u"#32770");
        Window transient_for = 0;
        EXPECT_TRUE(XGetTransientForHint(peer(), x_window(dialog), &transient_for));
        EXPECT_EQ(transient_for, x_window(owner));
        std::vector<std::string> types = observer_.atom_names(x_window(dialog), "_NET_WM_WINDOW_TYPE");
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], "_NET_WM_WINDOW_TYPE_DIALOG");
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return stacked_above(dialog, owner); }))
            << "shown above its owner";

        // A click on the owner activates it; the dialog stays on top.
        RECT owner_rect = client_on_screen(owner);
        XTestFakeMotionEvent(peer(), DefaultScreen(peer()), owner_rect.left + 5, owner_rect.bottom - 5,
                             CurrentTime);
        XTestFakeButtonEvent(peer(), 1, True, CurrentTime);
        XTestFakeButtonEvent(peer(), 1, False, CurrentTime);
        XSync(peer(), False);
        seen.clear();
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            for (const MSG& msg : seen) {
                if (msg.hwnd == owner && msg.message == WM_LBUTTONUP) {
                    return true;
                }
            }
            return false;
        })) << "the click reached the owner";
        XSync(peer(), False);
        EXPECT_TRUE(stacked_above(dialog, owner)) << "a click on the owner buries no owned window";
        DestroyWindow(dialog);
        DestroyWindow(owner);
    }
}

// A window the program minimizes right after showing it, before it has read the news of the map, stays
// minimized: the activation its show asked for is owed no more (asked then, it would restore the window).
TEST_F(WindowManagerX11, WindowMinimizedRightAfterItsShowStaysMinimized) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    HWND hwnd = CreateWindowExW(0, u"ktw_wm_test", u"shown and minimized", WS_OVERLAPPEDWINDOW, 80, 80, 300,
                                200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    ShowWindow(hwnd, SW_MINIMIZE);
    XSync(test_support::layer_x11_display(), False);
    // The window manager mapped the window and minimized it, in that order, while the layer read nothing.
    ASSERT_TRUE(test_support::wait_until(
        kWaitMs, [&] { return !viewable(hwnd) && has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    // The layer reads the news of the map now; whatever it asks for then is handled.
    settle();
    window_manager_caught_up();
    settle();
    EXPECT_TRUE(IsIconic(hwnd));
    EXPECT_FALSE(viewable(hwnd));
    EXPECT_TRUE(has_state(hwnd, "_NET_WM_STATE_HIDDEN"));
    DestroyWindow(hwnd);
}

// The window manager's minimize and restore, however asked for, reach the window procedure as the caption's
// commands do on Windows: the system command, the changed place, then WM_SIZE with the new state.
TEST_F(WindowManagerX11, MinimizeAndRestoreByTheWindowManagerReachTheProcedure) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    HWND hwnd = make_window(u"minimize me", WS_OVERLAPPEDWINDOW, 0, nullptr, 80, 80, 300, 200);
    Atom hidden = XInternAtom(peer(), "_NET_WM_STATE_HIDDEN", False);
    struct Way {
        const char* name;
        std::function<void()> act;
    };
    const Way minimize[] = {
        {"WM_CHANGE_STATE", [&] { root_message(hwnd, "WM_CHANGE_STATE", IconicState); }},
        {"_NET_WM_STATE add hidden", [&] { root_message(hwnd, "_NET_WM_STATE", 1, long(hidden)); }},
        {"XIconifyWindow", [&] { XIconifyWindow(peer(), x_window(hwnd), DefaultScreen(peer())); }},
    };
    const Way restore[] = {
        {"_NET_ACTIVE_WINDOW", [&] { root_message(hwnd, "_NET_ACTIVE_WINDOW", 2, CurrentTime); }},
        {"_NET_WM_STATE remove hidden", [&] { root_message(hwnd, "_NET_WM_STATE", 0, long(hidden)); }},
        {"XMapWindow", [&] { XMapWindow(peer(), x_window(hwnd)); }},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(std::string(minimize[i].name) + " then " + restore[i].name);
        seen.clear();
        minimize[i].act();
        XSync(peer(), False);
        ASSERT_TRUE(
            pump_until(kWaitMs, [&] { return IsIconic(hwnd) && contains(story(hwnd), "WM_SIZE 1"); }));
        std::vector<std::string> minimized = story(hwnd);
        auto command = std::find(minimized.begin(), minimized.end(), "SC_MINIMIZE");
        auto changed = std::find(minimized.begin(), minimized.end(), "WM_WINDOWPOSCHANGED");
        auto size = std::find(minimized.begin(), minimized.end(), "WM_SIZE 1");
        EXPECT_TRUE(command < changed && changed < size && size != minimized.end())
            << testing::PrintToString(minimized);

        seen.clear();
        restore[i].act();
        XSync(peer(), False);
        ASSERT_TRUE(
            pump_until(kWaitMs, [&] { return !IsIconic(hwnd) && contains(story(hwnd), "WM_SIZE 0"); }));
        std::vector<std::string> restored = story(hwnd);
        command = std::find(restored.begin(), restored.end(), "SC_RESTORE");
        changed = std::find(restored.begin(), restored.end(), "WM_WINDOWPOSCHANGED");
        size = std::find(restored.begin(), restored.end(), "WM_SIZE 0");
        EXPECT_TRUE(command < changed && changed < size && size != restored.end())
            << testing::PrintToString(restored);
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return viewable(hwnd); }));
    }
    // The program's own minimize and restore are no news to it.
    seen.clear();
    ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(
        pump_until(kWaitMs, [&] { return !viewable(hwnd) && has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    ShowWindow(hwnd, SW_RESTORE);
    ASSERT_TRUE(
        pump_until(kWaitMs, [&] { return viewable(hwnd) && !has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    settle();
    EXPECT_FALSE(contains(story(hwnd), "SC_MINIMIZE"));
    EXPECT_FALSE(contains(story(hwnd), "SC_RESTORE"));
    EXPECT_FALSE(IsIconic(hwnd));

    // The program minimizes itself and the user restores it before the program has read any of it (a busy
    // program reads the window manager's states only then): the user's restore still reaches it.
    auto without_pumping = [&](const std::function<bool()>& done) {
        return test_support::wait_until(kWaitMs, done);
    };
    seen.clear();
    ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(without_pumping([&] { return !viewable(hwnd) && has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    root_message(hwnd, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
    ASSERT_TRUE(without_pumping([&] { return viewable(hwnd) && !has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return !IsIconic(hwnd) && contains(story(hwnd), "SC_RESTORE"); }))
        << testing::PrintToString(story(hwnd));

    // Hidden while minimized, the window leaves the window manager (no WM_STATE: no taskbar entry), and
    // comes back shown.
    auto wm_state_present = [&] {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        Atom wm_state = XInternAtom(peer(), "WM_STATE", False);
        XGetWindowProperty(peer(), x_window(hwnd), wm_state, 0, 2, False, wm_state, &type, &format, &items,
                           &after, &data);
        if (data) {
            XFree(data);
        }
        return items > 0;
    };
    ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    ShowWindow(hwnd, SW_HIDE);
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return !wm_state_present(); })) << "withdrawn";
    ShowWindow(hwnd, SW_RESTORE);
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return viewable(hwnd) && wm_state_present(); }));
    DestroyWindow(hwnd);
}

// A frameless window that covers the monitor is full screen for the window manager (no frame, exactly over
// the monitor); given back its frame and its old place, it is where it was, at its size.
TEST_F(WindowManagerX11, FramelessMonitorWindowIsFullScreenAndComesBack) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT m = monitor.rcMonitor;
    HWND hwnd = make_window(u"full screen", WS_OVERLAPPEDWINDOW, 0, nullptr, 150, 120, 320, 200);
    // Wherever the window manager put it first, once framed and known to the layer: the place it must come
    // back to.
    RECT layer_before{};
    ASSERT_TRUE(pump_until(kWaitMs, [&] {
        const bool framed = observer_.frame_extents(x_window(hwnd)).size() == 4;
        RECT now = client_on_screen(hwnd);
        GetWindowRect(hwnd, &layer_before);
        return framed && now.left == layer_before.left && now.top == layer_before.top &&
               now.right - now.left == 320;
    }));
    const RECT before = client_on_screen(hwnd);

    struct Step {
        const char* name;
        std::function<void()> act;
        bool full_screen;
    };
    const Step steps[] = {
        {"frameless over the monitor, the window shown",
         [&] {
             SetWindowLongW(hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
             SetWindowPos(hwnd, HWND_TOPMOST, m.left, m.top, m.right - m.left, m.bottom - m.top,
                          SWP_FRAMECHANGED | SWP_NOACTIVATE);
         },
         true},
        {"framed again, at the old place",
         [&] {
             SetWindowLongW(hwnd, GWL_STYLE, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
             SetWindowPos(hwnd, HWND_NOTOPMOST, layer_before.left, layer_before.top, 320, 200,
                          SWP_FRAMECHANGED | SWP_NOACTIVATE);
         },
         false},
        // The session's way: hidden, placed, shown again.
        {"hidden, frameless over the monitor, shown",
         [&] {
             ShowWindow(hwnd, SW_HIDE);
             SetWindowLongW(hwnd, GWL_STYLE, WS_POPUP);
             SetWindowPos(hwnd, HWND_TOPMOST, m.left, m.top, m.right - m.left, m.bottom - m.top,
                          SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_SHOWWINDOW);
         },
         true},
        {"hidden, framed, placed, shown",
         [&] {
             ShowWindow(hwnd, SW_HIDE);
             SetWindowLongW(hwnd, GWL_STYLE, WS_OVERLAPPEDWINDOW);
             SetWindowPos(hwnd, HWND_NOTOPMOST, layer_before.left, layer_before.top, 320, 200,
                          SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_SHOWWINDOW);
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        const RECT wanted = step.full_screen ? m : before;
        auto placed = [&] {
            RECT now = client_on_screen(hwnd);
            return viewable(hwnd) && has_state(hwnd, "_NET_WM_STATE_FULLSCREEN") == step.full_screen &&
                   now.left == wanted.left && now.top == wanted.top && now.right == wanted.right &&
                   now.bottom == wanted.bottom;
        };
        EXPECT_TRUE(pump_until(kWaitMs, placed)) << testing::PrintToString(observer_.states(x_window(hwnd)));
        RECT now = client_on_screen(hwnd);
        EXPECT_EQ(now.left, wanted.left);
        EXPECT_EQ(now.top, wanted.top);
        EXPECT_EQ(now.right - now.left, wanted.right - wanted.left);
        EXPECT_EQ(now.bottom - now.top, wanted.bottom - wanted.top);
        RECT layer{};
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            GetWindowRect(hwnd, &layer);
            return layer.left == now.left && layer.top == now.top;
        })) << "the layer's rectangle is the client area the X server has";
    }
    DestroyWindow(hwnd);
}

// A state asked for while the window manager takes a window just shown (after it read the window's states,
// before it maps the window) is asked of it: it reads the property once, as it takes the window, and would
// never do what is written there later, nor would the map tell (the property then holds our own word). The
// test's connection is that window manager, taking the window slowly as a loaded one does.
TEST_F(WindowManagerX11, StateAskedWhileTheWindowManagerTakesTheWindowIsDone) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT m = monitor.rcMonitor;
    struct Case {
        const char* state;
        std::function<void(HWND)> ask;
    };
    const Case cases[] = {
        {"_NET_WM_STATE_FULLSCREEN",
         [&](HWND hwnd) {
             SetWindowPos(hwnd, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top,
                          SWP_NOZORDER | SWP_NOACTIVATE);
         }},
        {"_NET_WM_STATE_ABOVE",
         [](HWND hwnd) {
             SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
         }},
    };
    Display* wm = peer();
    const Window root = DefaultRootWindow(wm);
    const Atom net_state = XInternAtom(wm, "_NET_WM_STATE", False);
    XWindowAttributes root_attributes{};
    ASSERT_TRUE(XGetWindowAttributes(wm, root, &root_attributes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        XSelectInput(wm, root, root_attributes.your_event_mask | SubstructureRedirectMask);
        XSync(wm, False);
        HWND hwnd = CreateWindowExW(0, u"ktw_wm_test", u"taken slowly", WS_POPUP, 100, 100, 320, 200, nullptr,
                                    nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, hwnd);
        const Window window = x_window(hwnd);
        ShowWindow(hwnd, SW_SHOWNA);
        XSync(test_support::layer_x11_display(), False);
        XEvent event{};
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return XCheckTypedEvent(wm, MapRequest, &event) == True; }));
        ASSERT_EQ(window, event.xmaprequest.window);
        // Taken: its states read, and written back as the window manager keeps them.
        std::vector<std::string> states = observer_.states(window);
        ASSERT_FALSE(contains(states, c.state));
        std::vector<Atom> kept;
        for (const std::string& name : states) {
            kept.push_back(XInternAtom(wm, name.c_str(), False));
        }
        XChangeProperty(wm, window, net_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(kept.data()), static_cast<int>(kept.size()));
        XSync(wm, False);
        c.ask(hwnd);
        XSync(test_support::layer_x11_display(), False);
        const long normal[2] = {NormalState, 0};
        const Atom wm_state = XInternAtom(wm, "WM_STATE", False);
        XChangeProperty(wm, window, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(normal), 2);
        XMapWindow(wm, window);
        XSync(wm, False);
        // The window manager's state, as the requests that reach it change it.
        const Atom wanted = XInternAtom(wm, c.state, False);
        bool done = false;
        EXPECT_TRUE(pump_until(kWaitMs, [&] {
            while (XCheckTypedEvent(wm, ClientMessage, &event)) {
                const XClientMessageEvent& request = event.xclient;
                if (request.window == window && request.message_type == net_state &&
                    (Atom(request.data.l[1]) == wanted || Atom(request.data.l[2]) == wanted)) {
                    const long action = request.data.l[0];  // remove, add, toggle
                    done = action == 1 || (action == 2 && !done);
                }
            }
            return done;
        })) << "asked of the window manager";
        DestroyWindow(hwnd);
        XSelectInput(wm, root, root_attributes.your_event_mask);
        XSync(wm, False);
    }
}

// A window hidden and shown again is where it was, however often: the window manager takes its frame away
// while it lets go of it (openbox sets the extents to 0), which is no frame of the window's; nor is the
// frame's corner, where it puts the window it lets go, the window's place when the news of a size it gave
// the window before the hide is read only after that (a sizable window). A window with a
// caption and no sizing border keeps its size as its smallest and largest (WM_NORMAL_HINTS) through every
// show and every size the program gives it; a sizable one has no fixed size.
TEST_F(WindowManagerX11, HiddenAndShownWindowsKeepTheirPlaceAndTheirFixedSize) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    // The hints as the window manager reads them: smallest and largest size, when given.
    auto size_limits = [&](HWND hwnd) {
        XSizeHints hints{};
        long supplied = 0;
        std::string out;
        if (!XGetWMNormalHints(peer(), x_window(hwnd), &hints, &supplied)) {
            return std::string("none");
        }
        if (hints.flags & PMinSize) {
            out += "min " + std::to_string(hints.min_width) + "x" + std::to_string(hints.min_height);
        }
        if (hints.flags & PMaxSize) {
            out += (out.empty() ? "" : ", ") + std::string("max ") + std::to_string(hints.max_width) + "x" +
                   std::to_string(hints.max_height);
        }
        return out;
    };
    struct Case {
        const char* name;
        DWORD style;
        bool fixed;
    };
    const Case cases[] = {
        {"sizable", WS_OVERLAPPEDWINDOW, false},
        {"fixed, as a dialog", WS_POPUP | WS_CAPTION | WS_SYSMENU, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND hwnd = make_window(u"hidden and shown", c.style, 0, nullptr, 150, 120, 320, 200);
        // Framed, and known to the layer where the X server has it.
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            RECT layer{};
            GetWindowRect(hwnd, &layer);
            RECT now = client_on_screen(hwnd);
            return observer_.frame_extents(x_window(hwnd)).size() == 4 && now.left == layer.left &&
                   now.top == layer.top && now.left > 150;
        }));
        const RECT before = client_on_screen(hwnd);
        int width = 320;
        for (int round = 0; round < (c.fixed ? 3 : 4); ++round) {
            SCOPED_TRACE(round);
            if (round == 2) {
                width = 340;  // a new size while hidden, as the wait dialog gets one
            }
            // The window manager's own size for the window right before the hide (another client's request),
            // its news (a real event, in the frame) read only once the window manager has let go of the
            // window and destroyed the frame, as a loaded program reads it.
            const bool late_news = round == 3;
            const Window frame = frame_of(hwnd);
            if (late_news) {
                XResizeWindow(peer(), x_window(hwnd), width, 220);
                XSync(peer(), False);
                ASSERT_TRUE(test_support::wait_until(kWaitMs, [&] {
                    const RECT now = client_on_screen(hwnd);
                    return now.bottom - now.top == 220;
                }));
            }
            ShowWindow(hwnd, SW_HIDE);
            // Until the window manager has let it go (WM_STATE gone, its frame too), and the layer has heard
            // all of it.
            auto let_go = [&] {
                XWindowAttributes attributes;
                return !viewable(hwnd) &&
                       observer_.cardinals(x_window(hwnd), "WM_STATE", XInternAtom(peer(), "WM_STATE", False))
                           .empty() &&
                       !XGetWindowAttributes(peer(), frame, &attributes);
            };
            ASSERT_TRUE(late_news ? test_support::wait_until(kWaitMs, let_go) : pump_until(kWaitMs, let_go));
            settle();
            if (round == 2) {
                SetWindowPos(hwnd, nullptr, 0, 0, width, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            ShowWindow(hwnd, SW_SHOW);
            RECT now{};
            EXPECT_TRUE(pump_until(kWaitMs,
                                   [&] {
                                       now = client_on_screen(hwnd);
                                       return viewable(hwnd) &&
                                              observer_.frame_extents(x_window(hwnd)).size() == 4 &&
                                              now.left == before.left && now.top == before.top &&
                                              now.right - now.left == width;
                                   }))
                << "at " << now.left << "," << now.top << ", was " << before.left << "," << before.top;
            settle();
            const std::string fixed =
                "min " + std::to_string(width) + "x200, max " + std::to_string(width) + "x200";
            EXPECT_EQ(c.fixed ? fixed : "", size_limits(hwnd));
        }
        DestroyWindow(hwnd);
    }
}

// Sized twice in a row while the window manager holds the window: its answers to the first size (a real
// event and a synthetic one), read once the second was asked, are no change of the window's: the window
// procedure hears of no size but the program's own, and the window ends at the second.
TEST_F(WindowManagerX11, SizesInARowEndAtTheLastWithoutGoingBack) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    HWND hwnd = make_window(u"sized twice", WS_OVERLAPPEDWINDOW, 0, nullptr, 100, 100, 320, 200);
    const SIZE sizes[][2] = {{{360, 240}, {400, 260}}, {{300, 180}, {340, 220}}, {{420, 280}, {380, 250}}};
    for (const auto& pair : sizes) {
        const SIZE first = pair[0];
        const SIZE last = pair[1];
        SetWindowPos(hwnd, nullptr, 0, 0, first.cx, first.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(hwnd, nullptr, 0, 0, last.cx, last.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        seen.clear();
        // Once the window has the last size, the window manager has told all it had to tell of the first.
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            RECT now = client_on_screen(hwnd);
            return now.right - now.left == last.cx && now.bottom - now.top == last.cy;
        }));
        settle();
        for (const MSG& msg : seen) {
            if (msg.hwnd == hwnd && msg.message == WM_SIZE) {
                ADD_FAILURE() << "WM_SIZE " << LOWORD(msg.lParam) << "x" << HIWORD(msg.lParam) << " after "
                              << last.cx << "x" << last.cy << " was asked";
            }
        }
        RECT layer{};
        GetWindowRect(hwnd, &layer);
        EXPECT_EQ(last.cx, layer.right - layer.left);
        EXPECT_EQ(last.cy, layer.bottom - layer.top);
    }
    DestroyWindow(hwnd);
}

// The frame the window manager puts around a window is told to it as a change of its frame, once the
// window manager has told its size (openbox moves the window into the frame first): whatever the window
// places by its frame (the caption's pin) is placed anew. So is a later change of the frame alone.
TEST_F(WindowManagerX11, FrameAroundTheWindowIsToldAsAFrameChange) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    WNDCLASSW wc{};
    wc.lpfnWndProc = frame_proc;
    wc.lpszClassName = u"ktw_wm_frame_test";
    RegisterClassW(&wc);
    frame_tops.clear();
    HWND hwnd =
        make_window(u"framed", WS_OVERLAPPEDWINDOW, 0, nullptr, 150, 120, 320, 200, u"ktw_wm_frame_test");
    std::vector<long> extents;
    ASSERT_TRUE(
        pump_until(kWaitMs, [&] { return (extents = observer_.frame_extents(x_window(hwnd))).size() == 4; }));
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return !frame_tops.empty() && frame_tops.back() == extents[2]; }))
        << testing::PrintToString(frame_tops);
    // A frame of another height, the window left where it is.
    const long taller[4] = {extents[0], extents[1], extents[2] + 7, extents[3]};
    XChangeProperty(peer(), x_window(hwnd), XInternAtom(peer(), "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(taller), 4);
    XSync(peer(), False);
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return !frame_tops.empty() && frame_tops.back() == taller[2]; }))
        << testing::PrintToString(frame_tops);
    DestroyWindow(hwnd);
}

// Another client that takes the keyboard (the window manager's menu, its window switcher) takes the focus
// for as long as it holds it: the window is deactivated and activated again. The layer's own grab is no loss.
TEST_F(WindowManagerX11, AnotherClientsKeyboardGrabIsALossOfFocus) {
    HWND hwnd = make_window(u"grab", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 200, 120);
    XSetInputFocus(peer(), x_window(hwnd), RevertToParent, CurrentTime);
    XSync(peer(), False);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == hwnd; }));

    // The layer's grab first: nothing changes for the window.
    seen.clear();
    ASSERT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
    KtwGrabKeyboard(hwnd, FALSE);
    // A round trip through another client's grab after ours ends the look: by then ours has been reported.
    ASSERT_EQ(
        XGrabKeyboard(peer(), DefaultRootWindow(peer()), False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(peer(), False);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == nullptr; }));
    std::vector<std::string> grabbed = story(hwnd);
    EXPECT_EQ(std::count(grabbed.begin(), grabbed.end(), "inactive"), 1) << testing::PrintToString(grabbed);
    EXPECT_FALSE(contains(grabbed, "active")) << "our own grab took nothing away";
    EXPECT_EQ(GetForegroundWindow(), nullptr);

    seen.clear();
    XUngrabKeyboard(peer(), CurrentTime);
    XSync(peer(), False);
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == hwnd; })) << "back when the grab ends";
    EXPECT_TRUE(contains(story(hwnd), "active"));
    DestroyWindow(hwnd);
}

// Activation is the window manager's where one holds the window, and brings the window up as Windows does:
// SetForegroundWindow, and the restore of a minimized window, put it over another client's window that was
// active and overlaps it, and make it the window manager's active window with the keyboard.
TEST_F(WindowManagerX11, ActivationRaisesTheWindowOverTheActiveOne) {
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
    auto wm = std::make_unique<test_support::DesktopPeer>(test_support::DesktopPeer::WINDOW_MANAGER);
    ASSERT_TRUE(wm->wait_ready());
    HWND hwnd = make_window(u"activate me", WS_OVERLAPPEDWINDOW, 0, nullptr, 80, 80, 300, 200);
    // Another client's window where it asks to be, over ours.
    Window other = map_other_client(160, 140, 300, 200);
    ASSERT_TRUE(pump_until(kWaitMs, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(peer(), other, &attributes) && attributes.map_state == IsViewable;
    }));
    auto active_window = [&] {
        std::vector<long> active =
            observer_.cardinals(DefaultRootWindow(peer()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return active.size() == 1 ? Window(active[0]) : Window(0);
    };
    // The other window activated as a person does it, and the program told of its loss.
    auto activate_other = [&] {
        root_message(other, "_NET_ACTIVE_WINDOW", 2);
        XSync(peer(), False);
        return pump_until(kWaitMs, [&] {
            return active_window() == other && focus() == other && stacked_above(other, x_window(hwnd)) &&
                   GetForegroundWindow() == nullptr;
        });
    };
    auto activated = [&] {
        return active_window() == x_window(hwnd) && focus() == x_window(hwnd) &&
               stacked_above(x_window(hwnd), other) && GetForegroundWindow() == hwnd && GetFocus() == hwnd;
    };
    ASSERT_TRUE(activate_other());
    const RECT ours = client_on_screen(hwnd);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(peer(), other, DefaultRootWindow(peer()), 0, 0, &x, &y, &child);
    ASSERT_TRUE(x < ours.right && y < ours.bottom) << "the other window overlaps ours";

    SetForegroundWindow(hwnd);
    EXPECT_TRUE(pump_until(kWaitMs, activated)) << "SetForegroundWindow";

    ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(
        pump_until(kWaitMs, [&] { return !viewable(hwnd) && has_state(hwnd, "_NET_WM_STATE_HIDDEN"); }));
    ASSERT_TRUE(activate_other());
    ShowWindow(hwnd, SW_RESTORE);
    EXPECT_TRUE(pump_until(kWaitMs, activated)) << "restored";
    DestroyWindow(hwnd);

    // Once the window manager has ended, what one that was killed leaves on the root (its check window gone,
    // what it supported) asks nothing of anyone: the window gets the focus itself.
    wm.reset();
    const Window root = DefaultRootWindow(peer());
    const Atom check = XInternAtom(peer(), "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(peer(), "_NET_SUPPORTED", False);
    Window gone = XCreateSimpleWindow(peer(), root, 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(peer(), gone);
    XChangeProperty(peer(), root, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&gone), 1);
    Atom activation = XInternAtom(peer(), "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(peer(), root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&activation), 1);
    hwnd = make_window(u"activate me", WS_OVERLAPPEDWINDOW, 0, nullptr, 80, 80, 300, 200);
    XSetInputFocus(peer(), other, RevertToParent, CurrentTime);
    XSync(peer(), False);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return focus() == other && GetForegroundWindow() == nullptr; }));
    SetForegroundWindow(hwnd);
    EXPECT_TRUE(pump_until(kWaitMs, [&] {
        return focus() == x_window(hwnd) && GetForegroundWindow() == hwnd;
    })) << "without a window manager";
    XDeleteProperty(peer(), root, check);
    XDeleteProperty(peer(), root, supported);
    XDestroyWindow(peer(), other);
    XSync(peer(), False);
    DestroyWindow(hwnd);
}

namespace {

// The test's own connection as the part of a window manager that a test needs: it says what it supports
// (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED) and hears the requests sent to the root.
class StandInWindowManager {
public:
    StandInWindowManager(Display* display, const std::vector<const char*>& supported) : display_(display) {
        const Window root = DefaultRootWindow(display_);
        check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        for (Window on : {root, check_}) {
            XChangeProperty(display_, on, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&check_), 1);
        }
        std::vector<Atom> atoms;
        for (const char* name : supported) {
            atoms.push_back(atom(name));
        }
        XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XSelectInput(display_, root, SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~StandInWindowManager() {
        const Window root = DefaultRootWindow(display_);
        XSelectInput(display_, root, NoEventMask);
        XDeleteProperty(display_, root, atom("_NET_SUPPORTING_WM_CHECK"));
        XDeleteProperty(display_, root, atom("_NET_SUPPORTED"));
        XDestroyWindow(display_, check_);
        XSync(display_, False);
    }
    StandInWindowManager(const StandInWindowManager&) = delete;
    StandInWindowManager& operator=(const StandInWindowManager&) = delete;

protected:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    Display* display_;

private:
    Window check_ = 0;
};

// A window manager that takes the activation requests (_NET_ACTIVE_WINDOW) sent to the root and gives the
// focus to the window asked for only when answer() is called, or never.
class ActivationWindowManager : public StandInWindowManager {
public:
    explicit ActivationWindowManager(Display* display)
        : StandInWindowManager(display, {"_NET_ACTIVE_WINDOW"}) {}

    // The windows whose activation was asked so far, each once.
    std::vector<Window> asked() {
        XSync(display_, False);
        XEvent event;
        while (XCheckTypedEvent(display_, ClientMessage, &event)) {
            if (event.xclient.message_type == atom("_NET_ACTIVE_WINDOW") &&
                std::find(asked_.begin(), asked_.end(), event.xclient.window) == asked_.end()) {
                asked_.push_back(event.xclient.window);
            }
        }
        return asked_;
    }

    // The window asked for gets the focus.
    void answer(Window window) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

private:
    std::vector<Window> asked_;
};

// WM_ACTIVATEAPP as the window was told it, in order: "app active" or "app inactive".
std::vector<std::string> application_story(HWND hwnd) {
    return told(hwnd, [](const MSG& msg) -> std::string {
        if (msg.message != WM_ACTIVATEAPP) {
            return "";
        }
        return msg.wParam ? "app active" : "app inactive";
    });
}

}  // namespace

// The program activates its window while another client's window has the focus: the window is active at
// once, as on Windows, and the window manager is asked. A window manager that gives the focus late, under
// load, leaves it active throughout. One that never gives it (it refused the request) leaves the focus where
// it is, and the activation is undone once it has had the time: the application hears that it is no longer
// the active one, so that what it told others of its focus is right again.
TEST_F(WindowManagerX11, ActivationTheWindowManagerNeverAnswersIsUndone) {
    struct Case {
        const char* name;
        DWORD answer_after_ms;  // 0: never
    } cases[] = {{"answered 1 s late", 1000}, {"never answered", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND hwnd = make_window(u"asks to be active", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 200, 120);
        Window other = map_other_client(400, 300, 200, 120);
        XSetInputFocus(peer(), other, RevertToParent, CurrentTime);
        XSync(peer(), False);
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return GetForegroundWindow() == nullptr; }));
        ActivationWindowManager wm(peer());

        seen.clear();
        EXPECT_TRUE(SetForegroundWindow(hwnd));
        EXPECT_EQ(GetForegroundWindow(), hwnd) << "active at once";
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return !wm.asked().empty(); }));
        EXPECT_EQ(wm.asked(), std::vector<Window>{x_window(hwnd)});
        const DWORD asked_at = GetTickCount();
        bool answered = false;
        // Well past the time the window manager is given.
        test_support::pump_until(8000, [&] {
            if (c.answer_after_ms && !answered && GetTickCount() - asked_at >= c.answer_after_ms) {
                wm.answer(x_window(hwnd));
                answered = true;
            }
            return !c.answer_after_ms && GetForegroundWindow() == nullptr;
        });
        if (c.answer_after_ms) {
            EXPECT_EQ(focus(), x_window(hwnd));
            EXPECT_EQ(GetForegroundWindow(), hwnd);
            EXPECT_EQ(GetFocus(), hwnd);
            EXPECT_EQ(story(hwnd), std::vector<std::string>{"active"}) << "never deactivated meanwhile";
            EXPECT_EQ(application_story(hwnd), std::vector<std::string>{"app active"});
        } else {
            EXPECT_EQ(focus(), other);
            EXPECT_EQ(GetForegroundWindow(), nullptr);
            EXPECT_EQ(GetFocus(), nullptr);
            EXPECT_EQ(story(hwnd), (std::vector<std::string>{"active", "inactive"}));
            EXPECT_EQ(application_story(hwnd), (std::vector<std::string>{"app active", "app inactive"}));
        }
        DestroyWindow(hwnd);
        XDestroyWindow(peer(), other);
        XSync(peer(), False);
        settle();
    }
}

// The active window is destroyed. Where the window manager gives the focus to another window of the
// application, that one is activated and the application stays the active one throughout; where it gives it
// to another client's window, the application hears that it is no longer active.
TEST_F(WindowManagerX11, DestroyingTheActiveWindowTellsTheApplicationWhereTheFocusWent) {
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
    test_support::DesktopPeer wm(test_support::DesktopPeer::WINDOW_MANAGER);
    ASSERT_TRUE(wm.wait_ready());
    for (bool ours_next : {true, false}) {
        SCOPED_TRACE(ours_next ? "another window of ours next" : "another client's window next");
        Window other = 0;
        HWND stays = nullptr;
        if (ours_next) {
            stays = make_window(u"stays", WS_OVERLAPPEDWINDOW, 0, nullptr, 400, 300, 200, 120);
        } else {
            other = map_other_client(400, 300, 200, 120);
            root_message(other, "_NET_ACTIVE_WINDOW", 2);
            XSync(peer(), False);
            ASSERT_TRUE(test_support::wait_until(kWaitMs, [&] { return focus() == other; }));
            // A window of ours that stays, hidden, hears what the application is told.
            stays = CreateWindowExW(0, u"ktw_wm_test", u"hidden", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                    nullptr, nullptr, nullptr, nullptr);
        }
        HWND going = make_window(u"going", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 200, 120);
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return focus() == x_window(going); }));
        seen.clear();
        DestroyWindow(going);
        if (ours_next) {
            EXPECT_TRUE(pump_until(
                kWaitMs, [&] { return GetForegroundWindow() == stays && focus() == x_window(stays); }));
            // Past the time the window manager is given to move the focus.
            test_support::pump_until(3000, [] { return false; });
            EXPECT_EQ(application_story(stays), std::vector<std::string>{});
            EXPECT_EQ(GetForegroundWindow(), stays);
        } else {
            EXPECT_TRUE(pump_until(kWaitMs, [&] { return !application_story(stays).empty(); }));
            EXPECT_EQ(application_story(stays), std::vector<std::string>{"app inactive"});
            EXPECT_EQ(focus(), other);
            EXPECT_EQ(GetForegroundWindow(), nullptr);
            XDestroyWindow(peer(), other);
            XSync(peer(), False);
        }
        DestroyWindow(stays);
        settle();
    }
}

// The program hides its focused window and shows it again, asking for its activation (leaving full screen
// does so), beside another client's window, to which the window manager gives the focus as ours goes: ours
// gets the focus back. When the person activates the other window after the window manager has shown ours
// again, before the layer has read that, the other window keeps the focus.
TEST_F(WindowManagerX11, AnotherWindowActivatedRightAfterTheProgramsOwnHideAndShowKeepsTheFocus) {
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
    test_support::DesktopPeer wm(test_support::DesktopPeer::WINDOW_MANAGER);
    ASSERT_TRUE(wm.wait_ready());
    Window other = map_other_client(400, 300, 200, 120);
    ASSERT_TRUE(pump_until(kWaitMs, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(peer(), other, &attributes) && attributes.map_state == IsViewable;
    }));
    HWND hwnd = make_focused_window(u"hidden and shown");
    auto active_window = [&] {
        std::vector<long> active =
            observer_.cardinals(DefaultRootWindow(peer()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return active.size() == 1 ? Window(active[0]) : Window(0);
    };
    for (bool person_activates_other : {false, true}) {
        SCOPED_TRACE(person_activates_other ? "the other activated after the show"
                                            : "nothing else activated");
        SetForegroundWindow(hwnd);
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            return active_window() == x_window(hwnd) && focus() == x_window(hwnd) && GetFocus() == hwnd;
        }));
        seen.clear();
        ShowWindow(hwnd, SW_HIDE);
        ShowWindow(hwnd, SW_SHOW);
        if (person_activates_other) {
            // Without reading the layer's events: the map is still to read when the person's activation
            // comes.
            ASSERT_TRUE(test_support::wait_until(kWaitMs, [&] { return viewable(hwnd); }));
            root_message(other, "_NET_ACTIVE_WINDOW", 2);
            XSync(peer(), False);
            ASSERT_TRUE(test_support::wait_until(
                kWaitMs, [&] { return active_window() == other && focus() == other; }));
            EXPECT_TRUE(pump_until(kWaitMs, [] { return GetForegroundWindow() == nullptr; }));
            window_manager_caught_up();
            EXPECT_EQ(focus(), other);
            EXPECT_EQ(active_window(), other);
            EXPECT_EQ(GetFocus(), nullptr);
            EXPECT_EQ(
                told(hwnd, [](const MSG& msg) { return msg.message == WM_KILLFOCUS ? "lost" : ""; }).size(),
                1u);
        } else {
            EXPECT_TRUE(pump_until(kWaitMs, [&] {
                return viewable(hwnd) && active_window() == x_window(hwnd) && focus() == x_window(hwnd);
            }));
            window_manager_caught_up();
            EXPECT_EQ(GetFocus(), hwnd);
            EXPECT_FALSE(contains(story(hwnd), "inactive")) << "deactivated meanwhile";
        }
    }
    DestroyWindow(hwnd);
    XDestroyWindow(peer(), other);
    XSync(peer(), False);
}

namespace {

// A window manager that moves and sizes windows by the keys.
class KeysWindowManager : public StandInWindowManager {
public:
    // Not activation: the layer gives its windows the focus itself.
    KeysWindowManager(Display* display, bool moves_by_keys)
        : StandInWindowManager(display, moves_by_keys
                                            ? std::vector<const char*>{"_NET_WM_STATE", "_NET_WM_MOVERESIZE"}
                                            : std::vector<const char*>{"_NET_WM_STATE"}) {}
    ~KeysWindowManager() {
        XUngrabKeyboard(display_, CurrentTime);
        XSync(display_, False);
    }

    // The _NET_WM_MOVERESIZE requests that reached the root so far.
    std::vector<XClientMessageEvent> requests() {
        XSync(display_, False);
        XEvent event;
        while (XCheckTypedEvent(display_, ClientMessage, &event)) {
            if (event.xclient.message_type == atom("_NET_WM_MOVERESIZE")) {
                requests_.push_back(event.xclient);
            }
        }
        return requests_;
    }

    // What the window manager allows on the window (_NET_WM_ALLOWED_ACTIONS, by the names' ends).
    void allow(Window window, const std::vector<std::string>& actions) {
        std::vector<Atom> atoms;
        for (const std::string& action : actions) {
            atoms.push_back(atom(("_NET_WM_ACTION_" + action).c_str()));
        }
        XChangeProperty(display_, window, atom("_NET_WM_ALLOWED_ACTIONS"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XSync(display_, False);
    }

    // Whether another client may take the keyboard now (the window manager, for the loop): taken, and
    // held until let_go.
    bool take_keyboard() {
        const int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                         GrabModeAsync, CurrentTime);
        XSync(display_, False);
        return status == GrabSuccess;
    }
    void let_go() {
        XUngrabKeyboard(display_, CurrentTime);
        XSync(display_, False);
    }

private:
    std::vector<XClientMessageEvent> requests_;
};

// Move and Size as the system menu shows them while it is open (enabled or grayed), read by a message-filter
// hook, which closes the menu.
struct MoveSizeItems {
    HWND window = nullptr;
    bool read = false;
    bool move = false;
    bool size = false;
};
MoveSizeItems* menu_reading = nullptr;

LRESULT CALLBACK read_menu_items(int code, WPARAM wparam, LPARAM lparam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lparam);
    if (code == MSGF_MENU && menu_reading && msg->message == WM_APP && !menu_reading->read) {
        HMENU menu = GetSystemMenu(menu_reading->window, FALSE);
        menu_reading->move = !(GetMenuState(menu, SC_MOVE, MF_BYCOMMAND) & MF_GRAYED);
        menu_reading->size = !(GetMenuState(menu, SC_SIZE, MF_BYCOMMAND) & MF_GRAYED);
        menu_reading->read = true;
        EndMenu();
        return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

size_t count_of(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

// The move-size loop's messages to the window, in order.
std::vector<std::string> loop_story(HWND hwnd) {
    static const std::map<UINT, std::string> names = {
        {WM_ENTERSIZEMOVE, "enter"}, {WM_MOVE, "move"}, {WM_SIZE, "size"}, {WM_EXITSIZEMOVE, "exit"}};
    return told(hwnd, [](const MSG& msg) {
        auto name = names.find(msg.message);
        return name == names.end() ? std::string() : name->second;
    });
}

}  // namespace

// Move and Size of the system menu are the window manager's moves and sizes by the keys: asked of it for the
// window (_NET_WM_MOVERESIZE with the keyboard's move, 10, and size, 9, as a normal application's request),
// with the layer's own keyboard grab let go so that it can take the keyboard. The window procedure hears
// Windows' move-size loop: WM_ENTERSIZEMOVE at once, open for as long as the window manager holds the
// keyboard (whatever the quiet spell that ends the loops it sees from outside), the moves and sizes, and
// WM_EXITSIZEMOVE once it has let go, after its last word on the place (the window manager tells a move by
// the keys when it is over). The layer's grab is held again after it.
TEST_F(WindowManagerX11, MoveAndSizeByTheKeysAreTheWindowManagersInAMoveSizeLoop) {
    KeysWindowManager wm(peer(), true);
    HWND hwnd = make_focused_window(u"keys loop");
    ASSERT_FALSE(HasFailure());
    struct Case {
        UINT command;
        long direction;
        bool size;
    };
    const Case cases[] = {{SC_MOVE, 10, false}, {SC_SIZE, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size ? "SC_SIZE" : "SC_MOVE");
        ASSERT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
        seen.clear();
        const size_t asked = wm.requests().size();
        SendMessageW(hwnd, WM_SYSCOMMAND, c.command, 0);
        EXPECT_EQ(loop_story(hwnd), std::vector<std::string>{"enter"}) << "entered as the command runs";
        std::vector<XClientMessageEvent> requests;
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return (requests = wm.requests()).size() > asked; }));
        const XClientMessageEvent& request = requests.back();
        EXPECT_EQ(request.window, x_window(hwnd));
        EXPECT_EQ(request.format, 32);
        EXPECT_EQ(request.data.l[2], c.direction);
        EXPECT_EQ(request.data.l[3], 0) << "no button";
        EXPECT_EQ(request.data.l[4], 1) << "a normal application";

        ASSERT_TRUE(wm.take_keyboard()) << "the layer's grab kept the window manager from the keyboard";
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == nullptr; }));
        // Open while the window manager holds the keyboard, well past the quiet spell.
        const RECT before = client_on_screen(hwnd);
        if (c.size) {
            XResizeWindow(peer(), x_window(hwnd), 240, 150);
            XSync(peer(), False);
            ASSERT_TRUE(pump_until(kWaitMs, [&] { return count_of(loop_story(hwnd), "size") == 1; }));
        }
        const DWORD start = GetTickCount();
        pump_until(1000, [] { return false; });
        EXPECT_GE(GetTickCount() - start, 1000u);
        EXPECT_EQ(count_of(loop_story(hwnd), "exit"), 0u) << testing::PrintToString(loop_story(hwnd));

        wm.let_go();
        if (!c.size) {
            XMoveWindow(peer(), x_window(hwnd), before.left + 24, before.top + 16);
            XSync(peer(), False);
        }
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return count_of(loop_story(hwnd), "exit") == 1; }));
        EXPECT_EQ(loop_story(hwnd), (std::vector<std::string>{"enter", c.size ? "size" : "move", "exit"}));
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return GetFocus() == hwnd; }));
        EXPECT_TRUE(pump_until(kWaitMs, [&] {
            const bool free = wm.take_keyboard();
            if (free) {
                wm.let_go();
            }
            return !free;
        })) << "the layer's grab is not back";
        KtwGrabKeyboard(hwnd, FALSE);
    }
    DestroyWindow(hwnd);
}

// A window manager that does not take the keyboard for the move (another client holds it) has given the
// request up: the loop ends on its own within seconds, and the layer holds the keyboard again.
TEST_F(WindowManagerX11, MoveByTheKeysTheWindowManagerGivesUpEndsItsLoop) {
    KeysWindowManager wm(peer(), true);
    HWND hwnd = make_focused_window(u"keys loop given up");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
    seen.clear();
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return wm.requests().size() == 1; }));
    EXPECT_TRUE(pump_until(20000, [&] { return count_of(loop_story(hwnd), "exit") == 1; }));
    EXPECT_EQ(loop_story(hwnd), (std::vector<std::string>{"enter", "exit"}));
    EXPECT_FALSE(wm.take_keyboard()) << "the layer's grab is not back";
    KtwGrabKeyboard(hwnd, FALSE);
    DestroyWindow(hwnd);
}

// Where no window manager moves or sizes windows by the keys (none runs, or it does not list the request),
// or it does not allow that on the window now (full screen), Move and Size ask nothing and open no loop, and
// say so in the debugger's output. Where it does not allow them, the system menu shows them grayed.
TEST_F(WindowManagerX11, MoveAndSizeByTheKeysWithoutAWindowManagerForThemDoNothing) {
    struct Case {
        const char* name;
        bool wm;
        bool supported;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"no window manager", false, false, {}},
        {"not supported", true, false, {}},
        {"not allowed", true, true, {"CLOSE", "MINIMIZE", "FULLSCREEN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<KeysWindowManager> wm;
        if (c.wm) {
            wm = std::make_unique<KeysWindowManager>(peer(), c.supported);
        }
        HWND hwnd = make_window(u"no keys loop", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 200, 120);
        if (c.supported) {
            wm->allow(x_window(hwnd), c.allowed);
        }
        seen.clear();
        test_support::ScopedEnv debug_output("KTW_DEBUG_OUTPUT", std::string("1"));
        testing::internal::CaptureStderr();
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_SIZE, 0);
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string line = "no window manager moves or sizes the window by the keys\n";
        EXPECT_EQ(said, line + line);
        XSync(test_support::layer_x11_display(), False);
        if (wm) {
            EXPECT_TRUE(wm->requests().empty());
        }
        settle();
        EXPECT_TRUE(loop_story(hwnd).empty()) << testing::PrintToString(loop_story(hwnd));

        // Enabled as on Windows where nothing tells otherwise.
        MoveSizeItems items;
        items.window = hwnd;
        menu_reading = &items;
        HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, read_menu_items, nullptr, GetCurrentThreadId());
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, ' ');
        PostMessageW(hwnd, WM_APP, 0, 0);  // retrieved inside the menu's loop
        pump_until(kWaitMs, [&] { return items.read; });
        UnhookWindowsHookEx(hook);
        menu_reading = nullptr;
        ASSERT_TRUE(items.read) << "the system menu never opened";
        EXPECT_EQ(items.move, !c.supported);
        EXPECT_EQ(items.size, !c.supported);
        DestroyWindow(hwnd);
    }
}

// A click on a window that is not the active one reaches it once it is active with the focus, as on Windows:
// the window is asked first (WM_MOUSEACTIVATE, with the hit and the button's message), is activated by the
// click (WA_CLICKACTIVE) and gets the focus, the X focus too, and then gets the button. So where nothing but
// the layer gives it the focus, and where a window manager focuses it only after letting the click through;
// openbox focuses it first, and the click finds it active. An answer of MA_NOACTIVATE still delivers the
// click and activates nothing; a click on the active window asks nothing.
TEST_F(WindowManagerX11, ClickThatActivatesTheWindowReachesItActive) {
    Window other = map_other_client(500, 400, 200, 150);
    // What the window got of the click and of its activation, in order.
    auto clicked = [&](HWND hwnd) {
        return told(hwnd, [hwnd](const MSG& msg) -> std::string {
            switch (msg.message) {
                case WM_MOUSEACTIVATE:
                    EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(hwnd));
                    EXPECT_EQ(msg.lParam, MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
                    return "WM_MOUSEACTIVATE";
                case WM_ACTIVATE:
                    return "WM_ACTIVATE " + std::to_string(LOWORD(msg.wParam));
                case WM_SETFOCUS:
                    return "WM_SETFOCUS";
                case WM_LBUTTONDOWN:
                    return "WM_LBUTTONDOWN";
                case WM_LBUTTONUP:
                    return "WM_LBUTTONUP";
                default:
                    return "";
            }
        });
    };
    auto click = [&](HWND hwnd) {
        const RECT area = client_on_screen(hwnd);
        seen.clear();
        XTestFakeMotionEvent(peer(), DefaultScreen(peer()), (area.left + area.right) / 2,
                             (area.top + area.bottom) / 2, CurrentTime);
        XTestFakeButtonEvent(peer(), 1, True, CurrentTime);
        XTestFakeButtonEvent(peer(), 1, False, CurrentTime);
        XSync(peer(), False);
    };
    auto got = [&](HWND hwnd, const char* message) {
        return pump_until(kWaitMs, [&] { return contains(clicked(hwnd), message); });
    };
    // A window manager that lets the click through and then focuses the window: the press held by its
    // grab, let go to the window, read by the layer, and only then the focus.
    auto focus_after_the_click = [&](HWND hwnd) {
        XEvent event{};
        test_support::wait_until(10000,
                                 [&] { return XCheckTypedEvent(peer(), ButtonPress, &event) == True; });
        ASSERT_EQ(event.type, ButtonPress) << "the grab's press";
        XAllowEvents(peer(), ReplayPointer, CurrentTime);
        XSync(peer(), False);
        ASSERT_TRUE(got(hwnd, "WM_LBUTTONDOWN"));
        XSetInputFocus(peer(), x_window(hwnd), RevertToParent, CurrentTime);
        XSync(peer(), False);
    };
    const std::vector<std::string> click_activated = {"WM_MOUSEACTIVATE", "WM_ACTIVATE 2", "WM_SETFOCUS",
                                                      "WM_LBUTTONDOWN", "WM_LBUTTONUP"};
    enum Focuser { NONE, AFTER_THE_CLICK, OPENBOX };
    struct Case {
        const char* name;
        Focuser focuser;
        LRESULT answer;
        std::vector<std::string> story;
    };
    const Case cases[] = {
        {"nothing focuses the window", NONE, 0, click_activated},
        {"MA_NOACTIVATE", NONE, MA_NOACTIVATE, {"WM_MOUSEACTIVATE", "WM_LBUTTONDOWN", "WM_LBUTTONUP"}},
        {"focused after the click", AFTER_THE_CLICK, 0, click_activated},
        {"openbox", OPENBOX, 0, {"WM_ACTIVATE 1", "WM_SETFOCUS", "WM_LBUTTONDOWN", "WM_LBUTTONUP"}},
    };
    std::unique_ptr<test_support::DesktopPeer> wm;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.focuser == OPENBOX) {
            KTW_REQUIRE_PROGRAM(
                test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
            wm = std::make_unique<test_support::DesktopPeer>(test_support::DesktopPeer::WINDOW_MANAGER);
            ASSERT_TRUE(wm->wait_ready());
        }
        click_answer = c.answer;
        HWND hwnd =
            make_window(u"click me", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 300, 200, u"ktw_click_test");
        // The other client has the focus.
        if (wm) {
            root_message(other, "_NET_ACTIVE_WINDOW", 2);
        } else {
            XSetInputFocus(peer(), other, RevertToParent, CurrentTime);
        }
        if (c.focuser == AFTER_THE_CLICK) {
            XGrabButton(peer(), Button1, AnyModifier, x_window(hwnd), False, ButtonPressMask, GrabModeSync,
                        GrabModeAsync, None, None);
        }
        XSync(peer(), False);
        ASSERT_TRUE(
            pump_until(kWaitMs, [&] { return focus() == other && GetForegroundWindow() == nullptr; }));

        click(hwnd);
        if (c.focuser == AFTER_THE_CLICK) {
            focus_after_the_click(hwnd);
            XUngrabButton(peer(), Button1, AnyModifier, x_window(hwnd));
        }
        ASSERT_TRUE(got(hwnd, "WM_LBUTTONUP")) << "the click reached the window";
        EXPECT_EQ(clicked(hwnd), c.story);
        if (c.answer == MA_NOACTIVATE) {
            settle();
            EXPECT_EQ(GetForegroundWindow(), nullptr);
            EXPECT_EQ(focus(), other);
        } else {
            EXPECT_TRUE(pump_until(kWaitMs, [&] { return focus() == x_window(hwnd) && GetFocus() == hwnd; }));
            click(hwnd);
            ASSERT_TRUE(got(hwnd, "WM_LBUTTONUP"));
            EXPECT_EQ(clicked(hwnd), (std::vector<std::string>{"WM_LBUTTONDOWN", "WM_LBUTTONUP"}))
                << "the active window is asked nothing";
        }
        DestroyWindow(hwnd);
    }
    click_answer = 0;
    XDestroyWindow(peer(), other);
    XSync(peer(), False);
}

// Windows of programs outside the layer (plain X clients on the private Xvfb, here a second connection of
// the test): FindWindow finds them by title alone and ShowWindow shows and hides them, with and without a
// window manager; nothing is ever posted or sent to them.
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "winapi/winuser.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Another program's X connection and the windows it makes.
class OtherProgram {
public:
    OtherProgram() : display_(XOpenDisplay(test_support::xvfb_display().c_str())) {}
    ~OtherProgram() {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    Display* display() const { return display_; }

    // An unmapped top-level window, selecting its structure events; titled through WM_NAME as STRING
    // (`utf8_name` false) or _NET_WM_NAME in UTF-8 alone.
    Window make(const std::string& title, bool utf8_name = false) {
        Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 20, 20, 200, 100, 0, 0, 0);
        if (utf8_name) {
            XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                            XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        } else {
            XStoreName(display_, window, title.c_str());
        }
        XSelectInput(display_, window, StructureNotifyMask);
        XSync(display_, False);
        return window;
    }
    bool viewable(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }
    // Waits up to 10 s for the window's next event of the type.
    bool next_event(Window window, int type) {
        XEvent event;
        return test_support::wait_until(
            10000, [&] { return XCheckTypedWindowEvent(display_, window, type, &event) == True; });
    }
    // Forgets the window's events so far.
    void drain(Window window) {
        XSync(display_, False);
        XEvent event;
        while (XCheckWindowEvent(display_, window, StructureNotifyMask, &event)) {
        }
    }
    // Let go by the window manager, which takes its state (WM_STATE) away last.
    bool withdrawn(Window window) const {
        Atom state = XInternAtom(display_, "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, state, 0, 2, False, state, &type, &format, &items, &after,
                           &data);
        if (data) {
            XFree(data);
        }
        return items == 0 && !managed(window) && !viewable(window);
    }
    bool managed(Window window) const {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_),
                               XInternAtom(display_, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                               &type, &format, &items, &after, &data) == Success &&
            data) {
            const Window* windows = reinterpret_cast<const Window*>(data);
            found = std::find(windows, windows + items, window) != windows + items;
        }
        if (data) {
            XFree(data);
        }
        return found;
    }

private:
    Display* display_;
};

Window x_window_of_handle(HWND hwnd) {
    return Window(reinterpret_cast<uintptr_t>(hwnd) & 0xFFFFFFFFu);
}

class ForeignWindowX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This thread is the GUI thread, the one that finds other programs' windows.
        test_support::open_layer_display_first();
    }
    void SetUp() override {
        KTW_REQUIRE_LAYER_DISPLAY();
        ASSERT_NE(other.display(), nullptr);
    }

    OtherProgram other;
};

TEST_F(ForeignWindowX11, FoundByTitleAloneAndNeverMessaged) {
    const Window latin = other.make("Other Program");
    const Window utf8 = other.make("Fenêtre 中文", true);

    // Titles compare as FindWindow compares them: whole, ASCII letters in either case.
    HWND found = FindWindowW(nullptr, u"other PROGRAM");
    ASSERT_NE(found, nullptr);
    EXPECT_GT(reinterpret_cast<uintptr_t>(found), uintptr_t(UINT32_MAX)) << "outside the layer's handles";
    EXPECT_EQ(x_window_of_handle(found), latin);
    EXPECT_EQ(FindWindowA(nullptr, "Other Program"), found);
    HWND found_utf8 = FindWindowW(nullptr, u"Fenêtre 中文");
    ASSERT_NE(found_utf8, nullptr);
    EXPECT_EQ(x_window_of_handle(found_utf8), utf8);
    EXPECT_EQ(FindWindowW(nullptr, u"Other"), nullptr) << "a part of the title";
    EXPECT_EQ(FindWindowW(u"Other Program", u"Other Program"), nullptr) << "no window class to match";

    // No message reaches it, and it has no thread of ours.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(found, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    DWORD_PTR result = 0;
    EXPECT_FALSE(SendMessageTimeoutW(found, WM_USER, 0, 0, SMTO_NORMAL, 100, &result));
    EXPECT_EQ(GetWindowThreadProcessId(found, nullptr), 0u);

    // A window of this process, also one the layer did not make, is never taken for another program's.
    const Window own = other.make("Own Window");
    const long pid = long(getpid());
    XChangeProperty(other.display(), own, XInternAtom(other.display(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(other.display(), False);
    EXPECT_EQ(FindWindowW(nullptr, u"Own Window"), nullptr);
    // The layer's own windows come first.
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.lpszClassName = u"ktw_foreign_test";
    RegisterClassW(&window_class);
    HWND mine = CreateWindowExW(0, u"ktw_foreign_test", u"Other Program", WS_OVERLAPPED, 0, 0, 10, 10,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(FindWindowW(nullptr, u"Other Program"), mine);
    DestroyWindow(mine);

    // Gone: not found, and not shown.
    XDestroyWindow(other.display(), latin);
    XSync(other.display(), False);
    EXPECT_EQ(FindWindowW(nullptr, u"Other Program"), nullptr);
    SetLastError(0);
    EXPECT_FALSE(ShowWindow(found, SW_SHOW));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

// Without a window manager the window is mapped and unmapped; ShowWindow answers whether it was visible.
TEST_F(ForeignWindowX11, ShownAndHiddenWithoutAWindowManager) {
    const Window window = other.make("Shown By Others");
    HWND found = FindWindowA(nullptr, "Shown By Others");
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(ShowWindow(found, SW_SHOW)) << "it was hidden";
    EXPECT_TRUE(other.next_event(window, MapNotify));
    EXPECT_TRUE(other.viewable(window));
    EXPECT_TRUE(ShowWindow(found, SW_SHOWNA)) << "it was visible";
    EXPECT_TRUE(ShowWindow(found, SW_HIDE));
    EXPECT_TRUE(other.next_event(window, UnmapNotify));
    EXPECT_FALSE(other.viewable(window));
    SetLastError(0);
    EXPECT_FALSE(ShowWindow(found, SW_MAXIMIZE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(other.viewable(window));
}

// Under a window manager the window is found in its frame, and shown and hidden through the window manager:
// mapped it is managed, hidden it is withdrawn and let go.
TEST_F(ForeignWindowX11, ShownAndHiddenThroughAWindowManager) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    const Window window = other.make("Managed Elsewhere");
    XMapWindow(other.display(), window);
    XSync(other.display(), False);
    ASSERT_TRUE(
        test_support::wait_until(10000, [&] { return other.managed(window) && other.viewable(window); }));
    other.drain(window);

    HWND found = FindWindowA(nullptr, "Managed Elsewhere");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(x_window_of_handle(found), window) << "the client window, not its frame";
    EXPECT_TRUE(ShowWindow(found, SW_HIDE));
    EXPECT_TRUE(test_support::wait_until(10000, [&] { return other.withdrawn(window); }));
    EXPECT_FALSE(ShowWindow(found, SW_SHOW));
    EXPECT_TRUE(
        test_support::wait_until(10000, [&] { return other.managed(window) && other.viewable(window); }));
    // At once shown and hidden again: the window manager maps it, then lets it go.
    EXPECT_TRUE(ShowWindow(found, SW_HIDE));
    ASSERT_TRUE(test_support::wait_until(10000, [&] { return other.withdrawn(window); }));
    other.drain(window);
    ShowWindow(found, SW_SHOW);
    ShowWindow(found, SW_HIDE);
    EXPECT_TRUE(other.next_event(window, MapNotify));
    EXPECT_TRUE(other.next_event(window, UnmapNotify));
    EXPECT_TRUE(test_support::wait_until(10000, [&] { return other.withdrawn(window); }));
}

}  // namespace

// Menus on the private X server: a pop-up menu tracked in its modal loop and driven by keys (XTest) and by a
// click, the loop's notifications and message-filter hook, and the window's system menu opened by Alt+Space.
#include "winapi/processthreadsapi.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/wait.h"
#include "winapi/sysinfoapi.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/winuser.h"
#include "winapi/winuser_display.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<MSG> seen;      // what the window procedure got
std::vector<MSG> filtered;  // what the message-filter hook saw
HHOOK filter_hook = nullptr;

LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back(MSG{hwnd, message, wparam, lparam, 0, POINT{0, 0}});
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK filter_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == MSGF_MENU) {
        filtered.push_back(*reinterpret_cast<MSG*>(lparam));
    }
    return CallNextHookEx(filter_hook, code, wparam, lparam);
}

// Serves the thread's messages, keys translated, until done() or ms have passed.
void pump_until(DWORD ms, const std::function<bool()>& done) {
    test_support::wait_until(ms, done, test_support::translating_pump_turn);
}

std::vector<MSG> only(UINT message) {
    std::vector<MSG> out;
    for (const MSG& msg : seen) {
        if (msg.message == message) {
            out.push_back(msg);
        }
    }
    return out;
}

// The menu level window on the screen, as a window manager would find it; 0 when none.
Window find_menu(Display* display, XWindowAttributes* attributes) {
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes seen_attributes;
            if (std::string(name) == "KtwMenu" &&
                XGetWindowAttributes(display, children[i], &seen_attributes) &&
                seen_attributes.map_state == IsViewable) {
                found = children[i];
                *attributes = seen_attributes;
            }
            XFree(name);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

class MenuX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test_support::ensure_xvfb()) {
            return;
        }
        peer_ = XOpenDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = u"ktw_menu_test";
        registered_ = RegisterClassW(&wc) != 0;
    }
    static void TearDownTestSuite() {
        // The suite run again in the same process (--gtest_repeat) registers it again.
        if (registered_) {
            UnregisterClassW(u"ktw_menu_test", nullptr);
            registered_ = false;
        }
        if (peer_) {
            XCloseDisplay(peer_);
            peer_ = nullptr;
        }
    }

    void SetUp() override {
        KTW_REQUIRE_XVFB();
        ASSERT_NE(peer_, nullptr);
        ASSERT_TRUE(registered_);
        seen.clear();
        filtered.clear();
        hwnd_ = CreateWindowExW(0, u"ktw_menu_test", u"menu", WS_OVERLAPPEDWINDOW, 40, 30, 200, 150, nullptr,
                                nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd_, nullptr);
        ShowWindow(hwnd_, SW_SHOW);
        pump_until(3000, [] { return !only(WM_SETFOCUS).empty(); });
        ASSERT_FALSE(only(WM_SETFOCUS).empty()) << "the window never got the focus";
        filter_hook = SetWindowsHookExW(WH_MSGFILTER, filter_proc, nullptr, GetCurrentThreadId());
        ASSERT_NE(filter_hook, nullptr);
    }
    void TearDown() override {
        if (filter_hook) {
            UnhookWindowsHookEx(filter_hook);
            filter_hook = nullptr;
        }
        if (hwnd_) {
            DestroyWindow(hwnd_);
        }
    }

    // Presses and releases each key, in order, on the focused window.
    static void type(const std::vector<KeySym>& keys) {
        for (KeySym key : keys) {
            XTestFakeKeyEvent(peer_, XKeysymToKeycode(peer_, key), True, CurrentTime);
            XTestFakeKeyEvent(peer_, XKeysymToKeycode(peer_, key), False, CurrentTime);
        }
        XSync(peer_, False);
    }

    // One, separator, Two (grayed), Sub > {A, B}, Three.
    static HMENU sample_menu() {
        HMENU sub = CreatePopupMenu();
        AppendMenuW(sub, MF_STRING, 10, u"&A");
        AppendMenuW(sub, MF_STRING, 11, u"&B");
        HMENU menu = CreatePopupMenu();
        AppendMenuW(menu, MF_STRING, 1, u"&One\tCtrl+1");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING | MF_GRAYED, 2, u"&Two");
        AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"&Sub");
        AppendMenuW(menu, MF_STRING | MF_CHECKED, 3, u"T&hree");
        return menu;
    }

    static Display* peer_;
    static bool registered_;
    HWND hwnd_ = nullptr;
};

Display* MenuX11::peer_ = nullptr;
bool MenuX11::registered_ = false;

TEST_F(MenuX11, KeysMoveThroughTheMenuAndChooseOrCancel) {
    struct Case {
        const char* name;
        std::vector<KeySym> keys;
        UINT_PTR expected;
    };
    const Case cases[] = {
        {"first item", {XK_Down, XK_Return}, 1},
        {"separator skipped, grayed item not chosen", {XK_Down, XK_Down, XK_Return, XK_Escape}, 0},
        {"wraps upwards to the last", {XK_Up, XK_Return}, 3},
        {"into the sub-menu", {XK_Down, XK_Down, XK_Down, XK_Right, XK_Down, XK_Return}, 11},
        {"Escape closes only the sub-menu",
         {XK_Down, XK_Down, XK_Down, XK_Right, XK_Escape, XK_Down, XK_Return},
         3},
        {"Left closes the sub-menu",
         {XK_Down, XK_Down, XK_Down, XK_Return, XK_Left, XK_Up, XK_Up, XK_Return},
         1},
        {"mnemonic", {XK_s, XK_a}, 10},
        {"Escape cancels", {XK_Escape}, 0},
    };
    HMENU menu = sample_menu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        filtered.clear();
        type(c.keys);
        BOOL chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD, 60, 60, hwnd_, nullptr);
        EXPECT_EQ(static_cast<UINT_PTR>(chosen), c.expected);
        // The owner heard the loop start and end, and nothing of the keys.
        ASSERT_EQ(only(WM_ENTERMENULOOP).size(), 1u);
        EXPECT_EQ(only(WM_ENTERMENULOOP)[0].wParam, static_cast<WPARAM>(TRUE));
        EXPECT_EQ(only(WM_EXITMENULOOP).size(), 1u);
        EXPECT_TRUE(only(WM_KEYDOWN).empty());
        EXPECT_TRUE(only(WM_COMMAND).empty());
        // The filter hook saw every key the loop took; the last key's release may still be on its way.
        size_t downs = 0;
        for (const MSG& msg : filtered) {
            downs += msg.message == WM_KEYDOWN;
        }
        EXPECT_EQ(downs, c.keys.size());
        pump_until(500, [] { return false; });
    }
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsMenu(menu));
}

TEST_F(MenuX11, AClickChoosesAnItemAndAClickOutsideCancels) {
    HMENU menu = sample_menu();
    // Another connection plays the user: it waits for the menu to show, then clicks its row `row` (rows of
    // text are equal; the separator is thinner) or, with row -1, beside the menu.
    auto click = [](int row) {
        return std::thread([row] {
            Display* user = XOpenDisplay(nullptr);
            if (!user) {
                return;
            }
            XWindowAttributes menu_area{};
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!find_menu(user, &menu_area) && std::chrono::steady_clock::now() < deadline) {
                XSync(user, False);
            }
            int x = menu_area.x + menu_area.width / 2;
            int y = menu_area.y + menu_area.height + 20;
            if (row >= 0) {
                // Four text rows and a separator of 7 pixels inside a 1-pixel frame.
                int text_row = (menu_area.height - 2 - 7) / 4;
                int top = 1 + (row == 0 ? 0 : row == 1 ? text_row : 7 + (row - 1) * text_row);
                y = menu_area.y + top + text_row / 2;
            }
            XTestFakeMotionEvent(user, DefaultScreen(user), x, y, CurrentTime);
            XTestFakeButtonEvent(user, 1, True, CurrentTime);
            XTestFakeButtonEvent(user, 1, False, CurrentTime);
            XSync(user, False);
            // A click the menu missed would leave it open for ever: Escape then ends it, and the test
            // fails on what the menu returned instead of hanging.
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (find_menu(user, &menu_area) && std::chrono::steady_clock::now() < deadline) {
                XSync(user, False);
            }
            if (find_menu(user, &menu_area)) {
                XTestFakeKeyEvent(user, XKeysymToKeycode(user, XK_Escape), True, CurrentTime);
                XTestFakeKeyEvent(user, XKeysymToKeycode(user, XK_Escape), False, CurrentTime);
                XSync(user, False);
            }
            XCloseDisplay(user);
        });
    };

    std::thread user = click(4);  // "Three"
    BOOL tracked = TrackPopupMenu(menu, TPM_LEFTALIGN, 70, 70, 0, hwnd_, nullptr);
    user.join();
    EXPECT_TRUE(tracked);
    pump_until(2000, [] { return !only(WM_COMMAND).empty(); });
    ASSERT_EQ(only(WM_COMMAND).size(), 1u);
    EXPECT_EQ(LOWORD(only(WM_COMMAND)[0].wParam), 3);

    seen.clear();
    user = click(-1);
    EXPECT_EQ(TrackPopupMenuEx(menu, TPM_RETURNCMD, 70, 70, hwnd_, nullptr), 0);
    user.join();
    EXPECT_EQ(only(WM_EXITMENULOOP).size(), 1u);

    // The click outside goes on to the window under the pointer: another client's window below the menu
    // gets it.
    std::atomic<bool> reached{false};
    user = std::thread([&reached] {
        Display* other = XOpenDisplay(nullptr);
        if (!other) {
            return;
        }
        XWindowAttributes menu_area{};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!find_menu(other, &menu_area) && std::chrono::steady_clock::now() < deadline) {
            XSync(other, False);
        }
        Window below = XCreateSimpleWindow(other, DefaultRootWindow(other), menu_area.x,
                                           menu_area.y + menu_area.height + 10, 100, 40, 0, 0, 0xFFFFFF);
        XSelectInput(other, below, ButtonPressMask | StructureNotifyMask);
        XMapWindow(other, below);
        XEvent event;
        XWindowEvent(other, below, StructureNotifyMask, &event);  // mapped
        XTestFakeMotionEvent(other, DefaultScreen(other), menu_area.x + 50,
                             menu_area.y + menu_area.height + 30, CurrentTime);
        XTestFakeButtonEvent(other, 1, True, CurrentTime);
        XTestFakeButtonEvent(other, 1, False, CurrentTime);
        XSync(other, False);
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            reached = XCheckTypedWindowEvent(other, below, ButtonPress, &event);
            XSync(other, False);
        }
        if (find_menu(other, &menu_area)) {
            XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), True, CurrentTime);
            XTestFakeKeyEvent(other, XKeysymToKeycode(other, XK_Escape), False, CurrentTime);
        }
        XDestroyWindow(other, below);
        XCloseDisplay(other);
    });
    EXPECT_EQ(TrackPopupMenuEx(menu, TPM_RETURNCMD, 70, 70, hwnd_, nullptr), 0);
    user.join();
    EXPECT_TRUE(reached) << "the click outside the menu was lost";
    DestroyMenu(menu);
}

TEST_F(MenuX11, AltSpaceOpensTheSystemMenuAndItsCommandArrivesAsSysCommand) {
    HMENU system = GetSystemMenu(hwnd_, FALSE);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(GetSystemMenu(hwnd_, FALSE), system);  // the window keeps its copy
    ASSERT_TRUE(AppendMenuW(system, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuW(system, MF_STRING, 0x110, u"Added"));

    // Alt+Space opens it with the first row selected; Up wraps to the added command.
    XTestFakeKeyEvent(peer_, XKeysymToKeycode(peer_, XK_Alt_L), True, CurrentTime);
    type({XK_space});
    XTestFakeKeyEvent(peer_, XKeysymToKeycode(peer_, XK_Alt_L), False, CurrentTime);
    type({XK_Up, XK_Return});
    pump_until(5000, [] {
        for (const MSG& msg : only(WM_SYSCOMMAND)) {
            if (msg.wParam == 0x110) {
                return true;
            }
        }
        return false;
    });
    bool keymenu = false, added = false;
    for (const MSG& msg : only(WM_SYSCOMMAND)) {
        keymenu |= msg.wParam == SC_KEYMENU && msg.lParam == ' ';
        added |= msg.wParam == 0x110;
    }
    EXPECT_TRUE(keymenu);
    EXPECT_TRUE(added);
    ASSERT_EQ(only(WM_ENTERMENULOOP).size(), 1u);
    EXPECT_EQ(only(WM_ENTERMENULOOP)[0].wParam, static_cast<WPARAM>(FALSE));
    // The releases of Space and Alt happened inside the loop: only the filter hook saw them.
    bool space_up = false, alt_up = false;
    for (const MSG& msg : filtered) {
        space_up |= (msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP) && msg.wParam == VK_SPACE;
        alt_up |= (msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP) && msg.wParam == VK_MENU;
    }
    EXPECT_TRUE(space_up);
    EXPECT_TRUE(alt_up);

    // Reverting gives the default menu back: the added command is gone.
    EXPECT_EQ(GetSystemMenu(hwnd_, TRUE), nullptr);
    HMENU fresh = GetSystemMenu(hwnd_, FALSE);
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < GetMenuItemCount(fresh); ++i) {
        EXPECT_NE(GetMenuItemID(fresh, i), 0x110u);
    }
}

// The system menu's window commands as they stand while the menu is open, read by a message-filter hook.
struct SystemCommandStates {
    HWND window = nullptr;
    bool read = false;
    bool restore = false, move = false, size = false, minimize = false, maximize = false;
};
SystemCommandStates* reading = nullptr;

LRESULT CALLBACK read_states_proc(int code, WPARAM wparam, LPARAM lparam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lparam);
    if (code == MSGF_MENU && reading && msg->message == WM_APP && !reading->read) {
        HMENU menu = GetSystemMenu(reading->window, FALSE);
        auto enabled = [&](UINT id) { return !(GetMenuState(menu, id, MF_BYCOMMAND) & MF_GRAYED); };
        reading->restore = enabled(SC_RESTORE);
        reading->move = enabled(SC_MOVE);
        reading->size = enabled(SC_SIZE);
        reading->minimize = enabled(SC_MINIMIZE);
        reading->maximize = enabled(SC_MAXIMIZE);
        reading->read = true;
        EndMenu();
        return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Each time the system menu opens, its window commands follow the window's state and frame as Windows
// enables them, whatever they were the last time.
TEST_F(MenuX11, SystemMenuCommandsFollowTheWindowsState) {
    // One overlapped window through its states in turn, and a dialog's frame (no sizing border, no boxes).
    HWND overlapped = CreateWindowExW(0, u"ktw_menu_test", u"states", WS_OVERLAPPEDWINDOW, 60, 50, 200, 150,
                                      nullptr, nullptr, nullptr, nullptr);
    HWND dialog = CreateWindowExW(0, u"ktw_menu_test", u"dialog", WS_POPUP | WS_CAPTION | WS_SYSMENU, 90, 80,
                                  200, 150, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(overlapped, nullptr);
    ASSERT_NE(dialog, nullptr);
    struct Case {
        const char* name;
        HWND window;
        int show;
        bool restore, move, size, minimize, maximize;
    };
    const Case cases[] = {
        {"normal", overlapped, SW_SHOWNORMAL, false, true, true, true, true},
        {"maximized", overlapped, SW_MAXIMIZE, true, false, false, true, false},
        {"minimized", overlapped, SW_MINIMIZE, true, false, false, false, true},
        {"restored", overlapped, SW_RESTORE, false, true, true, true, true},
        {"dialog frame", dialog, SW_SHOWNORMAL, false, true, false, false, false},
    };
    HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, read_states_proc, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowWindow(c.window, c.show);
        SystemCommandStates states;
        states.window = c.window;
        reading = &states;
        PostMessageW(c.window, WM_SYSCOMMAND, SC_KEYMENU, ' ');
        PostMessageW(c.window, WM_APP, 0, 0);  // retrieved inside the menu's loop
        pump_until(5000, [&] { return states.read; });
        reading = nullptr;
        EXPECT_TRUE(states.read) << "the system menu never opened";
        EXPECT_EQ(c.restore, states.restore);
        EXPECT_EQ(c.move, states.move);
        EXPECT_EQ(c.size, states.size);
        EXPECT_EQ(c.minimize, states.minimize);
        EXPECT_EQ(c.maximize, states.maximize);
    }
    UnhookWindowsHookEx(hook);
    DestroyWindow(dialog);
    DestroyWindow(overlapped);
}

// The shown menu's pixels once it is drawn with its selection, read by a message-filter hook (which closes
// the menu): how many are the selection's blue and how many the selected text's white.
struct MenuLook {
    HWND window = nullptr;
    Display* peer = nullptr;
    DWORD start = 0;
    bool read = false;
    int selection = 0;
    int white = 0;
};
MenuLook* looking = nullptr;

LRESULT CALLBACK look_at_menu(int code, WPARAM wparam, LPARAM lparam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lparam);
    if (code != MSGF_MENU || !looking || msg->message != WM_APP || looking->read) {
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    XSync(test_support::layer_x11_display(), False);  // what the menu drew so far is at the server
    Display* peer = looking->peer;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(peer, DefaultRootWindow(peer), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        const bool menu = XFetchName(peer, children[i], &name) && name && std::string(name) == "KtwMenu" &&
                          XGetWindowAttributes(peer, children[i], &attributes) &&
                          attributes.map_state == IsViewable;
        if (name) {
            XFree(name);
        }
        XImage* image = menu ? XGetImage(peer, children[i], 0, 0, static_cast<unsigned>(attributes.width),
                                         static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)
                             : nullptr;
        for (int y = 0; image && y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y) & 0xFFFFFF;
                looking->selection += pixel == 0x0078D7;
                looking->white += pixel == 0xFFFFFF;
            }
        }
        if (image) {
            XDestroyImage(image);
        }
    }
    if (children) {
        XFree(children);
    }
    if (looking->selection > 0 || GetTickCount() - looking->start > 5000) {
        looking->read = true;
        EndMenu();
    } else {
        looking->white = 0;
        PostMessageW(looking->window, WM_APP, 0, 0);  // not drawn yet: looked at again
    }
    return 1;
}

// A grayed row is drawn gray where it is selected too, as Windows draws it: the system menu opened by the
// keys selects its first row, Restore, grayed while the window is neither minimized nor maximized, and white
// text on the selection would show it as a command to choose.
TEST_F(MenuX11, SelectedGrayedRowIsDrawnGray) {
    MenuLook look;
    look.window = hwnd_;
    look.peer = peer_;
    look.start = GetTickCount();
    looking = &look;
    HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, look_at_menu, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    PostMessageW(hwnd_, WM_SYSCOMMAND, SC_KEYMENU, ' ');
    PostMessageW(hwnd_, WM_APP, 0, 0);  // retrieved inside the menu's loop
    pump_until(10000, [&] { return look.read; });
    looking = nullptr;
    UnhookWindowsHookEx(hook);
    ASSERT_TRUE(look.read) << "the system menu never opened";
    ASSERT_GT(look.selection, 0) << "no row drawn selected";
    EXPECT_EQ(look.white, 0) << "the selected grayed row's text is white";
}

TEST(Menu, ItemsByCommandAndPosition) {
    HMENU sub = CreatePopupMenu();
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 5, u"Five"));
    ASSERT_TRUE(AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Sub"));
    ASSERT_TRUE(AppendMenuW(sub, MF_STRING, 7, u"Seven"));
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 4, u"Four"));
    ASSERT_TRUE(InsertMenuW(menu, 7, MF_BYCOMMAND | MF_STRING, 6, u"Six"));  // before 7, inside the sub-menu
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    EXPECT_EQ(GetMenuItemID(menu, 0), 4u);
    EXPECT_EQ(GetMenuItemID(menu, 2), static_cast<UINT>(-1));  // a sub-menu
    EXPECT_EQ(GetSubMenu(menu, 2), sub);
    EXPECT_EQ(GetMenuItemID(sub, 0), 6u);
    EXPECT_EQ(EnableMenuItem(menu, 7, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(GetMenuState(menu, 7, MF_BYCOMMAND) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(menu, 99, MF_BYCOMMAND), -1);
    EXPECT_FALSE(AppendMenuW(menu, MF_POPUP, 0x12345, u"bad"));  // not a menu
    EXPECT_FALSE(AppendMenuW(reinterpret_cast<HMENU>(0x12345), MF_STRING, 1, u"x"));
    EXPECT_TRUE(DeleteMenu(menu, 2, MF_BYPOSITION));  // the sub-menu goes with it
    EXPECT_FALSE(IsMenu(sub));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
}

}  // namespace

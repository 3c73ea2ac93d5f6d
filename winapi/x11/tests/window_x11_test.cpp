// Windows on the X display (a private Xvfb): what a window shows, keys and buttons from the server, titles,
// the close button and sizes changed from outside.
#include "winapi/testing/keyboard_layout.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "winapi/wingdi.h"
#include "winapi/winuser.h"
#include "winapi/winuser_display.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<MSG> seen;  // every message the window procedure got, sent or posted
// The key messages the window procedure got, "+" down or "-" up, the key, then "typed" when the input they
// come from carried the marker of keybd_event's caller in its extra information.
std::vector<std::string> keys_seen;
const ULONG_PTR typed_marker = 0x4321;
COLORREF fill_colour = RGB(255, 0, 0);

LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back(MSG{hwnd, message, wparam, lparam, 0, POINT{0, 0}});
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) {
        keys_seen.push_back(std::string((message == WM_KEYUP || message == WM_SYSKEYUP) ? "-" : "+") +
                            char(wparam) + (GetMessageExtraInfo() == LPARAM(typed_marker) ? " typed" : ""));
    }
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        HBRUSH brush = CreateSolidBrush(fill_colour);
        RECT client;
        GetClientRect(hwnd, &client);
        FillRect(dc, &client, brush);
        DeleteObject(brush);
        EndPaint(hwnd, &paint);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs the thread's messages for `ms`, or until `done` says so.
void pump_for(DWORD ms, const std::function<bool()>& done = nullptr) {
    test_support::wait_until(
        ms, [&] { return done && done(); }, test_support::translating_pump_turn);
}

bool saw(UINT message) {
    for (const MSG& msg : seen) {
        if (msg.message == message) {
            return true;
        }
    }
    return false;
}

bool saw(UINT message, WPARAM wparam) {
    for (const MSG& msg : seen) {
        if (msg.message == message && msg.wParam == wparam) {
            return true;
        }
    }
    return false;
}

std::vector<MSG> only(std::initializer_list<UINT> messages) {
    std::vector<MSG> out;
    for (const MSG& msg : seen) {
        for (UINT m : messages) {
            if (msg.message == m) {
                out.push_back(msg);
            }
        }
    }
    return out;
}

class WindowX11 : public ::testing::Test {
protected:
    // What fails here fails each test in SetUp: a failure in a suite's set-up would only skip them.
    static void SetUpTestSuite() {
        if (!test_support::ensure_xvfb()) {
            return;
        }
        // The test's own connection plays the user and the window manager.
        peer_ = XOpenDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = u"ktw_x11_test";
        registered_ = RegisterClassW(&wc) != 0;
    }
    static void TearDownTestSuite() {
        // The suite run again in the same process (--gtest_repeat) registers it again.
        if (registered_) {
            UnregisterClassW(u"ktw_x11_test", nullptr);
            registered_ = false;
        }
        if (peer_) {
            XCloseDisplay(peer_);
            peer_ = nullptr;
        }
    }

    void SetUp() override {
        KTW_REQUIRE_XVFB();
        ASSERT_NE(peer_, nullptr) << "no second connection to the private X server";
        ASSERT_TRUE(registered_);
        seen.clear();
    }

    // A shown window at (x, y), painted and focused.
    HWND show_window(const char16_t* title, int x = 40, int y = 30) {
        HWND hwnd = CreateWindowExW(0, u"ktw_x11_test", title, WS_OVERLAPPEDWINDOW, x, y, 120, 80, nullptr,
                                    nullptr, nullptr, nullptr);
        EXPECT_NE(hwnd, nullptr);
        ShowWindow(hwnd, SW_SHOW);
        pump_for(3000, [] { return saw(WM_PAINT) && saw(WM_SETFOCUS); });
        return hwnd;
    }

    // The X window whose title (WM_NAME read as UTF-8) is `title`, found the way a window manager would.
    static Window find_x_window(const char* title) {
        Window root_return, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        XQueryTree(peer_, DefaultRootWindow(peer_), &root_return, &parent, &children, &count);
        for (unsigned i = 0; i < count && !found; ++i) {
            XTextProperty name{};
            char** list = nullptr;
            int strings = 0;
            if (XGetWMName(peer_, children[i], &name) &&
                Xutf8TextPropertyToTextList(peer_, &name, &list, &strings) == Success && strings == 1 &&
                std::string(list[0]) == title) {
                found = children[i];
            }
            if (list) {
                XFreeStringList(list);
            }
            if (name.value) {
                XFree(name.value);
            }
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

    static unsigned long root_pixel(int x, int y) {
        XImage* image = XGetImage(peer_, DefaultRootWindow(peer_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            return 0xDEADBEEF;
        }
        unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    static void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(peer_, XKeysymToKeycode(peer_, symbol), down ? True : False, CurrentTime);
        XSync(peer_, False);
    }

    // Everything the X server sent the layer so far is handled, and what it queued has run.
    static void settle() { test_support::layer_settle(); }

    // The test as the window manager: it activates a window as one does, naming it on the root.
    static void activate(Window window) {
        const Window root = DefaultRootWindow(peer_);
        XChangeProperty(peer_, root, XInternAtom(peer_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
        XSetInputFocus(peer_, window, RevertToParent, CurrentTime);
        XSync(peer_, False);
    }

    // A shown, focused window of ours, and another client's window mapped beside it, which the test as the
    // window manager activates (activate). Both go with the scene, and the root then names no active window.
    class BesideAnother {
    public:
        BesideAnother(WindowX11& test, const char16_t* title)
            : hwnd(test.show_window(title)),
              x_window(test_support::layer_x11_window(hwnd)),
              other(XCreateSimpleWindow(peer_, DefaultRootWindow(peer_), 300, 300, 60, 40, 0, 0, 0)) {
            XMapWindow(peer_, other);
        }
        ~BesideAnother() {
            XDestroyWindow(peer_, other);
            XDeleteProperty(peer_, DefaultRootWindow(peer_), XInternAtom(peer_, "_NET_ACTIVE_WINDOW", False));
            XSync(peer_, False);
            DestroyWindow(hwnd);
        }
        BesideAnother(const BesideAnother&) = delete;
        BesideAnother& operator=(const BesideAnother&) = delete;

        const HWND hwnd;
        const Window x_window;
        const Window other;
    };

    // The window that has the X focus.
    static Window focus() {
        Window focused = 0;
        int revert;
        XGetInputFocus(peer_, &focused, &revert);
        return focused;
    }

    static Display* peer_;
    static bool registered_;
};

Display* WindowX11::peer_ = nullptr;
bool WindowX11::registered_ = false;

TEST_F(WindowX11, PaintedPixelsReachTheScreen) {
    fill_colour = RGB(255, 0, 0);
    HWND hwnd = show_window(u"paint");
    ASSERT_TRUE(saw(WM_PAINT));
    EXPECT_EQ(root_pixel(40 + 10, 30 + 10), 0xFF0000u);
    EXPECT_EQ(root_pixel(40 + 119, 30 + 79), 0xFF0000u);

    // A new colour appears after invalidation, through WM_PAINT again.
    fill_colour = RGB(0, 0x80, 0xFF);
    seen.clear();
    InvalidateRect(hwnd, nullptr, FALSE);
    UpdateWindow(hwnd);
    pump_for(500);
    EXPECT_EQ(root_pixel(40 + 60, 30 + 40), 0x0080FFu);
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, KeysCarryScanCodesAndTransitionBits) {
    HWND hwnd = show_window(u"keys");
    ASSERT_EQ(GetFocus(), hwnd);
    seen.clear();
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Control_R, true);
    key(XK_Control_R, false);
    key(XK_Shift_R, true);
    key(XK_Shift_R, false);
    pump_for(2000, [] { return only({WM_KEYDOWN, WM_KEYUP}).size() >= 6; });
    std::vector<MSG> keys = only({WM_KEYDOWN, WM_KEYUP});
    ASSERT_EQ(keys.size(), 6u);
    struct Expected {
        UINT message;
        WPARAM vk;
        LPARAM lparam;
    };
    const Expected expected[] = {
        {WM_KEYDOWN, 'A', 0x001E0001},        {WM_KEYUP, 'A', 0xC01E0001},
        {WM_KEYDOWN, VK_CONTROL, 0x011D0001}, {WM_KEYUP, VK_CONTROL, 0xC11D0001},
        {WM_KEYDOWN, VK_SHIFT, 0x00360001},   {WM_KEYUP, VK_SHIFT, 0xC0360001},  // right Shift: not extended
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].message, expected[i].message);
        EXPECT_EQ(keys[i].wParam, expected[i].vk);
        EXPECT_EQ(static_cast<DWORD>(keys[i].lParam), static_cast<DWORD>(expected[i].lparam));
    }
    EXPECT_EQ(GetKeyState(VK_CONTROL) & 0x8000, 0);
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, AltMakesSystemKeysAndAltF4Closes) {
    HWND hwnd = show_window(u"alt");
    seen.clear();
    key(XK_Alt_L, true);
    key(XK_F4, true);
    pump_for(2000, [hwnd] { return !IsWindow(hwnd); });
    std::vector<MSG> keys = only({WM_SYSKEYDOWN, WM_KEYDOWN});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].message, static_cast<UINT>(WM_SYSKEYDOWN));
    EXPECT_EQ(keys[0].wParam, static_cast<WPARAM>(VK_MENU));
    EXPECT_EQ(keys[1].message, static_cast<UINT>(WM_SYSKEYDOWN));
    EXPECT_EQ(keys[1].wParam, static_cast<WPARAM>(VK_F4));
    EXPECT_TRUE(keys[1].lParam & (1 << 29));  // Alt held
    EXPECT_FALSE(IsWindow(hwnd));
    key(XK_F4, false);
    key(XK_Alt_L, false);
}

// The hook reads the event's key as it was before the event (GetAsyncKeyState), as on Windows, where the
// system notes the key only after the hooks: a new press finds it up, a held key's repeats and its release
// find it down, also when the events are read together (the layer has noted all of them before the first
// hook).
TEST_F(WindowX11, LowLevelHookSeesKeysFirstAndCanSwallowThem) {
    struct Hooked {
        KBDLLHOOKSTRUCT info;
        bool key_was_down;
        bool control_was_down;
    };
    static std::vector<Hooked> hooked;
    hooked.clear();
    HHOOK hook = SetWindowsHookExW(
        WH_KEYBOARD_LL,
        [](int code, WPARAM message, LPARAM lparam) -> LRESULT {
            auto* info = reinterpret_cast<KBDLLHOOKSTRUCT*>(lparam);
            hooked.push_back({*info, (GetAsyncKeyState(int(info->vkCode)) & 0x8000) != 0,
                              (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0});
            return info->vkCode == 'B' ? 1 : CallNextHookEx(nullptr, code, message, lparam);
        },
        nullptr, 0);
    ASSERT_NE(hook, nullptr);
    HWND hwnd = show_window(u"hook");
    seen.clear();
    XAutoRepeatOn(peer_);
    key(XK_b, true);
    // Held until the server repeats it.
    pump_for(20000, [] { return hooked.size() >= 2; });
    key(XK_b, false);
    key(XK_Control_L, true);
    key(XK_Control_L, false);
    pump_for(2000, [] { return only({WM_KEYUP}).size() >= 1; });
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    ASSERT_GE(hooked.size(), 5u);
    const size_t release = hooked.size() - 3;
    EXPECT_EQ(hooked[0].info.vkCode, static_cast<DWORD>('B'));
    EXPECT_EQ(hooked[0].info.scanCode, 0x30u);
    EXPECT_EQ(hooked[release].info.flags & LLKHF_UP, static_cast<DWORD>(LLKHF_UP));
    // The hook gets the sided code.
    EXPECT_EQ(hooked[release + 1].info.vkCode, static_cast<DWORD>(VK_LCONTROL));
    for (size_t i = 0; i < hooked.size(); ++i) {
        SCOPED_TRACE(i);
        // Down before: the repeats and the release of B, the release of Control.
        const bool key_before = (i > 0 && i <= release) || i == release + 2;
        EXPECT_EQ(hooked[i].key_was_down, key_before);
        EXPECT_EQ(hooked[i].control_was_down, i == release + 2);
    }
    EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0) << "after the hooks, the key's own state";
    std::vector<MSG> keys = only({WM_KEYDOWN, WM_KEYUP});
    ASSERT_EQ(keys.size(), 2u);  // 'B' was swallowed
    EXPECT_EQ(keys[0].wParam, static_cast<WPARAM>(VK_CONTROL));
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, KeybdEventTypesThroughTheHookWithTheCallersRecord) {
    static std::vector<std::pair<WPARAM, KBDLLHOOKSTRUCT>> hooked;
    hooked.clear();
    HHOOK hook = SetWindowsHookExW(
        WH_KEYBOARD_LL,
        [](int code, WPARAM message, LPARAM lparam) -> LRESULT {
            hooked.emplace_back(message, *reinterpret_cast<KBDLLHOOKSTRUCT*>(lparam));
            return CallNextHookEx(nullptr, code, message, lparam);
        },
        nullptr, 0);
    ASSERT_NE(hook, nullptr);
    HWND hwnd = show_window(u"inject");
    ASSERT_EQ(GetFocus(), hwnd);
    seen.clear();
    struct Case {
        BYTE vk;
        BYTE scan;
        DWORD flags;
        ULONG_PTR extra;
        DWORD hook_vk;
        DWORD hook_flags;
        WPARAM message_vk;  // 0: no window gets it
        DWORD lparam;
    };
    const DWORD up = LLKHF_UP, ext = LLKHF_EXTENDED, injected = LLKHF_INJECTED;
    const Case cases[] = {
        {VK_LWIN, 0x5B, KEYEVENTF_EXTENDEDKEY, 0x4321DCBA, VK_LWIN, injected | ext, VK_LWIN, 0x015B0001},
        // Win+L is the system's: the hooks see it, no window does.
        {'L', 0x26, 0, 0x4321DCBA, 'L', injected, 0, 0},
        {'L', 0x26, KEYEVENTF_KEYUP, 0x4321DCBA, 'L', injected | up, 0, 0},
        {VK_LWIN, 0x5B, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0x4321DCBA, VK_LWIN, injected | ext | up,
         VK_LWIN, 0xC15B0001},
        // The extended flag picks the navigation Home over the keypad's; the key's own scan code is not
        // needed.
        {VK_HOME, 0x47, KEYEVENTF_EXTENDEDKEY, 7, VK_HOME, injected | ext, VK_HOME, 0x01470001},
        {VK_HOME, 0x47, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 7, VK_HOME, injected | ext | up, VK_HOME,
         0xC1470001},
        // By scan code: the keypad's Enter; the hook names the key.
        {0, 0x1C, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY, 9, VK_RETURN, injected | ext, VK_RETURN,
         0x011C0001},
        {0, 0x1C, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 9, VK_RETURN,
         injected | ext | up, VK_RETURN, 0xC11C0001},
    };
    for (const Case& c : cases) {
        keybd_event(c.vk, c.scan, c.flags, c.extra);
    }
    keybd_event(0, 0, KEYEVENTF_UNICODE, 5);  // not offered: nothing arrives
    // A key of the user's afterwards is neither injected nor marked.
    key(XK_b, true);
    key(XK_b, false);
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    const size_t to_window = 6;
    // The user's 'B' comes last: once its release is in, so is everything before it.
    pump_for(3000, [] { return saw(WM_KEYUP, 'B'); });
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    std::vector<MSG> keys = only({WM_KEYDOWN, WM_KEYUP});
    ASSERT_EQ(count + 2, hooked.size());
    ASSERT_EQ(to_window + 2, keys.size());
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        const UINT message = (c.flags & KEYEVENTF_KEYUP) ? WM_KEYUP : WM_KEYDOWN;
        EXPECT_EQ(message, hooked[i].first);
        EXPECT_EQ(c.hook_vk, hooked[i].second.vkCode);
        EXPECT_EQ(DWORD(c.scan), hooked[i].second.scanCode);
        EXPECT_EQ(c.hook_flags, hooked[i].second.flags);
        EXPECT_EQ(c.extra, hooked[i].second.dwExtraInfo);
        if (!c.message_vk) {
            continue;
        }
        EXPECT_EQ(message, keys[k].message);
        EXPECT_EQ(c.message_vk, keys[k].wParam);
        EXPECT_EQ(c.lparam, DWORD(keys[k].lParam));
        ++k;
    }
    for (size_t i = count; i < count + 2; ++i) {
        EXPECT_EQ(DWORD('B'), keys[i - count + to_window].wParam);
        EXPECT_EQ(DWORD('B'), hooked[i].second.vkCode);
        EXPECT_EQ(0u, hooked[i].second.flags & LLKHF_INJECTED);
        EXPECT_EQ(0u, hooked[i].second.dwExtraInfo);
    }
    DestroyWindow(hwnd);
}

// Typed keys become the characters of the server's layout (German here: its dead accents and AltGr), once
// through TranslateMessage's WM_CHAR and once through ToUnicode in the window procedure, and a dead key is
// composed only once by the two.
TEST_F(WindowX11, TypedKeysGiveTheLayoutsCharacters) {
    KTW_REQUIRE_PROGRAM("setxkbmap");
    struct Typed {
        std::vector<std::pair<UINT, WPARAM>> messages;  // WM_CHAR, WM_SYSCHAR, WM_DEADCHAR with their unit
        std::u16string text;                            // what ToUnicode gave on each key-down
    };
    static Typed typed;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
        switch (message) {
            case WM_CHAR:
            case WM_SYSCHAR:
            case WM_DEADCHAR:
            case WM_SYSDEADCHAR:
                typed.messages.emplace_back(message, wparam);
                return 0;
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN: {
                BYTE state[256];
                GetKeyboardState(state);
                WCHAR text[10];
                int count = ToUnicode(UINT(wparam), UINT(lparam >> 16) & 0xFF, state, text, 10, 0);
                typed.text.append(text, text + (count < 0 ? 0 : count));
                return 0;
            }
            default:
                return recording_proc(hwnd, message, wparam, lparam);
        }
    };
    wc.lpszClassName = u"ktw_x11_text_test";
    RegisterClassW(&wc);
    // The keys by their place on a US keyboard, before the layout changes.
    auto code = [](KeySym us) { return XKeysymToKeycode(peer_, us); };
    const KeyCode y = code(XK_y), two = code(XK_2), q = code(XK_q), e = code(XK_e), a = code(XK_a),
                  equal = code(XK_equal), grave = code(XK_grave), shift = code(XK_Shift_L),
                  alt = code(XK_Alt_L), altgr = code(XK_Alt_R), control = code(XK_Control_L);
    test_support::KeyboardLayout german("de");
    ASSERT_EQ(0, german.status());
    HWND hwnd = CreateWindowExW(0, u"ktw_x11_text_test", u"text", WS_OVERLAPPEDWINDOW, 40, 30, 120, 80,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
    ASSERT_EQ(GetFocus(), hwnd);
    const UINT C = WM_CHAR, S = WM_SYSCHAR, D = WM_DEADCHAR;
    struct Case {
        const char* name;
        std::vector<KeyCode> held;  // pressed in order before the key, released after it
        std::vector<KeyCode> keys;  // typed one after another
        std::vector<std::pair<UINT, WPARAM>> messages;
        std::u16string text;
    };
    const Case cases[] = {
        {"the layout's letter", {}, {y}, {{C, 'z'}}, u"z"},
        {"shifted digit", {shift}, {two}, {{C, '"'}}, u"\""},
        {"AltGr", {altgr}, {q, e}, {{C, '@'}, {C, 0x20AC}}, u"@\u20AC"},
        {"dead acute and e", {}, {equal, e}, {{D, 0xB4}, {C, 0xE9}}, u"\u00E9"},
        {"dead circumflex and a", {}, {grave, a}, {{D, '^'}, {C, 0xE2}}, u"\u00E2"},
        {"dead acute and q do not compose", {}, {equal, q}, {{D, 0xB4}, {C, 0xB4}, {C, 'q'}}, u"\u00B4q"},
        {"Control makes control characters", {control}, {a}, {{C, 0x01}}, u"\x01"},
        {"Alt makes system characters", {alt}, {a}, {{S, 'a'}}, u"a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typed = Typed{};
        seen.clear();
        test_support::type_keys(peer_, c.held, c.keys);
        const size_t ups = c.keys.size() + c.held.size();
        // A key-down's characters are dispatched right after it, so they are all in by the last release.
        pump_for(3000, [&] { return only({WM_KEYUP, WM_SYSKEYUP}).size() >= ups; });
        EXPECT_EQ(c.messages, typed.messages);
        EXPECT_EQ(c.text, typed.text);
    }

    // A Control let go while another client had the focus is up again for the window once it has the focus
    // back: 'a' is a letter, not Control+A.
    typed = Typed{};
    Window x_window = find_x_window("text");
    XTestFakeKeyEvent(peer_, control, True, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [] { return GetKeyState(VK_CONTROL) < 0; });
    XSetInputFocus(peer_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    XTestFakeKeyEvent(peer_, control, False, CurrentTime);
    XSetInputFocus(peer_, x_window, RevertToParent, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
    test_support::type_keys(peer_, {}, {a});
    pump_for(3000, [] { return !typed.messages.empty(); });
    EXPECT_EQ((std::vector<std::pair<UINT, WPARAM>>{{C, 'a'}}), typed.messages);

    DestroyWindow(hwnd);
}

// keybd_event types for the desktop even while a window of ours holds the keyboard: a key nobody else binds
// reaches our window, which holds the keyboard again after it; a key the window manager binds (another
// client's passive grab) reaches the window manager.
TEST_F(WindowX11, KeybdEventTypesForTheDesktopPastOurKeyboardGrab) {
    HWND hwnd = show_window(u"grabbing");
    ASSERT_EQ(GetFocus(), hwnd);
    ASSERT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
    auto peer_can_grab = [] {
        int status =
            XGrabKeyboard(peer_, DefaultRootWindow(peer_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) {
            XUngrabKeyboard(peer_, CurrentTime);
        }
        XSync(peer_, False);
        return status == GrabSuccess;
    };
    seen.clear();
    keybd_event('B', 0x30, 0, 0);
    keybd_event('B', 0x30, KEYEVENTF_KEYUP, 0);
    pump_for(3000, [] { return only({WM_KEYUP}).size() >= 1; });
    EXPECT_EQ(1u, only({WM_KEYDOWN}).size());
    EXPECT_FALSE(peer_can_grab()) << "our window did not take the keyboard again";

    // The window manager binds Win+L.
    const KeyCode l = XKeysymToKeycode(peer_, XK_l);
    const unsigned super = test_support::bind_super_l(peer_);
    ASSERT_NE(0u, super);
    keybd_event(VK_LWIN, 0x5B, KEYEVENTF_EXTENDEDKEY, 0);
    keybd_event('L', 0x26, 0, 0);
    keybd_event('L', 0x26, KEYEVENTF_KEYUP, 0);
    keybd_event(VK_LWIN, 0x5B, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
    XEvent event{};
    bool bound = test_support::wait_until(
        3000, [&] { return XCheckTypedEvent(peer_, KeyPress, &event) && event.xkey.keycode == l; },
        test_support::translating_pump_turn);
    EXPECT_TRUE(bound) << "the window manager's binding never saw Win+L";
    XUngrabKey(peer_, l, super, DefaultRootWindow(peer_));
    KtwGrabKeyboard(hwnd, FALSE);
    XSync(peer_, False);
    DestroyWindow(hwnd);
}

// The window procedure of a window whose system menu must not open: its requests are recorded only.
LRESULT CALLBACK menu_request_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SYSCOMMAND) {
        seen.push_back(MSG{hwnd, message, wparam, lparam, 0, POINT{0, 0}});
        return 0;
    }
    return recording_proc(hwnd, message, wparam, lparam);
}

// The keys down when the focus comes are those at that point of the events, not those of the moment the
// window reads them: Ctrl+Alt held before the focus came and a Space after it ask for the system menu,
// however late the window reads it all, and the Space is no key of the window's.
TEST_F(WindowX11, KeysDownWhenTheFocusCameAreThoseOfThatPointOfTheEvents) {
    HWND hwnd = show_window(u"chord");
    ASSERT_EQ(GetFocus(), hwnd);
    const Window x_window = find_x_window("chord");
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(menu_request_proc));
    XSetInputFocus(peer_, None, RevertToNone, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    seen.clear();
    // All of it is over before the window reads any of it.
    test_support::menu_chord_across_focus(peer_, x_window);
    pump_for(3000,
             [] { return saw(WM_SYSCOMMAND) || saw(WM_KEYDOWN, VK_SPACE) || saw(WM_SYSKEYDOWN, VK_SPACE); });
    EXPECT_TRUE(saw(WM_SYSCOMMAND, SC_KEYMENU));
    EXPECT_FALSE(saw(WM_KEYDOWN, VK_SPACE) || saw(WM_SYSKEYDOWN, VK_SPACE));
    DestroyWindow(hwnd);
}

// Whether the peer can take the keyboard (let go at once when it could).
bool peer_can_grab(Display* peer) {
    const int status =
        XGrabKeyboard(peer, DefaultRootWindow(peer), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(peer, CurrentTime);
    }
    XSync(peer, False);
    return status == GrabSuccess;
}

// A window that holds the keyboard while it has the focus gives it back when the focus goes elsewhere, also
// while its thread runs no messages (as Windows passes over a keyboard hook that does not answer); it takes
// it again only once its thread runs and it has the focus again. A refusal tells another client's grab
// (ERROR_BUSY) from a window without the focus (ERROR_NOT_READY).
TEST_F(WindowX11, KeyboardHeldWhileFocusedComesBackWhileTheThreadDoesNotAnswer) {
    HWND hwnd = show_window(u"holding");
    ASSERT_EQ(GetFocus(), hwnd);
    const Window x_window = find_x_window("holding");
    ASSERT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
    ASSERT_FALSE(peer_can_grab(peer_));

    // No messages run from here: the focus goes to another client's place.
    XSetInputFocus(peer_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(peer_, False);
    EXPECT_TRUE(test_support::wait_until(10000, [this] { return peer_can_grab(peer_); }))
        << "the keyboard stayed with a thread that does not answer";

    // Running again without the focus, the window leaves the keyboard alone.
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    EXPECT_TRUE(peer_can_grab(peer_));
    // With the focus back it holds it again.
    XSetInputFocus(peer_, x_window, RevertToParent, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [] { return !peer_can_grab(peer_); });
    EXPECT_FALSE(peer_can_grab(peer_)) << "not taken again with the focus";
    // Another client holding it when the window would take it: refused as held elsewhere.
    KtwGrabKeyboard(hwnd, FALSE);
    ASSERT_EQ(GrabSuccess, XGrabKeyboard(peer_, DefaultRootWindow(peer_), False, GrabModeAsync, GrabModeAsync,
                                         CurrentTime));
    XSync(peer_, False);
    EXPECT_FALSE(KtwGrabKeyboard(hwnd, TRUE));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    KtwGrabKeyboard(hwnd, FALSE);
    XUngrabKeyboard(peer_, CurrentTime);
    XSync(peer_, False);
    // Without the focus, the window cannot take it: not ready for it.
    XSetInputFocus(peer_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    KtwGrabKeyboard(hwnd, FALSE);
    EXPECT_FALSE(KtwGrabKeyboard(hwnd, TRUE));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    EXPECT_TRUE(peer_can_grab(peer_));
    KtwGrabKeyboard(hwnd, FALSE);
    DestroyWindow(hwnd);
}

// The window asked for the keyboard before it had the focus (shown again, the window manager still to give it
// back), and another client took the keyboard as the focus came, before the layer read either: the window
// keeps the focus, the program hears that the keyboard is held elsewhere when it asks again (the session
// warns of that), and the window holds the keyboard once the other client lets go.
TEST_F(WindowX11, KeyboardTakenElsewhereAsTheFocusComesLeavesTheWindowActive) {
    HWND hwnd = show_window(u"asking");
    const Window x_window = find_x_window("asking");
    XSetInputFocus(peer_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    ASSERT_NE(GetFocus(), hwnd);
    EXPECT_FALSE(KtwGrabKeyboard(hwnd, TRUE));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    XSetInputFocus(peer_, x_window, RevertToParent, CurrentTime);
    ASSERT_EQ(GrabSuccess, XGrabKeyboard(peer_, DefaultRootWindow(peer_), False, GrabModeAsync, GrabModeAsync,
                                         CurrentTime));
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
    settle();
    EXPECT_EQ(GetFocus(), hwnd) << "deactivated by the other client's grab";
    EXPECT_FALSE(KtwGrabKeyboard(hwnd, TRUE));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    XUngrabKeyboard(peer_, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [] { return !peer_can_grab(peer_); });
    EXPECT_FALSE(peer_can_grab(peer_)) << "not taken once the other client let go";
    EXPECT_EQ(GetFocus(), hwnd);
    EXPECT_TRUE(KtwGrabKeyboard(hwnd, TRUE));
    KtwGrabKeyboard(hwnd, FALSE);
    DestroyWindow(hwnd);
}

// A grab on a window that went away (destroyed by another client) fails, though Xlib reports such a grab as
// done: the keyboard is not held.
TEST_F(WindowX11, KeyboardGrabOnAWindowGoneFails) {
    HWND hwnd = show_window(u"going");
    XDestroyWindow(peer_, find_x_window("going"));
    XSync(peer_, False);
    EXPECT_FALSE(KtwGrabKeyboard(hwnd, KTW_GRAB_ALWAYS));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    EXPECT_TRUE(peer_can_grab(peer_));
    DestroyWindow(hwnd);
}

// keybd_event of a key the person holds types it once the person lets go (the server makes no new press of a
// key that is down); the hook sees the person's key as the person's and the typed one with its marker, and so
// does the window procedure (GetMessageExtraInfo). A typed key that reached no window of ours leaves no mark
// on the person's next press of it.
TEST_F(WindowX11, KeybdEventTypesAHeldKeyAfterThePersonsAndMarksOnlyItsOwn) {
    static std::vector<KBDLLHOOKSTRUCT> hooked;
    hooked.clear();
    HHOOK hook = SetWindowsHookExW(
        WH_KEYBOARD_LL,
        [](int code, WPARAM message, LPARAM lparam) -> LRESULT {
            if (code == HC_ACTION) {
                hooked.push_back(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam));
            }
            return CallNextHookEx(nullptr, code, message, lparam);
        },
        nullptr, 0);
    ASSERT_NE(nullptr, hook);
    HWND hwnd = show_window(u"typing");
    ASSERT_EQ(GetFocus(), hwnd);
    const ULONG_PTR marker = typed_marker;
    keys_seen.clear();
    auto b_events = [] {
        std::vector<std::string> out;
        for (const KBDLLHOOKSTRUCT& event : hooked) {
            if (event.vkCode == 'B') {
                out.push_back(
                    std::string((event.flags & LLKHF_UP) ? "-" : "+") +
                    (event.dwExtraInfo == marker && (event.flags & LLKHF_INJECTED) ? "typed" : "person"));
            }
        }
        return out;
    };

    key(XK_b, true);
    pump_for(3000, [&] { return b_events().size() >= 1; });
    keybd_event('B', 0x30, 0, marker);
    keybd_event('B', 0x30, KEYEVENTF_KEYUP, marker);
    key(XK_b, false);
    pump_for(3000, [&] { return b_events().size() >= 4; });
    EXPECT_EQ((std::vector<std::string>{"+person", "-person", "+typed", "-typed"}), b_events());
    // The window procedure tells them apart too.
    pump_for(3000, [&] { return keys_seen.size() >= 4; });
    EXPECT_EQ((std::vector<std::string>{"+B", "-B", "+B typed", "-B typed"}), keys_seen);

    // Typed while no window has the focus: it reaches nobody.
    XSetInputFocus(peer_, None, RevertToNone, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() != hwnd; });
    keybd_event('B', 0x30, 0, marker);
    keybd_event('B', 0x30, KEYEVENTF_KEYUP, marker);
    XSetInputFocus(peer_, find_x_window("typing"), RevertToParent, CurrentTime);
    XSync(peer_, False);
    pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
    hooked.clear();
    key(XK_b, true);
    key(XK_b, false);
    pump_for(3000, [&] { return b_events().size() >= 2; });
    EXPECT_EQ((std::vector<std::string>{"+person", "-person"}), b_events());
    UnhookWindowsHookEx(hook);
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, ButtonsAndWheelBecomeMouseMessages) {
    HWND hwnd = show_window(u"mouse", 100, 100);
    seen.clear();
    XTestFakeMotionEvent(peer_, DefaultScreen(peer_), 110, 120, CurrentTime);
    XTestFakeButtonEvent(peer_, 1, True, CurrentTime);
    XTestFakeButtonEvent(peer_, 1, False, CurrentTime);
    XTestFakeButtonEvent(peer_, 4, True, CurrentTime);
    XTestFakeButtonEvent(peer_, 4, False, CurrentTime);
    XSync(peer_, False);
    pump_for(2000, [] { return saw(WM_MOUSEWHEEL); });
    std::vector<MSG> mouse = only({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEWHEEL});
    ASSERT_EQ(mouse.size(), 3u);
    EXPECT_EQ(mouse[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(mouse[0].wParam, static_cast<WPARAM>(MK_LBUTTON));
    EXPECT_EQ(GET_X_LPARAM(mouse[0].lParam), 10);  // client coordinates
    EXPECT_EQ(GET_Y_LPARAM(mouse[0].lParam), 20);
    EXPECT_EQ(mouse[1].wParam, 0u);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(mouse[2].wParam), WHEEL_DELTA);
    EXPECT_EQ(GET_X_LPARAM(mouse[2].lParam), 110);  // the wheel reports screen coordinates
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, CaptureKeepsTheMouseAndLeavingIsReportedOnce) {
    HWND hwnd = show_window(u"capture", 100, 100);
    XTestFakeMotionEvent(peer_, DefaultScreen(peer_), 150, 150, CurrentTime);
    XSync(peer_, False);
    pump_for(1000, [] { return saw(WM_MOUSEMOVE); });
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, HOVER_DEFAULT};
    ASSERT_TRUE(TrackMouseEvent(&track));
    seen.clear();
    XTestFakeMotionEvent(peer_, DefaultScreen(peer_), 400, 400, CurrentTime);
    XTestFakeMotionEvent(peer_, DefaultScreen(peer_), 150, 150, CurrentTime);
    XTestFakeMotionEvent(peer_, DefaultScreen(peer_), 410, 410, CurrentTime);
    XSync(peer_, False);
    pump_for(500);
    EXPECT_EQ(only({WM_MOUSELEAVE}).size(), 1u);  // tracking ends with the first leave

    // Outside the window, the captured window still gets the click, in its own client coordinates.
    EXPECT_EQ(SetCapture(hwnd), nullptr);
    EXPECT_EQ(GetCapture(), hwnd);
    seen.clear();
    XTestFakeButtonEvent(peer_, 3, True, CurrentTime);
    XTestFakeButtonEvent(peer_, 3, False, CurrentTime);
    XSync(peer_, False);
    pump_for(2000, [] { return saw(WM_RBUTTONUP); });
    std::vector<MSG> clicks = only({WM_RBUTTONDOWN});
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].hwnd, hwnd);
    EXPECT_EQ(GET_X_LPARAM(clicks[0].lParam), 310);
    EXPECT_EQ(GET_Y_LPARAM(clicks[0].lParam), 310);
    seen.clear();
    EXPECT_TRUE(ReleaseCapture());
    EXPECT_TRUE(saw(WM_CAPTURECHANGED));
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, ApplicationActivationReachesHiddenTopLevelWindows) {
    HWND hidden =
        CreateWindowExW(0, u"ktw_x11_test", u"platform", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND shown = show_window(u"activation");
    // Focus moves to a window of no application (the root): the application is deactivated.
    seen.clear();
    XSetInputFocus(peer_, DefaultRootWindow(peer_), RevertToNone, CurrentTime);
    XSync(peer_, False);
    pump_for(2000, [] { return saw(WM_ACTIVATEAPP); });
    std::vector<MSG> app = only({WM_ACTIVATEAPP});
    ASSERT_EQ(app.size(), 2u);
    EXPECT_EQ(app[0].wParam, static_cast<WPARAM>(FALSE));
    EXPECT_TRUE((app[0].hwnd == hidden) != (app[1].hwnd == hidden));
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(only({WM_KILLFOCUS}).size(), 1u);
    DestroyWindow(shown);
    DestroyWindow(hidden);
}

// The program hides its focused window and shows it again (leaving full screen does so), and the window
// manager gives the focus back only after the window heard of the loss, maybe after giving it to another
// window as ours went: the window is not deactivated and activated again meanwhile, as on Windows, where the
// show activates it again at once. A key let go while the focus was away is let go in the window once the
// focus is back. A real loss afterwards is judged when it is read, without waiting for the window manager:
// the focus leaving once it was back, or another window activated (the person's click on it) while it was
// not yet back.
TEST_F(WindowX11, FocusGivenBackAfterTheProgramsOwnHideAndShowIsNoLoss) {
    const BesideAnother scene(*this, u"hidden and shown");
    const HWND hwnd = scene.hwnd;
    const Window x_window = scene.x_window;
    const Window other = scene.other;
    ASSERT_NE(x_window, 0u);
    for (bool came_back : {true, false}) {
        SCOPED_TRACE(came_back ? "the focus leaving once back" : "another window activated before");
        activate(x_window);
        pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
        ASSERT_EQ(GetFocus(), hwnd);
        seen.clear();
        ShowWindow(hwnd, SW_HIDE);
        ShowWindow(hwnd, SW_SHOWNA);
        settle();
        if (came_back) {
            activate(x_window);
            settle();
        }
        activate(other);
        settle();
        EXPECT_EQ(only({WM_KILLFOCUS}).size(), 1u) << "the loss not judged when read";
        EXPECT_EQ(GetFocus(), nullptr);
    }

    activate(x_window);
    pump_for(3000, [hwnd] { return GetFocus() == hwnd; });
    key(XK_a, true);
    pump_for(3000, [] { return saw(WM_KEYDOWN, 'A'); });
    seen.clear();
    ShowWindow(hwnd, SW_HIDE);  // the X focus goes back to the root
    XSync(test_support::layer_x11_display(), False);
    activate(other);  // the window manager's own choice as ours went
    ShowWindow(hwnd, SW_SHOWNA);
    settle();
    key(XK_a, false);    // elsewhere
    activate(x_window);  // slow to give the focus back
    pump_for(3000, [] { return saw(WM_KEYUP, 'A'); });
    EXPECT_TRUE(saw(WM_KEYUP, 'A')) << "the key let go meanwhile stayed down";
    EXPECT_EQ(only({WM_KILLFOCUS, WM_SETFOCUS}).size(), 0u);
}

// The program hides its focused window and shows it again, asking for its activation (leaving full screen
// does so, by the show or by activating it right after). Another client's window activated after the window
// manager showed ours again, before the layer asked for the activation (the person clicked it), keeps the
// focus. What the window manager activates of its own accord as ours goes, before it shows it again, or
// nothing activated at all, leaves the focus coming back to ours.
TEST_F(WindowX11, AnotherWindowActivatedRightAfterTheProgramsOwnHideAndShowKeepsTheFocus) {
    // The test is the window manager, which shows a window as it is mapped and names the one it activates on
    // the root.
    const BesideAnother scene(*this, u"hidden and shown, activated");
    const HWND hwnd = scene.hwnd;
    const Window x_window = scene.x_window;
    const Window other = scene.other;
    ASSERT_NE(x_window, 0u);
    Display* layer = test_support::layer_x11_display();
    enum class Other { none, as_ours_went, after_the_show };
    struct Case {
        const char* name;
        bool by_the_show;  // else by SetForegroundWindow right after a show that does not activate
        Other other;
    };
    // First the window's first hide, with nothing of it read yet when the program activates the window.
    for (const Case& c :
         {Case{"activated, another activated after the show", false, Other::after_the_show},
          Case{"activated, nothing else", false, Other::none}, Case{"shown, nothing else", true, Other::none},
          Case{"shown, the manager's choice as ours went", true, Other::as_ours_went},
          Case{"shown, another activated after the show", true, Other::after_the_show}}) {
        SCOPED_TRACE(c.name);
        activate(x_window);
        ASSERT_TRUE(test_support::pump_until(3000, [hwnd] { return GetFocus() == hwnd; }));
        seen.clear();
        ShowWindow(hwnd, SW_HIDE);
        XSync(layer, False);
        if (c.other == Other::as_ours_went) {
            activate(other);
        }
        ShowWindow(hwnd, c.by_the_show ? SW_SHOW : SW_SHOWNA);
        XSync(layer, False);  // mapped
        if (c.other == Other::after_the_show) {
            activate(other);
        }
        if (!c.by_the_show) {
            SetForegroundWindow(hwnd);
        }
        settle();
        const bool ours = c.other != Other::after_the_show;
        EXPECT_EQ(focus(), ours ? x_window : other);
        EXPECT_EQ(GetFocus(), ours ? hwnd : nullptr);
        EXPECT_EQ(only({WM_KILLFOCUS}).size(), ours ? 0u : 1u);
        // The focus settled: the root's properties are no longer watched.
        XWindowAttributes root_attributes{};
        ASSERT_TRUE(XGetWindowAttributes(layer, DefaultRootWindow(layer), &root_attributes));
        EXPECT_EQ(root_attributes.your_event_mask & PropertyChangeMask, 0);
    }
}

// The program hides its focused window and shows it again with its activation (leaving full screen does so),
// under a window manager that takes activation requests. Where the window manager gives the focus back itself
// as it shows the window, only after the layer read the map, and the person then activates another window,
// the activation owed to the show is not asked behind the person's back: a request a loaded window manager
// reached only then would take the focus from the window the person chose. Where the window manager does not
// give the focus back, the layer asks for it once the window manager had the time: no loss in between.
TEST_F(WindowX11, ActivationOwedToTheShowAfterTheProgramsOwnHideIsTheWindowManagersFirst) {
    const BesideAnother scene(*this, u"hidden and shown under a manager");
    const HWND hwnd = scene.hwnd;
    const Window x_window = scene.x_window;
    const Window other = scene.other;
    ASSERT_NE(x_window, 0u);
    Display* layer = test_support::layer_x11_display();
    const Window root = DefaultRootWindow(peer_);
    // The window manager's own connection: it says it takes activation requests and hears them on the root.
    Display* manager = XOpenDisplay(nullptr);
    ASSERT_NE(manager, nullptr);
    const Atom active = XInternAtom(manager, "_NET_ACTIVE_WINDOW", False);
    const Atom check_atom = XInternAtom(manager, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(manager, "_NET_SUPPORTED", False);
    Window check = XCreateSimpleWindow(manager, root, 0, 0, 1, 1, 0, 0, 0);
    for (Window on : {root, check}) {
        XChangeProperty(manager, on, check_atom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&check), 1);
    }
    Atom activation = active;
    XChangeProperty(manager, root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&activation), 1);
    XSelectInput(manager, root, SubstructureNotifyMask);
    XSync(manager, False);
    // The requests to activate a window that reached the window manager so far, done.
    auto answer_requests = [&] {
        XSync(manager, False);
        XEvent event;
        while (XCheckTypedEvent(manager, ClientMessage, &event)) {
            if (event.xclient.message_type == active) {
                activate(event.xclient.window);
            }
        }
    };
    for (bool given_back : {true, false}) {
        SCOPED_TRACE(given_back ? "given back by the manager, another activated after"
                                : "left to the program");
        activate(x_window);
        ASSERT_TRUE(test_support::pump_until(3000, [hwnd] { return GetFocus() == hwnd; }));
        answer_requests();
        seen.clear();
        ShowWindow(hwnd, SW_HIDE);
        XSync(layer, False);
        activate(other);  // the window manager's own choice as ours went
        ShowWindow(hwnd, SW_SHOW);
        XSync(layer, False);  // mapped
        settle();             // the map read
        if (given_back) {
            activate(x_window);
            activate(other);  // the person
            answer_requests();
            settle();
            EXPECT_EQ(focus(), other);
            EXPECT_EQ(GetFocus(), nullptr);
            EXPECT_EQ(only({WM_KILLFOCUS}).size(), 1u);
        } else {
            EXPECT_TRUE(test_support::pump_until(5000, [&] {
                answer_requests();
                return focus() == x_window && GetFocus() == hwnd;
            }));
            EXPECT_EQ(only({WM_KILLFOCUS}).size(), 0u);
        }
    }
    XDeleteProperty(manager, root, check_atom);
    XDeleteProperty(manager, root, supported);
    XDestroyWindow(manager, check);
    XCloseDisplay(manager);
}

// The program's own sizes and moves in a row: the server's news of the earlier ones, read once the later
// ones were asked, is no change of the window's (no message of the old size or place, no old rectangle).
TEST_F(WindowX11, OwnPlacesInARowAreNotUndoneByNewsOfTheEarlierOnes) {
    HWND hwnd = show_window(u"places in a row");
    const struct {
        const char* name;
        RECT first;
        RECT last;
    } cases[] = {
        {"sized twice", {40, 30, 240, 180}, {40, 30, 340, 230}},
        {"moved twice", {60, 50, 360, 250}, {90, 70, 390, 270}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetWindowPos(hwnd, nullptr, c.first.left, c.first.top, c.first.right - c.first.left,
                     c.first.bottom - c.first.top, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(hwnd, nullptr, c.last.left, c.last.top, c.last.right - c.last.left,
                     c.last.bottom - c.last.top, SWP_NOZORDER | SWP_NOACTIVATE);
        seen.clear();
        XSync(test_support::layer_x11_display(), False);  // both answers are in before either is read
        bool went_back = false;
        pump_for(500, [&] {
            RECT now{};
            GetWindowRect(hwnd, &now);
            went_back = went_back || now.left != c.last.left || now.top != c.last.top ||
                        now.right != c.last.right || now.bottom != c.last.bottom;
            return false;
        });
        EXPECT_FALSE(went_back) << "the window's rectangle went back to the earlier place";
        for (const MSG& msg : only({WM_SIZE, WM_MOVE})) {
            ADD_FAILURE() << (msg.message == WM_SIZE ? "WM_SIZE " : "WM_MOVE ") << LOWORD(msg.lParam) << " "
                          << HIWORD(msg.lParam);
        }
    }
    DestroyWindow(hwnd);
}

TEST_F(WindowX11, TitleCloseButtonAndOutsideResize) {
    HWND hwnd = show_window(u"Sessi\u00f6n");
    Window x_window = find_x_window("Sessi\xc3\xb6n");
    ASSERT_NE(x_window, 0u);
    // _NET_WM_NAME carries the title as UTF-8.
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* value = nullptr;
    XGetWindowProperty(peer_, x_window, XInternAtom(peer_, "_NET_WM_NAME", False), 0, 64, False,
                       XInternAtom(peer_, "UTF8_STRING", False), &type, &format, &count, &after, &value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), count), "Sessi\xc3\xb6n");
    XFree(value);
    // WM_NAME holds it in a type that does: STRING, Latin-1, for this one.
    XTextProperty name{};
    ASSERT_TRUE(XGetWMName(peer_, x_window, &name));
    EXPECT_EQ(name.encoding, XA_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.value), name.nitems), "Sessi\xf6n");
    XFree(name.value);

    seen.clear();
    XResizeWindow(peer_, x_window, 200, 150);
    XSync(peer_, False);
    pump_for(3000, [] { return saw(WM_EXITSIZEMOVE); });
    // A size change from outside comes bracketed like Windows' size loop, which the program waits for.
    std::vector<MSG> sizes = only({WM_ENTERSIZEMOVE, WM_SIZE, WM_EXITSIZEMOVE});
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].message, static_cast<UINT>(WM_ENTERSIZEMOVE));
    EXPECT_EQ(sizes[1].lParam, MAKELPARAM(200, 150));
    EXPECT_EQ(sizes[2].message, static_cast<UINT>(WM_EXITSIZEMOVE));
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 200);

    // The window manager's close button.
    seen.clear();
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = x_window;
    close.xclient.message_type = XInternAtom(peer_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(peer_, "WM_DELETE_WINDOW", False));
    XSendEvent(peer_, x_window, False, NoEventMask, &close);
    XSync(peer_, False);
    pump_for(2000, [hwnd] { return !IsWindow(hwnd); });
    std::vector<MSG> closing = only({WM_SYSCOMMAND, WM_CLOSE});
    ASSERT_EQ(closing.size(), 2u);
    EXPECT_EQ(closing[0].wParam & 0xFFF0, static_cast<WPARAM>(SC_CLOSE));
    EXPECT_EQ(closing[1].message, static_cast<UINT>(WM_CLOSE));
    EXPECT_FALSE(IsWindow(hwnd));
    // Requests of two X clients are not ordered: look until the server has handled ours.
    Window left = x_window;
    test_support::wait_until(5000, [&] { return (left = find_x_window("Sessi\xc3\xb6n")) == 0; });
    EXPECT_EQ(left, 0u);
}

}  // namespace

// Window classes, creation and destruction order, window longs, text, position and showing, DefWindowProcW.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/winuser.h"

#include "winapi/testing/layer_access.h"
#include "winapi/testing/x11_test_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// One record per message that recording_proc keeps: the window it went to and its parameters as
// they arrived, so tests can check both order and contents.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

// Shared by every test and cleared in SetUp; windows made in one test must be destroyed there, or
// their late messages would show up in the next test's list.
std::vector<Seen> seen;
// What the procedure answers WM_NCCREATE and WM_CREATE with.
LRESULT nccreate_answer = TRUE;
LRESULT create_answer = 0;
// Copy of the CREATESTRUCTW from the last WM_NCCREATE; its string pointers still point at the
// literals passed to CreateWindowExW.
CREATESTRUCTW create_seen{};

// Only these messages are recorded, so paint, focus or activation traffic never changes the orders
// the tests compare against.
bool is_create_family(UINT message) {
    return message == WM_GETMINMAXINFO || message == WM_NCCREATE || message == WM_NCCALCSIZE ||
           message == WM_CREATE || message == WM_SIZE || message == WM_MOVE || message == WM_DESTROY ||
           message == WM_NCDESTROY || message == WM_SHOWWINDOW || message == WM_WINDOWPOSCHANGING ||
           message == WM_WINDOWPOSCHANGED || message == WM_CLOSE || message == WM_SETTEXT;
}

// Window procedure of the test class: records the message first, answers creation as the test
// chose, edits WM_WINDOWPOSCHANGING, and passes everything else on to DefWindowProcW, so default
// behaviour such as taking the title and destroying on WM_CLOSE still happens.
LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (is_create_family(message)) {
        seen.push_back(Seen{hwnd, message, wparam, lparam});
    }
    if (message == WM_NCCREATE) {
        // The struct is copied rather than kept as a pointer, because it lives on
        // CreateWindowExW's stack only for the length of the call.
        create_seen = *reinterpret_cast<CREATESTRUCTW*>(lparam);
        if (!nccreate_answer) {
            return FALSE;
        }
    }
    if (message == WM_CREATE) {
        return create_answer;
    }
    if (message == WM_WINDOWPOSCHANGING) {
        // Windows lets the procedure edit the new position: clamp widths to 500.
        auto* pos = reinterpret_cast<WINDOWPOS*>(lparam);
        // For example, SetWindowPos asking for width 800 arrives here, is cut to 500, and
        // set_window_pos then applies 500 because it reads the struct after this send returns.
        pos->cx = std::min(pos->cx, 500);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A null hwnd returns every recorded message; otherwise only those of that window, in the order
// they arrived.
std::vector<UINT> messages_of(HWND hwnd) {
    std::vector<UINT> out;
    for (const Seen& s : seen) {
        if (!hwnd || s.hwnd == hwnd) {
            out.push_back(s.message);
        }
    }
    return out;
}

// Fixture that registers one window class for the whole suite and resets the recorded messages and
// creation answers before each test.
class WindowTest : public ::testing::Test {
protected:
    // A class that cannot be registered fails each test in SetUp (a failure here would only skip them).
    static void SetUpTestSuite() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = recording_proc;
        // Room for two LONG_PTR values, so offsets 0 and sizeof(LONG_PTR) are valid and 2 *
        // sizeof(LONG_PTR) is one past the end.
        wc.cbWndExtra = 2 * sizeof(LONG_PTR);
        wc.lpszClassName = u"ktw_window_test";
        // The failure is only remembered here; SetUp turns it into a failed assertion in each
        // test.
        registered_ = RegisterClassExW(&wc) != 0;
    }
    // The class's name is free again for the tests after the suite (and the suite run again).
    static void TearDownTestSuite() {
        if (registered_) {
            UnregisterClassW(u"ktw_window_test", nullptr);
            registered_ = false;
        }
    }
    void SetUp() override {
        ASSERT_TRUE(registered_) << "the test's window class could not be registered";
        seen.clear();
        nccreate_answer = TRUE;
        create_answer = 0;
    }
    // Fixed geometry 10,20 and 300 by 200, which the creation test checks back in the
    // CREATESTRUCTW and in WM_SIZE and WM_MOVE.
    HWND create(DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr, LPVOID param = nullptr) {
        return CreateWindowExW(0, u"ktw_window_test", u"Title", style, 10, 20, 300, 200, parent, nullptr,
                               nullptr, param);
    }

    static bool registered_;
};

bool WindowTest::registered_ = false;

TEST_F(WindowTest, ClassesAreUniqueIgnoringCaseAndMustExist) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"KTW_WINDOW_TEST";
    // The suite's class was registered in lower case; class names are compared after lowering A to
    // Z, so this upper-case name collides.
    EXPECT_EQ(RegisterClassW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_EQ(
        CreateWindowExW(0, u"no such class", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

    // A class with windows cannot go; without them it can, and its name is free again.
    wc.lpszClassName = u"ktw_short_lived";
    // The atom is used below in place of a name; CreateWindowExW looks a class up by atom when the
    // name is an integer resource.
    ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
    HWND hwnd = CreateWindowExW(0, MAKEINTRESOURCEW(atom), nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                nullptr);
    ASSERT_NE(hwnd, nullptr);
    // The window of this class still exists, so unregistering fails with ERROR_CLASS_HAS_WINDOWS.
    EXPECT_FALSE(UnregisterClassW(u"ktw_short_lived", nullptr));
    DestroyWindow(hwnd);
    // Mixed case still finds the class, now that its only window is gone.
    EXPECT_TRUE(UnregisterClassW(u"KTW_Short_Lived", nullptr));
    EXPECT_NE(RegisterClassW(&wc), 0);
    UnregisterClassW(u"ktw_short_lived", nullptr);
}

TEST_F(WindowTest, CreationSendsItsMessagesInOrderWithTheCreateStruct) {
    int marker = 0;
    HWND hwnd = create(WS_OVERLAPPEDWINDOW, nullptr, &marker);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(messages_of(hwnd),
              (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE}));
    EXPECT_EQ(create_seen.lpCreateParams, &marker);
    EXPECT_EQ(create_seen.x, 10);
    EXPECT_EQ(create_seen.y, 20);
    EXPECT_EQ(create_seen.cx, 300);
    EXPECT_EQ(create_seen.cy, 200);
    // Index 4 because WM_GETMINMAXINFO comes first for a captioned window; the client size equals
    // the window size here, since no frame is subtracted.
    EXPECT_EQ(seen[4].lparam, MAKELPARAM(300, 200));  // WM_SIZE: the client size
    EXPECT_EQ(seen[5].lparam, MAKELPARAM(10, 20));    // WM_MOVE
    // WS_OVERLAPPEDWINDOW has no WS_VISIBLE, so the window is created hidden.
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // DefWindowProcW took the title from WM_NCCREATE.
    WCHAR title[16];
    // Returns 5, the number of characters copied without the terminator.
    EXPECT_EQ(GetWindowTextW(hwnd, title, 16), 5);
    EXPECT_EQ(std::u16string(title), u"Title");
    DestroyWindow(hwnd);
}

// A top-level window on the X display meets the same creation messages: making its X window asks the
// procedure nothing before them (the window manager's size hints ask for its largest size only once it
// shows).
TEST_F(WindowTest, AnXWindowsCreationSendsTheSameMessages) {
    KTW_REQUIRE_XVFB();
    struct ClosedAfter {
        // Runs on every way out of the test, including a failed ASSERT, so the display is closed
        // either way.
        ~ClosedAfter() { winapi_internal::x11_close_display(); }  // the tests after it make no X windows
    } closed_after;
    ASSERT_NE(test_support::fresh_x11_display(), nullptr);
    HWND hwnd = create();
    ASSERT_NE(hwnd, nullptr);
    // Only top-level windows get an X window; a zero here means none was made.
    EXPECT_NE(test_support::layer_x11_window(hwnd), 0u) << "no X window";
    EXPECT_EQ(messages_of(hwnd),
              (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE}));
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, RefusedCreationReturnsNullAndLeavesNoWindow) {
    nccreate_answer = FALSE;
    EXPECT_EQ(create(), nullptr);
    // WM_GETMINMAXINFO or WM_NCCREATE was already sent to the new handle, so the first record
    // gives the handle that was refused.
    HWND refused = seen.front().hwnd;
    EXPECT_FALSE(IsWindow(refused));
    // A refused WM_NCCREATE gets WM_NCDESTROY but no WM_DESTROY, since WM_CREATE was never sent.
    EXPECT_EQ(messages_of(refused).back(), static_cast<UINT>(WM_NCDESTROY));

    seen.clear();
    nccreate_answer = TRUE;
    // A WM_CREATE answer of -1 makes CreateWindowExW call DestroyWindow, which sends WM_DESTROY
    // and then WM_NCDESTROY.
    create_answer = -1;
    EXPECT_EQ(create(), nullptr);
    refused = seen.front().hwnd;
    EXPECT_FALSE(IsWindow(refused));
    std::vector<UINT> order = messages_of(refused);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], static_cast<UINT>(WM_DESTROY));
    EXPECT_EQ(order.back(), static_cast<UINT>(WM_NCDESTROY));
}

TEST_F(WindowTest, DestroyTellsParentBeforeChildrenAndEndsWithNcDestroy) {
    HWND parent = create();
    HWND child = create(WS_CHILD, parent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetParent(child), parent);
    // Queued before the destruction, so the check below can show that destroying the window
    // removes its posted messages.
    PostMessageW(parent, WM_USER, 0, 0);
    seen.clear();
    ASSERT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Seen& s : seen) {
        order.emplace_back(s.hwnd, s.message);
    }
    // WM_DESTROY goes parent first, then down to children; WM_NCDESTROY goes children first, then
    // back up to the parent.
    EXPECT_EQ(order,
              (std::vector<std::pair<HWND, UINT>>{
                  {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}}));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // its posted message went with it
    // The handle is gone from the table, so the second call fails as an unknown handle rather than
    // succeeding again.
    EXPECT_FALSE(DestroyWindow(parent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysAWindow) {
    HWND hwnd = create();
    DWORD owner = GetCurrentThreadId();
    // The thread checks that DestroyWindow refuses a window it does not own and that the window
    // still reports its owner afterwards.
    std::thread([hwnd, owner] {
        EXPECT_FALSE(DestroyWindow(hwnd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), owner);
    }).join();
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowTest, WindowLongsHoldValuesAndSubclass) {
    HWND hwnd = create();
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
    // The second extra slot, at offset sizeof(LONG_PTR): with 8-byte LONG_PTR, 8 + 8 = 16 fits the
    // 16 extra bytes.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, sizeof(LONG_PTR), -5), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, sizeof(LONG_PTR)), -5);
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, static_cast<LONG>(WS_CAPTION));

    SetLastError(0);
    // With 8-byte LONG_PTR: 16 + 8 = 24 is more than the 16 extra bytes, so the read fails.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, 2 * sizeof(LONG_PTR)), 0);  // past the class's extra bytes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongPtrW(nullptr, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // Static, so the lambda below can use them without capturing and still convert to a plain
    // WNDPROC pointer.
    static WNDPROC previous;
    static int intercepted;
    intercepted = 0;
    WNDPROC sub = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_USER + 7) {
            ++intercepted;
            return 77;
        }
        // Anything else goes on to recording_proc, which records it and passes it to
        // DefWindowProcW.
        return CallWindowProcW(previous, h, m, w, l);
    };
    previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
    // SetWindowLongPtrW returns the procedure it replaced, here the class's procedure.
    EXPECT_EQ(previous, recording_proc);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 7, 0, 0), 77);
    seen.clear();
    // WM_CLOSE is passed by the subclass to recording_proc, which records it before DefWindowProcW
    // destroys the window.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);  // passed on, and DefWindowProcW destroys the window
    EXPECT_EQ(intercepted, 1);
    EXPECT_EQ(messages_of(hwnd).front(), static_cast<UINT>(WM_CLOSE));
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowTest, TextIsSetThroughWmSettextAndTruncatedOnRead) {
    HWND hwnd = create();
    seen.clear();
    ASSERT_TRUE(SetWindowTextW(hwnd, u"KTW Session"));
    // SetWindowTextW only sends WM_SETTEXT; the text is stored by DefWindowProcW's handling of
    // that message.
    EXPECT_EQ(messages_of(hwnd), (std::vector<UINT>{WM_SETTEXT}));
    EXPECT_EQ(GetWindowTextLengthW(hwnd), 11);
    WCHAR small[4];
    // A 4-character buffer holds 3 characters plus the terminator, so 11 characters are cut to
    // "KTW".
    EXPECT_EQ(GetWindowTextW(hwnd, small, 4), 3);
    EXPECT_EQ(std::u16string(small), u"KTW");
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, PositionChangesGoThroughWindowPosMessages) {
    HWND hwnd = create();
    seen.clear();
    ASSERT_TRUE(SetWindowPos(hwnd, nullptr, 50, 60, 800, 100, SWP_NOZORDER | SWP_NOACTIVATE));
    // WM_SIZE and WM_MOVE are not sent by SetWindowPos itself; DefWindowProcW sends them on
    // WM_WINDOWPOSCHANGED.
    EXPECT_EQ(messages_of(hwnd),
              (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_SIZE, WM_MOVE}));
    RECT rect;
    GetClientRect(hwnd, &rect);
    EXPECT_EQ(rect.right, 500);  // the procedure's edit held
    EXPECT_EQ(rect.bottom, 100);
    GetWindowRect(hwnd, &rect);
    EXPECT_EQ(rect.left, 50);
    EXPECT_EQ(rect.top, 60);
    POINT point{5, 5};
    ClientToScreen(hwnd, &point);
    // Top-level, so the client origin is the window's top-left: 50 + 5 and 60 + 5.
    EXPECT_EQ(point.x, 55);
    EXPECT_EQ(point.y, 65);

    // Absurd values are clamped to what a window can have instead of overflowing the edges.
    MoveWindow(hwnd, INT32_MAX, INT32_MIN, 100, -5, TRUE);
    GetWindowRect(hwnd, &rect);
    // INT32_MAX clamps to 32767 and INT32_MIN to -32768; the -5 height clamps to 0, so bottom
    // equals top.
    EXPECT_EQ(rect.left, 32767);
    EXPECT_EQ(rect.top, -32768);
    EXPECT_EQ(rect.right, 32767 + 100);
    EXPECT_EQ(rect.bottom, -32768);

    seen.clear();
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
    // With both SWP_NOSIZE and SWP_NOMOVE set, DefWindowProcW has no WM_SIZE or WM_MOVE to send.
    EXPECT_EQ(messages_of(hwnd), (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, ShowWindowReportsThePreviousVisibility) {
    HWND parent = create();
    HWND child = create(WS_CHILD | WS_VISIBLE, parent);
    // The child has WS_VISIBLE itself, but visibility also needs every ancestor to be visible.
    EXPECT_FALSE(IsWindowVisible(child));  // its parent is hidden
    seen.clear();
    // FALSE because ShowWindow returns the visibility from before the call, and the parent was
    // hidden.
    EXPECT_FALSE(ShowWindow(parent, SW_SHOW));
    EXPECT_EQ(messages_of(parent).front(), static_cast<UINT>(WM_SHOWWINDOW));
    EXPECT_EQ(seen.front().wparam, static_cast<WPARAM>(TRUE));
    EXPECT_TRUE(IsWindowVisible(child));
    EXPECT_TRUE(ShowWindow(parent, SW_SHOW));
    // TRUE again, as the window was already visible; minimizing skips WM_SHOWWINDOW and only
    // changes state.
    EXPECT_TRUE(ShowWindow(parent, SW_MINIMIZE));
    EXPECT_TRUE(IsIconic(parent));
    // Minimizing keeps the position (SWP_NOMOVE), so WM_SIZE with SIZE_MINIMIZED is the last
    // message, with no WM_MOVE after it.
    EXPECT_EQ(seen.back().message, static_cast<UINT>(WM_SIZE));
    EXPECT_EQ(seen.back().wparam, static_cast<WPARAM>(SIZE_MINIMIZED));
    EXPECT_TRUE(ShowWindow(parent, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(parent));
    DestroyWindow(parent);
}

TEST_F(WindowTest, DefaultProcedureClosesFromTheSystemMenuAndAltF4) {
    HWND hwnd = create();
    // DefWindowProcW masks wParam with 0xFFF0, so SC_CLOSE | 0x3 is handled as SC_CLOSE.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE | 0x3, 0);  // low bits are the system's own
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_NE(std::find(messages_of(hwnd).begin(), messages_of(hwnd).end(), WM_CLOSE),
              messages_of(hwnd).end());

    hwnd = create();
    // Bit 29 of lParam is KF_ALTDOWN << 16, the Alt flag DefWindowProcW tests; bits 16 to 23 carry
    // a scan code.
    SendMessageW(hwnd, WM_SYSKEYDOWN, 0x73, 1 | (0x3E << 16) | (1 << 29));
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowTest, MessageOnlyWindowsAreNotFoundOrPainted) {
    // HWND_MESSAGE as parent makes a message-only window, which top_level_windows leaves out.
    HWND hwnd = CreateWindowExW(0, u"ktw_window_test", u"hidden helper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(FindWindowW(nullptr, u"hidden helper"), nullptr);
    EXPECT_EQ(GetDC(hwnd), nullptr);
    HWND top = create();
    // The class name is looked up without regard to case.
    EXPECT_EQ(FindWindowW(u"KTW_window_TEST", u"title"), top);
    DestroyWindow(top);
    DestroyWindow(hwnd);
}

}  // namespace

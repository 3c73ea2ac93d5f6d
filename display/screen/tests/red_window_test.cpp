// The session window's procedure, driven with injected window messages and a recording listener.
#include "display/screen/red_window.h"
#include "display/screen/keyboard_hook.h"
#include "app/menu.h"
#include "platform/local_cursor.h"
#include "platform/session_block.h"
#include "display/testing/fake_application.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class RecordingListener : public RedWindow::Listener {
public:
    void on_exposed_rect(const RECT&) override { log("expose"); }
    bool ParseCommand(const std::string&) override { return false; }
    void OnCopyData(HWND, const COPYDATASTRUCT*) override { log("copy"); }
    void NotifyNavBar(int code) override { log("nav " + std::to_string(code)); }
    void OnSessionChangeDesk(int code) override { log("session " + std::to_string(code)); }
    void LockWorkStation() override { log("lock"); }
    void CloseRestartDialogs(WPARAM) override {}
    void ForwardRestartResult(WPARAM) override {}
    void set_restart_state(int) override {}
    void ShowRestartDlg() override {}
    void ShowNetworkDlg() override {}
    void ShowRestartWaitDlg() override {}
    void OnGetResetSuccess() override {}
    void ForwardToParent(HWND) override {}
    void ShowRestoreWaitDlg() override {}
    void on_pointer_enter(int x, int y, unsigned int b) override { log(point("enter", x, y, b)); }
    void on_pointer_motion(int x, int y, unsigned int b) override { log(point("motion", x, y, b)); }
    void on_pointer_leave() override { log("leave"); }
    void on_mouse_button_press(int button, unsigned int b) override { log(point("press", button, 0, b)); }
    void on_mouse_button_release(int button, unsigned int b) override { log(point("release", button, 0, b)); }
    void on_key_press(int code, bool auto_repeat) override {
        log((auto_repeat ? "key repeat " : "key down ") + std::to_string(code));
    }
    void on_key_release(int code) override { log("key up " + std::to_string(code)); }
    void on_char(uint32_t ch) override { log("char " + std::to_string(ch)); }
    void on_deactivate() override { log("deactivate"); }
    void on_activate() override { log("activate"); }
    void enter_full_screen() override {}
    void restore_screen() override {}
    void on_start_key_interception() override { log("intercept on"); }
    void on_stop_key_interception() override { log("intercept off"); }
    void on_minimized(bool minimized) override { log(minimized ? "minimized" : "not minimized"); }
    void enter_modal_loop() override { log("enter modal"); }
    void exit_modal_loop() override { log("exit modal"); }

    std::vector<std::string> events;

    // The events so far that begin with `prefix`, in order.
    std::vector<std::string> events_starting(const char* prefix) const {
        std::vector<std::string> out;
        for (const std::string& event : events) {
            if (event.rfind(prefix, 0) == 0) {
                out.push_back(event);
            }
        }
        return out;
    }

private:
    void log(const std::string& event) { events.push_back(event); }
    static std::string point(const char* what, int x, int y, unsigned int buttons) {
        return std::string(what) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
               std::to_string(buttons);
    }
};

class RedWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(640, 480);
        listener.events.clear();
    }
    LRESULT send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
        return SendMessageW(window.hwnd(), message, wparam, lparam);
    }
    static LPARAM key_lparam(int scan, bool extended = false) {
        return LPARAM(1 | (scan << 16) | (extended ? 1 << 24 : 0));
    }

    FakeApplication app;
    RecordingListener listener;
    RedWindow window{app, listener};
};

TEST_F(RedWindowTest, MessagesReachTheListener) {
    window.key_text = nullptr;  // the key codes alone: the characters of a key have their own test
    send(WM_SETFOCUS);          // keys come to the focused window
    listener.events.clear();
    struct Case {
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5), {"press 1,0 1"}},
        {WM_LBUTTONUP, 0, MAKELPARAM(5, 5), {"release 1,0 0"}},
        {WM_RBUTTONDOWN, MK_RBUTTON | MK_LBUTTON, 0, {"press 3,0 5"}},
        {WM_MBUTTONUP, 0, 0, {"release 2,0 0"}},
        // One wheel step down: button 5 pressed and released in one message.
        {WM_MOUSEWHEEL, MAKEWPARAM(MK_MBUTTON, WORD(-120)), 0, {"press 5,0 2", "release 5,0 2"}},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0, {"press 4,0 0", "release 4,0 0"}},
        {WM_KEYDOWN, 'A', key_lparam(0x1E), {"key down 30"}},
        {WM_KEYDOWN, 'A', key_lparam(0x1E) | LPARAM(1) << 30, {"key repeat 30"}},  // the key was down
        {WM_KEYUP, VK_RIGHT, key_lparam(0x4D, true), {"key up 333"}},
        // The Hangul and Hanja keys have no break codes: their key-up sends their make code.
        {WM_KEYUP, 0, key_lparam(0x72), {"key down 242"}},
        {WM_KEYUP, 0, key_lparam(0x71), {"key down 241"}},
        {WM_KEYUP, 0, key_lparam(0xF1), {}},
        {WM_CLOSE + 0x502, 0, 0, {"session 1"}},  // 0x512: the parent ends the session
        {WM_TIMER, 1000, 0, {"session 3"}},
        {WM_TIMER, 7, 0, {}},
        {0x530, 99, 0, {}},  // another session's index
        {0x530, 0, 0, {"session 1"}},
        {0x517, 0, 0, {"lock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        listener.events.clear();
        send(c.message, c.wparam, c.lparam);
        EXPECT_EQ(listener.events, c.events);
    }
}

TEST_F(RedWindowTest, PointerMotionIsClampedToTheClientArea) {
    send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(WORD(-20), 30));
    send(WM_MOUSEMOVE, 0, MAKELPARAM(5000, 5000));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter 0,30 1", "motion 639,479 0"}));
}

TEST_F(RedWindowTest, PointerMotionWithoutClientAreaIsDropped) {
    SetWindowPos(window.hwnd(), nullptr, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    SIZE size = window.get_size();
    ASSERT_EQ(size.cx * size.cy, 0);
    listener.events.clear();
    send(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(RedWindowTest, KeyTextBecomesCharactersAndBrokenSurrogatesAreDropped) {
    struct Case {
        std::u16string text;
        std::vector<std::string> chars;
    };
    const std::vector<Case> cases = {
        {u"a", {"char 97"}},
        {u"\U0001F600", {"char 128512"}},
        {std::u16string(1, char16_t(0xD83D)), {}},              // a lone high surrogate
        {std::u16string{char16_t(0xD83D), u'b'}, {"char 98"}},  // high surrogate, then no low one
        {std::u16string{char16_t(0xDE00), u'c'}, {"char 99"}},  // a lone low surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars.size());
        send(WM_SETFOCUS);
        window.key_text = [&](UINT, UINT, char16_t* out, int room) {
            int count = std::min<int>(int(c.text.size()), room);
            std::copy(c.text.begin(), c.text.begin() + count, out);
            return count;
        };
        listener.events.clear();
        send(WM_KEYDOWN, 'A', key_lparam(0x1E));
        std::vector<std::string> expected{"key down 30"};
        expected.insert(expected.end(), c.chars.begin(), c.chars.end());
        EXPECT_EQ(listener.events, expected);
    }
}

class RecordingCursor : public LocalCursor {
public:
    void set(HWND) override { sets++; }
    int sets = 0;
};

TEST_F(RedWindowTest, CursorWaitsUntilTheCursorAndInputsChannelsAreReady) {
    auto* cursor = new RecordingCursor;
    send(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));  // the pointer is inside
    window.set_cursor(cursor);
    send(0x906, RedWindow::READY_CURSOR, 1);
    EXPECT_EQ(cursor->sets, 0);
    send(0x906, RedWindow::READY_INPUTS, 1);
    EXPECT_EQ(cursor->sets, 1);
    // Once both are ready a cursor applies at once.
    window.set_cursor(cursor);
    EXPECT_EQ(cursor->sets, 2);
    cursor->unref();
}

TEST_F(RedWindowTest, SizeMoveLoopEndsLikeAMenuLoop) {
    send(WM_ENTERSIZEMOVE);
    send(WM_EXITSIZEMOVE);
    send(WM_ENTERMENULOOP);
    send(WM_EXITMENULOOP);
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"enter modal", "exit modal", "nav 9", "enter modal", "exit modal"}));
}

TEST_F(RedWindowTest, DoubleClickOnTheCaptionTogglesFullScreen) {
    send(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    send(WM_NCLBUTTONDBLCLK, 1 /* client area */, 0);
    send(0x907);
    EXPECT_EQ(app.full_screen_toggles, 2);
}

TEST_F(RedWindowTest, GuestResolutionFollowsTheWindowWithEvenSides) {
    std::vector<std::pair<int, int>> requests;
    window.request_resolution = [&](int width, int height) { requests.emplace_back(width, height); };
    RedWindow::channel_connected = false;
    window.resize(1025, 769);
    send(WM_EXITSIZEMOVE);
    EXPECT_TRUE(requests.empty()) << "no channel has connected yet";
    RedWindow::channel_connected = true;
    send(WM_EXITSIZEMOVE);
    ASSERT_EQ(requests, (std::vector<std::pair<int, int>>{{1024, 768}}));
    EXPECT_EQ(app.window_state.width, 1024);
    send(WM_EXITSIZEMOVE);  // the same size again asks nothing
    EXPECT_EQ(requests.size(), 1u);
    RedWindow::channel_connected = false;
}

}  // namespace

namespace {

class RecordingTarget : public CommandTarget {
public:
    void do_command(int command) override { commands.push_back(command); }
    std::vector<int> commands;
};

// The system menu's item ids, in order (sub-menus as 0).
std::vector<UINT> system_ids(HWND hwnd) {
    std::vector<UINT> ids;
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    for (int i = 0; i < GetMenuItemCount(menu); i++) {
        ids.push_back(GetSubMenu(menu, i) ? 0 : GetMenuItemID(menu, i));
    }
    return ids;
}

TEST_F(RedWindowTest, MenuCommandsJoinTheSystemMenuAndRunThroughTheTarget) {
    RecordingTarget target;
    Menu* menu = new Menu(target, "");
    menu->add_command("Send Ctrl+Alt+Del\tCtrl+Alt+End", 1, 0);
    Menu* sub = new Menu(target, "Special keys");
    sub->add_command("Checked", 6, 1);
    sub->add_command("Grayed", 2049, 2);
    menu->add_sub(sub);
    sub->unref();
    size_t system_items = system_ids(window.hwnd()).size();

    ASSERT_EQ(window.set_menu(menu), 0);
    std::vector<UINT> ids = system_ids(window.hwnd());
    ASSERT_EQ(ids.size(), system_items + 3);  // separator, command, sub-menu
    UINT send_cad = ids[system_items + 1];
    EXPECT_EQ(send_cad % 16, 0u);
    EXPECT_LT(send_cad, 0xF000u);
    HMENU special = GetSubMenu(GetSystemMenu(window.hwnd(), FALSE), int(system_items + 2));
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(GetMenuState(special, 0, MF_BYPOSITION) & MF_CHECKED, UINT(MF_CHECKED));
    EXPECT_EQ(GetMenuState(special, 1, MF_BYPOSITION) & MF_GRAYED, UINT(MF_GRAYED));

    // The low four bits are the system's; a command id nobody gave out goes to the default procedure.
    EXPECT_EQ(send(WM_SYSCOMMAND, send_cad | 3), 0);
    EXPECT_EQ(send(WM_SYSCOMMAND, GetMenuItemID(special, 0)), 0);
    send(WM_SYSCOMMAND, 0xE000);
    EXPECT_EQ(target.commands, (std::vector<int>{1, 6}));
    // In debug mode the window's own commands are left to the system, and the menu's items run all the same.
    ApplicationInterface::debug_mode = true;
    target.commands.clear();
    EXPECT_EQ(send(WM_SYSCOMMAND, send_cad), 0);
    ApplicationInterface::debug_mode = false;
    EXPECT_EQ(target.commands, (std::vector<int>{1}));

    // A new menu replaces the items; the ids are given out again.
    Menu* other = new Menu(target, "");
    other->add_command("Toggle full screen", 2, 0);
    ASSERT_EQ(window.set_menu(other), 0);
    ids = system_ids(window.hwnd());
    ASSERT_EQ(ids.size(), system_items + 2);
    target.commands.clear();
    send(WM_SYSCOMMAND, ids.back());
    EXPECT_EQ(target.commands, (std::vector<int>{2}));
    EXPECT_EQ(window.set_menu(nullptr), 0);
    EXPECT_EQ(system_ids(window.hwnd()).size(), system_items);
    menu->unref();
    other->unref();
}

TEST_F(RedWindowTest, KeysReleasedDuringAMenuLoopAreReleasedAtItsEnd) {
    send(WM_ENTERMENULOOP, TRUE);
    // The menu loop hands each message it takes to the thread's message-filter hooks.
    MSG released[] = {
        {window.hwnd(), WM_SYSKEYUP, VK_MENU, key_lparam(0x38) | LPARAM(0xC0000000), 0, {0, 0}},
        {window.hwnd(), WM_KEYUP, VK_SPACE, key_lparam(0x39) | LPARAM(0xC0000000), 0, {0, 0}},
        {window.hwnd(), WM_KEYUP, VK_SPACE, key_lparam(0x39) | LPARAM(0xC0000000), 0, {0, 0}},
        {window.hwnd(), WM_KEYUP, VK_DELETE, key_lparam(0x53, true) | LPARAM(0xC0000000), 0, {0, 0}},
        {window.hwnd(), WM_KEYDOWN, VK_DOWN, key_lparam(0x50, true), 0, {0, 0}},
    };
    for (MSG& msg : released) {
        CallMsgFilterW(&msg, MSGF_MENU);
    }
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter modal"}));
    send(WM_EXITMENULOOP, TRUE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter modal", "exit modal", "key up 56",
                                                         "key up 57", "key up 339"}));
    // The hook is gone with the loop.
    listener.events.clear();
    CallMsgFilterW(&released[0], MSGF_MENU);
    send(WM_ENTERSIZEMOVE);
    send(WM_EXITSIZEMOVE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter modal", "exit modal", "nav 9"}));
}

// The window manager's move or size (a move-size loop to the window) may come and go while a menu is open:
// one modal loop for both, which ends with the menu's, and the keys let go in the menu after the move are
// still let go at its end.
TEST_F(RedWindowTest, MoveSizeLoopWithinAMenuLoopEndsNeitherTheLoopNorItsKeys) {
    send(WM_ENTERMENULOOP, TRUE);
    send(WM_ENTERSIZEMOVE);
    send(WM_EXITSIZEMOVE);
    MSG released{window.hwnd(), WM_KEYUP, VK_CONTROL, key_lparam(0x1D) | LPARAM(0xC0000000), 0, {0, 0}};
    CallMsgFilterW(&released, MSGF_MENU);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter modal", "nav 9"}));
    send(WM_EXITMENULOOP, TRUE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"enter modal", "nav 9", "exit modal", "key up 29"}));
}

// The desktop's shortcuts are the session's once its window has the focus and the pointer has come in, until
// the focus goes; a menu of ours, minimizing and hiding end that at once. The keyboard hook follows.
TEST_F(RedWindowTest, KeyInterceptionNeedsTheFocusAndThePointerAndEndsAtOnce) {
    ShowWindow(window.hwnd(), SW_SHOWNOACTIVATE);
    window.start_key_interception();
    auto pointer_in = [&] { send(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5)); };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> interception;
    };
    const Step steps[] = {
        {"focus, the pointer outside", [&] { send(WM_SETFOCUS); }, {}},
        {"the pointer comes in", pointer_in, {"intercept on"}},
        {"the pointer leaves", [&] { send(WM_MOUSELEAVE); }, {}},
        {"a menu opens", [&] { send(WM_ENTERMENULOOP); }, {"intercept off"}},
        {"the pointer comes in under the menu", pointer_in, {}},
        {"the menu closes", [&] { send(WM_EXITMENULOOP); }, {"intercept on"}},
        {"minimized", [&] { send(WM_SIZE, SIZE_MINIMIZED); }, {"intercept off"}},
        {"restored", [&] { send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(640, 480)); }, {"intercept on"}},
        {"hidden", [&] { ShowWindow(window.hwnd(), SW_HIDE); }, {"intercept off"}},
        {"shown", [&] { ShowWindow(window.hwnd(), SW_SHOWNOACTIVATE); }, {"intercept on"}},
        {"the focus goes", [&] { send(WM_KILLFOCUS); }, {"intercept off"}},
        {"it comes back, the pointer still inside", [&] { send(WM_SETFOCUS); }, {"intercept on"}},
        {"the screen stops wanting it", [&] { window.stop_key_interception(); }, {"intercept off"}},
    };
    bool on = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        listener.events.clear();
        step.act();
        EXPECT_EQ(step.interception, listener.events_starting("intercept"));
        if (!step.interception.empty()) {
            on = step.interception.back() == "intercept on";
        }
        EXPECT_EQ(on, KeyboardHook::interception_active());
        EXPECT_EQ(on, app.sys_key_intercept_mode);
    }
}

// The window manager may maximize the minimized window: that takes it out of the minimized state as a restore
// does, the screen hears it and the desktop's shortcuts are the session's again. A maximized size told while
// the window still is minimized leaves it minimized.
TEST_F(RedWindowTest, MaximizeOfTheMinimizedWindowEndsItsMinimizedState) {
    ShowWindow(window.hwnd(), SW_SHOWNOACTIVATE);
    window.start_key_interception();
    send(WM_SETFOCUS);
    send(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    ShowWindow(window.hwnd(), SW_MINIMIZE);
    ASSERT_TRUE(window.is_minimized());
    listener.events.clear();
    send(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(640, 480));
    EXPECT_TRUE(window.is_minimized()) << "told while still minimized";
    EXPECT_TRUE(listener.events_starting("minimized").empty());
    EXPECT_TRUE(listener.events_starting("not minimized").empty());

    ShowWindow(window.hwnd(), SW_SHOWMAXIMIZED);
    EXPECT_FALSE(window.is_minimized());
    EXPECT_EQ((std::vector<std::string>{"not minimized"}), listener.events_starting("not minimized"));
    EXPECT_EQ((std::vector<std::string>{"intercept on"}), listener.events_starting("intercept"));
    EXPECT_TRUE(KeyboardHook::interception_active());
    window.stop_key_interception();
}

// A key press handled after the focus went (it was queued before) is not the guest's: its release goes to
// whoever has the keyboard now. Releases still pass.
TEST_F(RedWindowTest, KeyPressHandledAfterTheFocusWentIsDropped) {
    send(WM_SETFOCUS);
    send(WM_KEYDOWN, 'A', key_lparam(0x1E));
    send(WM_KILLFOCUS);
    send(WM_KEYDOWN, 'B', key_lparam(0x30));
    send(WM_KEYUP, 'A', key_lparam(0x1E) | LPARAM(0xC0000000));
    EXPECT_EQ((std::vector<std::string>{"key down 30", "key up 30"}), listener.events_starting("key"));
}

}  // namespace

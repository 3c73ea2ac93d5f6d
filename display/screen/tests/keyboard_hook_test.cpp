// The keyboard hook's decision for key events as a table, and key translation's special keys.
#include <gtest/gtest.h>

#include "display/screen/keyboard_hook.h"
#include "display/inputs_channel.h"

namespace {

typedef KeyHookDecision D;

// Builds a low-level hook event with only the key code, scan code, flags and extra info set; the
// defaults give no flags and an extra info value other than SYNTHESIZED_KEY_MARKER, so the event
// counts as a real key.
KBDLLHOOKSTRUCT key(DWORD vk, DWORD scan, DWORD flags = 0, ULONG_PTR extra = 0) {
    KBDLLHOOKSTRUCT event{};
    event.vkCode = vk;
    event.scanCode = scan;
    event.flags = flags;
    event.dwExtraInfo = extra;
    return event;
}

TEST(KeyboardHookTest, Decisions) {
    // LWIN_CTRL marks both the left Windows key (0x15B) and left Control (0x1D) as down.
    enum Pressed { NONE, LWIN, RWIN, LWIN_CTRL };
    struct Case {
        const char* name;
        WPARAM message;
        KBDLLHOOKSTRUCT event;
        bool intercepting;  // interception on, our foreground window, focus on the session window
        Pressed pressed;
        D::Action action;
        // The key code of the Windows key held at the lock (0x15B left, 0x15C right); 0 for every
        // other action.
        WPARAM lock_wparam;
    };
    const Case cases[] = {
        {"Tab of Alt+Tab reposted", WM_SYSKEYDOWN, key(VK_TAB, 0x0F, LLKHF_ALTDOWN), true, NONE, D::REPOST,
         0},
        {"plain key reposted", WM_KEYDOWN, key('A', 0x1E), true, NONE, D::REPOST, 0},
        {"Windows key down reposted", WM_KEYDOWN, key(VK_LWIN, 0x5B, LLKHF_EXTENDED), true, NONE, D::REPOST,
         0},
        {"Windows key up reposted and passed", WM_KEYUP, key(VK_RWIN, 0x5C, LLKHF_EXTENDED | LLKHF_UP), true,
         NONE, D::REPOST_PASS, 0},
        {"modifiers pass", WM_KEYDOWN, key(VK_LCONTROL, 0x1D), true, NONE, D::PASS, 0},
        {"right Alt passes", WM_SYSKEYDOWN, key(VK_RMENU, 0x38, LLKHF_EXTENDED), true, NONE, D::PASS, 0},
        {"lock keys pass", WM_KEYDOWN, key(VK_CAPITAL, 0x3A), true, NONE, D::PASS, 0},
        {"synthesized keys pass", WM_KEYDOWN, key('A', 0x1E, LLKHF_INJECTED, SYNTHESIZED_KEY_MARKER), true,
         NONE, D::PASS, 0},
        {"Win+L locks", WM_KEYDOWN, key('L', 0x26), true, LWIN, D::LOCK_STATION, 0x15B},
        {"right Win+L locks", WM_KEYDOWN, key('L', 0x26), true, RWIN, D::LOCK_STATION, 0x15C},
        {"Win+L release swallowed", WM_KEYUP, key('L', 0x26, LLKHF_UP), true, LWIN, D::SWALLOW, 0},
        {"Ctrl+Win+L goes to the guest", WM_KEYDOWN, key('L', 0x26), true, LWIN_CTRL, D::REPOST, 0},
        {"not intercepting: passes", WM_KEYDOWN, key(VK_LWIN, 0x5B, LLKHF_EXTENDED), false, NONE, D::PASS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indexed by the key codes that translation gives, 0 to 350; the right Windows key sits at
        // 0x15C, which is above the one-byte scan range.
        uint8_t pressed[351] = {};
        if (c.pressed == LWIN || c.pressed == LWIN_CTRL) {
            pressed[0x15B] = 1;
        }
        if (c.pressed == RWIN) {
            pressed[0x15C] = 1;
        }
        if (c.pressed == LWIN_CTRL) {
            pressed[0x1D] = 1;
        }
        KeyHookInput input;
        input.message = c.message;
        input.event = c.event;
        // One flag sets all three interception conditions together; the next test turns them on
        // one by one.
        input.interception_active = input.foreground_is_ours = input.focus_is_session_window = c.intercepting;
        input.pressed_keys = pressed;
        D decision = decide_key_hook(input);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.lock_wparam, c.lock_wparam);
        // Message and wparam are checked only on a repost: the reposted message keeps the hook's
        // message and carries the event's virtual key as wparam.
        if (c.action == D::REPOST || c.action == D::REPOST_PASS) {
            EXPECT_EQ(decision.message, c.message);
            EXPECT_EQ(decision.wparam, c.event.vkCode);
        }
    }
}

// Bit 0 of mask is interception, bit 1 the foreground, bit 2 the focus, so only mask 7 reposts.
// The later steps build on the previous ones: anti_capture swallows even with interception off, a
// minimized session window turns that back into a pass, and code 3, which is not HC_ACTION, passes
// even with anti_capture still on.
TEST(KeyboardHookTest, InterceptionNeedsAllThreeConditionsAndAntiCaptureSwallows) {
    KeyHookInput input;
    input.event = key('A', 0x1E);
    for (int mask = 0; mask < 8; mask++) {
        input.interception_active = mask & 1;
        input.foreground_is_ours = mask & 2;
        input.focus_is_session_window = mask & 4;
        EXPECT_EQ(decide_key_hook(input).action, mask == 7 ? D::REPOST : D::PASS) << mask;
    }
    input.interception_active = false;
    input.anti_capture = true;
    EXPECT_EQ(decide_key_hook(input).action, D::SWALLOW);
    input.session_window_minimized = true;
    EXPECT_EQ(decide_key_hook(input).action, D::PASS);
    input.code = 3;
    input.session_window_minimized = false;
    EXPECT_EQ(decide_key_hook(input).action, D::PASS) << "not HC_ACTION";
}

// The previous-state bit (30) tells the window a held key's repeat from a new press, as in the messages the
// system makes itself: the hook reads the key's state before the event.
TEST(KeyboardHookTest, RepostedLParam) {
    // Repeat count 1 in the low word and the scan byte in bits 16 to 23: 0x1E gives 0x001E0001,
    // and a key already down adds bit 30 (0x40000000). In the third case the top byte is 0xF1: bit
    // 24 extended, 28 injected, 29 Alt, 31 release, plus bit 30 for the previous state.
    EXPECT_EQ(key_event_lparam(key('A', 0x1E), false), LPARAM(0x001E0001));
    EXPECT_EQ(key_event_lparam(key('A', 0x1E), true), LPARAM(0x401E0001));
    EXPECT_EQ(key_event_lparam(
                  key(VK_RMENU, 0x138, LLKHF_EXTENDED | LLKHF_ALTDOWN | LLKHF_UP | LLKHF_INJECTED), true),
              LPARAM(0xF1380001u));
    KeyHookInput input;
    input.interception_active = input.foreground_is_ours = input.focus_is_session_window = true;
    input.event = key(VK_F11, 0x57);
    // The hook takes bit 30 from key_was_down: F11 (scan 0x57) goes from 0x00570001 to 0x40570001.
    EXPECT_EQ(decide_key_hook(input).lparam, LPARAM(0x00570001));
    input.key_was_down = true;
    EXPECT_EQ(decide_key_hook(input).lparam, LPARAM(0x40570001)) << "a repeat reposted as a new press";
}

TEST(KeyboardHookTest, TranslateKey) {
    const LPARAM ext = LPARAM(1) << 24;
    // The scan byte in bits 16 to 23 with a repeat count of 1; ext sets bit 24.
    auto lp = [](uint32_t scan) { return LPARAM(scan) << 16 | 1; };
    struct Case {
        const char* name;
        LPARAM lparam;
        WPARAM vk;
        bool altgr_ctrl;
        uint32_t expected;
    };
    // Extended keys get 0x100 added (0x1D becomes 0x11D). Pause and Num Lock swap: 0x45 gives
    // 0x15E, but 0x45 extended gives 0x45. Hangul and Hanja map to 0xF2 and 0xF1. A zero scan
    // byte, a Control before AltGr, and an IME key with scan 0xF1 all give 0.
    const Case cases[] = {
        {"plain", lp(0x1E), 'A', false, 0x1E},
        {"extended", lp(0x1D) | ext, VK_CONTROL, false, 0x11D},
        {"no scan byte", lp(0), 'A', false, 0},
        {"fake Control before AltGr", lp(0x1D), VK_CONTROL, true, 0},
        {"left Control", lp(0x1D), VK_CONTROL, false, 0x1D},
        {"Pause", lp(0x45), VK_PAUSE, false, 0x15E},
        {"Hangul", lp(0x72), VK_HANGUL, false, 0xF2},
        {"Hanja", lp(0x71), VK_HANJA, false, 0xF1},
        {"Print Screen", lp(0x37) | ext, VK_SNAPSHOT, false, 0x137},
        {"Num Lock", lp(0x45) | ext, VK_NUMLOCK, false, 0x45},
        {"IME F1", lp(0xF1), VK_PROCESSKEY, false, 0},
        {"IME F2", lp(0xF2), VK_PROCESSKEY, false, 0xF2},
        {"IME other", lp(0x1E), VK_PROCESSKEY, false, 0x1E},
        {"highest code", lp(0xFF) | ext, 0xFF, false, 0x1FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translate_key(c.lparam, c.vk, c.altgr_ctrl), c.expected);
    }
}

// Every code key translation can give is looked up inside the scan table.
TEST(KeyboardHookTest, EveryTranslatedCodeHasABoundedLookup) {
    // Every scan byte, with and without the extended bit: codes above 350 reach up to 0x1FF from
    // an extended 0xFF, and each of them must give zero make and break codes.
    for (uint32_t scan = 0; scan <= 0xFF; scan++) {
        for (LPARAM ext : {LPARAM(0), LPARAM(1) << 24}) {
            uint32_t code = translate_key(LPARAM(scan) << 16 | ext, 'A', false);
            ScanCodes codes = scan_codes_of(int32_t(code));
            if (code > 350) {
                EXPECT_EQ(codes.make, 0u) << code;
                EXPECT_EQ(codes.brk, 0u) << code;
            }
        }
    }
}

}  // namespace

// Key state (GetKeyState, GetAsyncKeyState, GetKeyboardState), the keys' text (ToUnicode, TranslateMessage)
// and the low-level keyboard hooks.
#include "user/message_queue.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_keyboard.h"
#include "winapi/processthreadsapi.h"
#include "winapi/winuser_display.h"

#include <algorithm>
#include <atomic>

namespace winapi_internal {
namespace {

// Each byte of a state table holds the down state in bit 0x80 and the toggled state in bit 0x01,
// as GetKeyboardState returns them.
constexpr BYTE down_bit = 0x80;
constexpr BYTE toggled_bit = 0x01;

// The thread's key state as of the last key message it retrieved.
thread_local BYTE thread_keys[256];
// The physical state, from the key events the X connection delivered.
std::atomic<BYTE> async_keys[256];
// While the low-level hooks run for a key event: that key (and, for a modifier, its generic code) as it was
// before the event, which the system notes only after the hooks. GUI thread.
struct KeyBeforeHooks {
    UINT vk = 0;
    bool down = false;
};
// Slot 0 holds the event's specific key and slot 1 its generic code; a vk of 0 marks an empty
// slot.
thread_local KeyBeforeHooks keys_before_hooks[2];

// Each hook is allocated on the heap, and its address is the HHOOK handed out and searched for
// later.
struct Hook {
    int type;  // WH_KEYBOARD_LL or WH_MSGFILTER
    HOOKPROC proc;
    DWORD thread_id;
};

// The first hook from `from` on (newest first) of the type, for WH_MSGFILTER of the calling thread; null
// when none. hook_lock held.
HOOKPROC next_hook_locked(std::vector<Hook*>::const_iterator from, int type);

std::mutex hook_lock;
std::vector<Hook*>& hooks() {  // newest first; guarded by hook_lock
    // The list is allocated once and never freed, so it is never destroyed at exit.
    static auto* list = new std::vector<Hook*>;
    return *list;
}

bool toggles(UINT vk) {
    return vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL;
}

// The left/right code of a generic modifier, from the scan code of the key that produced it.
UINT sided(UINT vk, UINT scan, bool extended) {
    switch (vk) {
        case VK_SHIFT:
            return scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
        case VK_CONTROL:
            return extended ? VK_RCONTROL : VK_LCONTROL;
        case VK_MENU:
            return extended ? VK_RMENU : VK_LMENU;
        default:
            return vk;
    }
}

UINT generic(UINT vk) {
    switch (vk) {
        case VK_LSHIFT:
        case VK_RSHIFT:
            return VK_SHIFT;
        case VK_LCONTROL:
        case VK_RCONTROL:
            return VK_CONTROL;
        case VK_LMENU:
        case VK_RMENU:
            return VK_MENU;
        default:
            return vk;
    }
}

// Sets one key in a state table; the generic modifier is down while either side is.
template <typename Table>
void apply(Table& table, UINT specific, bool down) {
    // The toggled bit flips only when a lock key goes from up to down. Caps Lock at 0x00 becomes
    // 0x81 when pressed, stays 0x81 on a repeat, becomes 0x01 on release and 0x80 on the next
    // press.
    auto set = [&](UINT vk, bool on) {
        BYTE value = table[vk];
        value = on ? (value | down_bit) : (value & ~down_bit);
        if (on && !(table[vk] & down_bit) && toggles(vk)) {
            value ^= toggled_bit;
        }
        table[vk] = value;
    };
    set(specific, down);
    // The generic key is set after the side, from both sides, so releasing Left Shift while Right
    // Shift is held keeps VK_SHIFT down.
    UINT common = generic(specific);
    if (common != specific) {
        // This uses left + 1 as the right-hand code, because each VK_R* code follows its VK_L*
        // code.
        UINT left = common == VK_SHIFT ? VK_LSHIFT : common == VK_CONTROL ? VK_LCONTROL : VK_LMENU;
        set(common, (table[left] & down_bit) || (table[left + 1] & down_bit));
    }
}

// The text TranslateMessage made of the key-down the thread retrieved last, until ToUnicode takes it or the
// thread retrieves another message.
struct Translated {
    bool fresh = false;
    UINT vk = 0;
    UINT scan = 0;
    int result = 0;
    char16_t units[16] = {};
};
// Cleared whenever the thread retrieves any message and when ToUnicode takes the text, so it only
// ever describes the latest key-down.
thread_local Translated translated;

HOOKPROC next_hook_locked(std::vector<Hook*>::const_iterator from, int type) {
    for (auto it = from; it != hooks().end(); ++it) {
        // WH_MSGFILTER hooks are taken only from the calling thread, while WH_KEYBOARD_LL hooks
        // are taken from any thread.
        if ((*it)->type == type && (type != WH_MSGFILTER || (*it)->thread_id == GetCurrentThreadId())) {
            return (*it)->proc;
        }
    }
    return nullptr;
}

}  // namespace

void note_retrieved_key(const MSG& msg) {
    translated.fresh = false;
    if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP && msg.message != WM_SYSKEYDOWN &&
        msg.message != WM_SYSKEYUP) {
        return;
    }
    // The key comes from the low byte of wParam, the scan code from bits 16-23 of lParam and the
    // extended flag from bit 24. A generic modifier is sided first so that apply derives the
    // generic state from both sides.
    UINT vk = static_cast<UINT>(msg.wParam) & 0xFF;
    UINT scan = static_cast<UINT>(msg.lParam >> 16) & 0xFF;
    bool extended = (msg.lParam >> 24) & 1;
    apply(thread_keys, sided(vk, scan, extended), msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN);
}

void note_key_event(UINT vk, bool down) {
    apply(async_keys, vk & 0xFF, down);
}

void take_physical_key_state() {
    for (int vk = 0; vk < 256; ++vk) {
        // The thread keeps its own toggled bits but takes the down bits from the physical state.
        thread_keys[vk] = static_cast<BYTE>((thread_keys[vk] & toggled_bit) | (async_keys[vk] & down_bit));
    }
}

void note_lock_state(UINT vk, bool on) {
    BYTE value = async_keys[vk & 0xFF];
    // Only the toggled bit is set here, from the server's indicator, and the down bit stays as the
    // key events left it.
    async_keys[vk & 0xFF] = on ? (value | toggled_bit) : (value & ~toggled_bit);
}

bool run_keyboard_hooks(WPARAM message, const KBDLLHOOKSTRUCT& info, bool was_down) {
    HOOKPROC first = nullptr;
    {
        std::lock_guard<std::mutex> guard(hook_lock);
        // Only the newest keyboard hook is called from here; any later hooks run only through
        // CallNextHookEx. The lock is released before the call so that the hook may itself call
        // CallNextHookEx or UnhookWindowsHookEx.
        first = next_hook_locked(hooks().begin(), WH_KEYBOARD_LL);
    }
    if (!first) {
        return false;
    }
    const UINT specific = info.vkCode & 0xFF;
    const UINT common = generic(specific);
    bool common_down = was_down;
    if (common != specific) {
        const UINT left = common == VK_SHIFT ? VK_LSHIFT : common == VK_CONTROL ? VK_LCONTROL : VK_LMENU;
        const UINT other = specific == left ? left + 1 : left;
        // The generic key was down if this side was or the other side is still down. Pressing
        // Right Shift while Left Shift is held makes VK_SHIFT read down for the hooks.
        common_down = common_down || (async_keys[other] & down_bit);
    }
    keys_before_hooks[0] = {specific, was_down};
    keys_before_hooks[1] = {common, common_down};
    // The hook gets a copy, so any changes it makes to the structure do not reach the caller's
    // record.
    KBDLLHOOKSTRUCT copy = info;
    const bool swallowed = first(HC_ACTION, message, reinterpret_cast<LPARAM>(&copy)) != 0;
    // Both slots are cleared so that GetAsyncKeyState reads the physical table again.
    keys_before_hooks[0] = keys_before_hooks[1] = {};
    return swallowed;
}

}  // namespace winapi_internal

using namespace winapi_internal;

HHOOK WINAPI SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
    if (idHook != WH_KEYBOARD_LL && idHook != WH_MSGFILTER) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    // A message-filter hook with thread 0 is bound to the calling thread, because next_hook_locked
    // matches these hooks by thread id.
    if (idHook == WH_MSGFILTER && threadId == 0) {
        threadId = GetCurrentThreadId();
    }
    auto* hook = new Hook{idHook, proc, threadId};
    std::lock_guard<std::mutex> guard(hook_lock);
    // The new hook is inserted at the front, so it is found first and then passes control on to
    // the older hooks.
    hooks().insert(hooks().begin(), hook);
    return reinterpret_cast<HHOOK>(hook);
}

BOOL WINAPI UnhookWindowsHookEx(HHOOK handle) {
    std::lock_guard<std::mutex> guard(hook_lock);
    // A handle is deleted only if it is found in the list; any other value fails with
    // ERROR_INVALID_HOOK_HANDLE.
    auto it = std::find(hooks().begin(), hooks().end(), reinterpret_cast<Hook*>(handle));
    if (it == hooks().end()) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    delete *it;
    hooks().erase(it);
    return TRUE;
}

LRESULT WINAPI CallNextHookEx(HHOOK handle, int code, WPARAM wParam, LPARAM lParam) {
    HOOKPROC next = nullptr;
    {
        std::lock_guard<std::mutex> guard(hook_lock);
        auto it = std::find(hooks().begin(), hooks().end(), reinterpret_cast<Hook*>(handle));
        if (it != hooks().end()) {
            // The next hook is the first one of the same type after this handle. An unknown handle
            // or the end of the chain gives 0.
            next = next_hook_locked(it + 1, (*it)->type);
        }
    }
    return next ? next(code, wParam, lParam) : 0;
}

BOOL WINAPI CallMsgFilterW(LPMSG msg, int code) {
    if (!msg) {
        return FALSE;
    }
    HOOKPROC first = nullptr;
    {
        std::lock_guard<std::mutex> guard(hook_lock);
        first = next_hook_locked(hooks().begin(), WH_MSGFILTER);
    }
    // Only the calling thread's newest WH_MSGFILTER hook is asked, and any nonzero answer counts
    // as TRUE.
    return first && first(code, 0, reinterpret_cast<LPARAM>(msg)) != 0 ? TRUE : FALSE;
}

SHORT WINAPI GetKeyState(int virtualKey) {
    BYTE value = thread_keys[virtualKey & 0xFF];
    if (toggles(virtualKey & 0xFF)) {
        // The lock states come from the server's indicators, which are known only process-wide.
        value = (value & down_bit) | (async_keys[virtualKey & 0xFF] & toggled_bit);
    }
    // The result is 0x8000 for down plus 1 for toggled: Caps Lock on but not held gives 0x0001.
    return static_cast<SHORT>(((value & down_bit) ? 0x8000 : 0) | (value & toggled_bit));
}

BOOL WINAPI GetKeyboardState(PBYTE keyState) {
    if (!keyState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (int vk = 0; vk < 256; ++vk) {
        // This goes through GetKeyState so that the lock keys carry the process-wide toggled bit.
        SHORT value = GetKeyState(vk);
        keyState[vk] = static_cast<BYTE>(((value & 0x8000) ? down_bit : 0) | (value & toggled_bit));
    }
    return TRUE;
}

int WINAPI ToUnicode(UINT vk, UINT scanCode, const BYTE* keyState, LPWSTR buffer, int size, UINT flags) {
    if (!keyState || !buffer || size <= 0) {
        return 0;
    }
    // The cached text is used only when flag bit 0x4 and scan-code bit 0x8000 are both clear and
    // the key and scan code match.
    if (translated.fresh && !(flags & 0x4) && !(scanCode & 0x8000) && translated.vk == (vk & 0xFF) &&
        translated.scan == (scanCode & 0xFF)) {
        // The key TranslateMessage has just composed: the same text, and the dead key is not taken twice.
        translated.fresh = false;
        // A negative result is a dead key, which copies one unit and returns -1. Otherwise the
        // count is capped by size, so a cached 2 with size 1 copies 1 and returns 1.
        int count = std::min(translated.result < 0 ? 1 : translated.result, size);
        std::copy(translated.units, translated.units + count, buffer);
        return translated.result < 0 ? -1 : count;
    }
    // Text is produced only on the GUI thread, and every other thread gets 0.
    if (!x11_is_gui_thread()) {
        return 0;
    }
    return x11_key_text(x11_display(), vk & 0xFF, scanCode, keyState, buffer, size, (flags & 0x4) != 0);
}

BOOL WINAPI TranslateMessage(const MSG* msg) {
    // The range from WM_KEYDOWN to WM_SYSKEYUP also contains WM_CHAR and WM_DEADCHAR, which are
    // excluded here.
    if (!msg || msg->message < WM_KEYDOWN || msg->message > WM_SYSKEYUP || msg->message == WM_CHAR ||
        msg->message == WM_DEADCHAR) {
        return FALSE;
    }
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN) {
        // Key-ups are accepted but produce no characters.
        return TRUE;
    }
    BYTE state[256];
    GetKeyboardState(state);
    Translated made;
    made.vk = static_cast<UINT>(msg->wParam) & 0xFF;
    made.scan = static_cast<UINT>(msg->lParam >> 16) & 0xFF;
    // The old cache is cleared before the call so that ToUnicode composes afresh instead of
    // replaying the previous key's text.
    translated.fresh = false;
    made.result = ToUnicode(made.vk, made.scan, state, made.units, 16, 0);
    made.fresh = true;
    // The result is cached so that a following ToUnicode from the program for this key returns the
    // same text without consuming a dead key twice.
    translated = made;
    if (made.result == 0) {
        return TRUE;
    }
    const bool system = msg->message == WM_SYSKEYDOWN;
    std::vector<MSG> characters;
    if (made.result < 0) {
        characters.push_back(MSG{msg->hwnd, static_cast<UINT>(system ? WM_SYSDEADCHAR : WM_DEADCHAR),
                                 made.units[0], msg->lParam, msg->time, msg->pt});
    } else {
        for (int i = 0; i < made.result; ++i) {
            characters.push_back(MSG{msg->hwnd, static_cast<UINT>(system ? WM_SYSCHAR : WM_CHAR),
                                     made.units[i], msg->lParam, msg->time, msg->pt});
        }
    }
    std::shared_ptr<WindowRecord> window = msg->hwnd ? window_of_current_thread(msg->hwnd) : nullptr;
    // The characters go to the window's owner queue when the calling thread owns the window,
    // otherwise to the calling thread's queue. post_first puts them ahead of messages already
    // waiting.
    std::shared_ptr<MessageQueue> queue = window ? window->queue : current_queue();
    if (queue) {
        queue->post_first(characters);
    }
    return TRUE;
}

SHORT WINAPI GetAsyncKeyState(int virtualKey) {
    const UINT key = static_cast<UINT>(virtualKey) & 0xFF;
    for (const KeyBeforeHooks& before : keys_before_hooks) {
        // While the hooks run, the key reads as it was before the event.
        if (before.vk && before.vk == key) {
            return static_cast<SHORT>(before.down ? 0x8000 : 0);
        }
    }
    BYTE value = async_keys[key].load();
    // Only the down bit is reported; the toggled state is never returned here.
    return static_cast<SHORT>((value & down_bit) ? 0x8000 : 0);
}

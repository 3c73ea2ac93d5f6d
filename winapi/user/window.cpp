// Window classes, creating and destroying windows, window procedures, window longs, text, position, showing,
// focus and activation.
#include "user/clipboard_internal.h"
#include "user/dialog_internal.h"
#include "user/menu_internal.h"
#include "user/window_internal.h"

#include "user/message_queue.h"
#include "user/window_remote.h"
#include "winapi/debugapi.h"
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/wingdi.h"
#include "winapi/winuser_display.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include <unistd.h>

namespace winapi_internal {
namespace {

// A handle is the process id shifted left by these bits, OR the slot: pid 5 and slot 3 give 5 *
// 1024 + 3 = 5123.
constexpr uint32_t slot_bits = 10;
// Slots run from 1 to 1022, so the low ten bits of a handle are never 0 or 1023.
constexpr uint32_t max_slot = (1u << slot_bits) - 2;  // the last slot of process 63 would be HWND_BROADCAST
// Size used when CreateWindowExW gets CW_USEDEFAULT as its width.
constexpr int default_width = 800;
constexpr int default_height = 600;

// Process-wide window and class registry; all of it is read and written under window_lock().
struct WindowTable {
    // Each value is shared with callers of find_window, so a record outlives its removal here
    // while one of them still holds it.
    std::unordered_map<uint32_t, std::shared_ptr<WindowRecord>> windows;  // by slot
    // Lets dependants and top_level_windows list windows in creation order, which the unordered
    // map does not keep.
    std::vector<uint32_t> order;                                          // creation order of the slots
    // Next slot to try; it wraps from 1022 back to 1, so freed slots are reused only after the
    // others.
    uint32_t next_slot = 1;
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
    // Each registered class takes the next atom; atoms are not reused after UnregisterClassW.
    ATOM next_atom = 0xC000;
    // One focus and one active window for the whole process, not per thread; GetFocus filters by
    // thread.
    HWND focus = nullptr;
    HWND active = nullptr;
    // The application is the active one (WM_ACTIVATEAPP TRUE told last). It outlives its active window's
    // destruction until another of its windows takes the activation or the focus is seen elsewhere.
    bool application_active = false;
};

// Guarded by window_lock().
WindowTable& table() {
    static WindowTable* instance = new WindowTable;  // never destroyed: detached threads may outlive main
    return *instance;
}

// Positions and sizes stay within what X (16-bit coordinates) and WM_SIZE/WM_MOVE can carry, so the edges
// computed from them never overflow.
int clamp_position(int value) {
    // Example: 40000 becomes 32767 and -40000 becomes -32768.
    return std::min(std::max(value, -32768), 32767);
}

// Negative sizes become 0, so right is never left of left.
int clamp_size(int value) {
    return std::min(std::max(value, 0), 32767);
}

uint32_t own_pid() {
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}

// Only the low 32 bits count; find_locked rejects larger values before this truncation matters.
uint32_t hwnd_value(HWND hwnd) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
}

// Only A to Z are lowered; every other character is kept as it is, so the compare is
// case-insensitive for ASCII letters only.
std::u16string lower(const WCHAR* text) {
    std::u16string out;
    for (; text && *text; ++text) {
        out += (*text >= u'A' && *text <= u'Z') ? static_cast<char16_t>(*text + 32) : *text;
    }
    return out;
}

// Caller must hold window_lock(). Handles of other processes and values above 32 bits give null;
// the slot is the low ten bits.
std::shared_ptr<WindowRecord> find_locked(HWND hwnd) {
    if (reinterpret_cast<uintptr_t>(hwnd) > UINT32_MAX || process_of_window(hwnd) != own_pid()) {
        return nullptr;
    }
    WindowTable& t = table();
    auto it = t.windows.find(hwnd_value(hwnd) & ((1u << slot_bits) - 1));
    return it == t.windows.end() ? nullptr : it->second;
}

// Caller must hold window_lock(). An integer-resource name is an atom and is searched for
// linearly; a string is lowered and looked up by key.
std::shared_ptr<WindowClass> find_class_locked(LPCWSTR name) {
    WindowTable& t = table();
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        for (auto& entry : t.classes) {
            if (entry.second->atom == atom) {
                return entry.second;
            }
        }
        return nullptr;
    }
    auto it = t.classes.find(lower(name));
    return it == t.classes.end() ? nullptr : it->second;
}

LRESULT send(HWND hwnd, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    return SendMessageW(hwnd, message, wparam, lparam);
}

// Follows parents only, not owners. Gives null if the window or any ancestor is no longer in the
// table.
HWND top_level_of(HWND hwnd) {
    std::lock_guard<std::mutex> guard(window_lock());
    for (;;) {
        std::shared_ptr<WindowRecord> window = find_locked(hwnd);
        if (!window || !window->parent) {
            return window ? hwnd : nullptr;
        }
        hwnd = window->parent;
    }
}

// Windows whose parent (children) or owner (owned pop-ups) is hwnd.
std::vector<std::shared_ptr<WindowRecord>> dependants(HWND hwnd, bool children) {
    std::vector<std::shared_ptr<WindowRecord>> out;
    std::lock_guard<std::mutex> guard(window_lock());
    WindowTable& t = table();
    for (uint32_t slot : t.order) {
        const auto& window = t.windows[slot];
        if ((children ? window->parent : window->owner) == hwnd) {
            out.push_back(window);
        }
    }
    return out;
}

// Focus and active are cleared silently here, with no WM_KILLFOCUS or WM_ACTIVATE; the queue,
// pointer, menu and X cleanups come after the lock is released.
void remove_record(const std::shared_ptr<WindowRecord>& window) {
    {
        std::lock_guard<std::mutex> guard(window_lock());
        WindowTable& t = table();
        uint32_t slot = hwnd_value(window->hwnd) & ((1u << slot_bits) - 1);
        t.windows.erase(slot);
        t.order.erase(std::remove(t.order.begin(), t.order.end(), slot), t.order.end());
        if (t.focus == window->hwnd) {
            t.focus = nullptr;
        }
        if (t.active == window->hwnd) {
            t.active = nullptr;
        }
    }
    window->queue->forget_window(window->hwnd);
    forget_pointer_window(window->hwnd);
    forget_window_menu(window->hwnd);
    x11_destroy_window(*window);
    release_back_buffer(*window);
}

// Parent first, then each child recursively; the children are listed again at each level.
void send_destroy(const std::shared_ptr<WindowRecord>& window) {
    send(window->hwnd, WM_DESTROY);
    for (auto& child : dependants(window->hwnd, true)) {
        send_destroy(child);
    }
}

// Children first, then the window itself, whose record is removed only after its WM_NCDESTROY so
// its procedure can still use the handle.
void send_nc_destroy(const std::shared_ptr<WindowRecord>& window) {
    for (auto& child : dependants(window->hwnd, true)) {
        send_nc_destroy(child);
    }
    send(window->hwnd, WM_NCDESTROY);
    remove_record(window);
}

// A null text clears the title. It always reports success, which is what WM_SETTEXT returns.
bool set_window_text(const std::shared_ptr<WindowRecord>& window, LPCWSTR text) {
    {
        std::lock_guard<std::mutex> guard(window_lock());
        window->text = text ? std::u16string(text) : std::u16string();
    }
    x11_set_title(*window);
    return true;
}

// No frame is subtracted: a window of 300 by 200 gives {0, 0, 300, 200}.
RECT client_rect(const WindowRecord& window) {
    return RECT{0, 0, window.rect.right - window.rect.left, window.rect.bottom - window.rect.top};
}

LRESULT size_message(const std::shared_ptr<WindowRecord>& window) {
    DWORD style;
    RECT client;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window->style;
        client = client_rect(*window);
    }
    // Minimized is tested before maximized, so a window with both bits reports SIZE_MINIMIZED.
    WPARAM kind = (style & WS_MINIMIZE)   ? SIZE_MINIMIZED
                  : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED
                                          : SIZE_RESTORED;
    // MAKELPARAM keeps 16 bits of each value; the clamps keep sizes within 0 to 32767.
    return send(window->hwnd, WM_SIZE, kind, MAKELPARAM(client.right, client.bottom));
}

LRESULT move_message(const std::shared_ptr<WindowRecord>& window) {
    RECT rect;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        rect = window->rect;
    }
    // Positions from -32768 to 32767 fit the signed 16-bit halves of lParam.
    return send(window->hwnd, WM_MOVE, 0, MAKELPARAM(rect.left, rect.top));
}

// A top-level window without caption or sizing border that covers a whole monitor is what Windows programs
// make for full screen; the window manager is told, so that it drops the frame and keeps panels off it.
bool covers_a_monitor(const std::shared_ptr<WindowRecord>& window) {
    DWORD style;
    DWORD ex_style;
    RECT rect;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window->style;
        ex_style = window->ex_style;
        rect = window->rect;
    }
    // WS_CAPTION is two bits; only a window with both counts as captioned here.
    if ((style & WS_CHILD) || (style & WS_CAPTION) == WS_CAPTION || (style & WS_THICKFRAME) ||
        (ex_style & WS_EX_TOOLWINDOW)) {
        return false;
    }
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // Without monitor information the window is not treated as full screen.
    if (!GetMonitorInfoW(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &info)) {
        return false;
    }
    const RECT& m = info.rcMonitor;
    return rect.left == m.left && rect.top == m.top && rect.right == m.right && rect.bottom == m.bottom;
}

// SetWindowPos on the owner thread.
BOOL set_window_pos(const std::shared_ptr<WindowRecord>& window, HWND after, int x, int y, int cx, int cy,
                    UINT flags) {
    // The procedure may edit this struct in WM_WINDOWPOSCHANGING; everything below reads the
    // edited values.
    WINDOWPOS pos{window->hwnd, after, x, y, cx, cy, flags};
    if (!(flags & SWP_NOSENDCHANGING)) {
        send(window->hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    }
    bool resized = false;
    bool moved = false;
    bool shown = false;
    bool hidden = false;
    bool above_changed = false;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        RECT& r = window->rect;
        // A move keeps the size: the same width and height are rebuilt from the new top-left.
        if (!(pos.flags & SWP_NOMOVE) &&
            (clamp_position(pos.x) != r.left || clamp_position(pos.y) != r.top)) {
            int x = clamp_position(pos.x);
            int y = clamp_position(pos.y);
            r = RECT{x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
            moved = true;
        }
        if (!(pos.flags & SWP_NOSIZE)) {
            int width = clamp_size(pos.cx);
            int height = clamp_size(pos.cy);
            if (width != r.right - r.left || height != r.bottom - r.top) {
                r.right = r.left + width;
                r.bottom = r.top + height;
                resized = true;
            }
        }
        // Only HWND_TOPMOST and HWND_NOTOPMOST change the style; other insert-after values change
        // nothing here and may only raise the X window below.
        if (!(pos.flags & SWP_NOZORDER)) {
            DWORD before = window->ex_style;
            if (pos.hwndInsertAfter == HWND_TOPMOST) {
                window->ex_style |= WS_EX_TOPMOST;
            } else if (pos.hwndInsertAfter == HWND_NOTOPMOST) {
                window->ex_style &= ~static_cast<DWORD>(WS_EX_TOPMOST);
            }
            above_changed = before != window->ex_style;
        }
        // shown and hidden are set only by a real change, so showing a visible window sends
        // nothing to X.
        if ((pos.flags & SWP_SHOWWINDOW) && !(window->style & WS_VISIBLE)) {
            window->style |= WS_VISIBLE;
            shown = true;
        }
        if ((pos.flags & SWP_HIDEWINDOW) && (window->style & WS_VISIBLE)) {
            window->style &= ~static_cast<DWORD>(WS_VISIBLE);
            hidden = true;
        }
    }
    // Only top-level windows have an X window to mark full screen, and the check repeats after
    // each change that could start or end covering a monitor.
    if (!window->parent && (moved || resized || shown || (pos.flags & SWP_FRAMECHANGED))) {
        x11_set_full_screen(*window, covers_a_monitor(window));
    }
    if (!window->parent && (pos.flags & SWP_FRAMECHANGED) && !shown) {
        x11_size_hints(*window);  // the styles may have changed whether it is sizable
    }
    if (moved || resized) {
        x11_place_window(*window);
    }
    if (above_changed) {
        x11_set_above(*window);
    } else if (!(pos.flags & SWP_NOZORDER) &&
               (pos.hwndInsertAfter == HWND_TOP || pos.hwndInsertAfter == HWND_TOPMOST)) {
        x11_raise_window(*window);
    }
    if (shown || hidden) {
        // The X window takes the activation unless SWP_NOACTIVATE was given.
        x11_show_window(*window, shown, !(pos.flags & SWP_NOACTIVATE));
    }
    if (resized || shown) {
        InvalidateRect(window->hwnd, nullptr, TRUE);
    }
    // WM_WINDOWPOSCHANGED reports only what changed: moving to the same place adds SWP_NOMOVE, and
    // DefWindowProcW then sends no WM_MOVE.
    if (!moved) {
        pos.flags |= SWP_NOMOVE;
    }
    if (!resized) {
        pos.flags |= SWP_NOSIZE;
    }
    send(window->hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    // It always reports success, even when nothing changed.
    return TRUE;
}

// Minimizing, maximizing and restoring tell the window as Windows does: its place is about to change, the
// state changes, its place changed, and from the default procedure WM_SIZE with the new kind. False when the
// window already has the state. With size_follows the new size is the window manager's to give: WM_SIZE comes
// when it has sized the window.
bool change_state(const std::shared_ptr<WindowRecord>& window, DWORD add, DWORD remove,
                  const std::function<void()>& apply, bool size_follows = false) {
    WINDOWPOS pos{};
    {
        std::lock_guard<std::mutex> guard(window_lock());
        // Asking for the state the window already has sends nothing: minimizing a minimized window
        // leaves the style unchanged and returns false.
        if (((window->style | add) & ~remove) == window->style) {
            return false;
        }
        const RECT& r = window->rect;
        // SWP_NOMOVE is always set, so no WM_MOVE follows. Without size_follows SWP_NOSIZE is left
        // out, so DefWindowProcW answers WM_WINDOWPOSCHANGED with WM_SIZE of the new kind.
        pos = WINDOWPOS{window->hwnd,
                        nullptr,
                        r.left,
                        r.top,
                        r.right - r.left,
                        r.bottom - r.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED |
                            (size_follows ? UINT(SWP_NOSIZE) : 0u)};
    }
    send(window->hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    {
        std::lock_guard<std::mutex> guard(window_lock());
        // The style changes after WM_WINDOWPOSCHANGING; edits the procedure makes to pos change
        // only the flags seen in WM_WINDOWPOSCHANGED, not the window's rect.
        window->style = (window->style | add) & ~remove;
    }
    // The X side changes after the style, so window-manager events that follow see the new state.
    apply();
    send(window->hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    return true;
}

// Returns the visibility from before the command, whatever the command did.
BOOL show_window(const std::shared_ptr<WindowRecord>& window, int command) {
    DWORD style;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window->style;
    }
    const bool was_visible = (style & WS_VISIBLE) != 0;
    const UINT keep = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER;
    // Acts only on a hidden window: WM_SHOWWINDOW first, then the show through set_window_pos.
    auto show = [&](bool activate) {
        if (!was_visible) {
            send(window->hwnd, WM_SHOWWINDOW, TRUE, 0);
            set_window_pos(window, nullptr, 0, 0, 0, 0,
                           keep | SWP_SHOWWINDOW | (activate ? 0 : SWP_NOACTIVATE));
        }
    };
    switch (command) {
        case SW_HIDE:
            if (was_visible) {
                send(window->hwnd, WM_SHOWWINDOW, FALSE, 0);
                set_window_pos(window, nullptr, 0, 0, 0, 0, keep | SWP_HIDEWINDOW | SWP_NOACTIVATE);
            }
            break;
        // Each minimize command shows a hidden window without activating it, then changes state.
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            show(false);
            change_state(window, WS_MINIMIZE, WS_MAXIMIZE, [&] { x11_minimize_window(*window); });
            break;
        case SW_SHOWMAXIMIZED: {
            show(true);
            // The window manager fills the work area with the window and its frame, and keeps the place and
            // size to restore.
            const bool minimized = (style & WS_MINIMIZE) != 0;
            change_state(
                window, WS_MAXIMIZE, WS_MINIMIZE,
                [&] {
                    if (minimized) {
                        x11_show_window(*window, true, true);
                    }
                    x11_maximize_window(*window, true);
                },
                x11_window_managed(*window));
            break;
        }
        case SW_SHOWNORMAL:
        case SW_RESTORE: {
            show(true);
            // A maximized, not minimized window being restored gets its old size back from the
            // window manager, so WM_SIZE waits for it in that case only.
            const bool maximized = (style & WS_MAXIMIZE) && !(style & WS_MINIMIZE);
            change_state(
                window, 0, WS_MINIMIZE | WS_MAXIMIZE,
                [&] {
                    x11_show_window(*window, true, true);
                    if (maximized) {
                        x11_maximize_window(*window, false);
                    }
                },
                maximized && x11_window_managed(*window));
            break;
        }
        case SW_SHOWNOACTIVATE:
        case SW_SHOWNA:
            show(false);
            break;
        // Any other command shows and activates a hidden window and leaves the state as it is.
        default:
            show(true);
            break;
    }
    return was_visible ? TRUE : FALSE;
}

// WM_ACTIVATEAPP to the calling thread's top-level windows, hidden ones included.
void tell_application_activation(bool active) {
    // Windows of other threads are left out, so each thread tells only its own windows.
    for (auto& window : top_level_windows()) {
        if (window->thread_id == GetCurrentThreadId()) {
            send(window->hwnd, WM_ACTIVATEAPP, active ? TRUE : FALSE, 0);
        }
    }
}

// The table changes before the messages, so handlers of WM_KILLFOCUS and WM_SETFOCUS already see
// the new focus. Each message names the other window.
void change_focus(HWND hwnd) {
    HWND old;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        old = table().focus;
        if (old == hwnd) {
            return;
        }
        table().focus = hwnd;
    }
    if (old) {
        send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    }
    if (hwnd) {
        send(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
}

// The top-level window is no longer the active one: the focus leaves it (or its child), and it hears so.
void tell_deactivated(HWND hwnd) {
    HWND focus;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        focus = table().focus;
    }
    // The focus is cleared only when it lies inside this top-level window.
    if (focus && top_level_of(focus) == hwnd) {
        change_focus(nullptr);
    }
    send(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
}

}  // namespace

// Guards the window table and the fields of window records read in this file; never deleted, like
// the table.
std::mutex& window_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

DWORD process_of_window(HWND hwnd) {
    // The upper bits of the handle: 5123 >> 10 is 5.
    return hwnd_value(hwnd) >> slot_bits;
}

// Says only that the handle carries this process's id, not that the window still exists.
bool is_local_window(HWND hwnd) {
    return hwnd && process_of_window(hwnd) == own_pid();
}

std::shared_ptr<WindowRecord> find_window(HWND hwnd) {
    std::lock_guard<std::mutex> guard(window_lock());
    return find_locked(hwnd);
}

// Null for windows owned by other threads as well as unknown ones.
std::shared_ptr<WindowRecord> window_of_current_thread(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    return window && window->thread_id == GetCurrentThreadId() ? window : nullptr;
}

// Leaves out message-only windows, children, and windows whose DestroyWindow has begun.
std::vector<std::shared_ptr<WindowRecord>> top_level_windows() {
    std::vector<std::shared_ptr<WindowRecord>> out;
    std::lock_guard<std::mutex> guard(window_lock());
    WindowTable& t = table();
    for (uint32_t slot : t.order) {
        const auto& window = t.windows[slot];
        if (!window->message_only && !window->parent && !window->destroying) {
            out.push_back(window);
        }
    }
    return out;
}

// Records are removed without any WM_DESTROY or WM_NCDESTROY. They are collected under the lock
// first, because remove_record takes it again.
void forget_thread_windows(DWORD thread_id) {
    std::vector<std::shared_ptr<WindowRecord>> gone;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        for (auto& entry : table().windows) {
            if (entry.second->thread_id == thread_id) {
                gone.push_back(entry.second);
            }
        }
    }
    for (auto& window : gone) {
        remove_record(window);
    }
}

// With active true, hwnd becomes the active window; with active false, it is deactivated only if
// it is the active one. A call that changes nothing returns at once.
void activate_window(HWND hwnd, bool active, WORD how) {
    HWND previous;
    bool application_was_active;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        previous = table().active;
        if (active ? previous == hwnd : previous != hwnd) {
            return;
        }
        table().active = active ? hwnd : nullptr;
        // The application counts as active exactly when a window is being activated.
        application_was_active = std::exchange(table().application_active, active);
    }
    if (active) {
        // The previous window learns which window takes over. WM_ACTIVATEAPP TRUE goes out only
        // when there was no active window and the application was not already active.
        if (previous) {
            send(previous, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
        } else if (!application_was_active) {
            tell_application_activation(true);
        }
        send(hwnd, WM_ACTIVATE, how, reinterpret_cast<LPARAM>(previous));
    } else {
        tell_deactivated(hwnd);
        tell_application_activation(false);
    }
}

// Only when no window is active and the application is still marked active; otherwise nothing is
// sent.
void deactivate_application() {
    {
        std::lock_guard<std::mutex> guard(window_lock());
        if (table().active || !table().application_active) {
            return;
        }
        table().application_active = false;
    }
    tell_application_activation(false);
}

// Only top-level windows of the calling thread that are neither active nor disabled are activated
// by a click.
void mouse_activate(HWND hwnd, UINT button_message) {
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window || window->parent) {
        return;
    }
    bool never_active;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        if (table().active == hwnd || (window->style & WS_DISABLED)) {
            return;
        }
        never_active = (window->ex_style & WS_EX_NOACTIVATE) != 0;
    }
    const LRESULT answer =
        send(hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, button_message));
    // The window may have been destroyed by its answer to WM_MOUSEACTIVATE, hence the lookup
    // again.
    if (never_active || answer == MA_NOACTIVATE || answer == MA_NOACTIVATEANDEAT || !find_window(hwnd)) {
        return;
    }
    x11_focus_window(window);
    activate_window(hwnd, true, WA_CLICKACTIVE);
}

void window_iconic_from_outside(HWND hwnd, bool iconic) {
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window) {
        return;
    }
    auto minimized = [&] {
        std::lock_guard<std::mutex> guard(window_lock());
        return (window->style & WS_MINIMIZE) != 0;
    };
    if (minimized() == iconic) {
        return;
    }
    // As the minimize and restore commands of a caption: the procedure decides, and the default one
    // shows the window minimized or restored.
    // What the window manager did is not asked of it again: it may have changed its mind since, and will
    // tell.
    window->following_wm = true;
    send(hwnd, WM_SYSCOMMAND, iconic ? SC_MINIMIZE : SC_RESTORE, 0);
    window->following_wm = false;
    // Done when the window is gone or the procedure already brought it to the state the window
    // manager reports.
    if (!find_window(hwnd) || minimized() == iconic) {
        return;
    }
    // The procedure did it another way or not at all; the window manager has done it: the window is what
    // the screen shows.
    if (iconic) {
        // The apply step is empty: the window manager has already made the change, so only the
        // style and the messages follow.
        change_state(window, WS_MINIMIZE, WS_MAXIMIZE, [] {});
    } else {
        change_state(window, 0, WS_MINIMIZE, [] {});
    }
}

void window_frame_changed(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window) {
        return;
    }
    RECT rect;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        rect = window->rect;
    }
    // The rect is a copy and the answer is not used; the procedure only hears that the frame
    // changed.
    send(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&rect));
}

}  // namespace winapi_internal

using namespace winapi_internal;

// Rejects a missing name or procedure, an atom as name, and extra bytes outside 0 to 40960. The
// name is stored as given, under its lowered key.
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0 || wc->cbWndExtra > 40960 ||
        (IS_INTRESOURCE(wc->lpszClassName))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    WindowTable& t = table();
    std::u16string key = lower(wc->lpszClassName);
    // Names differing only in ASCII case collide here.
    if (t.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = wc->lpszClassName;
    cls->atom = t.next_atom++;
    cls->style = wc->style;
    cls->proc = wc->lpfnWndProc;
    cls->window_extra = wc->cbWndExtra;
    cls->instance = wc->hInstance;
    cls->icon = wc->hIcon;
    cls->cursor = wc->hCursor;
    cls->background = wc->hbrBackground;
    t.classes[key] = cls;
    return cls->atom;
}

// Copies into a WNDCLASSEXW with no small icon; RegisterClassExW does not keep cbClsExtra or the
// menu name.
ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,        wc->lpfnWndProc,   wc->cbClsExtra,
                   wc->cbWndExtra,      wc->hInstance,    wc->hIcon,         wc->hCursor,
                   wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

// The instance argument is not used; a class is found by name or by atom.
BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    std::lock_guard<std::mutex> guard(window_lock());
    WindowTable& t = table();
    std::shared_ptr<WindowClass> cls = find_class_locked(className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Any live window of the class blocks removal, whichever thread owns it.
    for (auto& entry : t.windows) {
        if (entry.second->window_class == cls) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    // The key comes from the stored name, so a lookup by atom removes the right entry.
    t.classes.erase(lower(cls->name.c_str()));
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
    // Without a message queue for the thread, no window is made and no error is set.
    std::shared_ptr<MessageQueue> queue = current_queue();
    if (!queue) {
        return nullptr;
    }
    register_system_classes();
    auto window = std::make_shared<WindowRecord>();
    window->thread_id = GetCurrentThreadId();
    window->queue = queue;
    window->message_only = parent == HWND_MESSAGE;
    // A parent must be a window of this process that still exists; HWND_MESSAGE is exempt.
    if (!window->message_only && parent && !find_window(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (style & WS_CHILD) {
        if (!parent || window->message_only) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        window->parent = parent;
        // For a child, the menu argument carries its id, as GWLP_ID returns it.
        window->id = reinterpret_cast<LONG_PTR>(menu);
    } else if (!window->message_only && parent) {
        // A pop-up with a parent is owned by that parent's top-level window, not by the parent
        // itself.
        window->owner = top_level_of(parent);
    }
    // CW_USEDEFAULT as x sets both x and y to 0; as width it sets the size to 800 by 600, ignoring
    // the given height.
    if (x == CW_USEDEFAULT) {
        x = y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = default_width;
        height = default_height;
    }
    // WS_VISIBLE is removed and reapplied through show_window at the end, so WM_SHOWWINDOW comes
    // after the creation messages.
    window->style = style & ~static_cast<DWORD>(WS_VISIBLE);
    window->ex_style = exStyle;
    window->instance = instance;
    x = clamp_position(x);
    y = clamp_position(y);
    // Example: x 40000 and width 50000 give left 32767 and right 32767 + 32767.
    window->rect = RECT{x, y, x + clamp_size(width), y + clamp_size(height)};
    {
        std::lock_guard<std::mutex> guard(window_lock());
        WindowTable& t = table();
        window->window_class = find_class_locked(className);
        if (!window->window_class) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        window->proc = window->window_class->proc;
        // The extra bytes start zeroed, so an unset window long reads as 0.
        window->extra.assign(static_cast<size_t>(window->window_class->window_extra), 0);
        uint32_t slot = 0;
        // At most max_slot tries starting at next_slot: with next_slot 1022 the candidate is 1022
        // and next_slot becomes 1022 % 1022 + 1 = 1.
        for (uint32_t tries = 0; tries < max_slot && !slot; ++tries) {
            uint32_t candidate = t.next_slot;
            t.next_slot = t.next_slot % max_slot + 1;
            if (!t.windows.count(candidate)) {
                slot = candidate;
            }
        }
        // All 1022 slots are in use.
        if (!slot) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        window->hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>((own_pid() << slot_bits) | slot));
        // The record is in the table before any message is sent, so the procedure can call window
        // functions during creation.
        t.windows[slot] = window;
        t.order.push_back(slot);
    }
    HWND hwnd = window->hwnd;
    // Only top-level windows that are not message-only get an X window.
    if (!window->message_only && !window->parent) {
        x11_create_window(*window);
        x11_dress_window(*window);
        // Other processes find top-level windows through this process's listener.
        remote_listen();
    }

    // In field order: cy and cx come from height and width after CW_USEDEFAULT but before
    // clamping, while x and y are the clamped values.
    CREATESTRUCTW create{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    // WM_GETMINMAXINFO goes only to top-level windows with a sizing border or caption, with 65535
    // as the largest size.
    if (!(style & WS_CHILD) && (style & (WS_THICKFRAME | WS_CAPTION))) {
        MINMAXINFO info{};
        info.ptMaxSize = POINT{65535, 65535};
        info.ptMaxTrackSize = POINT{65535, 65535};
        send(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    }
    // A refused WM_NCCREATE gets WM_NCDESTROY without WM_DESTROY, and the record is removed
    // directly.
    if (!send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
        send(hwnd, WM_NCDESTROY);
        remove_record(window);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The procedure gets a copy of the rect; its answer does not change the window's size.
    RECT calc = window->rect;
    send(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&calc));
    // A -1 answer destroys the window through DestroyWindow, which sends WM_DESTROY and
    // WM_NCDESTROY.
    if (send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (!find_window(hwnd)) {
        return nullptr;  // destroyed by its own creation messages
    }
    // WM_SIZE then WM_MOVE, after WM_CREATE, with the size and place the window now has.
    size_message(window);
    move_message(window);
    if (style & WS_VISIBLE) {
        show_window(window, SW_SHOW);
    }
    return hwnd;
}

// Destroys owned windows of the same thread first, hides and deactivates the window, then sends
// WM_DESTROY down the tree and WM_NCDESTROY back up.
BOOL WINAPI DestroyWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->thread_id != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(window_lock());
        // A second call during destruction, such as from a WM_DESTROY handler, returns TRUE and
        // does nothing.
        if (window->destroying) {
            return TRUE;
        }
        window->destroying = true;
    }
    // Owned windows of other threads are left as they are.
    for (auto& owned : dependants(hwnd, false)) {
        if (owned->thread_id == window->thread_id) {
            DestroyWindow(owned->hwnd);
        }
    }
    bool was_active;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        window->style &= ~static_cast<DWORD>(WS_VISIBLE);
        was_active = table().active == hwnd;
        if (was_active) {
            table().active = nullptr;
        }
    }
    if (was_active) {
        // Deactivated as it goes, as on Windows. Whether the application stays the active one is for the
        // window manager's next focus to tell: another of its windows, or a window of another program.
        tell_deactivated(hwnd);
        x11_judge_application_activation(window->queue);
    }
    // The X window is hidden before any destroy message, so it does not stay on screen while the
    // procedure handles them.
    x11_show_window(*window, false, false);
    // A clipboard owner renders what it only promised before it goes (WM_RENDERALLFORMATS).
    clipboard_window_destroyed(hwnd);
    send_destroy(window);
    send_nc_destroy(window);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) {
    if (!hwnd) {
        return FALSE;
    }
    // For this process's handles the table decides; for others the answer of
    // GetWindowThreadProcessId does.
    if (is_local_window(hwnd)) {
        return find_window(hwnd) ? TRUE : FALSE;
    }
    return GetWindowThreadProcessId(hwnd, nullptr) != 0 ? TRUE : FALSE;
}

LRESULT WINAPI CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null procedure answers 0.
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages for unknown handles answer 0.
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        return 0;
    }
    switch (message) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            // An integer-resource name is not a string, so the title stays empty.
            if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName)) {
                set_window_text(window, create->lpszName);
            }
            // TRUE lets CreateWindowExW go on to WM_NCCALCSIZE and WM_CREATE.
            return TRUE;
        }
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits of wParam are the system's own, so SC_CLOSE | 3 is handled as
            // SC_CLOSE.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    send(hwnd, WM_CLOSE);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(hwnd, SW_MINIMIZE);
                    break;
                case SC_MAXIMIZE:
                    ShowWindow(hwnd, SW_MAXIMIZE);
                    break;
                case SC_RESTORE:
                    ShowWindow(hwnd, SW_RESTORE);
                    break;
                case SC_MOVE:
                case SC_SIZE:
                    // The window manager takes the pointer for the loop too, which a capture (a pointer grab
                    // of ours) would keep from it.
                    if (GetCapture()) {
                        ReleaseCapture();
                    }
                    if (!x11_size_move_by_keys(*window, (wParam & 0xFFF0) == SC_SIZE)) {
                        OutputDebugStringA("no window manager moves or sizes the window by the keys");
                    }
                    break;
                case SC_KEYMENU:
                    // Only the space that Alt+Space sends opens the system menu.
                    if (lParam == ' ') {
                        open_system_menu(hwnd);
                    }
                    break;
                default:
                    break;
            }
            return 0;
        case WM_SETICON:
            // One picture for the window manager (_NET_WM_ICON), whichever size it was given as.
            if (wParam == ICON_BIG || wParam == ICON_SMALL) {
                x11_set_icon(*window, reinterpret_cast<HICON>(lParam));
            }
            return 0;
        case WM_NCRBUTTONUP:
            // A right click on the caption asks for the context menu, which is the system menu there.
            if (wParam == HTCAPTION || wParam == HTSYSMENU) {
                send(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), lParam);
            }
            return 0;
        case WM_CONTEXTMENU: {
            // Outside the client area of a top-level window: the window's system menu at the point.
            POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            RECT client{};
            GetClientRect(hwnd, &client);
            POINT inside = at;
            ScreenToClient(hwnd, &inside);
            // An lParam of -1 comes from the keyboard and opens nothing here; a point inside the
            // client area does not either.
            if (!(GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD) && lParam != -1 && !PtInRect(&client, inside)) {
                open_system_menu(hwnd, &at);
            }
            return 0;
        }
        case WM_SYSKEYDOWN:
            // Alt+F4: the Alt flag is bit 29 of lParam, which is KF_ALTDOWN << 16.
            if (wParam == 0x73 /* VK_F4 */ && (lParam & (static_cast<LPARAM>(KF_ALTDOWN) << 16))) {
                send(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            } else if (wParam == 0x20 /* VK_SPACE */ && (lParam & (static_cast<LPARAM>(KF_ALTDOWN) << 16)) &&
                       !(lParam & (static_cast<LPARAM>(KF_REPEAT) << 16))) {
                send(hwnd, WM_SYSCOMMAND, SC_KEYMENU, ' ');
            }
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            // Nothing is drawn; the update region is only marked painted.
            BeginPaint(hwnd, &paint);
            EndPaint(hwnd, &paint);
            return 0;
        }
        case WM_ERASEBKGND: {
            // Without a class brush it answers 0, meaning the background was not erased.
            HBRUSH brush = window->window_class->background;
            if (!brush) {
                return 0;
            }
            RECT client;
            GetClientRect(hwnd, &client);
            FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
            return 1;
        }
        case WM_WINDOWPOSCHANGED: {
            auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
            // The flags here are those set_window_pos left, with SWP_NOSIZE and SWP_NOMOVE added
            // for what did not change.
            if (pos && !(pos->flags & SWP_NOSIZE)) {
                size_message(window);
            }
            if (pos && !(pos->flags & SWP_NOMOVE)) {
                move_message(window);
            }
            return 0;
        }
        case WM_SETTEXT:
            return set_window_text(window, reinterpret_cast<LPCWSTR>(lParam)) ? TRUE : FALSE;
        case WM_GETTEXTLENGTH:
            return GetWindowTextLengthW(hwnd);
        case WM_GETTEXT:
            return GetWindowTextW(hwnd, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
        case WM_NCACTIVATE:
            // The frame is not redrawn either way.
            return TRUE;
        case WM_NCHITTEST:
            // Every point counts as client area.
            return HTCLIENT;
        case WM_MOUSEACTIVATE:
            // A child asks its parent first; the click activates the window unless someone says otherwise.
            if (window->parent) {
                if (LRESULT answer = send(window->parent, message, wParam, lParam)) {
                    return answer;
                }
            }
            return MA_ACTIVATE;
        case WM_ACTIVATE:
            // Activation gives the window the focus; deactivation leaves the focus to
            // tell_deactivated.
            if (LOWORD(wParam) != WA_INACTIVE) {
                SetFocus(hwnd);
            }
            return 0;
        case WM_SETCURSOR:
            // The parent gets the first say; a child sets its own class cursor only when the
            // parent answers FALSE.
            if (window->parent && send(window->parent, message, wParam, lParam)) {
                return TRUE;
            }
            if (LOWORD(lParam) == HTCLIENT && window->window_class->cursor) {
                SetCursor(window->window_class->cursor);
                return TRUE;
            }
            return FALSE;
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
            // Wheel messages pass up to the parent; a top-level window answers 0.
            return window->parent ? send(window->parent, message, wParam, lParam) : 0;
        default:
            return 0;
    }
}

// Named indices are handled first; any other index is a byte offset into the extra bytes. With 16
// extra bytes and 8-byte LONG_PTR, offset 8 is read and offset 12 fails, since 12 + 8 > 16.
LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    switch (index) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(window->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(window->instance);
        case GWLP_HWNDPARENT:
            // A child reports its parent, any other window its owner.
            return reinterpret_cast<LONG_PTR>(window->parent ? window->parent : window->owner);
        case GWLP_ID:
            return window->id;
        case GWL_STYLE:
            return static_cast<LONG>(window->style);
        case GWL_EXSTYLE:
            return static_cast<LONG>(window->ex_style);
        case GWLP_USERDATA:
            return window->user_data;
        default:
            break;
    }
    // Negative indices that are not named ones fail here as well.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value;
    // Copied bytewise, so offsets need no alignment.
    std::memcpy(&value, window->extra.data() + index, sizeof value);
    return value;
}

// Stores a named field or extra bytes and returns the value it replaced. A style change is only
// stored: no message is sent and nothing reaches X.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    LONG_PTR previous;
    switch (index) {
        case GWLP_WNDPROC:
            // A null procedure is refused and the current one kept.
            if (!value) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            previous = reinterpret_cast<LONG_PTR>(window->proc);
            window->proc = reinterpret_cast<WNDPROC>(value);
            return previous;
        case GWLP_HINSTANCE:
            previous = reinterpret_cast<LONG_PTR>(window->instance);
            window->instance = reinterpret_cast<HINSTANCE>(value);
            return previous;
        case GWLP_HWNDPARENT:
            previous = reinterpret_cast<LONG_PTR>(window->owner);
            // Sets the owner even of a child; GetWindowLongPtrW still reports the parent for a
            // child.
            window->owner = reinterpret_cast<HWND>(value);
            return previous;
        case GWLP_ID:
            previous = window->id;
            window->id = value;
            return previous;
        case GWL_STYLE:
            previous = static_cast<LONG>(window->style);
            window->style = static_cast<DWORD>(value);
            return previous;
        case GWL_EXSTYLE:
            previous = static_cast<LONG>(window->ex_style);
            window->ex_style = static_cast<DWORD>(value);
            return previous;
        case GWLP_USERDATA:
            previous = window->user_data;
            window->user_data = value;
            return previous;
        default:
            break;
    }
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The old bytes are read before the new ones are written, so the value returned is the
    // previous one.
    std::memcpy(&previous, window->extra.data() + index, sizeof previous);
    std::memcpy(window->extra.data() + index, &value, sizeof value);
    return previous;
}

LONG WINAPI GetWindowLongW(HWND hwnd, int index) {
    // Truncated to 32 bits, which drops the high half of procedure and pointer values.
    return static_cast<LONG>(GetWindowLongPtrW(hwnd, index));
}

LONG WINAPI SetWindowLongW(HWND hwnd, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}

BOOL WINAPI SetWindowTextW(HWND hwnd, LPCWSTR text) {
    if (!find_window(hwnd)) {
        // A handle of another process gets ERROR_ACCESS_DENIED; an unknown local one gets
        // ERROR_INVALID_WINDOW_HANDLE.
        SetLastError(is_local_window(hwnd) ? ERROR_INVALID_WINDOW_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Going through WM_SETTEXT lets a procedure refuse or change the text; the result is the
    // procedure's answer.
    return send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextLengthW(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    // Counted in UTF-16 units, without a terminator.
    return static_cast<int>(window->text.size());
}

int WINAPI GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A null buffer or a count of zero or less returns 0 with no error set.
    if (!text || maxCount <= 0) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    // At most maxCount - 1 characters are copied, leaving room for the terminator: 11 characters
    // into a count of 4 gives 3.
    size_t count = std::min(window->text.size(), static_cast<size_t>(maxCount - 1));
    std::copy(window->text.begin(), window->text.begin() + static_cast<std::ptrdiff_t>(count), text);
    text[count] = 0;
    return static_cast<int>(count);
}

HWND WINAPI GetParent(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    // Parent for a child, otherwise owner, which may be null.
    return window->parent ? window->parent : window->owner;
}

BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window || !rect) {
        SetLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    *rect = client_rect(*window);
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window || !rect) {
        SetLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    POINT origin{0, 0};
    // ClientToScreen takes the lock itself, so it is called before the lock is taken here.
    ClientToScreen(hwnd, &origin);
    std::lock_guard<std::mutex> guard(window_lock());
    RECT client = client_rect(*window);
    *rect = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT point) {
    if (!point) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    std::shared_ptr<WindowRecord> window = find_locked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Child positions are relative to the parent, so each ancestor's left and top are added: a
    // window at 50,60 moves 5,5 to 55,65.
    for (; window; window = window->parent ? find_locked(window->parent) : nullptr) {
        point->x += window->rect.left;
        point->y += window->rect.top;
    }
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT point) {
    POINT origin{0, 0};
    // The client origin in screen coordinates is found, then subtracted from the point.
    if (!point || !ClientToScreen(hwnd, &origin)) {
        return FALSE;
    }
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

BOOL WINAPI AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle) {
    // The rectangle is left as given: the client area here is the whole window.
    return rect ? TRUE : FALSE;
}

BOOL WINAPI SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return static_cast<BOOL>(
        run_on_owner(window, [=] { return set_window_pos(window, insertAfter, x, y, cx, cy, flags); }));
}

BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL WINAPI ShowWindow(HWND hwnd, int command) {
    if (is_foreign_window(hwnd)) {
        int was_visible = x11_show_foreign_window(hwnd, command);
        if (was_visible < 0) {
            // -2 means the command is not supported for that window; any other negative value, an
            // unknown handle.
            SetLastError(was_visible == -2 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        return was_visible ? TRUE : FALSE;
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return static_cast<BOOL>(run_on_owner(window, [=] { return show_window(window, command); }));
}

BOOL WINAPI IsWindowVisible(HWND hwnd) {
    std::lock_guard<std::mutex> guard(window_lock());
    std::shared_ptr<WindowRecord> window = find_locked(hwnd);
    if (!window) {
        return FALSE;
    }
    // Visible only if the window and every ancestor have WS_VISIBLE.
    for (; window; window = window->parent ? find_locked(window->parent) : nullptr) {
        if (!(window->style & WS_VISIBLE)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL WINAPI IsIconic(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    std::lock_guard<std::mutex> guard(window_lock());
    // An unknown handle gives FALSE.
    return window && (window->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL WINAPI PtInRect(const RECT* rect, POINT point) {
    // Right and bottom are outside: in {0, 0, 500, 100}, (499, 99) is inside and (500, 0) is not.
    return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top &&
                   point.y < rect->bottom
               ? TRUE
               : FALSE;
}

HWND WINAPI SetFocus(HWND hwnd) {
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        // Read first, so the return value is the focus from before any activation this call
        // causes.
        previous = table().focus;
    }
    // A null hwnd skips the checks and only clears the focus.
    if (hwnd) {
        std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
        // Windows of other threads, or unknown ones, cannot take the focus.
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        HWND top = top_level_of(hwnd);
        HWND active;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            active = table().active;
        }
        if (active != top) {
            // Activation gives the focus to the top-level window through WM_ACTIVATE; the child then takes
            // it. Where the activation is refused, nothing changes.
            std::shared_ptr<WindowRecord> top_window = find_window(top);
            // If the X window could not get the focus, nothing changes and null is returned.
            if (top_window && !x11_focus_window(top_window)) {
                return nullptr;
            }
            activate_window(top, true);
        }
    }
    change_focus(hwnd);
    return previous;
}

HWND WINAPI GetFocus() {
    std::lock_guard<std::mutex> guard(window_lock());
    HWND focus = table().focus;
    std::shared_ptr<WindowRecord> window = find_locked(focus);
    // The focus is process-wide; a thread sees it only while it is on one of its own windows.
    return window && window->thread_id == GetCurrentThreadId() ? focus : nullptr;
}

HWND WINAPI GetForegroundWindow() {
    std::lock_guard<std::mutex> guard(window_lock());
    // The process's active window, which may belong to any of its threads.
    return table().active;
}

BOOL WINAPI SetForegroundWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        return FALSE;
    }
    return static_cast<BOOL>(run_on_owner(window, [=] {
        // The top-level window is brought to the top and activated, by the window manager where one holds it,
        // unless it is the active window with the keyboard already; the focus then goes to the window.
        const HWND top = top_level_of(window->hwnd);
        std::shared_ptr<WindowRecord> top_window = find_window(top);
        HWND active;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            active = table().active;
        }
        // A window that is already active but without the X keyboard focus is focused and
        // activated again.
        if (top_window && (active != top || !x11_has_focus(*top_window))) {
            if (!x11_focus_window(top_window)) {
                return FALSE;
            }
            activate_window(top, true);
        }
        // The focus then goes to the given window, which may be a child of top.
        SetFocus(window->hwnd);
        return TRUE;
    }));
}

// Menus: the menu objects, the window's system menu, and TrackPopupMenu's modal loop.
//
// A menu is a process-wide object found by its handle; items are strings, separators and sub-menus. Tracking
// runs on the calling thread: it shows the menu's levels (x11/menu_x11.cpp), grabs the pointer, and keeps
// retrieving the thread's messages. Each one goes to the thread's WH_MSGFILTER hooks first (MSGF_MENU); key
// messages then move through the menu and are not dispatched (so a key released meanwhile reaches the window
// only if a hook hands it on), everything else is dispatched as usual, so timers and sent messages keep
// running. Pointer events come straight from the X connection.
#include "user/menu_internal.h"
#include "user/window_internal.h"
#include "winapi/processthreadsapi.h"
#include "winapi/stringapiset.h"
#include "winapi/winuser_display.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace winapi_internal {
namespace {

// One entry of a menu. A sub-menu item keeps its handle in `sub` and leaves `id` at 0; any other
// item keeps its command in `id`. Separators never get text.
struct Item {
    UINT flags = 0;  // MF_* state and kind bits, MF_POPUP with `sub`
    UINT_PTR id = 0;
    HMENU sub = nullptr;
    std::u16string text;
};

// `popup` is true for menus from CreatePopupMenu and for system menus, and false for menus from
// CreateMenu. `items` are in display order, and MF_BYPOSITION positions index this vector.
struct Menu {
    bool popup = true;
    std::vector<Item> items;
};

// One mutex guards the menu table, the handle counter and the system menu table; every function
// whose name ends in _locked expects the caller to hold it.
std::mutex menu_lock;
std::map<uintptr_t, Menu>& menus() {  // guarded by menu_lock
    // Allocated on first use and never deleted, so calls made while static objects are being
    // destroyed still find a live table.
    static auto* table = new std::map<uintptr_t, Menu>;
    return *table;
}
// create_locked adds 4 before each use, so the first handle is 0x1004 and a handle is never 0.
// Handles of destroyed menus are not handed out again until the counter wraps.
uintptr_t next_handle = 0x1000;          // menu_lock
// Maps a window to the system menu GetSystemMenu built for it; that menu lives in menus() like any
// other and is destroyed through this table.
std::map<HWND, HMENU>& system_menus() {  // guarded by menu_lock
    static auto* table = new std::map<HWND, HMENU>;
    return *table;
}

uintptr_t key(HMENU menu) {
    return reinterpret_cast<uintptr_t>(menu);
}

// The pointer stays valid until that map entry is erased, because inserting into std::map moves no
// entries.
Menu* find_locked(HMENU menu) {
    auto it = menus().find(key(menu));
    return it == menus().end() ? nullptr : &it->second;
}

// Adds an empty record under the new handle; the caller must hold menu_lock.
HMENU create_locked(bool popup) {
    next_handle += 4;
    menus()[next_handle].popup = popup;
    return reinterpret_cast<HMENU>(next_handle);
}

// The items are moved out before the erase, because erasing frees the record. A sub-menu cycle
// ends by itself, since a menu already erased is not found again. Recursion stops 64 levels down,
// leaving any deeper sub-menus in the table.
void destroy_locked(HMENU menu, int depth = 0) {
    auto it = menus().find(key(menu));
    if (it == menus().end()) {
        return;
    }
    std::vector<Item> items = std::move(it->second.items);
    menus().erase(it);
    if (depth < 64) {
        for (const Item& item : items) {
            if (item.sub) {
                destroy_locked(item.sub, depth + 1);
            }
        }
    }
}

// The item named by command (searching sub-menus too) or by position.
bool locate_locked(HMENU menu, UINT which, UINT flags, Menu** owner, size_t* index, int depth = 0) {
    // Nothing is erased during a search, so a sub-menu cycle would recurse without end; the depth
    // limit of 64 stops it.
    Menu* record = find_locked(menu);
    if (!record || depth > 64) {
        return false;
    }
    // Position lookups look only at this menu's own items, never into its sub-menus.
    if (flags & MF_BYPOSITION) {
        if (which >= record->items.size()) {
            return false;
        }
        *owner = record;
        *index = which;
        return true;
    }
    // The command items of this menu are checked before any sub-menu is searched, so a match here
    // wins over one deeper down. Sub-menu and separator items never match a command.
    for (size_t i = 0; i < record->items.size(); ++i) {
        const Item& item = record->items[i];
        if (!(item.flags & MF_POPUP) && !(item.flags & MF_SEPARATOR) && item.id == which) {
            *owner = record;
            *index = i;
            return true;
        }
    }
    for (const Item& item : record->items) {
        if (item.sub && locate_locked(item.sub, which, flags, owner, index, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Only the listed state and kind bits are kept. For MF_POPUP the id argument is a menu handle and
// must already exist, which is why the caller holds the lock. Null text leaves the text empty.
bool make_item(UINT flags, UINT_PTR id, LPCWSTR text, Item* item) {
    if (flags & (MF_BITMAP | MF_OWNERDRAW)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    item->flags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR);
    if (flags & MF_POPUP) {
        item->sub = reinterpret_cast<HMENU>(id);
        if (!find_locked(item->sub)) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return false;
        }
    } else {
        item->id = id;
    }
    if (!(flags & MF_SEPARATOR) && text) {
        item->text = reinterpret_cast<const char16_t*>(text);
    }
    return true;
}

// Built the first time a window asks for its system menu. Move and Size start grayed until
// enable_system_commands sets them. The ids are SC_* codes, so a chosen item can be posted as
// WM_SYSCOMMAND.
HMENU default_system_menu_locked() {
    HMENU menu = create_locked(true);
    Menu* record = find_locked(menu);
    auto add = [&](UINT flags, UINT id, const char16_t* text) {
        // The separator passes nullptr, which is stored as an empty string.
        record->items.push_back(Item{flags, id, nullptr, text ? text : u""});
    };
    add(0, SC_RESTORE, u"&Restore");
    add(MF_GRAYED, SC_MOVE, u"&Move");
    add(MF_GRAYED, SC_SIZE, u"&Size");
    add(0, SC_MINIMIZE, u"Mi&nimize");
    add(0, SC_MAXIMIZE, u"Ma&ximize");
    add(MF_SEPARATOR, 0, nullptr);
    add(0, SC_CLOSE, u"&Close\tAlt+F4");
    return menu;
}

std::string utf8(const std::u16string& text) {
    if (text.empty()) {
        return {};
    }
    // Two passes: the first call only measures the output and the second fills it. A failed
    // measurement gives an empty string.
    int size = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.data()),
                                   static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()),
                        &out[0], size, nullptr, nullptr);
    return out;
}

// "&&" is a plain '&'; "&x" marks x as the item's key, returned in lower case (0 when none).
std::u16string strip_marks(const std::u16string& text, char16_t* mnemonic) {
    std::u16string out;
    *mnemonic = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // For example, "Save && &Quit" gives "Save & Quit" with mnemonic 'q'. A '&' as the last
        // character is kept as text, and only the first mark sets the mnemonic.
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&' && !*mnemonic) {
                char16_t c = text[i];
                *mnemonic = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
            }
        }
        out += text[i];
    }
    return out;
}

// ---- Tracking ----

struct Level {
    // One open popup of the tracking: levels[0] is the menu passed to track, and each later level
    // is the sub-menu of the previous level's selected row.
    HMENU menu = nullptr;
    std::vector<Item> items;  // copied when the level opened
    // Runs parallel to `items`. Separators and items without a mark hold 0.
    std::vector<char16_t> mnemonics;
    // Owned by the level, so popping the level destroys the popup object.
    std::unique_ptr<MenuPopup> popup;
    // -1 while no row is selected.
    int selected = -1;
};

struct Tracker {
    HWND owner = nullptr;
    std::vector<Level> levels;
    // Ends the modal loop. `chosen` is the command id, and it is used only when `done` is set.
    bool done = false;
    UINT_PTR chosen = 0;
};

// Set only while track's loop runs on this thread. A second track call is refused while it is set,
// and EndMenu finds the loop through it.
thread_local Tracker* active = nullptr;

// Separators are skipped by keyboard movement. Grayed rows can be selected but choose ignores
// them.
bool selectable(const Item& item) {
    return !(item.flags & MF_SEPARATOR);
}
bool enabled(const Item& item) {
    return !(item.flags & (MF_GRAYED | MF_DISABLED));
}

// Keeps the level's index and its popup's highlight in step.
void select(Level& level, int row) {
    level.selected = row;
    if (level.popup) {
        level.popup->select(row);
    }
}

// Items are copied under the lock, and the lock is released before rows are built and the window
// opens, so later edits to the menu don't reach an open level. Returns false only for an unknown
// handle. For example, "&Close\tAlt+F4" becomes text "Close", accelerator "Alt+F4" and mnemonic
// 'c'.
bool open_level(Tracker& tracker, HMENU menu, int x, int y) {
    Level level;
    level.menu = menu;
    {
        std::lock_guard<std::mutex> guard(menu_lock);
        Menu* record = find_locked(menu);
        if (!record) {
            return false;
        }
        level.items = record->items;
    }
    std::vector<MenuRow> rows;
    for (const Item& item : level.items) {
        MenuRow row;
        char16_t mnemonic = 0;
        std::u16string text = strip_marks(item.text, &mnemonic);
        size_t tab = text.find(u'\t');
        row.text = utf8(text.substr(0, tab));
        if (tab != std::u16string::npos) {
            row.accelerator = utf8(text.substr(tab + 1));
        }
        row.separator = (item.flags & MF_SEPARATOR) != 0;
        row.grayed = !enabled(item);
        row.checked = (item.flags & MF_CHECKED) != 0;
        row.has_sub = item.sub != nullptr;
        level.mnemonics.push_back(row.separator ? 0 : mnemonic);
        rows.push_back(std::move(row));
    }
    level.popup = x11_open_menu_popup(rows, x, y);
    tracker.levels.push_back(std::move(level));
    return true;
}

// Pops the levels deeper than `keep`; with keep 1 only the first level stays.
void close_levels_after(Tracker& tracker, size_t keep) {
    while (tracker.levels.size() > keep) {
        tracker.levels.pop_back();
    }
}

// Opens the sub-menu of the deepest level's selected row, beside it; with `select_first` its first row is
// selected (keyboard).
void open_sub(Tracker& tracker, bool select_first) {
    // `level` may dangle once open_level pushes onto the vector, so the code reads its item before
    // that call and takes levels.back() again after it.
    Level& level = tracker.levels.back();
    if (level.selected < 0 || !level.items[level.selected].sub || !enabled(level.items[level.selected])) {
        return;
    }
    // The sub-menu opens 2 pixels inside the right edge of the row. Without a popup window the
    // empty rect places it at (-2, 0).
    RECT row = level.popup ? level.popup->row_rect(level.selected) : RECT{};
    if (!open_level(tracker, level.items[level.selected].sub, row.right - 2, row.top) || !select_first) {
        return;
    }
    Level& sub = tracker.levels.back();
    for (size_t i = 0; i < sub.items.size(); ++i) {
        if (selectable(sub.items[i])) {
            select(sub, static_cast<int>(i));
            break;
        }
    }
}

// The row of the deepest level was chosen: a command ends the loop, a sub-menu opens.
void choose(Tracker& tracker, bool by_key) {
    // Nothing happens for no selection, separators or grayed rows. A sub-menu row opens its
    // sub-menu instead of ending the loop, and its first row is selected only when the row was
    // chosen by key.
    Level& level = tracker.levels.back();
    if (level.selected < 0) {
        return;
    }
    const Item& item = level.items[level.selected];
    if (!selectable(item) || !enabled(item)) {
        return;
    }
    if (item.sub) {
        open_sub(tracker, by_key);
        return;
    }
    tracker.chosen = item.id;
    tracker.done = true;
}

// Wraps around. With 4 items and row 3 selected, a step of 1 gives (3+1+4)%4 = 0. With no
// selection, down starts at row 0 and up at the last row. At most `count` rows are tried, so a
// menu of separators only keeps its selection.
void move_selection(Level& level, int step) {
    int count = static_cast<int>(level.items.size());
    if (count == 0) {
        return;
    }
    int row = level.selected;
    for (int tries = 0; tries < count; ++tries) {
        row = row < 0 ? (step > 0 ? 0 : count - 1) : (row + step + count) % count;
        if (selectable(level.items[row])) {
            select(level, row);
            return;
        }
    }
}

void on_key(Tracker& tracker, const MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) {
        return;  // releases and characters are taken without effect
    }
    // Keys act only on the deepest open level.
    Level& level = tracker.levels.back();
    switch (msg.wParam) {
        case VK_DOWN:
            move_selection(level, 1);
            break;
        case VK_UP:
            move_selection(level, -1);
            break;
        case VK_RIGHT:
            open_sub(tracker, true);
            break;
        case VK_LEFT:
            // Left closes the deepest sub-menu but never the first level.
            if (tracker.levels.size() > 1) {
                close_levels_after(tracker, tracker.levels.size() - 1);
            }
            break;
        case VK_ESCAPE:
            if (tracker.levels.size() > 1) {
                close_levels_after(tracker, tracker.levels.size() - 1);
            } else {
                tracker.done = true;
            }
            break;
        case VK_RETURN:
            choose(tracker, true);
            break;
        case VK_MENU:
        case VK_F10:
            // Alt or F10 pressed leaves menu mode; the repeats of a key held since before the menu do not.
            if (!(msg.lParam & (LPARAM(1) << 30))) {
                tracker.done = true;
            }
            break;
        default: {
            // The virtual-key codes of letters are the upper-case letters; they are lowered to
            // match strip_marks. Other keys are ignored. For example, 'N' on the system menu
            // selects Minimize and chooses it, unless it is grayed.
            char16_t c = msg.wParam >= 'A' && msg.wParam <= 'Z'
                             ? static_cast<char16_t>(msg.wParam - 'A' + 'a')
                         : msg.wParam >= '0' && msg.wParam <= '9' ? static_cast<char16_t>(msg.wParam)
                                                                  : 0;
            if (!c) {
                break;
            }
            for (size_t i = 0; i < level.mnemonics.size(); ++i) {
                if (level.mnemonics[i] == c) {
                    select(level, static_cast<int>(i));
                    choose(tracker, true);
                    break;
                }
            }
            break;
        }
    }
}

// Pointer events (screen coordinates) from the X connection, on the same thread.
void on_pointer(Tracker& tracker, int kind, int x, int y) {
    // The deepest level is searched first, so a sub-menu lying over its parent takes the point.
    // `row` stays -1 when the point is inside a popup but not on a row.
    int depth = -1;
    int row = -1;
    for (size_t i = tracker.levels.size(); i-- > 0;) {
        Level& level = tracker.levels[i];
        if (!level.popup) {
            continue;
        }
        RECT area = level.popup->rect();
        if (x >= area.left && x < area.right && y >= area.top && y < area.bottom) {
            depth = static_cast<int>(i);
            row = level.popup->row_at(x, y);
            break;
        }
    }
    if (depth < 0) {
        if (kind == 1) {
            tracker.done = true;  // a click outside the menu closes it
        }
        return;
    }
    Level& level = tracker.levels[depth];
    // Kinds 0 and 1 only move the selection. Moving onto a different row closes the deeper levels
    // first, then opens that row's sub-menu without selecting a row in it.
    if (kind == 0 || kind == 1) {
        if (row != level.selected) {
            close_levels_after(tracker, static_cast<size_t>(depth) + 1);
            select(tracker.levels[depth], row);
            if (row >= 0 && tracker.levels[depth].items[row].sub) {
                open_sub(tracker, false);
            }
        }
        return;
    }
    // Any other kind chooses a row only if it is already the selected one; the deeper levels are
    // closed before choose looks at the deepest level.
    if (row >= 0 && row == level.selected) {
        close_levels_after(tracker, static_cast<size_t>(depth) + 1);
        choose(tracker, false);
    }
}

// WM_KEYDOWN through WM_KEYLAST, so WM_CHAR and key releases land here too and are swallowed by
// on_key.
bool is_key_message(UINT message) {
    return message >= WM_KEYFIRST && message <= WM_KEYLAST;
}

bool is_mouse_message(UINT message) {
    return message >= WM_MOUSEFIRST && message <= WM_MOUSELAST;
}

// The modal loop. Returns the command chosen, 0 when cancelled; false in *ran when the menu could not be
// tracked at all.
UINT_PTR track(HMENU menu, int x, int y, HWND owner, bool shortcut, bool select_first, bool* ran) {
    *ran = false;
    // Nested tracking on the same thread is refused.
    if (active) {
        SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
        return 0;
    }
    if (!IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Tracker tracker;
    tracker.owner = owner;
    // wParam is TRUE for TrackPopupMenu and FALSE for the system menu; WM_EXITMENULOOP repeats the
    // same value.
    SendMessageW(owner, WM_ENTERMENULOOP, shortcut ? TRUE : FALSE, 0);
    // The pointer is taken before the menu shows: a click on the menu as soon as it is visible would
    // otherwise reach nobody and leave the menu open. Its events are handled in the loop below, once the
    // first level exists.
    x11_start_menu_input(owner, [&tracker, owner](int kind, int px, int py) {
        on_pointer(tracker, kind, px, py);
        // Wakes the loop if it is waiting; the loop drops this WM_NULL without dispatching it.
        PostMessageW(owner, WM_NULL, 0, 0);  // the loop looks at its state again
    });
    // The failure path undoes the setup in reverse order: it releases the pointer and balances
    // WM_ENTERMENULOOP.
    if (!open_level(tracker, menu, x, y)) {
        x11_end_menu_input();
        SendMessageW(owner, WM_EXITMENULOOP, shortcut ? TRUE : FALSE, 0);
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return 0;
    }
    *ran = true;
    // Used for a system menu opened without a point, which is the keyboard case in
    // open_system_menu.
    if (select_first) {
        move_selection(tracker.levels.back(), 1);
    }
    active = &tracker;
    while (!tracker.done) {
        // A destroyed owner ends the loop with `done` unset, so the result is 0.
        if (!IsWindow(owner)) {
            break;
        }
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Waits for any new input before peeking again.
            MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            continue;
        }
        // WM_QUIT is posted again so the caller's own message loop still sees it after the menu
        // ends.
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // A WH_MSGFILTER hook that returns nonzero consumes the message.
        if (CallMsgFilterW(&msg, MSGF_MENU)) {
            continue;
        }
        if (is_key_message(msg.message)) {
            on_key(tracker, msg);
            continue;
        }
        // Mouse messages are dropped because the pointer comes from the X callback. A WM_NULL to
        // the owner is only a wake-up.
        if (is_mouse_message(msg.message) || (msg.message == WM_NULL && msg.hwnd == owner)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    x11_end_menu_input();
    active = nullptr;
    UINT_PTR chosen = tracker.done ? tracker.chosen : 0;
    // The levels, and so their popups, are released before the owner gets WM_EXITMENULOOP.
    tracker.levels.clear();
    if (IsWindow(owner)) {
        SendMessageW(owner, WM_EXITMENULOOP, shortcut ? TRUE : FALSE, 0);
    }
    return chosen;
}

}  // namespace

// Destroys the window's system menu, if one was built, and removes its entry.
void forget_window_menu(HWND hwnd) {
    std::lock_guard<std::mutex> guard(menu_lock);
    auto it = system_menus().find(hwnd);
    if (it != system_menus().end()) {
        destroy_locked(it->second);
        system_menus().erase(it);
    }
}

// Each time the system menu opens, its window commands follow the window's state as Windows enables them:
// Restore while minimized or maximized; Move unless so; Size with a sizing border unless so; Minimize and
// Maximize with their boxes, unless the window is in that state already. Move and Size are done by the window
// manager, and are grayed too where it does not allow them on the window now (full screen).
void enable_system_commands(HWND hwnd, HMENU menu) {
    const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    const bool minimized = (style & WS_MINIMIZE) != 0;
    const bool maximized = (style & WS_MAXIMIZE) != 0;
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    // A window without a record on this thread counts as movable and sizable.
    const bool movable = !window || x11_size_move_by_keys_allowed(*window, false);
    const bool sizable = !window || x11_size_move_by_keys_allowed(*window, true);
    const struct {
        UINT id;
        bool enabled;
    } commands[] = {
        {SC_RESTORE, minimized || maximized},
        {SC_MOVE, !minimized && !maximized && movable},
        {SC_SIZE, (style & WS_THICKFRAME) && !minimized && !maximized && sizable},
        {SC_MINIMIZE, (style & WS_MINIMIZEBOX) && !minimized},
        {SC_MAXIMIZE, (style & WS_MAXIMIZEBOX) && !maximized},
    };
    for (const auto& command : commands) {
        // Each call takes menu_lock on its own. MF_BYCOMMAND also searches sub-menus.
        EnableMenuItem(menu, command.id, MF_BYCOMMAND | (command.enabled ? MF_ENABLED : MF_GRAYED));
    }
}

// With no point given, the menu opens at the window's top-left with its first row selected. The
// command is posted rather than sent, so it is handled after tracking has ended.
void open_system_menu(HWND hwnd, const POINT* at) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (!menu) {
        return;
    }
    enable_system_commands(hwnd, menu);
    RECT area{};
    GetWindowRect(hwnd, &area);
    POINT where = at ? *at : POINT{area.left, area.top};
    bool ran = false;
    UINT_PTR chosen = track(menu, where.x, where.y, hwnd, false, at == nullptr, &ran);
    if (chosen) {
        PostMessageW(hwnd, WM_SYSCOMMAND, chosen, 0);
    }
}

}  // namespace winapi_internal

using namespace winapi_internal;

HMENU WINAPI CreateMenu() {
    std::lock_guard<std::mutex> guard(menu_lock);
    return create_locked(false);
}

HMENU WINAPI CreatePopupMenu() {
    std::lock_guard<std::mutex> guard(menu_lock);
    return create_locked(true);
}

// The system menu table is unlinked as well, so GetSystemMenu later builds a new menu instead of
// returning a dead handle. Sub-menus are destroyed too.
BOOL WINAPI DestroyMenu(HMENU menu) {
    std::lock_guard<std::mutex> guard(menu_lock);
    if (!find_locked(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    for (auto it = system_menus().begin(); it != system_menus().end(); ++it) {
        if (it->second == menu) {
            system_menus().erase(it);
            break;
        }
    }
    destroy_locked(menu);
    return TRUE;
}

BOOL WINAPI IsMenu(HMENU menu) {
    std::lock_guard<std::mutex> guard(menu_lock);
    return find_locked(menu) ? TRUE : FALSE;
}

BOOL WINAPI InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCWSTR newItem) {
    // The lock is held before make_item because make_item looks up the sub-menu handle.
    std::lock_guard<std::mutex> guard(menu_lock);
    Item item;
    if (!make_item(flags, idNewItem, newItem, &item)) {
        return FALSE;
    }
    // Only a menu placed directly into itself is refused here.
    if (item.sub == menu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Menu* owner = find_locked(menu);
    if (!owner) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // Position -1 appends. Otherwise the item goes before the located item, in whichever menu
    // holds it, which can be a sub-menu for a command. A position past the end also appends: with
    // 3 items, position 5 inserts at index 3.
    size_t index = owner->items.size();
    if (position != static_cast<UINT>(-1)) {
        Menu* found = nullptr;
        size_t at = 0;
        if (locate_locked(menu, position, flags, &found, &at)) {
            owner = found;
            index = at;
        } else if (!(flags & MF_BYPOSITION)) {
            // An unknown command: appended, as Windows does.
            index = owner->items.size();
        }
    }
    owner->items.insert(owner->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return TRUE;
}

BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCWSTR newItem) {
    // MF_BYPOSITION is cleared, and position -1 skips the lookup, so the item always goes to the
    // end of `menu` itself.
    return InsertMenuW(menu, static_cast<UINT>(-1), flags & ~MF_BYPOSITION, idNewItem, newItem);
}

// RemoveMenu leaves a detached sub-menu alive for its holder; DeleteMenu destroys it and its own
// sub-menus.
static BOOL take_item(HMENU menu, UINT position, UINT flags, bool destroy_sub) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* owner = nullptr;
    size_t index = 0;
    if (!locate_locked(menu, position, flags, &owner, &index)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    HMENU sub = owner->items[index].sub;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (sub && destroy_sub) {
        destroy_locked(sub);
    }
    return TRUE;
}

BOOL WINAPI RemoveMenu(HMENU menu, UINT position, UINT flags) {
    return take_item(menu, position, flags, false);
}

BOOL WINAPI DeleteMenu(HMENU menu, UINT position, UINT flags) {
    return take_item(menu, position, flags, true);
}

int WINAPI GetMenuItemCount(HMENU menu) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* record = find_locked(menu);
    if (!record) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(record->items.size());
}

UINT WINAPI GetMenuItemID(HMENU menu, int position) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* record = find_locked(menu);
    // Sub-menu items and bad positions give -1, just as an unknown menu does.
    if (!record || position < 0 || static_cast<size_t>(position) >= record->items.size() ||
        record->items[position].sub) {
        return static_cast<UINT>(-1);
    }
    return static_cast<UINT>(record->items[position].id);
}

UINT WINAPI GetMenuState(HMENU menu, UINT id, UINT flags) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* owner = nullptr;
    size_t index = 0;
    if (!locate_locked(menu, id, flags, &owner, &index)) {
        return static_cast<UINT>(-1);
    }
    const Item& item = owner->items[index];
    // For a sub-menu, bits 8 to 15 hold its item count, capped at 255. For example, a sub-menu of
    // 3 items gives MF_POPUP | 0x300.
    UINT state = item.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP);
    if (item.sub) {
        Menu* sub = find_locked(item.sub);
        state |= static_cast<UINT>(sub ? std::min<size_t>(sub->items.size(), 0xFF) : 0) << 8;
    }
    return state;
}

HMENU WINAPI GetSubMenu(HMENU menu, int position) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* record = find_locked(menu);
    if (!record || position < 0 || static_cast<size_t>(position) >= record->items.size()) {
        return nullptr;
    }
    return record->items[position].sub;
}

int WINAPI GetMenuStringW(HMENU menu, UINT id, LPWSTR text, int max, UINT flags) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* owner = nullptr;
    size_t index = 0;
    if (!locate_locked(menu, id, flags, &owner, &index)) {
        return 0;
    }
    // The stored text keeps its '&' marks and tab part. The result is the count copied, without
    // the terminator. For example, "&Open" with max 3 copies "&O" and returns 2.
    const std::u16string& value = owner->items[index].text;
    if (!text || max <= 0) {
        return static_cast<int>(value.size());
    }
    size_t count = std::min(value.size(), static_cast<size_t>(max - 1));
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(count),
              reinterpret_cast<char16_t*>(text));
    text[count] = 0;
    return static_cast<int>(count);
}

BOOL WINAPI EnableMenuItem(HMENU menu, UINT id, UINT enable) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* owner = nullptr;
    size_t index = 0;
    // `enable` also serves as the lookup flags, so MF_BYPOSITION in it selects a position lookup.
    // Returns the previous grayed and disabled bits.
    if (!locate_locked(menu, id, enable, &owner, &index)) {
        return -1;
    }
    UINT& flags = owner->items[index].flags;
    UINT previous = flags & (MF_GRAYED | MF_DISABLED);
    // MF_ENABLED is 0, so passing it clears both bits.
    flags = (flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(previous);
}

DWORD WINAPI CheckMenuItem(HMENU menu, UINT id, UINT check) {
    std::lock_guard<std::mutex> guard(menu_lock);
    Menu* owner = nullptr;
    size_t index = 0;
    if (!locate_locked(menu, id, check, &owner, &index)) {
        return static_cast<DWORD>(-1);
    }
    UINT& flags = owner->items[index].flags;
    DWORD previous = flags & MF_CHECKED;
    flags = (flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return previous;
}

// The system menu is built lazily on first request. With revert, the window's menu is destroyed
// and null is returned; the next request builds a fresh default menu.
HMENU WINAPI GetSystemMenu(HWND hwnd, BOOL revert) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    std::lock_guard<std::mutex> guard(menu_lock);
    auto it = system_menus().find(hwnd);
    if (revert) {
        if (it != system_menus().end()) {
            destroy_locked(it->second);
            system_menus().erase(it);
        }
        return nullptr;
    }
    // Child windows and windows without WS_SYSMENU get no system menu.
    if (!(style & WS_SYSMENU) || (style & WS_CHILD)) {
        return nullptr;
    }
    if (it != system_menus().end()) {
        return it->second;
    }
    HMENU menu = default_system_menu_locked();
    system_menus()[hwnd] = menu;
    return menu;
}

HMENU WINAPI GetMenu(HWND) {
    return nullptr;  // windows here have no menu bar
}

// With TPM_RETURNCMD the command is returned (0 on cancel or failure) and nothing is posted.
// Otherwise WM_COMMAND carries the low 16 bits of the command, and the result tells whether
// tracking ran. No other flags are read.
BOOL WINAPI TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND hwnd, LPTPMPARAMS) {
    bool ran = false;
    UINT_PTR chosen = track(menu, x, y, hwnd, true, false, &ran);
    if (flags & TPM_RETURNCMD) {
        return static_cast<BOOL>(chosen);
    }
    if (chosen && !(flags & TPM_NONOTIFY)) {
        PostMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(chosen & 0xFFFF), 0);
    }
    return ran ? TRUE : FALSE;
}

// The reserved argument and the rectangle are ignored.
BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT*) {
    return TrackPopupMenuEx(menu, flags, x, y, hwnd, nullptr);
}

// Acts only on a loop running on the calling thread, because `active` is thread_local. The posted
// WM_NULL wakes the loop if it is waiting.
BOOL WINAPI EndMenu() {
    if (!active) {
        return FALSE;
    }
    active->done = true;
    active->chosen = 0;
    PostMessageW(active->owner, WM_NULL, 0, 0);
    return TRUE;
}

/*
 * Puts a session on a Win32 window: RedWindow creates the window, stores itself in the window's
 * user data, and its static WindowProc routes every message to handle_message, which turns it into
 * calls on the Listener (the screen) or into work of its own. Focus, pointer, minimize, visibility
 * and menu messages update a set of flags; begin_interception and end_interception derive from
 * them whether the desktop's shortcuts go to the guest, and update_key_guard passes that state on
 * to the keyboard hook. The application's Menu objects are appended to the system menu under
 * command ids from a process-wide pool. A menu loop and a move-size loop are treated as one modal
 * loop, during which a message-filter hook records key releases so they can be sent to the guest
 * when the loop ends. The remaining handlers size the window and ask the guest for matching
 * resolutions, keep the watermark in step, and pass the parent client's messages to the listener.
 */
#include "display/screen/red_window.h"
#include "display/screen/caption_button.h"
#include "display/screen/red_screen.h"
#include "display/screen/watermark.h"
#include "display/vrix_wrapper.h"

#include "app/application_interface.h"
#include "app/core_component.h"
#include "app/menu.h"
#include "app/display_client.h"
#include "codecs/mix_wrapper.h"
#include "display/display_channel.h"
#include "display/screen/keyboard_hook.h"
#include "platform/helper_window.h"
#include "platform/local_cursor.h"
#include "platform/parent_blocks.h"
#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "transport/channel/network_stats.h"
#include "transport/channel/red_channel_base.h"
#include "winapi/dwmapi.h"

#include <algorithm>

namespace {

// The class that init registers once per process; every RedWindow is created with it.
const char16_t* const WINDOW_CLASS = u"redc_wclass";
// Timer id: when it fires, handle_message calls OnSessionChangeDesk(3).
const UINT START_TIMEOUT_TIMER = 1000;
// Tries again to take the keyboard while it cannot be taken (another client holds it for a moment).
const UINT KEY_GUARD_TIMER = 1001;
// Interval in milliseconds at which KEY_GUARD_TIMER calls update_key_guard again until the grab
// succeeds.
const UINT KEY_GUARD_RETRY_MS = 200;
// Posted to the session window as its focus goes, behind the key messages queued by then.
const UINT FOCUS_LOSS_MARK = WM_APP + 1;
// The first session window created. Only this window installs the keyboard hook, session_window
// returns it, and ForwardToParent receives it. The destructor clears it, so a window created later
// becomes the first one.
HWND first_window = nullptr;
// The largest side a window's extent may take from the guest (what X allows, less the frame's share).
const uint32_t MAX_WINDOW_SIDE = 32767 - 40;

// The 3D plug-in renders the desktop: a graphic type other than 0, 1 and 3.
bool host_rendered() {
    // Both conditions must hold: the session block must report a graphic type other than 0, and
    // the 3D plug-in must report host rendering.
    return SessionBlock::graphic_type() != 0 && VrixWrapper::is_host_render_type();
}

// System command ids of the application's menu items: multiples of 16 below SC_SIZE (0xF000), where the
// system's own commands begin; freed ids are used again first.
std::vector<UINT> free_command_ids;
// Starts at 1, so id 0 is never handed out. The first ids are 16, 32, 48, and the last is 0xEFF *
// 16 = 0xEFF0.
UINT command_id_counter = 1;

// A freed id is reused first, taken from the back of the list. Otherwise the counter is scaled by
// 16, so the low four bits stay clear for the WM_SYSCOMMAND mask, and the call throws once the
// counter reaches 0xF00, which keeps every id below SC_SIZE.
UINT allocate_command_id() {
    if (!free_command_ids.empty()) {
        UINT id = free_command_ids.back();
        free_command_ids.pop_back();
        return id;
    }
    if (command_id_counter >= 0xF00) {
        THROW("failed");
    }
    return (command_id_counter++) * 16;
}

// Two passes over the text: the first, with length -1, returns the unit count including the
// terminating zero; the second fills a string of exactly that size. The returned string therefore
// ends in an explicit zero unit, and its length is one more than the converted text.
std::u16string wide(const std::string& text) {
    int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (count <= 0) {
        THROW("fail to conver utf8 to wchar");
    }
    std::u16string out(size_t(count), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, reinterpret_cast<WCHAR*>(&out[0]), count);
    return out;
}

// The message-filter hook of the main thread while a modal loop runs, and the keys it saw released. Each key
// is kept once (a key code is below 0x200), so the list stays small however long the loop runs.
HHOOK filter_hook = nullptr;
// Filled by MsgFilterProc while a modal loop runs, emptied by replay_key_ups and by
// modal_loop_start.
std::vector<int> released_in_loop;

// Only the left, middle and right button flags are carried over; Shift, Ctrl and the X buttons in
// the key flags are dropped.
unsigned int buttons_mask(WPARAM key_flags) {
    unsigned int mask = 0;
    if (key_flags & MK_LBUTTON) {
        mask |= RedWindow::BUTTON_MASK_LEFT;
    }
    if (key_flags & MK_MBUTTON) {
        mask |= RedWindow::BUTTON_MASK_MIDDLE;
    }
    if (key_flags & MK_RBUTTON) {
        mask |= RedWindow::BUTTON_MASK_RIGHT;
    }
    return mask;
}

// What the keyboard hook needs of the session window.
class HookSide : public KeyboardHook::Window {
public:
    HookSide(RedWindow& window, ApplicationInterface& app) : _window(window), _app(app) {}
    HWND hwnd() override { return _window.hwnd(); }
    bool is_minimized() override { return _window.is_minimized(); }
    // Returns the application's own pressed-key table by pointer, so the hook reads its current
    // contents.
    const uint8_t* pressed_keys() override { return _app.pressed_keys; }

private:
    RedWindow& _window;
    ApplicationInterface& _app;
};

// The characters of a key on the keyboard layout, with the thread's key state as of the key's message.
int layout_key_text(UINT vk, UINT scan, char16_t* out, int room) {
    // Returns what ToUnicode returns: the number of UTF-16 units written to out, 0 when the key
    // makes no text, or a negative count for a dead key. It also returns 0 when the thread's key
    // state cannot be read.
    BYTE state[256];
    if (!GetKeyboardState(state)) {
        return 0;
    }
    return ToUnicode(vk, scan, state, reinterpret_cast<LPWSTR>(out), room, 0);
}

}  // namespace

// Set elsewhere. Either this flag or any_channel_connected lets notify_guest_change_resolution
// send a request.
bool RedWindow::channel_connected = false;
// The client size last requested of the guest or last set by resize or move_and_resize.
// notify_guest_change_resolution sends nothing while the window's even-rounded size equals it.
SIZE RedWindow::display_size = {0, 0};
// Atomic, so it can be read from threads other than the one running the window's messages; raised
// once a resolution request has been sent.
std::atomic<bool> RedWindow::resolution_requested(false);

// The class's procedure is DefWindowProcW, and each window is switched to WindowProc right after
// it is created, so messages sent during CreateWindowExW go to the default procedure. An already
// registered class is accepted, so every constructor can call this. CS_OWNDC gives each window one
// device context of its own, which begin_paint fetches.
void RedWindow::init() {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_VREDRAW | CS_HREDRAW | CS_OWNDC;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        THROW("register class failed");
    }
}

// Null while no session window exists.
HWND RedWindow::session_window() {
    return first_window;
}

// Returns null unless the parent's watermark settings exist and their first element has the
// SHOW_ON bit set.
HDC RedWindow::watermark_dc() {
    std::optional<ParentBlocks::Watermark> settings = ParentBlocks::watermark();
    if (!settings || !((*settings)[0] & WaterMark::SHOW_ON)) {
        return nullptr;
    }
    return WaterMark::instance().memory_dc();
}

// key_text starts as the keyboard-layout lookup. on_key_down calls whatever function it holds at
// the time, and skips text when it is empty.
RedWindow::RedWindow(ApplicationInterface& app, Listener& listener)
    : key_text(layout_key_text), _app(app), _listener(listener) {
    init();
    DWORD ex_style = WS_EX_WINDOWEDGE;
    _hwnd =
        CreateWindowExW(ex_style, WINDOW_CLASS, u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!_hwnd) {
        THROW("create window failed");
    }
    if (!first_window) {
        first_window = _hwnd;
    }
    // The user data must be in place before the procedure is switched: WindowProc looks it up on
    // every message and sends the message to the default procedure while it is zero.
    SetWindowLongPtrW(_hwnd, GWLP_USERDATA, LONG_PTR(this));
    SetWindowLongPtrW(_hwnd, GWLP_WNDPROC, LONG_PTR(WindowProc));
    // Owned by this window through its reference count and dropped at the end of the destructor;
    // set_input_ready switches to it when input readiness is withdrawn.
    _inactive_cursor = new WinInactiveCursor();
    // The stay-on-top pin in the caption: one per process, on the first session window.
    if (!CaptionButton::current()) {
        _caption.reset(new CaptionButton(&app));
        _caption->Attach(_hwnd);
        _caption->AddPin();
    }
    // Only the first window gets past the check inside update_key_guard and installs the hook.
    update_key_guard();  // the first session window takes the keyboard hook
}

// The hook is removed before the window goes, because it reads this window's handle and state. The
// default procedure and an empty user data are restored before DestroyWindow, so the WM_DESTROY
// raised here reaches the default procedure rather than handle_message and posts no quit message.
// A device context still held by an unfinished paint is released here.
RedWindow::~RedWindow() {
    if (_hook_side) {
        if (KeyboardHook::installed_for(*_hook_side)) {
            KeyboardHook::remove();  // lets go of the keyboard
        }
        _hook_side.reset();
    }
    release_menu();
    if (_paint_depth > 0) {
        ReleaseDC(_hwnd, _platform.dc);
        _platform.dc = nullptr;
    }
    _caption.reset();
    SetWindowLongPtrW(_hwnd, GWLP_WNDPROC, LONG_PTR(DefWindowProcW));
    SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
    if (_clipped) {
        ClipCursor(nullptr);
    }
    DestroyWindow(_hwnd);
    if (first_window == _hwnd) {
        first_window = nullptr;
    }
    if (_cursor) {
        _cursor->unref();
    }
    if (_pending_cursor) {
        _pending_cursor->unref();
    }
    _inactive_cursor->unref();
}

// A minimized window's client area is empty, so this returns 0 by 0 then.
SIZE RedWindow::get_size() {
    RECT client{};
    GetClientRect(_hwnd, &client);
    return SIZE{client.right - client.left, client.bottom - client.top};
}

// Nested calls are counted: only the outermost call fetches the window's device context, and the
// matching end_paint releases it.
void RedWindow::begin_paint() {
    if (_paint_depth++ == 0) {
        _platform.dc = GetDC(_hwnd);
    }
}

void RedWindow::end_paint() {
    // An end_paint without a matching begin_paint is ignored, so the count never goes below zero.
    if (_paint_depth == 0) {
        return;
    }
    if (--_paint_depth == 0) {
        if (_platform.dc) {
            ReleaseDC(_hwnd, _platform.dc);
        }
        _platform.dc = nullptr;
    }
}

// The same two-pass UTF-8 conversion as wide; a string that cannot be converted throws before the
// title changes.
void RedWindow::set_title(const std::string& title) {
    int count = MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, nullptr, 0);
    if (count <= 0) {
        THROW("fail to conver utf8 to wchar");
    }
    std::u16string text(size_t(count), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, reinterpret_cast<WCHAR*>(&text[0]), count);
    SetWindowTextW(_hwnd, reinterpret_cast<const WCHAR*>(text.c_str()));
}

// ---- System menu ----

void RedWindow::release_menu() {
    // Every id this window took goes back into the shared pool, so another window or the next
    // set_menu can reuse it.
    for (const auto& command : _menu_commands) {
        free_command_ids.push_back(command.first);
    }
    _menu_commands.clear();
    // With TRUE, GetSystemMenu restores the default system menu, which drops every item appended
    // earlier.
    GetSystemMenu(_hwnd, TRUE);
    if (_menu) {
        _menu->unref();
        _menu = nullptr;
    }
}

void RedWindow::append_menu_items(HMENU target, Menu& menu, int depth) {
    // No count is asked for: positions are walked until item_type_at returns something other than
    // a command, submenu or separator, and that ends the walk.
    for (size_t position = 0;; position++) {
        switch (menu.item_type_at(position)) {
            case Menu::MENU_ITEM_TYPE_COMMAND: {
                std::string text;
                int32_t command_id = 0;
                int32_t state = 0;
                menu.command_at(position, text, command_id, state);
                std::u16string wide_text = wide(text);
                // The id is recorded in _menu_commands before anything else can fail, so
                // release_menu returns it to the pool even if a later step throws.
                UINT id = allocate_command_id();
                _menu_commands[id] = MenuCommand{&menu, command_id};
                UINT flags = MF_STRING;
                // Bit 1 of the state checks the item and bit 2 greys and disables it. Both can be
                // set at once.
                if (state & 1) {
                    flags |= MF_CHECKED;
                }
                if (state & 2) {
                    flags |= MF_GRAYED | MF_DISABLED;
                }
                AppendMenuW(target, flags, id, reinterpret_cast<LPCWSTR>(wide_text.c_str()));
                break;
            }
            case Menu::MENU_ITEM_TYPE_MENU: {
                Menu* sub = menu.sub_at(position);
                std::u16string title = wide(sub->title());
                HMENU popup = CreatePopupMenu();
                // Nesting stops at 16 levels: a deeper submenu is still appended, but as an empty
                // popup.
                if (depth < 16) {
                    try {
                        append_menu_items(popup, *sub, depth + 1);
                    } catch (...) {
                        // If filling the popup fails, the popup and the reference from sub_at are
                        // released before the error goes on, so neither is left behind.
                        DestroyMenu(popup);
                        sub->unref();
                        throw;
                    }
                }
                AppendMenuW(target, MF_POPUP, reinterpret_cast<UINT_PTR>(popup),
                            reinterpret_cast<LPCWSTR>(title.c_str()));
                sub->unref();  // the window's reference to the whole menu keeps it
                break;
            }
            case Menu::MENU_ITEM_TYPE_SEPARATOR:
                AppendMenuW(target, MF_SEPARATOR, 0, nullptr);
                break;
            default:
                return;
        }
    }
}

// Returns 0 when the menu is cleared or attached, and -1 when the window has no system menu.
// Passing null only clears the menu, since the old one is always released first. The separator
// keeps the application's items apart from the system's own.
int RedWindow::set_menu(Menu* menu) {
    release_menu();
    if (!menu) {
        return 0;
    }
    HMENU system_menu = GetSystemMenu(_hwnd, FALSE);
    if (!system_menu) {
        return -1;
    }
    _menu = menu->ref();
    AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
    append_menu_items(system_menu, *menu, 0);
    return 0;
}

// The style takes effect when show writes it to the window; resize and move_and_resize use it to
// work out the frame for a given client size.
DWORD RedWindow::style_of(Type type) const {
    // Full screen has no frame, but keeps its system menu: the way out of full screen is one of its commands.
    return type == TYPE_FULLSCREEN ? WS_SYSMENU : WS_OVERLAPPEDWINDOW;
}

// Only the normal and full-screen types are accepted. The new type is stored here and applied only
// on the next show.
void RedWindow::set_type(Type type) {
    if (type != TYPE_NORMAL && type != TYPE_FULLSCREEN) {
        THROW("invalid type %d", int(type));
    }
    _type = type;
}

void RedWindow::show(int screen_id) {
    // An iconic window is restored first, so the style and z-order changes below apply to a
    // visible window.
    if (IsIconic(_hwnd)) {
        ShowWindow(_hwnd, SW_RESTORE);
    }
    if (!ApplicationInterface::debug_mode) {
        SetWindowLongPtrW(_hwnd, GWL_STYLE, LONG_PTR(style_of(_type)));
    }
    // Top-most in full screen, and while the caption's pin holds the window there.
    const bool pinned = _caption && _caption->top_most();
    HWND after = _type == TYPE_FULLSCREEN || pinned ? HWND_TOPMOST : HWND_NOTOPMOST;
    // SWP_FRAMECHANGED makes the system recompute the frame after the style change; without it the
    // old frame would stay until some other change.
    SetWindowPos(_hwnd, after, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    // SW_SHOWNA for a window that is already visible leaves activation where it is; only the first
    // showing activates the window.
    ShowWindow(_hwnd, IsWindowVisible(_hwnd) ? SW_SHOWNA : SW_SHOW);
}

void RedWindow::hide() {
    ShowWindow(_hwnd, SW_HIDE);
}

void RedWindow::minimize() {
    ShowWindow(_hwnd, SW_MINIMIZE);
}

void RedWindow::activate() {
    SetForegroundWindow(_hwnd);
    SetFocus(_hwnd);
}

void RedWindow::resize(int width, int height) {
    // width and height are the client size: AdjustWindowRectEx adds the frame that the current
    // type's style has. display_size keeps the client size, so a later
    // notify_guest_change_resolution at this size sends nothing.
    RECT outer{0, 0, width, height};
    AdjustWindowRectEx(&outer, style_of(_type), FALSE, DWORD(GetWindowLongPtrW(_hwnd, GWL_EXSTYLE)));
    int outer_width = outer.right - outer.left;
    int outer_height = outer.bottom - outer.top;
    LOG_INFO("[resize]width=%d, height=%d, winsize.x=%d, winsize.y=%d", width, height, outer_width,
             outer_height);
    SetWindowPos(_hwnd, nullptr, 0, 0, outer_width, outer_height, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
    display_size = SIZE{width, height};
}

void RedWindow::move_and_resize(int x, int y, int width, int height) {
    RECT outer{0, 0, width, height};
    AdjustWindowRectEx(&outer, style_of(_type), FALSE, DWORD(GetWindowLongPtrW(_hwnd, GWL_EXSTYLE)));
    int outer_width = outer.right - outer.left;
    int outer_height = outer.bottom - outer.top;
    LOG_INFO("[move_and_resize] x=%d, y=%d, width=%d, height=%d, winsize.x=%d, winsize.y=%d", x, y, width,
             height, outer_width, outer_height);
    SetWindowPos(_hwnd, nullptr, x, y, outer_width, outer_height, SWP_NOACTIVATE | SWP_NOZORDER);
    // While the window is minimized, the new position is saved, and on_size moves the window there
    // when it is restored.
    if (_minimized) {
        _saved_position = POINT{x, y};
        _position_saved = true;
    }
    display_size = SIZE{width, height};
}

POINT RedWindow::get_position() {
    // A minimized window's rectangle is where the system keeps its icon, so the position saved
    // before minimizing is returned instead, or (0, 0) when none was saved.
    if (!_minimized && !IsIconic(_hwnd)) {
        RECT rect{};
        GetWindowRect(_hwnd, &rect);
        return POINT{rect.left, rect.top};
    }
    return _position_saved ? _saved_position : POINT{0, 0};
}

POINT RedWindow::get_screen_position() {
    // Returns the client area's top-left corner in screen coordinates. While minimized it returns
    // the same saved window position as get_position.
    if (!_minimized && !IsIconic(_hwnd)) {
        POINT point{0, 0};
        ClientToScreen(_hwnd, &point);
        return point;
    }
    return _position_saved ? _saved_position : POINT{0, 0};
}

// ---- Cursor and pointer ----

void RedWindow::set_cursor(LocalCursor* cursor, bool force) {
    // A null cursor is ignored. Unless forced, a cursor arriving before both READY_CURSOR and
    // READY_INPUTS are set is only held as pending, with one reference that replaces any earlier
    // pending one; set_input_ready applies it once both bits are in.
    if (!cursor) {
        return;
    }
    bool ready = (_input_ready & (READY_CURSOR | READY_INPUTS)) == (READY_CURSOR | READY_INPUTS);
    if (!force && !ready) {
        if (_pending_cursor != cursor) {
            if (_pending_cursor) {
                _pending_cursor->unref();
            }
            _pending_cursor = cursor->ref();
        }
        return;
    }
    if (_cursor != cursor) {
        if (_cursor) {
            _cursor->hide(_hwnd);
            _cursor->unref();
        }
        _cursor = cursor->ref();
    }
    if (_pointer_inside) {
        _cursor->set(_hwnd);
        // ShowCursor keeps a display counter, so it is called again until the counter is
        // non-negative, which shows the cursor however many hides came before.
        while (ShowCursor(TRUE) < 0) {
        }
    }
    _cursor_visible = true;
}

void RedWindow::set_input_ready(uint32_t bits, bool set) {
    if (set) {
        // When the bits added make the input ready, a pending cursor is applied with force. The
        // pending field is cleared first, set_cursor takes its own reference, and then the pending
        // reference is dropped, which leaves exactly one reference held.
        _input_ready |= bits;
        bool ready = (_input_ready & (READY_CURSOR | READY_INPUTS)) == (READY_CURSOR | READY_INPUTS);
        if (ready && _pending_cursor) {
            LocalCursor* pending = _pending_cursor;
            _pending_cursor = nullptr;
            set_cursor(pending, true);
            pending->unref();
        }
        return;
    }
    // Clearing either bit puts the inactive cursor in place, and it is shown at once if the
    // pointer is over the window.
    _input_ready &= ~bits;
    if (_cursor != _inactive_cursor) {
        if (_cursor) {
            _cursor->unref();
        }
        _cursor = _inactive_cursor->ref();
    }
    if (_pointer_inside) {
        _cursor->set(_hwnd);
        while (ShowCursor(TRUE) < 0) {
        }
    }
}

void RedWindow::hide_cursor() {
    // Does nothing before the input is ready or when the cursor is already hidden. The counter is
    // brought below zero only while the pointer is inside, because on_pointer_enter applies
    // _cursor_visible again on the next entry.
    bool ready = (_input_ready & (READY_CURSOR | READY_INPUTS)) == (READY_CURSOR | READY_INPUTS);
    if (!ready || !_cursor_visible) {
        return;
    }
    if (_pointer_inside) {
        while (ShowCursor(FALSE) >= 0) {
        }
    }
    if (_cursor) {
        _cursor->hide(_hwnd);
    }
    _cursor_visible = false;
}

void RedWindow::capture_mouse() {
    RECT client{};
    GetClientRect(_hwnd, &client);
    POINT top_left{client.left, client.top};
    POINT bottom_right{client.right, client.bottom};
    ClientToScreen(_hwnd, &top_left);
    ClientToScreen(_hwnd, &bottom_right);
    RECT clip{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
    // The clip is a fixed screen rectangle taken when this is called. _clipped lets the destructor
    // lift the clip if release_mouse was never called.
    ClipCursor(&clip);
    _clipped = true;
}

void RedWindow::release_mouse() {
    ClipCursor(nullptr);
    _clipped = false;
}

// Declared here so get_mouse_anchor_point can use the search defined below it.
bool find_anchor_point(const RECT& bounds, const std::function<bool(int, int)>& inside, POINT& point);

bool RedWindow::get_mouse_anchor_point(POINT& point) {
    RECT client{};
    GetClientRect(_hwnd, &client);
    auto inside = [&](int x, int y) {
        return x >= client.left && x < client.right && y >= client.top && y < client.bottom;
    };
    // Fails for a hidden window. The point found is then shifted by _origin, like every position
    // this window gives the listener.
    if (!IsWindowVisible(_hwnd) || !find_anchor_point(client, inside, point)) {
        return false;
    }
    point.x -= _origin.x;
    point.y -= _origin.y;
    return true;
}

// The first point, on ever finer grids over the bounds, that lies inside together with the four points 10
// pixels away diagonally.
bool find_anchor_point(const RECT& bounds, const std::function<bool(int, int)>& inside, POINT& point) {
    // Fails when the area has no width or is less than 20 high. For an 800 by 600 area the centre
    // (400, 300) is tried first. After that the steps halve each round, to 200 and 150 here, and
    // the grid visits the odd multiples of the step, (200,150), (600,150), (200,450), (600,450),
    // so each round tries only points not tried before. The rounds end once the larger step,
    // before halving, drops below 10, or either step reaches zero.
    const int margin = 10;
    int width = bounds.right - bounds.left;
    int height = bounds.bottom - bounds.top;
    if (width <= 0 || height < 2 * margin) {
        return false;
    }
    auto accept = [&](int x, int y) {
        return inside(x, y) && inside(x - margin, y - margin) && inside(x + margin, y - margin) &&
               inside(x - margin, y + margin) && inside(x + margin, y + margin);
    };
    int center_x = bounds.left + width / 2;
    int center_y = bounds.top + height / 2;
    if (accept(center_x, center_y)) {
        point = POINT{center_x, center_y};
        return true;
    }
    int step_x = width / 2;
    int step_y = height / 2;
    while (2 * std::max(step_x, step_y) >= 2 * margin) {
        step_x /= 2;
        step_y /= 2;
        if (step_x <= 0 || step_y <= 0) {
            break;
        }
        for (int y = bounds.top + step_y; y < bounds.bottom; y += 2 * step_y) {
            for (int x = bounds.left + step_x; x < bounds.right; x += 2 * step_x) {
                if (accept(x, y)) {
                    point = POINT{x, y};
                    return true;
                }
            }
        }
    }
    return false;
}

void RedWindow::on_pointer_enter(int x, int y, unsigned int buttons_state) {
    // Runs only on the first message after the pointer came in; later moves go to
    // on_pointer_motion.
    if (_pointer_inside) {
        return;
    }
    // Shows or hides the cursor to match _cursor_visible, since on_pointer_leave may have shown it
    // for the desktop.
    if (_cursor_visible) {
        if (_cursor) {
            _cursor->set(_hwnd);
        }
        while (ShowCursor(TRUE) < 0) {
        }
    } else {
        while (ShowCursor(FALSE) >= 0) {
        }
    }
    _pointer_inside = true;
    _listener.on_pointer_enter(x, y, buttons_state);
    // Having the pointer inside is one of the conditions in may_intercept, so coming in can start
    // interception.
    begin_interception();
    TRACKMOUSEEVENT track = {};
    track.cbSize = sizeof(track);
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = _hwnd;
    // Tracking ends once WM_MOUSELEAVE is posted, so it is requested again on every entry. A
    // failure throws, and WindowProc catches and logs it.
    if (!TrackMouseEvent(&track)) {
        THROW("track mouse event failed");
    }
}

void RedWindow::on_pointer_leave() {
    if (!_pointer_inside) {
        return;
    }
    // A cursor hidden for the guest is shown again, so the desktop's pointer is visible outside
    // the window. Leaving does not end interception; on_focus_out does.
    if (!_cursor_visible) {
        while (ShowCursor(TRUE) < 0) {
        }
    }
    _pointer_inside = false;
    _listener.on_pointer_leave();
}

// ---- Focus and key interception ----

// The session takes the desktop's shortcuts once its window has the focus and the pointer has come into it,
// and keeps them until the focus goes. Not at the focus alone: a focus the desktop's Alt+Tab gave would take
// the person's next Alt+Tab into the guest, where it can no longer switch back; the pointer brought into the
// window says the session is meant. Minimized or hidden, and while a menu of ours has the keyboard, it takes
// none.
bool RedWindow::may_intercept() const {
    return _key_interception_wanted && _focused && _pointer_inside && !_minimized && !_in_menu_loop &&
           IsWindowVisible(_hwnd);
}

void RedWindow::begin_interception() {
    // The state changes only on a real transition, so the listener hears start and stop once each.
    // update_key_guard runs on every call, so the hook always gets the latest menu and
    // anti-capture state.
    if (!_key_interception_on && may_intercept()) {
        _key_interception_on = true;
        _app.sys_key_intercept_mode = true;
        _listener.on_start_key_interception();
    }
    update_key_guard();
}

void RedWindow::end_interception() {
    if (_key_interception_on) {
        _key_interception_on = false;
        _app.sys_key_intercept_mode = false;
        _listener.on_stop_key_interception();
    }
    update_key_guard();
}

void RedWindow::on_focus_in() {
    _focused = true;
    _listener.on_activate();
    begin_interception();
}

void RedWindow::on_focus_out() {
    // Focus events are counted only once each. The mark is posted carrying the next count, and
    // _focus_loss_marks advances only if the post succeeded. For example, with marks at 0, losing
    // focus posts mark 1 and sets marks to 1. Key-downs queued before it then see the read mark 0,
    // which differs from 1, and are dropped until mark 1 is handled.
    if (!_focused) {
        return;
    }
    _focused = false;
    if (PostMessageW(_hwnd, FOCUS_LOSS_MARK, _focus_loss_marks + 1, 0)) {
        _focus_loss_marks++;
    }
    end_interception();
    _listener.on_deactivate();
}

void RedWindow::start_key_interception() {
    // Repeated calls do nothing; the actual start also waits for focus, pointer, visibility and no
    // open menu.
    if (_key_interception_wanted) {
        return;
    }
    _key_interception_wanted = true;
    begin_interception();
}

void RedWindow::stop_key_interception() {
    if (!_key_interception_wanted) {
        return;
    }
    _key_interception_wanted = false;
    end_interception();
}

void RedWindow::update_key_guard() {
    // The hook is installed lazily and only by the first window. If installation fails, _hook_side
    // is cleared, so a later call, such as on the next interception change, tries again.
    if (!_hook_side && first_window == _hwnd) {
        _hook_side.reset(new HookSide(*this, _app));
        if (!KeyboardHook::install(*_hook_side)) {
            _hook_side.reset();
            return;
        }
    }
    if (!_hook_side || !KeyboardHook::installed_for(*_hook_side)) {
        return;
    }
    KeyboardHook::set_anti_capture(SessionBlock::anti_screen_capture());
    KeyboardHook::set_menu_open(_in_menu_loop);
    KeyboardHook::set_interception(_key_interception_on);
    // A grab that fails arms a 200 ms timer. Each WM_TIMER tick calls back here, and the first
    // success stops the timer.
    if (KeyboardHook::update_grab()) {
        KillTimer(_hwnd, KEY_GUARD_TIMER);
    } else {
        SetTimer(_hwnd, KEY_GUARD_TIMER, KEY_GUARD_RETRY_MS, nullptr);
    }
}

void RedWindow::notify_guest_change_resolution() {
    SIZE size = get_size();
    // Both sides are rounded down to even, so a 1025 by 769 window asks for 1024 by 768. Nothing
    // is sent when the rounded size is what display_size already holds, when either side is zero
    // (a minimized window), or when no channel is connected.
    int width = size.cx & ~1;
    int height = size.cy & ~1;
    if ((width == display_size.cx && height == display_size.cy) || width == 0 || height == 0 ||
        !(channel_connected || any_channel_connected())) {
        return;
    }
    _app.window_state.width = width;
    _app.window_state.height = height;
    display_size = SIZE{width, height};
    if (request_resolution) {
        request_resolution(width, height);
    }
    resolution_requested = true;
    // When rounding changed a side, the system pointer is moved one pixel back on that axis.
    if (width != size.cx || height != size.cy) {
        POINT pointer{};
        if (GetCursorPos(&pointer)) {
            SetCursorPos(pointer.x - (width != size.cx ? 1 : 0), pointer.y - (height != size.cy ? 1 : 0));
        }
    }
    LOG_INFO("global display width %d, height %d", width, height);
}

void RedWindow::post_draw_pause(bool pause) {
    // Does nothing when the display client has no draw control.
    DisplayDrawControl* display = _app.get_display_client().get_display_draw_control();
    if (!display) {
        return;
    }
    if (pause) {
        display->post_draw_pause();
    } else {
        display->post_draw_resume();
    }
}

void RedWindow::request_display_refresh() {
    _app.get_display_client().post_display_refresh();
}

void RedWindow::write_network_state_file() {
    // ExpandEnvironmentStringsA returns the size it needs including the terminating zero, so a
    // result larger than the buffer means the path was cut off, and nothing is written then.
    char folder[MAX_PATH] = {};
    DWORD length = ExpandEnvironmentStringsA("%tmp%", folder, sizeof(folder));
    if (length == 0 || length > sizeof(folder)) {
        return;
    }
    std::string path = std::string(folder) + "\\NetworkStateInfo.txt";
    // CREATE_ALWAYS replaces the file on every call, so it holds only the latest values.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    NetworkStats stats;
    {
        // The statistics are copied under the lock and formatted after it is released, so the lock
        // is not held during string formatting or file writing.
        NetworkStatsLock lock;
        stats = lock.stats();
    }
    char text[2001];
    int written =
        snprintf(text, sizeof(text),
                 "NetworkDelay = %u\r\nNetworkState = %u\r\nSendPingNum = %u\r\nRecvPingNum = %u\r\n"
                 "VDIUserName = %s",
                 stats.delay_us, stats.quality, stats.pings_sent, stats.pongs_received,
                 SessionBlock::vdi_user_name().c_str());
    // snprintf returns the length the full text would need, so the count is clamped to what fits
    // in the buffer. A cut-off text is written without its terminating zero.
    DWORD size = written < 0 ? 0 : std::min<DWORD>(DWORD(written), sizeof(text) - 1);
    DWORD done = 0;
    WriteFile(file, text, size, &done, nullptr);
    CloseHandle(file);
}

// ---- Window procedure ----

LRESULT CALLBACK RedWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // While the user data is zero (after the destructor cleared it), messages go to the default
    // procedure.
    auto* window = reinterpret_cast<RedWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    try {
        return window->handle_message(message, wparam, lparam);
    } catch (Exception& e) {
        // Nothing may leave the procedure: the message loop cannot handle it.
        LOG_ERROR("message 0x%x failed: %s", message, e.what());
        // Only this project's Exception type is caught here; the message then counts as handled
        // and returns 0.
        return 0;
    }
}

void RedWindow::deliver_text(const char16_t* units, int count) {
    // UTF-16 units become code points. For example, 0xD83D followed by 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. A high surrogate with no unit after it ends the text. A high
    // surrogate followed by anything but a low surrogate is dropped, and the unit after it is
    // handled on the next pass.
    for (int i = 0; i < count; i++) {
        uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= count) {
                LOG_WARN("partial char 0x%x dropped", unit);
                return;
            }
            uint32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                LOG_WARN("invalid sequence 0x%x 0x%x: high surrogate dropped", unit, low);
                continue;
            }
            _listener.on_char(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i++;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            LOG_WARN("lone low surrogate 0x%x dropped", unit);
            continue;
        }
        _listener.on_char(unit);
    }
}

void RedWindow::on_key_down(UINT message, WPARAM wparam, LPARAM lparam) {
    if (!_focused || _focus_loss_mark_read != _focus_loss_marks) {
        // Queued before the focus went (to another client's grab, say), also when the focus is back by now:
        // the key's release went to whoever had the keyboard, so its press would stay down in the guest.
        return;
    }
    int key_code = int(translate_key_message(lparam, wparam, message));
    // Bit 30 of lparam is the key's state before this message, so it is set for auto-repeat.
    _listener.on_key_press(key_code, (lparam & (LPARAM(1) << 30)) != 0);
    char16_t text[10];
    // The scan code is taken from bits 16 to 23 of lparam. Only a positive count is delivered, so
    // a dead key adds no text of its own.
    int count = key_text ? key_text(UINT(wparam), UINT((lparam >> 16) & 0xFF), text, 10) : 0;
    if (count > 0) {
        // The count is bounded to the buffer, so a count above the room given cannot read past it.
        deliver_text(text, std::min(count, 10));
    }
}

void RedWindow::on_key_up(UINT message, WPARAM wparam, LPARAM lparam) {
    int key_code = int(translate_key_message(lparam, wparam, message));
    // Releases of the translated codes 0xF1 and 0xF2 are dropped. Releases of 0x71 and 0x72 are
    // sent as presses of 0xF1 and 0xF2 instead.
    switch (key_code) {
        case 0xF1:
        case 0xF2:
            break;
        case 0x72:  // Hangul and Hanja: their make codes have no break code
            _listener.on_key_press(0xF2, false);
            break;
        case 0x71:
            _listener.on_key_press(0xF1, false);
            break;
        default:
            _listener.on_key_release(key_code);
    }
}

void RedWindow::on_mouse_move(LPARAM lparam, WPARAM wparam) {
    RECT client{};
    GetClientRect(_hwnd, &client);
    if (client.right <= client.left || client.bottom <= client.top) {
        return;  // no client area (minimized): no point to report
    }
    // The coordinates are signed 16-bit values, negative when a captured pointer is left of or
    // above the window. They are clamped into the client area: with a client 1024 wide, -5 becomes
    // 0 and 1030 becomes 1023.
    int x = std::min(std::max(int(short(LOWORD(lparam))), int(client.left)), int(client.right) - 1);
    int y = std::min(std::max(int(short(HIWORD(lparam))), int(client.top)), int(client.bottom) - 1);
    x -= _origin.x;
    y -= _origin.y;
    unsigned int mask = buttons_mask(wparam);
    // The plug-in's picture is decoded at another size than the window shows it: the guest gets positions
    // in the decoded picture.
    MixWrapper& video = MixWrapper::get_instance();
    if (video.active()) {
        // The arguments are passed as y, then x.
        video.scale_position(y, x);
    }
    // Setting the cursor again on every move keeps it from reverting when the pointer passes over
    // other windows and comes back.
    if (_cursor && _cursor_visible) {
        _cursor->set(_hwnd);
    }
    if (!_pointer_inside) {
        // The first move inside reports the entry with its position, not a motion.
        on_pointer_enter(x, y, mask);
    } else {
        _listener.on_pointer_motion(x, y, mask);
    }
}

void RedWindow::on_size(WPARAM wparam, LPARAM lparam) {
    // On minimize, interception ends and the listener hears it. On the first restore after that,
    // the window goes back to the position saved while it was minimized, and _restored is raised
    // only in that case.
    switch (wparam) {
        case SIZE_MINIMIZED:
            _minimized = true;
            _restored = false;
            end_interception();
            _listener.on_minimized(true);
            break;
        case SIZE_RESTORED:
            if (_minimized) {
                _minimized = false;
                _listener.on_minimized(false);
                if (_position_saved) {
                    SetWindowPos(_hwnd, nullptr, _saved_position.x, _saved_position.y, 0, 0,
                                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                    _position_saved = false;
                    _restored = true;
                }
            }
            break;
        case SIZE_MAXIMIZED: {
            // The window manager's maximize of the minimized window takes it out of the minimized state as
            // a restore does (a size told while the window still is minimized does not).
            if (_minimized && !IsIconic(_hwnd)) {
                _minimized = false;
                _listener.on_minimized(false);
            }
            // The maximized size is rounded down to even, as notify_guest_change_resolution does,
            // but it is requested directly and does not update display_size.
            int width = LOWORD(lparam) & ~1;
            int height = HIWORD(lparam) & ~1;
            MONITORINFO info = {};
            info.cbSize = sizeof(info);
            if (GetMonitorInfoW(MonitorFromWindow(_hwnd, MONITOR_DEFAULTTONEAREST), &info)) {
                // The window's corner, its frame's where the window manager frames it, at the work area's
                // corner: the caption stays on the screen.
                RECT client{};
                GetWindowRect(_hwnd, &client);
                RECT frame = client;
                DwmGetWindowAttribute(_hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame);
                // The visible frame from DWM can lie inside the window rectangle. For a window
                // rectangle starting at -7 with its frame at 0, the window goes to the work area's
                // left edge minus 7. If the DWM call fails, frame keeps the window rectangle and
                // the offset is zero.
                const int x = info.rcWork.left + (client.left - frame.left);
                const int y = info.rcWork.top + (client.top - frame.top);
                if (x != client.left || y != client.top) {
                    SetWindowPos(_hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                }
            }
            _app.window_state.width = width;
            _app.window_state.height = height;
            if (request_resolution) {
                request_resolution(width, height);
            }
            break;
        }
    }
    // Every size message ends by rechecking interception, which a restore may allow again, and by
    // telling the navigation bar.
    begin_interception();
    _listener.NotifyNavBar(2);
    if (host_rendered()) {
        // Applied when the move or size loop ends.
        VrixWrapper::get_instance().set_pending_window_size(LOWORD(lparam), HIWORD(lparam));
    }
}

LRESULT CALLBACK RedWindow::MsgFilterProc(int code, WPARAM wparam, LPARAM lparam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lparam);
    // Records each release seen in the loop once, skipping code 0. The message is always passed on
    // to the next hook, so the loop itself still gets every key.
    if (code >= 0 && msg && (msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP)) {
        int key_code = int(translate_key_message(msg->lParam, msg->wParam, msg->message));
        if (key_code &&
            std::find(released_in_loop.begin(), released_in_loop.end(), key_code) == released_in_loop.end()) {
            released_in_loop.push_back(key_code);
        }
    }
    return CallNextHookEx(filter_hook, code, wparam, lparam);
}

void RedWindow::replay_key_ups() {
    // The list is swapped out before the listener runs, so it is already empty if the listener
    // starts another loop.
    std::vector<int> keys;
    keys.swap(released_in_loop);
    for (int key_code : keys) {
        _listener.on_key_release(key_code);
    }
}

// The menu loop and the move-size loop are one modal loop to the screen and the platform. On X the window
// manager's moves and sizes, which the window hears as a move-size loop of its own, may come while a menu is
// open: the modal loop starts with the first of the two and ends with the last, and the keys let go
// meanwhile are let go in the guest at the end of each.
void RedWindow::modal_loop_start() {
    LOG_DEBUG("enter modal");
    // The second loop to open only increases the nesting count, and the hook already installed
    // keeps recording.
    if (_in_modal_loop) {
        return;  // the other loop is open
    }
    // A hook left from a loop that never ended is removed, so only one filter hook is ever
    // installed.
    if (filter_hook) {
        LOG_WARN("entering modal loop while filter hook is active");
        UnhookWindowsHookEx(filter_hook);
        filter_hook = nullptr;
    }
    released_in_loop.clear();
    filter_hook = SetWindowsHookExW(WH_MSGFILTER, &RedWindow::MsgFilterProc, nullptr, GetCurrentThreadId());
    _in_modal_loop = true;
    _listener.enter_modal_loop();
    WinPlatform::enter_modal_loop();
}

void RedWindow::modal_loop_end() {
    LOG_DEBUG("exit modal");
    // The loop state and the hook end only once neither loop is open, so releases made in the loop
    // still open go on being recorded. The releases recorded so far are sent at the end of each
    // loop.
    if (!_in_menu_loop && !_in_size_move) {
        if (_in_modal_loop) {
            _in_modal_loop = false;
            _listener.exit_modal_loop();
            WinPlatform::exit_modal_loop();
        }
        if (filter_hook) {
            UnhookWindowsHookEx(filter_hook);
            filter_hook = nullptr;
        }
    }
    replay_key_ups();
}

LRESULT RedWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            // Ends the thread's message loop.
            PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            on_size(wparam, lparam);
            // Sized by the window manager (no WM_WINDOWPOSCHANGED comes then): the watermark's window is
            // drawn anew at the new size.
            if (wparam != SIZE_MINIMIZED && !WaterMark::UseWatermarkLayer()) {
                WaterMark::instance().UpdateWaterMark();
            }
            return 0;
        case WM_MOVE:
            WaterMark::instance().follow_owner();
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_SETFOCUS:
            // With screen-capture protection on, drawing resumes and the video plug-in's picture
            // is restored before the listener is told of the focus.
            if (SessionBlock::anti_screen_capture()) {
                _app.focus_lost = false;
                post_draw_pause(false);
                if (MixWrapper::get_instance().active()) {
                    MixWrapper::get_instance().restore_image();
                }
            }
            on_focus_in();
            return 0;
        case WM_KILLFOCUS:
            // With screen-capture protection on, drawing is paused and the whole client area is
            // painted with color 0, so the last picture no longer shows while the window lacks
            // focus.
            if (SessionBlock::anti_screen_capture()) {
                post_draw_pause(true);
                _app.focus_lost = true;
                SIZE size = get_size();
                begin_paint();
                fill_rect(SpiceRect{0, 0, size.cx, size.cy}, 0);
                end_paint();
            }
            on_focus_out();
            return 0;
        case WM_PAINT: {
            // The listener repaints the exposed part, or has the video plug-in paint its picture again.
            PAINTSTRUCT paint;
            // The exposed rectangle is shifted into the same origin-relative coordinates as
            // pointer positions. BeginPaint validates the update region, so the same area is not
            // reported twice.
            if (BeginPaint(_hwnd, &paint)) {
                RECT rect = paint.rcPaint;
                rect.left -= _origin.x;
                rect.right -= _origin.x;
                rect.top -= _origin.y;
                rect.bottom -= _origin.y;
                _listener.on_exposed_rect(rect);
                EndPaint(_hwnd, &paint);
            }
            return 0;
        }
        case WM_CLOSE:
            // The listener hears the close first. The default procedure then destroys the window,
            // and WM_DESTROY posts the quit message.
            _listener.OnSessionChangeDesk(1);
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_SETCURSOR:
            // Returning without the default procedure while the pointer is inside keeps the
            // class's arrow cursor from replacing the cursor set for the guest.
            return _pointer_inside ? 0 : DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_GETMINMAXINFO: {
            if (ApplicationInterface::debug_mode) {
                return DefWindowProcW(_hwnd, message, wparam, lparam);
            }
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            if (!info) {
                return 0;
            }
            // Used when the monitors' extent is unknown.
            POINT extent{4096, 2160};
            POINT found{};
            if (_app.get_monitors_extent(found)) {
                extent = found;
            }
            // A host-rendered guest may show more than the monitors: its largest display, once its agent told
            // it, when that is at least as large on one side.
            uint32_t guest_width = 0;
            uint32_t guest_height = 0;
            // The guest's unsigned sizes are compared as 64-bit values, so a very large value does
            // not wrap negative against the signed extent.
            if (host_rendered() &&
                _app.get_display_client().get_guest_max_resolution(guest_width, guest_height) &&
                (int64_t(guest_width) >= extent.x || int64_t(guest_height) >= extent.y)) {
                // The guest's numbers are bounded to what a window can be.
                extent = POINT{LONG(std::min<uint32_t>(guest_width, MAX_WINDOW_SIDE)),
                               LONG(std::min<uint32_t>(guest_height, MAX_WINDOW_SIDE))};
            }
            info->ptMinTrackSize = POINT{800, 600};
            info->ptMaxPosition = POINT{0, 0};
            // The tracking limits are 800 by 600 at least and the extent plus 16 wide and 40 high
            // at most.
            info->ptMaxTrackSize = POINT{extent.x + 16, extent.y + 40};
            return 0;
        }
        case WM_WINDOWPOSCHANGED: {
            // The watermark follows the window: drawn anew at its size, and shown and hidden with it.
            LRESULT result = DefWindowProcW(_hwnd, message, wparam, lparam);
            auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
            if (pos && (pos->flags & SWP_SHOWWINDOW)) {
                WaterMark::instance().owner_shown();
            } else if (pos && (pos->flags & SWP_HIDEWINDOW)) {
                WaterMark::instance().owner_hidden();
            } else {
                WaterMark::instance().UpdateWaterMark();
            }
            // Interception follows the window's visibility, since a hidden window may not keep the
            // desktop's shortcuts.
            if (IsWindowVisible(_hwnd)) {
                begin_interception();
            } else {
                end_interception();
            }
            return result;
        }
        case WM_WINDOWPOSCHANGING:
            // The position is taken before the change while the window is not minimized. When a
            // minimize comes, the last normal position is therefore already saved.
            if (!_minimized && !IsIconic(_hwnd)) {
                _saved_position = get_position();
                _position_saved = true;
            }
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_COPYDATA:
            // For WM_COPYDATA, wparam carries the sending window's handle.
            _listener.OnCopyData(reinterpret_cast<HWND>(wparam),
                                 reinterpret_cast<const COPYDATASTRUCT*>(lparam));
            return 0;
        case WM_NCLBUTTONDBLCLK:
            if (!ApplicationInterface::debug_mode && wparam == HTCAPTION) {
                _app.toggle_full_screen();
                return 0;
            }
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case FOCUS_LOSS_MARK:
            // Handled after every key message queued before the focus went; from here on,
            // on_key_down accepts keys again.
            _focus_loss_mark_read = wparam;
            return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            // The keys the session typed itself (the lock chord) are the desktop's: the guest sees only the
            // person's.
            if (GetMessageExtraInfo() == LPARAM(SYNTHESIZED_KEY_MARKER)) {
                return DefWindowProcW(_hwnd, message, wparam, lparam);
            }
            on_key_down(message, wparam, lparam);
            // While intercepting, the default procedure is skipped, so system keys such as Alt or
            // F10 do not open the window's menu and Alt+F4 does not close the window.
            return _key_interception_on ? 0 : DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (GetMessageExtraInfo() == LPARAM(SYNTHESIZED_KEY_MARKER)) {
                return DefWindowProcW(_hwnd, message, wparam, lparam);
            }
            // Key releases are always consumed and never reach the default procedure.
            on_key_up(message, wparam, lparam);
            return 0;
        case WM_SYSCOMMAND:
            if (ApplicationInterface::debug_mode) {
                // The window's own commands are the system's; the application's menu items run in every mode.
                auto command = _menu_commands.find(UINT(wparam & 0xFFF0));
                if (command != _menu_commands.end()) {
                    command->second.menu->target().do_command(command->second.id);
                    return 0;
                }
                return DefWindowProcW(_hwnd, message, wparam, lparam);
            }
            switch (wparam & 0xFFF0) {
                case SC_RESTORE:
                    if (MixWrapper::get_instance().active()) {
                        MixWrapper::get_instance().restore_image();
                    }
                    post_draw_pause(false);
                    _restored = true;
                    // The USB tray heard "minimized" (1) when the window went; it hears the way back.
                    notify_helper_window_focus("ROZOVIriv", 0);
                    // A true result from the listener takes over the restore; otherwise the
                    // default procedure restores the window.
                    if (_listener.on_restore()) {
                        return 0;
                    }
                    return DefWindowProcW(_hwnd, message, wparam, lparam);
                case SC_MAXIMIZE:
                    // The maximize command toggles full screen instead of maximizing.
                    _app.toggle_full_screen();
                    return 0;
                case SC_MINIMIZE:
                    // The default procedure is not called, so the window is not minimized by this
                    // handler.
                    _listener.OnSessionChangeDesk(0);
                    post_draw_pause(true);
                    return 0;
            }
            {
                auto command = _menu_commands.find(UINT(wparam & 0xFFF0));
                if (command != _menu_commands.end()) {
                    CommandTarget& target = command->second.menu->target();
                    target.do_command(command->second.id);
                    return 0;
                }
            }
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_TIMER:
            if (wparam == START_TIMEOUT_TIMER) {
                _listener.OnSessionChangeDesk(3);
            } else if (wparam == KEY_GUARD_TIMER) {
                // Each tick retries the keyboard grab; update_key_guard stops the timer once the
                // grab succeeds.
                update_key_guard();
            }
            return 0;
        case WM_MOUSEMOVE:
            on_mouse_move(lparam, wparam);
            return 0;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
            // The capture makes the release arrive even when the pointer is outside the window by
            // then. Any button's release ends it, even while other buttons are still down.
            SetCapture(_hwnd);
            _listener.on_mouse_button_press(message == WM_LBUTTONDOWN   ? BUTTON_LEFT
                                            : message == WM_RBUTTONDOWN ? BUTTON_RIGHT
                                                                        : BUTTON_MIDDLE,
                                            buttons_mask(wparam));
            return 0;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
            ReleaseCapture();
            _listener.on_mouse_button_release(message == WM_LBUTTONUP   ? BUTTON_LEFT
                                              : message == WM_RBUTTONUP ? BUTTON_RIGHT
                                                                        : BUTTON_MIDDLE,
                                              buttons_mask(wparam));
            return 0;
        case WM_MOUSEWHEEL: {
            // Each wheel message becomes one press and release of the up or down button, however
            // large its delta. Only the sign of the delta matters.
            int button = GET_WHEEL_DELTA_WPARAM(wparam) < 0 ? BUTTON_DOWN : BUTTON_UP;
            // The low word of wparam holds the key and button flags during a wheel message.
            unsigned int mask = buttons_mask(LOWORD(wparam));
            _listener.on_mouse_button_press(button, mask);
            _listener.on_mouse_button_release(button, mask);
            return 0;
        }
        case WM_ENTERMENULOOP:
            // The menu takes the keyboard: the desktop's shortcuts are the session's again once it closes.
            _in_menu_loop = true;
            end_interception();
            modal_loop_start();
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        // Opens the shared modal loop, or only marks the move-size loop as open when a menu loop
        // already has it.
        case WM_ENTERSIZEMOVE:
            _in_size_move = true;
            modal_loop_start();
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_EXITMENULOOP:
            _in_menu_loop = false;
            modal_loop_end();
            // Runs after _in_menu_loop is lowered, so may_intercept can allow interception again.
            begin_interception();
            return DefWindowProcW(_hwnd, message, wparam, lparam);
        case WM_EXITSIZEMOVE:
            // The size-move loop is over like any other modal loop: the forced repaints and the platform's
            // modal timer end with it (unless a menu is still open).
            _in_size_move = false;
            modal_loop_end();
            // Either the 3D plug-in applies the final size, or the guest is asked for it, rounded
            // to even; both happen once, when the move or resize ends.
            if (host_rendered()) {
                // The 3D plug-in draws at the size the window ends with, which the guest then takes.
                VrixWrapper::get_instance().apply_window_size(_app, _hwnd);
            } else {
                notify_guest_change_resolution();
            }
            _listener.NotifyNavBar(9);
            return 0;
        case WM_MOUSELEAVE:
            // Tracking is requested again by on_pointer_enter the next time the pointer moves into
            // the window.
            on_pointer_leave();
            return 0;
        case WM_WTSSESSION_CHANGE:
            // The local desktop unlocked in the PC-in-one mode: the local lock screen is forbidden again and
            // the guest gets the automatic-logon record again.
            if (wparam == WTS_SESSION_UNLOCK && Platform::pc_in_one_mode()) {
                DisableWindowLockScreen(1);
                DisplayClient& client = _app.get_display_client();
                client.set_sso_pending();
                client.send_agent_ssoDesktop();
            }
            return 0;
        case WM_KTW_END_SESSION:
            _listener.OnSessionChangeDesk(1);
            return 0;
        case WM_KTW_RESTORE:
            // Only when no restart-wait dialog is up. SendMessageW runs the SC_RESTORE branch
            // above at once, before this returns.
            if (_listener.no_restart_wait_dialog()) {
                SendMessageW(_hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
            }
            return 0;
        case WM_KTW_LOCK_WORKSTATION:
            _listener.LockWorkStation();
            return 0;
        case WM_KTW_RESTART_RESULT:
            _listener.ForwardRestartResult(wparam);
            return 0;
        case WM_KTW_RESET_SUCCESS:
            _listener.OnGetResetSuccess();
            return 0;
        case WM_KTW_END_SESSION_OF:
            // Acts only when the index carried in wparam is this session's.
            if (wparam == SessionBlock::session_index()) {
                _listener.OnSessionChangeDesk(1);
            }
            return 0;
        case WM_KTW_SHOW_RESTART_WAIT:
            _listener.ShowRestartWaitDlg();
            return 0;
        case WM_KTW_CLOSE_RESTART_DIALOGS:
            _listener.CloseRestartDialogs(wparam);
            return 0;
        case WM_KTW_SHOW_RESTORE_WAIT:
            _listener.ShowRestoreWaitDlg();
            return 0;
        case WM_KTW_SESSION_CHANGE:
            _listener.OnSessionChangeDesk(int(wparam));
            post_draw_pause(true);
            return 0;
        case WM_KTW_SHOW_RESTART:
            _listener.ShowRestartDlg();
            return 0;
        case WM_KTW_INPUT_READY:
            // wparam holds the readiness bits; a non-zero lparam sets them and zero clears them.
            set_input_ready(uint32_t(wparam), lparam != 0);
            return 0;
        case WM_KTW_TOGGLE_FULL_SCREEN:
            _app.toggle_full_screen();
            return 0;
        case WM_KTW_FORWARD_TO_PARENT:
            _listener.ForwardToParent(first_window);
            return 0;
        case WM_KTW_SHOW_NETWORK:
            _listener.ShowNetworkDlg();
            return 0;
        case WM_KTW_NETWORK_STATE_FILE:
            write_network_state_file();
            return 0;
    }
    // Messages not handled above, and those not handled by a case that breaks out of the switch,
    // get the system's default handling.
    return DefWindowProcW(_hwnd, message, wparam, lparam);
}

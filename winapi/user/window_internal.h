// Window records inside the layer, shared by the window, message, paint, cross-process and X11 code.
#pragma once

#include "winapi/winuser.h"

#include <X11/Xlib.h>
#include <pixman.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi_internal {

class MessageQueue;

struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int window_extra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
};

struct WindowRecord {
    // Fixed at creation.
    HWND hwnd = nullptr;
    DWORD thread_id = 0;
    std::shared_ptr<MessageQueue> queue;  // the owner thread's
    std::shared_ptr<WindowClass> window_class;
    bool message_only = false;
    HWND parent = nullptr;  // WS_CHILD windows only

    // Guarded by window_lock().
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    LONG_PTR user_data = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    HWND owner = nullptr;
    RECT rect{};  // screen coordinates for top-level windows, the parent's client coordinates for children
    std::u16string text;
    std::vector<unsigned char> extra;  // cbWndExtra bytes
    bool destroying = false;

    // GUI thread only.
    Window x_window = 0;
    bool argb = false;                      // the X window has a 32-bit visual with alpha (layered windows)
    pixman_image_t* back_buffer = nullptr;  // top-level windows with an X window
    bool focus_when_mapped = false;
    bool sizing = false;       // moved or sized from outside, WM_EXITSIZEMOVE not yet sent
    bool full_screen = false;  // asked of the window manager (a frameless window over a monitor)
    long expected_state = 0;   // IconicState or NormalState asked for, until the window manager shows it
    unsigned long expected_serial = 0;  // the request that asked for it
    int frame[4] = {};         // the window manager's frame (left, right, top, bottom) out of full screen
    bool withdrawing = false;  // unmapped while managed: the window manager may not have let go yet
    // Shown: its map asked of the X server, and no unmap since. A window manager takes it (or has taken it)
    // and hears of its states by requests from then on, also before it has mapped it.
    bool map_asked = false;
    bool following_wm = false;   // told of the window manager's minimize or restore: no request of ours
    int expected_maximized = 0;  // 1 maximized, 2 not: asked of the window manager, until it shows it
    // Hidden by the program while the window manager held it (releasing), then shown again (released): the
    // requests from release_from (the hiding one) to release_to (the showing one) are the manager's release.
    bool releasing = false;
    bool released = false;
    unsigned long release_from = 0;
    unsigned long release_to = 0;
    bool managed_afresh = false;     // mapped after the window manager had let it go, not yet seen mapped
    bool override_redirect = false;  // left alone by the window manager: placed and stacked by us
    // The places we asked of the X server or the window manager and have not yet seen told back, oldest
    // first: news of an older one while a later one is on its way is no change of the window's. Each is the
    // client area's, and the X window's as asked (its frame's corner where the window manager frames it).
    struct PlaceAsked {
        RECT client;
        POINT x_corner;
    };
    std::vector<PlaceAsked> places_asked;
    Window frame_window = 0;  // the root's child holding the window (the window manager's frame, or it)
    Window x_parent = 0;      // the X window's parent as its events told it so far (0: the root, made there)
    Window stacked_on = 0;    // an owned override-redirect window: the sibling it was put right above
    // A move or size by the keys asked of the window manager (SC_MOVE, SC_SIZE), its move-size loop open:
    // asked until the window manager takes the keyboard for it, held while it holds it; keys_loop_serial is
    // the request's.
    enum class KeysLoop { none, asked, held };
    KeysLoop keys_loop = KeysLoop::none;
    unsigned long keys_loop_serial = 0;
};

// Guards the mutable fields of every window record and the window table.
std::mutex& window_lock();

// HWND values: the owning process id above the low 10 bits, a slot of that process below, so any process can
// tell where to route a window handle and every handle fits in 32 bits.
DWORD process_of_window(HWND hwnd);
bool is_local_window(HWND hwnd);

// A window of this process, or null.
std::shared_ptr<WindowRecord> find_window(HWND hwnd);
// A window of the calling thread, or null.
std::shared_ptr<WindowRecord> window_of_current_thread(HWND hwnd);
// Top-level windows (not message-only, not children) of this process, oldest first.
std::vector<std::shared_ptr<WindowRecord>> top_level_windows();
// The thread ended: its windows go without messages.
void forget_thread_windows(DWORD thread_id);

// Runs `work` on the window's owner thread (directly when that is the calling thread) and returns its result;
// 0 when the thread went away first.
LRESULT run_on_owner(const std::shared_ptr<WindowRecord>& window, std::function<LRESULT()> work);

// Key state (window_keys.cpp): a key message was retrieved by the calling thread.
void note_retrieved_key(const MSG& msg);
// GUI thread: the physical state of a key changed; `vk` is the generic or left/right code.
void note_key_event(UINT vk, bool down);
// GUI thread: the thread's key state takes the physical one, as Windows does when a window of the thread is
// activated (keys pressed or released while another client had the keyboard).
void take_physical_key_state();
// GUI thread: a lock key's light (VK_CAPITAL, VK_NUMLOCK, VK_SCROLL) as the server shows it.
void note_lock_state(UINT vk, bool on);
// GUI thread: the keybd_event that this X key event (of this request serial) comes from, if any; its record
// (vkCode, scanCode, flags with LLKHF_INJECTED and the extended flag, dwExtraInfo) is handed out once.
bool take_injected_key(unsigned keycode, bool down, unsigned long serial, KBDLLHOOKSTRUCT* info);
// The WH_KEYBOARD_LL hooks of this process; true when one of them swallowed the event. While they run, the
// event's key reads as it was before the event (GetAsyncKeyState), as on Windows: was_down.
bool run_keyboard_hooks(WPARAM message, const KBDLLHOOKSTRUCT& info, bool was_down);

// Focus and activation (window.cpp), on the owner thread of the windows. `how` is WM_ACTIVATE's word for an
// activation (WA_ACTIVE, or WA_CLICKACTIVE for one by a click).
void activate_window(HWND hwnd, bool active, WORD how = WA_ACTIVE);
// The active window went without another of the application's taking its place, and the focus is elsewhere:
// WM_ACTIVATEAPP FALSE, unless another window was activated meanwhile.
void deactivate_application();
// A button pressed over the top-level window, before its message: a window that is not the active one is
// asked whether the click activates it (WM_MOUSEACTIVATE) and, unless it answers MA_NOACTIVATE or
// MA_NOACTIVATEANDEAT, is activated and gets the focus, also the X focus, so that the click finds it active
// as on Windows. The click itself is delivered whatever the answer. A disabled window is not asked, and one
// never activated (WS_EX_NOACTIVATE) is asked but not activated.
void mouse_activate(HWND hwnd, UINT button_message);

// The window manager minimized (iconic) or restored the window: its procedure hears it as from the user
// (WM_SYSCOMMAND, then WM_SIZE), on the owner thread.
void window_iconic_from_outside(HWND hwnd, bool iconic);

// The window manager's frame around the window changed (_NET_FRAME_EXTENTS, what DwmGetWindowAttribute
// answers): the window hears it as Windows tells a window that its frame changed (WM_NCCALCSIZE, with its
// rectangle, which is its client area here), on the owner thread.
void window_frame_changed(HWND hwnd);

// Pointer routing (window_pointer.cpp), GUI thread: the window that gets mouse input over `over` (the capture
// window when there is one), and the pointer left `hwnd`'s X window.
HWND mouse_target(HWND over);
void pointer_left(HWND hwnd);
// The window is gone: capture and tracking end with it.
void forget_pointer_window(HWND hwnd);

// X11 side of the windows (x11/window_x11.cpp and its neighbours: window_manager_x11.cpp for the window
// manager's states, placing and size hints, window_grabs_x11.cpp for the grabs); each does nothing without a
// display or for windows without an X window. GUI thread.
void x11_create_window(WindowRecord& window);
// Before the first map: what the window manager should know of the window's styles and owner (frame_x11).
void x11_dress_window(WindowRecord& window);
// The window manager's size hints (WM_NORMAL_HINTS), written here only: the place and size are the
// program's; a window with a caption and no sizing border keeps its size (smallest = largest = its size);
// a sizable one gives its largest size (WM_GETMINMAXINFO's maximum track size), which bounds the user's
// sizing. Written at creation, at every show, when the styles or a fixed size change and after every sizing
// from outside. At creation (`creating`) the procedure is not asked: it has its one WM_GETMINMAXINFO of the
// creation messages, and none before; its largest size is asked for at the first show. Owner thread
// (window_manager_x11).
void x11_size_hints(WindowRecord& window, bool creating = false);
// A frame the window manager draws with a caption and no sizing border: the window keeps its size.
bool x11_fixed_frame(DWORD style);
// Whose the X window is, for the window manager and the desktop's tools: the program (WM_CLASS), its process
// and machine (_NET_WM_PID, WM_CLIENT_MACHINE). Every top-level X window of the process carries them.
void x11_name_window(Display* display, Window x_window);
// The title: _NET_WM_NAME in UTF-8, and WM_NAME as STRING or, beyond Latin-1, COMPOUND_TEXT.
void x11_title_window(Display* display, Window x_window, const std::string& title);
// The window manager's picture of the window (_NET_WM_ICON); null takes it away.
void x11_set_icon(WindowRecord& window, HICON icon);
void x11_destroy_window(WindowRecord& window);
void x11_show_window(WindowRecord& window, bool visible, bool activate);
void x11_place_window(WindowRecord& window);
void x11_set_title(WindowRecord& window);
// WS_EX_TOPMOST as the window manager's "above" state (_NET_WM_STATE_ABOVE).
void x11_set_above(WindowRecord& window);
// To the top of the stacking order (of its layer, under a window manager).
void x11_raise_window(WindowRecord& window);
// A frameless window over a whole monitor is full screen for the window manager (_NET_WM_STATE_FULLSCREEN).
void x11_set_full_screen(WindowRecord& window, bool full_screen);
// True when a compositing manager runs on the window's screen (alpha of ARGB windows is then shown).
bool x11_compositing();
void x11_minimize_window(WindowRecord& window);
// Asks the window manager to maximize the window or to give it back its place and size
// (_NET_WM_STATE_MAXIMIZED_VERT and _HORZ); false when no window manager holds it.
bool x11_maximize_window(WindowRecord& window, bool maximized);
// True while a window manager holds the window (mapped by it, or minimized).
bool x11_window_managed(WindowRecord& window);
// SC_MOVE and SC_SIZE of DefWindowProcW: the window manager moves or sizes the window by the arrow keys until
// Enter or Escape (_NET_WM_MOVERESIZE, its keyboard move or size), which the window procedure hears as
// Windows' move-size loop: WM_ENTERSIZEMOVE at once, then the moves and sizes, and WM_EXITSIZEMOVE once the
// window manager has let go of the keyboard (or never took it). False, with nothing done, where no window
// manager that does that holds the window or it does not allow that action on the window now (full screen).
// Owner thread.
bool x11_size_move_by_keys(WindowRecord& window, bool size);
// False where the window manager would not move (or size) the window by the keys because it does not allow
// that action on the window now; true where it would, and where no window manager tells (the command then
// does nothing, as the menu item stays enabled).
bool x11_size_move_by_keys_allowed(WindowRecord& window, bool size);
// The top-level window becomes the active one with the keyboard: the window manager is asked to activate it
// where one holds it (which raises it too), else it gets the X focus; once mapped when it is not yet. The
// caller activates it at once, as Windows does; where the focus has not come to it once the window manager
// had the time, the activation is undone (a request it refused, or one that never reached it). False, with
// nothing asked, where the person activated another window since the program hid and showed this one: the
// activation is refused.
bool x11_focus_window(const std::shared_ptr<WindowRecord>& window);
// True while the X focus is on the window, or when it has no X window.
bool x11_has_focus(WindowRecord& window);
// The active window was destroyed (owner thread of `queue`): once the window manager had the time to move the
// focus, another window of ours that has it is activated, else the application is deactivated. At once
// without a display.
void x11_judge_application_activation(const std::shared_ptr<MessageQueue>& queue);
void x11_grab_pointer(WindowRecord& window, bool grab);
// KtwGrabKeyboard's: grab 0 lets go, TRUE holds the keyboard while the window has the focus, KTW_GRAB_ALWAYS
// whichever window has it: done (held, or let go), or refused because another client holds the keyboard, or
// because the window is not ready for it yet (not viewable, or without the focus, as while the window manager
// maps a window shown again; or gone).
enum class KeyboardGrabResult { done, taken_elsewhere, not_ready };
KeyboardGrabResult x11_grab_keyboard(WindowRecord& window, int grab);
// Runs `requests` (X requests on the GUI thread's connection) as if this process held no keyboard grab: one
// taken with x11_grab_keyboard (or a menu's) is let go before them and taken again once the server has
// handled them (not when the window no longer has the focus, or another client's grab took the keyboard
// meanwhile: that is a focus loss, which lets it go anyway).
void x11_without_keyboard_grab(const std::function<void()>& requests);
// True when the pointer is inside the window's client area, or when there is no way to know.
bool x11_pointer_inside(WindowRecord& window);
// Copies the rectangle (client coordinates) of the back buffer to the X window.
void x11_present(WindowRecord& window, const RECT& rect);

// The window is gone: its back buffer goes (window_paint.cpp).
void release_back_buffer(WindowRecord& window);

// For the cursor and layered-window code: the X window of a top-level window, and back. GUI thread.
Window x11_window_of(HWND hwnd);
HWND hwnd_of_x11_window(Window window);

// Top-level windows of other programs, those outside this layer, as the X server shows them
// (x11/foreign_x11.cpp). Such a window's handle is its X window's id with bit 32 set: above the layer's own
// 32-bit handles, so that nothing is ever posted or sent to it. Found and shown from the GUI thread only;
// elsewhere, and without a display, there are none.
bool is_foreign_window(HWND hwnd);
// The first window whose title (_NET_WM_NAME, else WM_NAME) `matches`: among the window manager's clients
// (_NET_CLIENT_LIST), then the root's children from the top of the stacking order (windows no window manager
// holds, withdrawn ones among them); windows of this process are never taken. Null when none.
HWND x11_find_foreign_window(const std::function<bool(const std::u16string& title)>& matches);
// ShowWindow for such a window: SW_HIDE withdraws it, the commands that show without minimizing or
// maximizing map it (a window manager takes that as the request to show it) and wait, at most a second, until
// it is mapped. 1 when it was visible before
// (mapped, or held normal or minimized by the window manager), 0 when not, -1 when it is gone or cannot be
// reached from this thread, -2 for a command not supported.
int x11_show_foreign_window(HWND hwnd, int command);

}  // namespace winapi_internal

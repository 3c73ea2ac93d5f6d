// X events on the program's top-level windows turned into window messages.
//
// The event handler runs inside the GUI thread's waits and message retrieval. What Windows delivers as sent
// messages (size, move, focus, close) is queued on the window's thread as a sent message, so window
// procedures run only where the thread retrieves messages; input is posted. What concerns the window
// manager goes to window_manager_x11.cpp.
#include "user/message_queue.h"
#include "kernel/tick_clock.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_input_display.h"
#include "x11/x11_keyboard.h"
#include "x11/x11_window.h"
#include "winapi/sysinfoapi.h"
#include "winapi/winuser_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace winapi_internal {
namespace {

constexpr uint64_t size_move_quiet_ns = 300000000;
// How long a move or size by the keys waits for the window manager to take the keyboard for it (a loaded one
// may take seconds): one that does not (another client holds the keyboard or the pointer) has given the
// request up.
constexpr uint64_t keys_loop_wait_ns = 10000000000;
// How long a window the program hid and showed again waits for the window manager to give it the focus back
// before it counts as lost (a loaded window manager may take a second).
constexpr uint64_t focus_back_wait_ns = 2000000000;
// How long an activation the program made waits for the focus it asked for before it counts as refused.
// Longer than the wait above: undone too early, a loaded window manager's late focus would deactivate the
// window and activate it again (its keys let go in between).
constexpr uint64_t activation_answer_wait_ns = 5000000000;
// How long the focus that comes back as another client lets go of the keyboard waits for the window manager
// to move it to the window chosen in its window switcher, which it does right after letting go.
constexpr uint64_t ungrab_settle_ns = 250000000;
// GUI thread: the window a FocusIn was read for, whose KeymapNotify is to come; null when none.
HWND focus_came = nullptr;
// GUI thread: the window whose focus went as the program hid it, awaited back from the window manager
// (focus_left_after_own_hide), whether the map that showed it again has been read since, and whether the
// activation owed to that show is still to be asked where the focus does not come back; none when the focus
// came back or the loss was judged.
struct AwaitedFocus {
    HWND hwnd = nullptr;
    bool shown_again = false;
    bool activation_owed = false;
};
AwaitedFocus awaited_focus;
// GUI thread: the window whose focus came back as another client let go of the keyboard, its activation
// judged once the window manager had the time to move the focus on (ungrab_settle_ns); null when none waits.
HWND settling_focus = nullptr;

bool handle_event(XEvent& event);
void unwatch_active_window_when_done(Display* display);

void post(const std::shared_ptr<WindowRecord>& window, HWND target, UINT message, WPARAM wparam,
          LPARAM lparam, int root_x, int root_y) {
    window->queue->post(MSG{target, message, wparam, lparam, GetTickCount(), POINT{root_x, root_y}});
}

WPARAM mouse_keys(unsigned state) {
    WPARAM keys = 0;
    if (state & Button1Mask)
        keys |= MK_LBUTTON;
    if (state & Button2Mask)
        keys |= MK_MBUTTON;
    if (state & Button3Mask)
        keys |= MK_RBUTTON;
    if (state & ShiftMask)
        keys |= MK_SHIFT;
    if (state & ControlMask)
        keys |= MK_CONTROL;
    return keys;
}

// The move-size loop the window hears while it is moved or sized from outside ends after a quiet spell
// without a change, unless the window manager still moves or sizes it by the keys.
void end_size_move_when_quiet(const std::shared_ptr<WindowRecord>& window) {
    window->queue->defer(window.get(), monotonic_ns() + size_move_quiet_ns, [window] {
        if (window->sizing && window->keys_loop == WindowRecord::KeysLoop::none) {
            window->sizing = false;
            SendMessageW(window->hwnd, WM_EXITSIZEMOVE, 0, 0);
        }
    });
}

// The move or size by the keys is over: the window manager let go of the keyboard (its last move, told
// right after, is still the loop's), or never took it.
void end_keys_loop(const std::shared_ptr<WindowRecord>& window) {
    window->keys_loop = WindowRecord::KeysLoop::none;
    x11_lend_keyboard(x11_display(), false);
    end_size_move_when_quiet(window);
}

// The window manager's keyboard grab for a move or size by the keys, seen on the window that has the focus:
// it begins with a focus-out of grab mode after the request, and ends when the focus comes back (or goes
// elsewhere meanwhile).
void follow_keys_loop(const std::shared_ptr<WindowRecord>& window, const XFocusChangeEvent& event) {
    if (window->keys_loop == WindowRecord::KeysLoop::none ||
        static_cast<long>(event.serial - window->keys_loop_serial) < 0 || event.detail == NotifyPointer ||
        event.detail == NotifyInferior) {
        return;
    }
    if (event.type == FocusOut && event.mode == NotifyGrab) {
        if (window->keys_loop == WindowRecord::KeysLoop::asked) {
            window->keys_loop = WindowRecord::KeysLoop::held;
        }
    } else if (window->keys_loop == WindowRecord::KeysLoop::held || event.type == FocusOut) {
        end_keys_loop(window);
    }
}

void on_configure(const std::shared_ptr<WindowRecord>& window, const XConfigureEvent& event) {
    // A window the program hid stays where the program put it: what the window manager does with it while
    // letting it go (it gives it the place it had before full screen or maximized) is no move of the
    // window's, also when it is told only after the window is shown again.
    if (x11_wm_releasing(*window, event.serial)) {
        return;
    }
    // A real event tells the place in the parent the window has, which a window manager may have put around
    // it: where it is on the screen is read from the server. Read late, after the window went into another
    // parent (the window manager let go of it since, and put it on the root at its frame's corner; or took it
    // into a frame), it tells nothing of the window's place, and the place read now is no answer to it.
    int x = event.x;
    int y = event.y;
    bool placed = true;
    if (!event.send_event) {
        const Window root = DefaultRootWindow(event.display);
        Window parent_now = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window root_now;
        if (XQueryTree(event.display, event.window, &root_now, &parent_now, &children, &count) && children) {
            XFree(children);
        }
        placed = parent_now == (window->x_parent ? window->x_parent : root);
        Window child;
        if (placed) {
            XTranslateCoordinates(event.display, event.window, root, 0, 0, &x, &y, &child);
        }
    }
    // The server, or the window manager, telling of a place we asked for before the one we asked last (it
    // had not yet had the later request): the window is on its way to the later place, and must not seem
    // to go back meanwhile (a size or a full screen taken from it would be the old one's).
    // A real event on a window in a frame tells its place in the frame only (translated above, it is where
    // the window is now): only its size tells which request it answers. Others tell the X window's place on
    // the screen: the one asked of the server, or the client area's where the window manager framed it.
    const bool framed = !event.send_event && window->frame_window && window->frame_window != window->x_window;
    std::vector<WindowRecord::PlaceAsked>& asked = window->places_asked;
    auto same = [&](const WindowRecord::PlaceAsked& place) {
        const RECT& client = place.client;
        return client.right - client.left == event.width && client.bottom - client.top == event.height &&
               (framed || (client.left == event.x && client.top == event.y) ||
                (place.x_corner.x == event.x && place.x_corner.y == event.y));
    };
    auto answered = std::find_if(asked.begin(), asked.end(), same);
    if (answered == asked.end()) {
        asked.clear();  // the window manager's own place for the window
    } else {
        // Kept for the window manager's second word on it (a real event and a synthetic one).
        const bool overtaken = answered + 1 != asked.end();
        asked.erase(asked.begin(), answered);
        if (overtaken) {
            return;
        }
    }
    bool moved;
    bool resized;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        RECT& r = window->rect;
        if (!placed) {
            x = r.left;
            y = r.top;
        }
        moved = x != r.left || y != r.top;
        resized = event.width != r.right - r.left || event.height != r.bottom - r.top;
        r = RECT{x, y, x + event.width, y + event.height};
    }
    if (!resized && !moved) {
        return;  // our own change, already told
    }
    // The user moves or sizes the window through the window manager, which X does not report as a loop:
    // bracket the changes the way Windows' move/size loop does, ending after a quiet spell.
    if (!window->sizing) {
        window->sizing = true;
        x11_queue_sent(window, WM_ENTERSIZEMOVE, 0, 0);
    }
    if (resized) {
        const bool maximized = x11_wm_maximized_after_resize(event.display, *window);
        x11_queue_sent(window, WM_SIZE, maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
                       MAKELPARAM(event.width, event.height));
        InvalidateRect(window->hwnd, nullptr, TRUE);
        // Sized from outside: a limit the window changed since it was last asked holds for the next drag.
        x11_queue_task(window, [window] { x11_size_hints(*window); });
    }
    if (moved) {
        x11_queue_sent(window, WM_MOVE, 0, MAKELPARAM(x, y));
    }
    end_size_move_when_quiet(window);
}

void sync_lock_lights(Display* display) {
    static const struct {
        const char* name;
        UINT vk;
    } lights[] = {{"Caps Lock", VK_CAPITAL}, {"Num Lock", VK_NUMLOCK}, {"Scroll Lock", VK_SCROLL}};
    for (const auto& light : lights) {
        Bool on = False;
        if (XkbGetNamedIndicator(display, XInternAtom(display, light.name, False), nullptr, &on, nullptr,
                                 nullptr)) {
            note_lock_state(light.vk, on);
        }
    }
}

// A key's time as the X server stamped it, on the tick count's clock: two keys read together (the GUI thread
// was busy, or the machine loaded) keep the times they were pressed at, as Windows' key messages do, and are
// not taken for one key's pair of messages. Both clocks count milliseconds; the offset is the least seen
// between reading an event and its stamp (none is read before it happened), lowered only across a gap between
// two keys wider than the step, so that keys apart stay apart and in order. An event without a time (sent
// with CurrentTime) is stamped when it is read.
DWORD key_event_tick(Time server_time) {
    static bool known = false;    // GUI thread
    static int32_t offset = 0;    // GUI thread
    static DWORD last_stamp = 0;  // GUI thread
    const DWORD now = GetTickCount();
    if (server_time == CurrentTime) {
        return now;
    }
    const DWORD stamp = static_cast<DWORD>(server_time);
    const int32_t lag = static_cast<int32_t>(now - stamp);
    const int32_t gap = static_cast<int32_t>(stamp - last_stamp);
    if (!known || (lag < offset && int64_t{gap} > int64_t{offset} - lag)) {
        offset = lag;
        known = true;
    }
    last_stamp = stamp;
    return stamp + static_cast<DWORD>(offset);
}

// The window is activated where it still has the focus when the thread gets to it.
void activate_if_focused(const std::shared_ptr<WindowRecord>& window) {
    if (x11_has_focus(*window)) {
        activate_window(window->hwnd, true);
    }
}

void on_key(const std::shared_ptr<WindowRecord>& window, const XKeyEvent& event) {
    if (settling_focus == window->hwnd) {
        // The key came to the window: its focus stayed, and it is active before the key is read.
        settling_focus = nullptr;
        x11_queue_task(window, [window] { activate_if_focused(window); });
    }
    UINT scan = 0;
    bool extended = false;
    if (!x11_key_to_scancode(event.display, event.keycode, &scan, &extended)) {
        return;
    }
    const bool down = event.type == KeyPress;
    const bool num_lock = (event.state & Mod2Mask) != 0;
    UINT vk = scancode_to_vk(scan, extended, num_lock);
    if (!vk) {
        return;
    }
    // Ctrl+Alt+Space opens the window's system menu, as Alt+Space does on Windows, where the window manager
    // keeps Alt+Space for its own menu. Like the keys the system takes for itself, neither the hooks nor the
    // window see the Space.
    static unsigned menu_keycode = 0;  // GUI thread: the Space of an open request, until its release
    if (vk == VK_SPACE && down && (GetAsyncKeyState(VK_MENU) & 0x8000) &&
        (GetAsyncKeyState(VK_CONTROL) & 0x8000)) {
        menu_keycode = event.keycode;
        HWND hwnd = window->hwnd;
        x11_queue_task(window, [hwnd] { PostMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, ' '); });
        return;
    }
    if (menu_keycode && menu_keycode == event.keycode) {
        if (!down) {
            menu_keycode = 0;
        }
        return;  // its repeats and its release
    }
    UINT specific = vk;
    if (vk == VK_SHIFT) {
        specific = scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    } else if (vk == VK_CONTROL) {
        specific = extended ? VK_RCONTROL : VK_LCONTROL;
    } else if (vk == VK_MENU) {
        specific = extended ? VK_RMENU : VK_LMENU;
    }
    const bool was_down = (GetAsyncKeyState(static_cast<int>(specific)) & 0x8000) != 0;
    note_key_event(specific, down);
    if (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL) {
        sync_lock_lights(event.display);
    }
    const bool alt = (GetAsyncKeyState(VK_MENU) & 0x8000) != 0;
    const bool control = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
    // Alt without Ctrl, or F10, makes system keys. The layout's AltGr (the right Alt on X, without the left
    // Control Windows adds) types characters: its keys are not system keys.
    const bool altgr = ((GetAsyncKeyState(VK_RMENU) & 0x8000) || specific == VK_RMENU) &&
                       !(GetAsyncKeyState(VK_LMENU) & 0x8000) &&
                       x11_right_alt_is_altgr(event.display, XkbGroupForCoreState(event.state));
    const bool system = !altgr && ((alt && !control) || vk == VK_F10 || (vk == VK_MENU && !control));
    UINT message = system ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    LPARAM lparam = 1 | (static_cast<LPARAM>(scan & 0xFF) << 16);
    if (extended)
        lparam |= 1L << 24;
    if (alt && system && vk != VK_F10)
        lparam |= 1L << 29;
    if (!down || was_down)
        lparam |= 1L << 30;
    if (!down)
        lparam |= 1L << 31;
    KBDLLHOOKSTRUCT info{
        specific, scan,
        (extended ? LLKHF_EXTENDED : 0u) | (alt ? LLKHF_ALTDOWN : 0u) | (down ? 0u : LLKHF_UP),
        key_event_tick(event.time), 0};
    KBDLLHOOKSTRUCT injected;
    if (take_injected_key(event.keycode, down, event.serial, &injected)) {
        // Typed by keybd_event: the hooks and the message get the caller's key, scan code and extended flag.
        if (injected.vkCode) {
            info.vkCode = injected.vkCode;
        }
        info.scanCode = injected.scanCode;
        info.flags = (info.flags & ~LLKHF_EXTENDED) | (injected.flags & LLKHF_EXTENDED) | LLKHF_INJECTED;
        info.dwExtraInfo = injected.dwExtraInfo;
        lparam = (lparam & ~(LPARAM(0x1FF) << 16)) | (LPARAM(injected.scanCode & 0xFF) << 16);
        if (injected.flags & LLKHF_EXTENDED) {
            lparam |= 1L << 24;
        }
    }
    int root_x = event.x_root;
    int root_y = event.y_root;
    HWND hwnd = window->hwnd;
    // Win+L belongs to the system (it locks the workstation): what the hooks let by reaches no window.
    const bool lock_chord =
        vk == 'L' && ((GetAsyncKeyState(VK_LWIN) & 0x8000) || (GetAsyncKeyState(VK_RWIN) & 0x8000));
    x11_queue_task(window, [window, hwnd, message, vk, lparam, info, was_down, root_x, root_y, lock_chord] {
        if (run_keyboard_hooks(message, info, was_down) || lock_chord) {
            return;
        }
        HWND target = GetFocus();
        if (!target) {
            target = hwnd;
        }
        window->queue->post(MSG{target, message, vk, lparam, info.time, POINT{root_x, root_y}},
                            static_cast<LPARAM>(info.dwExtraInfo));
    });
}

// Keys pressed or released while another window had the focus were not seen: take the server's view, as the
// KeymapNotify right after a FocusIn (or EnterNotify) gives it at that point of the events. The server's
// state when the event is read may be later: a chord typed meanwhile, whose events are still to be read,
// would lose its first keys.
// The key codes of the keys found let go are added to *released.
void sync_key_state(Display* display, const char* keys, std::vector<unsigned>* released) {
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        UINT scan;
        bool extended;
        if (!x11_key_to_scancode(display, keycode, &scan, &extended)) {
            continue;
        }
        UINT vk = scancode_to_vk(scan, extended);
        if (vk == VK_SHIFT) {
            vk = scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
        } else if (vk == VK_CONTROL) {
            vk = extended ? VK_RCONTROL : VK_LCONTROL;
        } else if (vk == VK_MENU) {
            vk = extended ? VK_RMENU : VK_LMENU;
        }
        bool down = (keys[keycode / 8] >> (keycode % 8)) & 1;
        if (vk && down != ((GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0)) {
            note_key_event(vk, down);
            if (!down) {
                released->push_back(keycode);
            }
        }
    }
    sync_lock_lights(display);
}

// The window that gets the mouse message (the capture window, if any) and the point in its client area.
std::shared_ptr<WindowRecord> mouse_window(const std::shared_ptr<WindowRecord>& over, int x, int y,
                                           int root_x, int root_y, LPARAM* point) {
    HWND target = mouse_target(over->hwnd);
    std::shared_ptr<WindowRecord> window = target == over->hwnd ? over : find_window(target);
    if (!window) {
        return nullptr;
    }
    if (window != over) {
        POINT client{root_x, root_y};
        ScreenToClient(target, &client);
        x = client.x;
        y = client.y;
    }
    *point = MAKELPARAM(x, y);
    return window;
}

void on_button(const std::shared_ptr<WindowRecord>& over, const XButtonEvent& event) {
    LPARAM point;
    std::shared_ptr<WindowRecord> window =
        mouse_window(over, event.x, event.y, event.x_root, event.y_root, &point);
    if (!window) {
        return;
    }
    const bool down = event.type == ButtonPress;
    WPARAM keys = mouse_keys(event.state);
    UINT message = 0;
    WPARAM flag = 0;
    switch (event.button) {
        case Button1:
            message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            flag = MK_LBUTTON;
            break;
        case Button2:
            message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            flag = MK_MBUTTON;
            break;
        case Button3:
            message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            flag = MK_RBUTTON;
            break;
        case Button4:
        case Button5:
        case 6:
        case 7: {
            if (!down) {
                return;
            }
            short delta = (event.button == Button4 || event.button == 7) ? WHEEL_DELTA : -WHEEL_DELTA;
            UINT wheel = event.button <= Button5 ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL;
            HWND hwnd = window->hwnd;
            WPARAM wparam = MAKEWPARAM(keys, delta);
            LPARAM lparam = MAKELPARAM(event.x_root, event.y_root);
            int root_x = event.x_root;
            int root_y = event.y_root;
            // The wheel goes to the focus window, with the point in screen coordinates.
            x11_queue_task(window, [window, hwnd, wheel, wparam, lparam, root_x, root_y] {
                HWND target = GetFocus();
                post(window, target ? target : hwnd, wheel, wparam, lparam, root_x, root_y);
            });
            return;
        }
        case 8:
        case 9:
            message = down ? WM_XBUTTONDOWN : WM_XBUTTONUP;
            flag = event.button == 8 ? MK_XBUTTON1 : MK_XBUTTON2;
            keys = MAKEWPARAM(keys, event.button == 8 ? XBUTTON1 : XBUTTON2);
            break;
        default:
            return;
    }
    keys = down ? (keys | flag) : (keys & ~flag);
    if (down && window == over && GetForegroundWindow() != window->hwnd) {
        // A click that activates the window reaches it once the window is active with the focus, as on
        // Windows, also where the window manager focuses it only after letting the click through, or not at
        // all: the activation runs before the posted click is retrieved.
        HWND hwnd = window->hwnd;
        x11_queue_task(window, [hwnd, message] { mouse_activate(hwnd, message); });
    }
    post(window, window->hwnd, message, keys, point, event.x_root, event.y_root);
}

void on_motion(const std::shared_ptr<WindowRecord>& over, const XMotionEvent& event) {
    LPARAM point;
    std::shared_ptr<WindowRecord> window =
        mouse_window(over, event.x, event.y, event.x_root, event.y_root, &point);
    if (!window) {
        return;
    }
    if (window == over) {
        // Uncaptured, the window under the pointer may set the cursor first.
        x11_queue_sent(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window->hwnd),
                       MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
    post(window, window->hwnd, WM_MOUSEMOVE, mouse_keys(event.state), point, event.x_root, event.y_root);
}

// Our top-level window that has the X focus; null when another client's (or none) has it.
HWND window_with_focus() {
    Display* display = x11_display();
    Window focus = 0;
    int revert;
    if (display) {
        XGetInputFocus(display, &focus, &revert);
    }
    return hwnd_of_x11_window(focus);
}

// Focus went from `hwnd` to somewhere: another window of this process is an activation inside the
// application, anything else deactivates it.
void focus_left(HWND hwnd) {
    HWND next = window_with_focus();
    if (next && next != hwnd) {
        activate_window(next, true);
    } else if (!next) {
        activate_window(hwnd, false);
    }
}

// The window manager has had the time to give back the focus of a window the program hid and showed again.
// Where it left the activation owed to the show undone, with nothing else activated meanwhile, that is asked
// now and judged once more after the same wait; else the focus is judged where it is.
void judge_focus_back(const std::shared_ptr<WindowRecord>& window, HWND hwnd) {
    Display* display = x11_display();
    if (awaited_focus.hwnd == hwnd && std::exchange(awaited_focus.activation_owed, false) && display &&
        x11_wm_still_shown(display, *window) && !x11_has_focus(*window) &&
        !x11_activated_elsewhere_since_shown(display, *window)) {
        x11_give_focus(display, *window);
        window->queue->defer(&window->release_to, monotonic_ns() + focus_back_wait_ns,
                             [window, hwnd] { judge_focus_back(window, hwnd); });
        return;
    }
    if (awaited_focus.hwnd == hwnd) {
        awaited_focus = {};
        unwatch_active_window_when_done(display);
    }
    focus_left(hwnd);
}

// The focus went from `hwnd` as the program hid the window itself. Shown again by now, the window gets the
// focus back from the window manager, as a show on Windows activates it again at once, but maybe only after
// this is read: where the focus is, is judged once the window manager has had the time, so that the window is
// not deactivated and activated again meanwhile (all its keys let go in between, and the desktop's keys
// taken again only once the pointer comes into it). Still hidden, it has lost the focus. Another window
// activated meanwhile by the person is a loss judged at once (judge_awaited_focus).
void focus_left_after_own_hide(const std::shared_ptr<WindowRecord>& window, HWND hwnd) {
    if (!IsWindowVisible(hwnd)) {
        judge_focus_back(window, hwnd);
        return;
    }
    window->queue->defer(&window->release_to, monotonic_ns() + focus_back_wait_ns,
                         [window, hwnd] { judge_focus_back(window, hwnd); });
}

// The program's activation of the window, made ahead of the focus it asked for, is judged: the window still
// active without the focus (the window manager refused the request, or never got it) has lost the focus to
// where it is. Where the program hid and showed the window meanwhile, that wait judges it instead.
void judge_activation(const std::shared_ptr<WindowRecord>& window) {
    const HWND hwnd = window->hwnd;
    if (GetForegroundWindow() != hwnd || awaited_focus.hwnd == hwnd || !find_window(hwnd) ||
        x11_has_focus(*window)) {
        return;
    }
    focus_left(hwnd);
}

// The window the window manager names as the active one on the root (_NET_ACTIVE_WINDOW); 0 when none. A
// round trip: every event the X server sent before is queued once it returns.
Window active_window(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), x11_atom(display, "_NET_ACTIVE_WINDOW"), 0, 1,
                           False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 1) {
        active = static_cast<Window>(*reinterpret_cast<long*>(data));
    }
    if (data) {
        XFree(data);
    }
    return active;
}

// The window manager activated another client's window while the focus of a window the program hid and
// showed again was awaited back: the person clicked that window or switched to it, a real loss, judged at
// once. Only once the window's map was read: the window manager gives the focus to another window of its own
// accord as ours goes (at the hide), which is what the wait is for.
void judge_awaited_focus(Display* display) {
    if (!awaited_focus.hwnd || !awaited_focus.shown_again) {
        return;
    }
    const Window active = active_window(display);
    if (!active || hwnd_of_x11_window(active)) {
        return;
    }
    // The focus came back before it went to the other window, still to be read: its leaving, read after
    // that, is the loss. Judged now, the window would be deactivated and activated again first. Looked at in
    // place, none taken from the queue.
    std::shared_ptr<WindowRecord> awaited = find_window(awaited_focus.hwnd);
    struct Scan {
        Window window;
        bool came_back;
    } scan{awaited ? awaited->x_window : 0, false};
    XEvent event;
    XCheckIfEvent(
        display, &event,
        [](Display*, XEvent* queued, XPointer arg) -> Bool {
            Scan* scan = reinterpret_cast<Scan*>(arg);
            scan->came_back =
                scan->came_back ||
                (queued->type == FocusIn && queued->xfocus.window == scan->window &&
                 queued->xfocus.detail != NotifyPointer && queued->xfocus.detail != NotifyInferior);
            return False;
        },
        reinterpret_cast<XPointer>(&scan));
    if (scan.came_back) {
        return;
    }
    const HWND hwnd = std::exchange(awaited_focus, AwaitedFocus{}).hwnd;
    unwatch_active_window_when_done(display);
    if (std::shared_ptr<WindowRecord> window = find_window(hwnd)) {
        x11_queue_task(window, [hwnd] { focus_left(hwnd); });
    }
}

// The focus came back to `came`, which is still the active window: to the program it never lost the focus (it
// came back before the loss was judged, as when the program hides and shows the window itself). The keys let
// go meanwhile were let go where the focus was: their releases reach the window now, as on Windows, where
// the window that kept the focus would have got them.
void release_keys_let_go_meanwhile(Display* display, HWND came, const std::vector<unsigned>& released) {
    std::shared_ptr<WindowRecord> window = came ? find_window(came) : nullptr;
    if (released.empty() || !window || GetForegroundWindow() != came) {
        return;
    }
    for (unsigned keycode : released) {
        XKeyEvent release{};
        release.type = KeyRelease;
        release.serial = 0;  // no key typed by keybd_event
        release.display = display;
        release.window = window->x_window;
        release.time = CurrentTime;
        release.keycode = keycode;
        on_key(window, release);
    }
}

bool handle_event(XEvent& event) {
    if (event.type == MotionNotify || event.type == EnterNotify || event.type == LeaveNotify) {
        x11_pointer_event(event);
    }
    x11_pointer_grab_event(event);
    if (event.xany.window == DefaultRootWindow(event.xany.display)) {
        if (event.type == ConfigureNotify) {
            x11_wm_root_stacking(event.xany.display, event.xconfigure.window, event.xconfigure.above, false);
        } else if (event.type == CirculateNotify) {
            x11_wm_root_stacking(event.xany.display, event.xcirculate.window, 0, true);
        } else if (event.type == PropertyNotify && awaited_focus.hwnd &&
                   event.xproperty.atom == x11_atom(event.xany.display, "_NET_ACTIVE_WINDOW")) {
            judge_awaited_focus(event.xany.display);
        }
        return false;  // others may watch the root too
    }
    if (event.type == KeymapNotify) {
        // Right after a FocusIn or EnterNotify on one of our windows.
        std::vector<unsigned> released;
        sync_key_state(event.xany.display, event.xkeymap.key_vector, &released);
        if (focus_came) {
            const HWND came = std::exchange(focus_came, nullptr);
            take_physical_key_state();
            release_keys_let_go_meanwhile(event.xany.display, came, released);
        }
        return true;
    }
    // Keys while the keyboard is grabbed come on the grab's own window: they are its owner's.
    x11_keyboard_grab_event(event);
    HWND hwnd = hwnd_of_x11_window(event.xany.window);
    std::shared_ptr<WindowRecord> window = hwnd ? find_window(hwnd) : nullptr;
    if (!window) {
        return false;
    }
    switch (event.type) {
        case Expose: {
            RECT area{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                      event.xexpose.y + event.xexpose.height};
            InvalidateRect(hwnd, &area, FALSE);
            break;
        }
        case ConfigureNotify:
            on_configure(window, event.xconfigure);
            break;
        case ReparentNotify:
            window->x_parent = event.xreparent.parent;
            x11_wm_reparented(event.xany.display, *window);
            break;
        case MapNotify:
            if (awaited_focus.hwnd == hwnd) {
                awaited_focus.shown_again = true;
            }
            x11_wm_mapped(event.xany.display, *window, event.xmap.override_redirect);
            if (window->focus_when_mapped) {
                window->focus_when_mapped = false;
                // The activation owed to the show, unless the window was minimized since the map (at once,
                // by the person or another program): asked now, it would restore the window.
                // Nor once the person activated another window after the window manager showed this one
                // again: the activation would take the focus from it.
                if (!x11_wm_still_shown(event.xany.display, *window) ||
                    x11_activated_elsewhere_since_shown(event.xany.display, *window)) {
                    break;
                }
                if (awaited_focus.hwnd == hwnd && x11_wm_activates(event.xany.display, *window)) {
                    // Its focus went as the program hid it: the window manager gives it back as it shows the
                    // window, maybe only a while after the map. Asked now, the request could reach it after
                    // the person activated another window meanwhile and take the focus from that: it is
                    // asked only where the focus has not come back once the window manager had the time.
                    awaited_focus.activation_owed = true;
                } else {
                    x11_give_focus(event.xany.display, *window);
                }
            }
            unwatch_active_window_when_done(event.xany.display);
            break;
        case FocusIn:
            follow_keys_loop(window, event.xfocus);
            // From the window the keyboard was grabbed on (a child of ours): no change.
            if (event.xfocus.detail != NotifyPointer && event.xfocus.detail != NotifyInferior) {
                x11_keyboard_focus_in(event.xany.display, event.xfocus.window);
                focus_came = hwnd;  // the key state follows with the KeymapNotify
                if (std::exchange(awaited_focus, AwaitedFocus{}).hwnd) {
                    unwatch_active_window_when_done(event.xany.display);
                }
                // Activated where the focus still is when the thread gets to it: a focus that came and went
                // meanwhile is no gain, and the application would be told active and inactive again for
                // nothing. The focus that comes back as another client lets go of the keyboard (the window
                // manager's window switcher) is judged a moment later, as the window manager moves it to the
                // window chosen only after it let go; a key read meanwhile on the window says the focus
                // stayed, and activates it before the key.
                if (event.xfocus.mode == NotifyUngrab) {
                    // One judgment at a time, never put off by another grab and ungrab before it is due (a
                    // client that keeps grabbing for a moment); one window has the focus then, the last one.
                    static uint64_t settled_at = 0;  // GUI thread
                    const uint64_t now = monotonic_ns();
                    if (now >= settled_at) {
                        settled_at = now + ungrab_settle_ns;
                    }
                    settling_focus = hwnd;
                    window->queue->defer(&settling_focus, settled_at, [window] {
                        if (settling_focus == window->hwnd) {
                            settling_focus = nullptr;
                            activate_if_focused(window);
                        }
                    });
                } else {
                    settling_focus = nullptr;
                    x11_queue_task(window, [window] { activate_if_focused(window); });
                }
            }
            break;
        case FocusOut:
            follow_keys_loop(window, event.xfocus);
            // To the window the keyboard is grabbed on (a child of ours): no loss.
            if (event.xfocus.detail == NotifyPointer || event.xfocus.detail == NotifyInferior) {
                break;
            }
            if (event.xfocus.mode != NotifyGrab) {
                if (x11_wm_releasing(*window, event.xfocus.serial)) {
                    // Lost as the program hid the window itself (leaving full screen hides and shows it):
                    // shown again, it gets the focus back from the window manager, maybe only after this.
                    awaited_focus = {hwnd, false};
                    x11_watch_active_window(event.xany.display);
                    x11_queue_task(window, [window, hwnd] { focus_left_after_own_hide(window, hwnd); });
                } else {
                    x11_queue_task(window, [hwnd] { focus_left(hwnd); });
                }
            } else if (x11_keyboard_taken_elsewhere(event.xfocus.serial) &&
                       !x11_keyboard_wanted_by(event.xfocus.window)) {
                // Another client took the keyboard (the window manager's menu, its window switcher): the keys
                // go there until it lets go, as when the focus moves away. When we hold the keyboard through
                // a grab taken after the event, that client had let go before: nothing is lost. Where the
                // window asked for the keyboard and was refused, or was still to get the focus it needs
                // (shown again, say, and the grab came as the focus did), the window keeps the focus: the
                // program hears that the keyboard is held elsewhere when it asks again, and the window takes
                // it when that client lets go.
                x11_queue_task(window, [hwnd] { activate_window(hwnd, false); });
            }
            break;
        case PropertyNotify:
            x11_wm_property_changed(window, event.xproperty);
            return false;  // others may watch properties too
        case ClientMessage:
            if (event.xclient.message_type == x11_window_atoms()->protocols && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[0]) == x11_window_atoms()->delete_window) {
                x11_queue_sent(window, WM_SYSCOMMAND, SC_CLOSE, 0);
                break;
            }
            return false;
        case KeyPress:
        case KeyRelease:
            on_key(window, event.xkey);
            break;
        case ButtonPress:
        case ButtonRelease:
            on_button(window, event.xbutton);
            break;
        case MotionNotify:
            on_motion(window, event.xmotion);
            break;
        case EnterNotify:
            // The pointer came over the window without moving (the window or one above it was mapped, moved
            // or unmapped, a grab ended): Windows tells the window with a mouse move then too.
            if (event.xcrossing.mode == NotifyNormal || event.xcrossing.mode == NotifyUngrab) {
                XMotionEvent motion{};
                motion.display = event.xcrossing.display;
                motion.window = event.xcrossing.window;
                motion.x = event.xcrossing.x;
                motion.y = event.xcrossing.y;
                motion.x_root = event.xcrossing.x_root;
                motion.y_root = event.xcrossing.y_root;
                motion.state = event.xcrossing.state;
                on_motion(window, motion);
            }
            break;
        case LeaveNotify:
            if (event.xcrossing.mode == NotifyNormal) {
                pointer_left(hwnd);
            }
            break;
        default:
            return false;  // other handlers may want it (selections, cursor and pointer events)
    }
    return true;
}

}  // namespace

const X11WindowAtoms* x11_window_atoms() {
    // Of the open connection: a later one asks again (its server may be another).
    static X11WindowAtoms value{};
    static bool known = false;
    static bool handling = false;
    Display* display = x11_display();
    if (!display) {
        return nullptr;
    }
    if (!known) {
        known = true;
        x11_forget_on_close(display, [] { known = false; });
        value = X11WindowAtoms{XInternAtom(display, "WM_PROTOCOLS", False),
                               XInternAtom(display, "WM_DELETE_WINDOW", False)};
        // Held keys then repeat as presses only, as Windows repeats WM_KEYDOWN: the connection's setting.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
    }
    if (!handling) {
        handling = true;
        x11_add_event_handler(handle_event);
    }
    return &value;
}

bool x11_size_move_by_keys(WindowRecord& record, bool size) {
    Display* display = x11_display();
    std::shared_ptr<WindowRecord> window = display ? find_window(record.hwnd) : nullptr;
    if (!window || !window->x_window) {
        return false;
    }
    if (window->keys_loop != WindowRecord::KeysLoop::none) {
        return true;  // the window manager moves or sizes it by the keys already
    }
    x11_lend_keyboard(display, true);
    unsigned long serial = 0;
    if (!x11_wm_size_move_by_keys(display, *window, size, &serial)) {
        x11_lend_keyboard(display, false);
        return false;
    }
    window->keys_loop = WindowRecord::KeysLoop::asked;
    window->keys_loop_serial = serial;
    window->queue->defer(&window->keys_loop, monotonic_ns() + keys_loop_wait_ns, [window, serial] {
        if (window->keys_loop == WindowRecord::KeysLoop::asked && window->keys_loop_serial == serial) {
            end_keys_loop(window);
        }
    });
    if (!window->sizing) {
        window->sizing = true;
        SendMessageW(window->hwnd, WM_ENTERSIZEMOVE, 0, 0);
    }
    return true;
}

void x11_judge_activation_later(const std::shared_ptr<WindowRecord>& window) {
    window->queue->defer(&window->focus_when_mapped, monotonic_ns() + activation_answer_wait_ns,
                         [window] { judge_activation(window); });
}

void x11_judge_application_activation(const std::shared_ptr<MessageQueue>& queue) {
    if (!x11_display()) {
        deactivate_application();
        return;
    }
    static const char judged = 0;
    queue->defer(&judged, monotonic_ns() + focus_back_wait_ns, [] {
        const HWND next = window_with_focus();
        if (next && window_of_current_thread(next)) {
            activate_window(next, true);
        } else {
            deactivate_application();
        }
    });
}

// Read from the events: those read so far (a change of the active window read after the map is a loss judged
// at once, which ends the wait for the focus) and those queued behind them, where the program's hide and show
// may be still to read when it activates the window right after the show. Only a change after the window's
// map counts: the window manager activates a window of its own accord as ours goes (at the hide), before it
// takes ours again.
bool x11_activated_elsewhere_since_shown(Display* display, const WindowRecord& window) {
    if (awaited_focus.hwnd != window.hwnd && !window.releasing && !window.released) {
        return false;  // never hidden by the program
    }
    const Window active = active_window(display);
    if (!active || active == DefaultRootWindow(display) || hwnd_of_x11_window(active)) {
        return false;
    }
    struct Scan {
        const WindowRecord* window;
        Window root;
        Atom active;
        bool lost;  // the focus went as the program hid the window
        bool mapped;
        bool changed;
    } scan{&window,
           DefaultRootWindow(display),
           x11_atom(display, "_NET_ACTIVE_WINDOW"),
           awaited_focus.hwnd == window.hwnd,
           awaited_focus.hwnd == window.hwnd && awaited_focus.shown_again,
           false};
    // Looked at in place, none taken from the queue.
    XEvent event;
    XCheckIfEvent(
        display, &event,
        [](Display*, XEvent* queued, XPointer arg) -> Bool {
            Scan* scan = reinterpret_cast<Scan*>(arg);
            // Another hide: counted from there. The focus coming back or going elsewhere meanwhile changes
            // nothing: the window manager may give it back as it maps the window, before the person's click.
            if (queued->type == FocusOut && queued->xany.window == scan->window->x_window &&
                queued->xfocus.mode != NotifyGrab && queued->xfocus.detail != NotifyPointer &&
                queued->xfocus.detail != NotifyInferior &&
                x11_wm_releasing(*scan->window, queued->xfocus.serial)) {
                *scan = Scan{scan->window, scan->root, scan->active, true, false, false};
            } else if (queued->type == MapNotify && queued->xmap.window == scan->window->x_window) {
                scan->mapped = scan->lost;
            } else if (scan->mapped && queued->type == PropertyNotify && queued->xany.window == scan->root &&
                       queued->xproperty.atom == scan->active) {
                scan->changed = true;
            }
            return False;
        },
        reinterpret_cast<XPointer>(&scan));
    return scan.changed;
}

namespace {

// GUI thread: the root's properties are watched for the window manager's active window.
bool active_window_watched = false;

void select_root_properties(Display* display, bool on) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) &&
        ((attributes.your_event_mask & PropertyChangeMask) != 0) != on) {
        XSelectInput(display, DefaultRootWindow(display),
                     on ? attributes.your_event_mask | PropertyChangeMask
                        : attributes.your_event_mask & ~PropertyChangeMask);
    }
    active_window_watched = on;
}

// The watch ends once no window needs it: none is hidden by the program (it may be shown again and
// activated), none shown again since is still to be seen mapped (its activation looks at the changes after
// the map), and no focus is awaited back. Every root property the window manager changes would wake the
// thread otherwise.
void unwatch_active_window_when_done(Display* display) {
    if (!active_window_watched || !display || awaited_focus.hwnd) {
        return;
    }
    for (const std::shared_ptr<WindowRecord>& window : top_level_windows()) {
        if (window->releasing || window->managed_afresh) {
            return;
        }
    }
    select_root_properties(display, false);
}

}  // namespace

// The window manager names the window it activated on the root (_NET_ACTIVE_WINDOW), which is watched from
// the program's own hide of a window while its focus is awaited back.
void x11_watch_active_window(Display* display) {
    select_root_properties(display, true);
}

void x11_queue_sent(const std::shared_ptr<WindowRecord>& window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window->hwnd;
    sent->message = message;
    sent->wparam = wparam;
    sent->lparam = lparam;
    window->queue->send(std::move(sent));
}

void x11_queue_task(const std::shared_ptr<WindowRecord>& window, std::function<void()> task) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window->hwnd;
    sent->task = std::move(task);
    window->queue->send(std::move(sent));
}

}  // namespace winapi_internal

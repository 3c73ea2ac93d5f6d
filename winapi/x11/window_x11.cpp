// Top-level windows on the X display, and X events turned into window messages.
//
// The event handler runs inside the GUI thread's waits and message retrieval. What Windows delivers as sent
// messages (size, move, focus, close) is queued on the window's thread as a sent message, so window
// procedures run only where the thread retrieves messages; input is posted.
#include "user/message_queue.h"
#include "kernel/tick_clock.h"
#include "user/window_internal.h"
#include "x11/x11_shm.h"
#include "x11/x11_connection.h"
#include "x11/x11_keyboard.h"
#include "winapi/sysinfoapi.h"
#include "winapi/winuser_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace winapi_internal {
namespace {

constexpr uint64_t size_move_quiet_ns = 300000000;

struct Atoms {
    Atom protocols;
    Atom delete_window;
};

bool handle_event(XEvent& event);

// GUI thread; null without a display. The handler is registered with the first window.
const Atoms* atoms() {
    static Atoms* value = nullptr;
    Display* display = x11_display();
    if (!display) {
        return nullptr;
    }
    if (!value) {
        value = new Atoms{XInternAtom(display, "WM_PROTOCOLS", False),
                          XInternAtom(display, "WM_DELETE_WINDOW", False)};
        // Held keys then repeat as presses only, as Windows repeats WM_KEYDOWN.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        x11_add_event_handler(handle_event);
    }
    return value;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);  // Xlib keeps the answers
}

// The atoms of a window's _NET_WM_STATE as the window manager keeps it.
std::vector<Atom> wm_states(Display* display, Window x_window) {
    std::vector<Atom> out;
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, x_window, atom(display, "_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);  // format 32 comes as longs
        out.assign(atoms, atoms + items);
    }
    if (data) {
        XFree(data);
    }
    return out;
}

bool has_state(const std::vector<Atom>& states, Atom wanted) {
    return std::find(states.begin(), states.end(), wanted) != states.end();
}

// The window's ICCCM state (WM_STATE): NormalState, IconicState, or WithdrawnState when the window manager
// does not hold the window.
long icccm_state(Display* display, Window x_window) {
    Atom wm_state = atom(display, "WM_STATE");
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    long state = WithdrawnState;
    if (XGetWindowProperty(display, x_window, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 32 && items >= 1) {
        state = reinterpret_cast<const long*>(data)[0];
    }
    if (data) {
        XFree(data);
    }
    return state;
}

// What the window wants of the window manager's states: "above" for WS_EX_TOPMOST, full screen.
struct WantedStates {
    bool above;
    bool full_screen;
};

WantedStates wanted_states(WindowRecord& window) {
    std::lock_guard<std::mutex> guard(window_lock());
    return WantedStates{(window.ex_style & WS_EX_TOPMOST) != 0, window.full_screen};
}

// Before the window manager takes the window: the states it starts with.
void write_states(Display* display, WindowRecord& window) {
    WantedStates wanted = wanted_states(window);
    std::vector<Atom> states;
    if (wanted.above) {
        states.push_back(atom(display, "_NET_WM_STATE_ABOVE"));
    }
    if (wanted.full_screen) {
        states.push_back(atom(display, "_NET_WM_STATE_FULLSCREEN"));
    }
    Atom property = atom(display, "_NET_WM_STATE");
    if (states.empty()) {
        XDeleteProperty(display, window.x_window, property);
    } else {
        XChangeProperty(display, window.x_window, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()),
                        static_cast<int>(states.size()));
    }
}

// A managed window's state belongs to the window manager: ask it (one state, or two changed together).
void request_state(Display* display, WindowRecord& window, const char* name, bool on,
                   const char* second = nullptr) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.x_window;
    event.xclient.message_type = atom(display, "_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    event.xclient.data.l[1] = static_cast<long>(atom(display, name));
    event.xclient.data.l[2] = second ? static_cast<long>(atom(display, second)) : 0;
    event.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
}

// Mapped by the window manager: the states it shows are the window's. A state written before the map can
// be lost when the window manager let go of the window after that (it clears the states of windows it
// withdraws), so what differs is asked for again.
void claim_states(Display* display, WindowRecord& window) {
    WantedStates wanted = wanted_states(window);
    std::vector<Atom> states = wm_states(display, window.x_window);
    if (has_state(states, atom(display, "_NET_WM_STATE_ABOVE")) != wanted.above) {
        request_state(display, window, "_NET_WM_STATE_ABOVE", wanted.above);
    }
    if (has_state(states, atom(display, "_NET_WM_STATE_FULLSCREEN")) != wanted.full_screen) {
        request_state(display, window, "_NET_WM_STATE_FULLSCREEN", wanted.full_screen);
    }
}

// Held by the window manager: mapped, or minimized by it (unmapped with a WM_STATE).
bool managed(Display* display, WindowRecord& window, XWindowAttributes* attributes) {
    if (!XGetWindowAttributes(display, window.x_window, attributes)) {
        attributes->override_redirect = True;  // gone: nothing to ask or write
        return false;
    }
    if (attributes->override_redirect) {
        return false;
    }
    return attributes->map_state != IsUnmapped ||
           (!window.withdrawing && icccm_state(display, window.x_window) != WithdrawnState);
}

// The window's parent (its frame's window when a window manager framed it, else the root); 0 when the server
// cannot tell.
Window parent_of(Display* display, Window window) {
    Window root, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
        return 0;
    }
    if (children) {
        XFree(children);
    }
    return parent;
}

// A window that we unmapped while the window manager held it is free to be moved and mapped again once the
// window manager has let it go (put it back on the root and cleared WM_STATE); until then it would place it
// by its old frame. The wait ends after 2 s: a window manager that does not answer gets the requests as
// they are.
void wait_withdrawn(Display* display, WindowRecord& window) {
    if (!window.withdrawing) {
        return;
    }
    window.withdrawing = false;
    for (int i = 0; i < 1000; ++i) {
        XSync(display, False);
        if (parent_of(display, window.x_window) == DefaultRootWindow(display) &&
            icccm_state(display, window.x_window) == WithdrawnState) {
            return;
        }
        struct timespec pause {
            0, 2000000
        };
        nanosleep(&pause, nullptr);
    }
}

// An owned window that the window manager leaves alone (override-redirect) and that is not top-most stays
// where Windows keeps an owned window: right above its owner, wherever the owner is in the stacking order, so
// that windows above the owner are above it too. It is restacked just above the owner's frame whenever the
// frame's place changes or another window is put right above the frame.
bool follows_owner(const WindowRecord& window) {
    std::lock_guard<std::mutex> guard(window_lock());
    return window.x_window && window.override_redirect && window.owner && !(window.ex_style & WS_EX_TOPMOST);
}

// The root's child that holds the window: the window manager's frame around it, or the window itself.
Window top_of(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    for (int depth = 0; window && depth < 32; ++depth) {
        const Window parent = parent_of(display, window);
        if (!parent) {
            return 0;
        }
        if (parent == root) {
            return window;
        }
        window = parent;
    }
    return 0;
}

// The top-level windows `owner` owns, oldest first.
std::vector<std::shared_ptr<WindowRecord>> owned_by(HWND owner) {
    std::vector<std::shared_ptr<WindowRecord>> out;
    for (auto& window : top_level_windows()) {
        std::lock_guard<std::mutex> guard(window_lock());
        if (window->owner == owner) {
            out.push_back(window);
        }
    }
    return out;
}

// The windows that follow `owner` in the stacking order, oldest first.
std::vector<std::shared_ptr<WindowRecord>> followers_of(HWND owner) {
    std::vector<std::shared_ptr<WindowRecord>> out;
    for (auto& window : owned_by(owner)) {
        if (follows_owner(*window)) {
            out.push_back(window);
        }
    }
    return out;
}

// Puts the owner's followers right above its frame, one above the other.
void restack_followers(Display* display, WindowRecord& owner) {
    if (!owner.x_window) {
        return;
    }
    if (!owner.frame_window) {
        owner.frame_window = top_of(display, owner.x_window);
    }
    Window below = owner.frame_window;
    if (!below) {
        return;
    }
    for (auto& follower : followers_of(owner.hwnd)) {
        XWindowChanges changes{};
        changes.sibling = below;
        changes.stack_mode = Above;
        XConfigureWindow(display, follower->x_window, CWSibling | CWStackMode, &changes);
        follower->stacked_on = below;
        below = follower->x_window;
    }
}

// The owner of a window that follows it, or null.
std::shared_ptr<WindowRecord> owner_followed(const WindowRecord& window) {
    if (!follows_owner(window)) {
        return nullptr;
    }
    HWND owner;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        owner = window.owner;
    }
    return find_window(owner);
}

// A change of the stacking order among the root's children (their ConfigureNotify and CirculateNotify, which
// the root's SubstructureNotify brings): owners whose frame moved in it, or got a window right above it, take
// their followers along; a follower moved by someone else goes back.
void on_root_stacking(Display* display, Window changed, Window above, bool circulated) {
    for (auto& window : top_level_windows()) {
        if (window->x_window != changed || !follows_owner(*window)) {
            continue;
        }
        if (above == window->stacked_on && !circulated) {
            return;  // where it was put
        }
        if (std::shared_ptr<WindowRecord> owner = owner_followed(*window)) {
            restack_followers(display, *owner);
        }
        return;
    }
    std::vector<std::shared_ptr<WindowRecord>> owners;
    for (auto& window : top_level_windows()) {
        std::shared_ptr<WindowRecord> owner = owner_followed(*window);
        if (owner && std::find(owners.begin(), owners.end(), owner) == owners.end()) {
            owners.push_back(owner);
        }
    }
    for (auto& owner : owners) {
        if (!owner->frame_window) {
            owner->frame_window = top_of(display, owner->x_window);
        }
        if (circulated || changed == owner->frame_window || above == owner->frame_window) {
            restack_followers(display, *owner);
        }
    }
}

// The root's children are watched once a window follows its owner.
void watch_root_stacking(Display* display) {
    static bool watching = false;
    if (watching) {
        return;
    }
    watching = true;
    XWindowAttributes attributes{};
    long mask = 0;
    if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes)) {
        mask = attributes.your_event_mask;
    }
    XSelectInput(display, DefaultRootWindow(display), mask | SubstructureNotifyMask);
}

// The window manager forgets which windows are transient for a window it lets go (hidden): when it takes the
// window again, the windows it owns are told to it anew, so that it keeps them above it and minimizes them
// with it again; the shown ones go back above it.
void link_owned_windows(Display* display, WindowRecord& owner) {
    for (auto& window : owned_by(owner.hwnd)) {
        if (!window->x_window || window->override_redirect) {
            continue;
        }
        XSetTransientForHint(display, window->x_window, owner.x_window);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window->x_window, &attributes) &&
            attributes.map_state != IsUnmapped) {
            XRaiseWindow(display, window->x_window);
        }
    }
    XFlush(display);
}

// Our own keyboard grabs (request serials): the focus-out they cause is no loss of focus.
unsigned long own_grab_from = 0;
unsigned long own_grab_until = 0;
// The X window that holds the keyboard through x11_grab_keyboard; 0 once any grab of ours is let go.
Window grab_holder = 0;

bool own_keyboard_grab(unsigned long serial) {
    return own_grab_from && serial >= own_grab_from &&
           (own_grab_until <= own_grab_from || serial < own_grab_until);
}

void queue_sent(const std::shared_ptr<WindowRecord>& window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window->hwnd;
    sent->message = message;
    sent->wparam = wparam;
    sent->lparam = lparam;
    window->queue->send(std::move(sent));
}

void queue_task(const std::shared_ptr<WindowRecord>& window, std::function<void()> task) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window->hwnd;
    sent->task = std::move(task);
    window->queue->send(std::move(sent));
}

void post(const std::shared_ptr<WindowRecord>& window, HWND target, UINT message, WPARAM wparam,
          LPARAM lparam, int root_x, int root_y) {
    window->queue->post(MSG{target, message, wparam, lparam, GetTickCount(), POINT{root_x, root_y}});
}

// The window manager minimized or restored the window, told by WM_STATE (and _NET_WM_STATE_HIDDEN). Until
// it shows what we asked of it ourselves, what it shows is the state before our request. It has answered
// once it shows that state, or once it changed WM_STATE after our request: the properties are read when the
// event is handled, which may be after the user has restored (or minimized) the window again, and that
// change then comes as the next event.
void on_wm_state(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event) {
    long state = icccm_state(event.display, window->x_window);
    if (state == WithdrawnState) {
        return;
    }
    bool iconic = state == IconicState || has_state(wm_states(event.display, window->x_window),
                                                    atom(event.display, "_NET_WM_STATE_HIDDEN"));
    if (window->expected_state) {
        const bool answered = event.atom == atom(event.display, "WM_STATE") &&
                              static_cast<long>(event.serial - window->expected_serial) >= 0;
        if (answered || iconic == (window->expected_state == IconicState)) {
            window->expected_state = 0;
        }
        return;
    }
    HWND hwnd = window->hwnd;
    queue_task(window, [hwnd, iconic] { window_iconic_from_outside(hwnd, iconic); });
}

bool maximized_in(Display* display, const std::vector<Atom>& states) {
    return has_state(states, atom(display, "_NET_WM_STATE_MAXIMIZED_VERT")) &&
           has_state(states, atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ"));
}

// WS_MAXIMIZE follows the window manager's maximized state, whoever changed it (its frame's button, a key of
// its own, our request).
void follow_maximized(WindowRecord& window, bool maximized) {
    std::lock_guard<std::mutex> guard(window_lock());
    if (maximized) {
        window.style |= WS_MAXIMIZE;
    } else {
        window.style &= ~static_cast<DWORD>(WS_MAXIMIZE);
    }
}

void on_maximized_state(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event) {
    if (icccm_state(event.display, window->x_window) == WithdrawnState) {
        return;  // the states are cleared when the window manager lets go: no change of the window's
    }
    const bool maximized = maximized_in(event.display, wm_states(event.display, window->x_window));
    if (window->expected_maximized) {
        if (maximized == (window->expected_maximized == 1)) {
            window->expected_maximized = 0;
        }
        return;
    }
    follow_maximized(*window, maximized);
}

// The frame the window manager draws around the window, kept for placing the window where its client area
// is asked to be (full screen has none).
void on_frame_extents(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event) {
    if (event.state != PropertyNewValue || wanted_states(*window).full_screen) {
        return;
    }
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(event.display, window->x_window, event.atom, 0, 4, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 4) {
        const long* values = reinterpret_cast<const long*>(data);
        bool sane = true;
        for (int i = 0; i < 4; ++i) {
            sane = sane && values[i] >= 0 && values[i] < 1000;
        }
        if (sane && !has_state(wm_states(event.display, window->x_window),
                               atom(event.display, "_NET_WM_STATE_FULLSCREEN"))) {
            for (int i = 0; i < 4; ++i) {
                window->frame[i] = static_cast<int>(values[i]);
            }
        }
    }
    if (data) {
        XFree(data);
    }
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

void on_configure(const std::shared_ptr<WindowRecord>& window, const XConfigureEvent& event) {
    // A window the program hid stays where the program put it: what the window manager does with it while
    // letting it go (it gives it the place it had before full screen or maximized) is no move of the
    // window's, also when it is told only after the window is shown again.
    const bool since_release = static_cast<long>(event.serial - window->release_from) >= 0;
    if (since_release && (window->releasing ||
                          (window->released && static_cast<long>(event.serial - window->release_to) < 0))) {
        return;
    }
    int x = event.x;
    int y = event.y;
    if (!event.send_event) {
        // A real event is relative to the parent, which a window manager may have put around the window.
        Window child;
        XTranslateCoordinates(event.display, event.window, DefaultRootWindow(event.display), 0, 0, &x, &y,
                              &child);
    }
    bool moved;
    bool resized;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        RECT& r = window->rect;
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
        queue_sent(window, WM_ENTERSIZEMOVE, 0, 0);
    }
    if (resized) {
        // Maximized or not: the window manager may have given the window back its place just now (and tells
        // its state right after the new size), unless it is still to show what we asked of it.
        bool maximized;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            maximized = (window->style & WS_MAXIMIZE) != 0;
        }
        if (maximized && !window->expected_maximized &&
            !maximized_in(event.display, wm_states(event.display, window->x_window))) {
            follow_maximized(*window, false);
            maximized = false;
        }
        queue_sent(window, WM_SIZE, maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
                   MAKELPARAM(event.width, event.height));
        InvalidateRect(window->hwnd, nullptr, TRUE);
        // Sized from outside: a limit the window changed since it was last asked holds for the next drag.
        queue_task(window, [window] { x11_update_size_limits(*window); });
    }
    if (moved) {
        queue_sent(window, WM_MOVE, 0, MAKELPARAM(x, y));
    }
    window->queue->defer(window.get(), monotonic_ns() + size_move_quiet_ns, [window] {
        if (window->sizing) {
            window->sizing = false;
            SendMessageW(window->hwnd, WM_EXITSIZEMOVE, 0, 0);
        }
    });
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

void on_key(const std::shared_ptr<WindowRecord>& window, const XKeyEvent& event) {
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
        queue_task(window, [hwnd] { PostMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, ' '); });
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
        GetTickCount(), 0};
    KBDLLHOOKSTRUCT injected;
    if (take_injected_key(event.keycode, down, &injected)) {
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
    queue_task(window, [window, hwnd, message, vk, lparam, info, root_x, root_y, lock_chord] {
        if (run_keyboard_hooks(message, info) || lock_chord) {
            return;
        }
        HWND target = GetFocus();
        if (!target) {
            target = hwnd;
        }
        window->queue->post(MSG{target, message, vk, lparam, info.time, POINT{root_x, root_y}});
    });
}

// Keys pressed or released while another window had the focus were not seen: take the server's view.
void sync_key_state(Display* display) {
    char keys[32];
    XQueryKeymap(display, keys);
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
            queue_task(window, [window, hwnd, wheel, wparam, lparam, root_x, root_y] {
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
        queue_sent(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window->hwnd),
                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
    post(window, window->hwnd, WM_MOUSEMOVE, mouse_keys(event.state), point, event.x_root, event.y_root);
}

// Focus went from `hwnd` to somewhere: another window of this process is an activation inside the
// application, anything else deactivates it.
void focus_left(HWND hwnd) {
    Display* display = x11_display();
    Window focus = 0;
    int revert;
    if (display) {
        XGetInputFocus(display, &focus, &revert);
    }
    HWND next = hwnd_of_x11_window(focus);
    if (next && next != hwnd) {
        activate_window(next, true);
    } else if (!next) {
        activate_window(hwnd, false);
    }
}

bool handle_event(XEvent& event) {
    if (event.xany.window == DefaultRootWindow(event.xany.display)) {
        if (event.type == ConfigureNotify) {
            on_root_stacking(event.xany.display, event.xconfigure.window, event.xconfigure.above, false);
        } else if (event.type == CirculateNotify) {
            on_root_stacking(event.xany.display, event.xcirculate.window, 0, true);
        }
        return false;  // others may watch the root too
    }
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
            // Taken into a frame, or let go: its followers go above what now holds it.
            window->frame_window = top_of(event.xany.display, window->x_window);
            restack_followers(event.xany.display, *window);
            break;
        case MapNotify:
            if (!event.xmap.override_redirect) {
                claim_states(event.xany.display, *window);
            }
            if (window->managed_afresh) {
                window->managed_afresh = false;
                link_owned_windows(event.xany.display, *window);
            }
            if (window->focus_when_mapped) {
                window->focus_when_mapped = false;
                XSetInputFocus(event.xany.display, window->x_window, RevertToParent, CurrentTime);
            }
            break;
        case FocusIn:
            if (event.xfocus.detail != NotifyPointer) {
                sync_key_state(event.xany.display);
                take_physical_key_state();
                queue_task(window, [hwnd] { activate_window(hwnd, true); });
            }
            break;
        case FocusOut:
            if (event.xfocus.detail == NotifyPointer) {
                break;
            }
            if (event.xfocus.mode != NotifyGrab) {
                queue_task(window, [hwnd] { focus_left(hwnd); });
            } else if (!own_keyboard_grab(event.xfocus.serial) &&
                       !(grab_holder && event.xfocus.serial < own_grab_from)) {
                // Another client took the keyboard (the window manager's menu, its window switcher): the keys
                // go there until it lets go, as when the focus moves away. When we hold the keyboard through
                // a grab taken after the event, that client had let go before: nothing is lost.
                queue_task(window, [hwnd] { activate_window(hwnd, false); });
            }
            break;
        case PropertyNotify: {
            Display* display = event.xany.display;
            if (event.xproperty.atom == atom(display, "WM_STATE") ||
                event.xproperty.atom == atom(display, "_NET_WM_STATE")) {
                if (event.xproperty.atom != atom(display, "WM_STATE")) {
                    on_maximized_state(window, event.xproperty);
                }
                on_wm_state(window, event.xproperty);
            } else if (event.xproperty.atom == atom(display, "_NET_FRAME_EXTENTS")) {
                on_frame_extents(window, event.xproperty);
            }
            return false;  // others may watch properties too
        }
        case ClientMessage:
            if (event.xclient.message_type == atoms()->protocols && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[0]) == atoms()->delete_window) {
                queue_sent(window, WM_SYSCOMMAND, SC_CLOSE, 0);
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

void x11_keyboard_grab_changed(bool grab) {
    if (Display* display = x11_display()) {
        (grab ? own_grab_from : own_grab_until) = NextRequest(display);
    }
    if (!grab) {
        grab_holder = 0;
    }
}

void x11_without_keyboard_grab(const std::function<void()>& requests) {
    Display* display = x11_display();
    Window holder = grab_holder;
    if (display && holder) {
        x11_keyboard_grab_changed(false);
        XUngrabKeyboard(display, CurrentTime);
    }
    requests();
    if (display && holder) {
        x11_keyboard_grab_changed(true);
        if (XGrabKeyboard(display, holder, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
            grab_holder = holder;
        }
    }
}

void x11_create_window(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !atoms()) {
        return;
    }
    XSetWindowAttributes attributes{};
    attributes.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask |
                            KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask | PropertyChangeMask;
    attributes.background_pixmap = None;  // the back buffer paints everything; no flash of a background
    unsigned long mask = CWEventMask | CWBackPixmap;
    DWORD ex_style;
    bool tooltip;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        ex_style = window.ex_style;
        tooltip = window.window_class && window.window_class->name == u"tooltips_class32";
    }
    // A tooltip, and a pop-up that is never activated and has no taskbar entry, is placed by its owner and
    // never decorated or focused: the window manager leaves it alone.
    DWORD style;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window.style;
    }
    const DWORD placed_by_owner = WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    if (tooltip || ((style & WS_POPUP) && (ex_style & placed_by_owner) == placed_by_owner)) {
        attributes.override_redirect = True;
        mask |= CWOverrideRedirect;
    }
    // Layered windows get a visual with alpha, so that a compositing manager blends their pixels.
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    XVisualInfo argb{};
    if ((ex_style & WS_EX_LAYERED) &&
        XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &argb)) {
        depth = 32;
        visual = argb.visual;
        attributes.colormap = XCreateColormap(display, DefaultRootWindow(display), argb.visual, AllocNone);
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        mask = (mask & ~static_cast<unsigned long>(CWBackPixmap)) | CWColormap | CWBorderPixel | CWBackPixel;
    }
    RECT r = window.rect;
    window.x_window = XCreateWindow(display, DefaultRootWindow(display), r.left, r.top,
                                    static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                                    static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)), 0, depth,
                                    InputOutput, visual, mask, &attributes);
    if (!window.x_window) {
        return;
    }
    window.argb = depth == 32;
    window.override_redirect = attributes.override_redirect;
    window.frame_window = window.x_window;
    if (follows_owner(window)) {
        watch_root_stacking(display);
    }
    if (ex_style & WS_EX_TOPMOST) {
        x11_set_above(window);
    }
    // An owned window stays above its owner, and goes with it: the window manager's transient window.
    HWND owner;
    bool dialog;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        owner = window.owner;
        dialog = window.window_class && window.window_class->name == u"#32770";
    }
    if (Window owner_window = x11_window_of(owner)) {
        XSetTransientForHint(display, window.x_window, owner_window);
    }
    if (dialog) {
        Atom type = atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(display, window.x_window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    }
    Atom protocols[] = {atoms()->delete_window};
    XSetWMProtocols(display, window.x_window, protocols, 1);
    x11_size_hints(window);
    x11_name_window(display, window.x_window);
    x11_set_title(window);
}

void x11_update_size_limits(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window || window.parent) {
        return;
    }
    DWORD style;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window.style;
    }
    // The default limits leave the size free. Only the largest size is handed on: the window manager's
    // frame is its own, so a window's rectangle here is its client area.
    const LONG free_size = 65535;
    MINMAXINFO info{};
    info.ptMaxSize = POINT{free_size, free_size};
    info.ptMaxTrackSize = POINT{free_size, free_size};
    const bool sizable = (style & WS_THICKFRAME) != 0;
    if (sizable) {
        SendMessageW(window.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    }
    const LONG width = info.ptMaxTrackSize.x;
    const LONG height = info.ptMaxTrackSize.y;
    const bool limited = sizable && width > 0 && height > 0 && (width < free_size || height < free_size);
    // X sizes are 16-bit.
    const int max_width = static_cast<int>(std::min<LONG>(width, 32767));
    const int max_height = static_cast<int>(std::min<LONG>(height, 32767));
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display, window.x_window, &hints, &supplied)) {
        hints = XSizeHints{};
        hints.flags = USPosition | USSize;
    }
    const bool had = (hints.flags & PMaxSize) != 0;
    if (had == limited && (!limited || (hints.max_width == max_width && hints.max_height == max_height))) {
        return;
    }
    if (limited) {
        hints.flags |= PMaxSize;
        hints.max_width = max_width;
        hints.max_height = max_height;
    } else {
        hints.flags &= ~PMaxSize;
    }
    XSetWMNormalHints(display, window.x_window, &hints);
    XFlush(display);
}

void x11_destroy_window(WindowRecord& window) {
    Display* display = x11_display();
    if (display && window.x_window) {
        XDestroyWindow(display, window.x_window);
        XFlush(display);
    }
    window.x_window = 0;
}

void x11_show_window(WindowRecord& window, bool visible, bool activate) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    if (visible && window.following_wm) {
        return;  // the window manager has just restored it
    }
    if (visible) {
        DWORD ex_style;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            ex_style = window.ex_style;
        }
        window.focus_when_mapped = activate && !(ex_style & WS_EX_NOACTIVATE);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window.x_window, &attributes) &&
            attributes.map_state == IsUnmapped && !attributes.override_redirect) {
            wait_withdrawn(display, window);
            if (window.releasing) {
                window.releasing = false;
                window.released = true;
                window.release_to = NextRequest(display);
            }
            if (icccm_state(display, window.x_window) == WithdrawnState) {
                // Taken by the window manager afresh: at the place asked for, with the states it should start
                // with.
                x11_place_window(window);
                write_states(display, window);
                window.managed_afresh = true;
            }
        }
        if (icccm_state(display, window.x_window) == IconicState) {
            window.expected_state = NormalState;
            window.expected_serial = NextRequest(display);
        }
        x11_update_size_limits(window);
        if (std::shared_ptr<WindowRecord> owner = owner_followed(window)) {
            restack_followers(display, *owner);
            XMapWindow(display, window.x_window);
        } else {
            XMapRaised(display, window.x_window);
        }
    } else {
        XWindowAttributes attributes;
        window.withdrawing =
            XGetWindowAttributes(display, window.x_window, &attributes) && !attributes.override_redirect &&
            (attributes.map_state != IsUnmapped || icccm_state(display, window.x_window) == IconicState);
        if (window.withdrawing) {
            window.releasing = true;
            window.release_from = NextRequest(display);
        }
        XUnmapWindow(display, window.x_window);
        if (window.withdrawing) {
            // A minimized window is unmapped already: the window manager hears of the withdrawal from this
            // (ICCCM 4.1.4).
            XEvent unmap{};
            unmap.xunmap.type = UnmapNotify;
            unmap.xunmap.event = DefaultRootWindow(display);
            unmap.xunmap.window = window.x_window;
            unmap.xunmap.from_configure = False;
            XSendEvent(display, DefaultRootWindow(display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &unmap);
        }
    }
    XFlush(display);
}

void x11_place_window(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    RECT r;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        r = window.rect;
    }
    // The window's rectangle is its client area; the window manager puts its frame's corner where it is
    // asked to (north-west gravity), so the request names the frame's corner.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window.x_window, &attributes) && !attributes.override_redirect) {
        DWORD style;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            style = window.style;
        }
        if (x11_fixed_frame(style) &&
            (attributes.width != r.right - r.left || attributes.height != r.bottom - r.top)) {
            x11_size_hints(window);  // the fixed size is the new one, or the window manager keeps the old
        }
        if (attributes.map_state == IsUnmapped) {
            wait_withdrawn(display, window);
        }
        if (!wanted_states(window).full_screen) {  // full screen has no frame
            r.left -= window.frame[0];
            r.right -= window.frame[0];
            r.top -= window.frame[2];
            r.bottom -= window.frame[2];
        }
    }
    XMoveResizeWindow(display, window.x_window, r.left, r.top,
                      static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                      static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)));
    XFlush(display);
}

void x11_set_title(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window || !atoms()) {
        return;
    }
    std::string title;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        title = utf8(window.text);
    }
    x11_title_window(display, window.x_window, title);
    XFlush(display);
}

void x11_set_above(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    bool above = wanted_states(window).above;
    XWindowAttributes attributes;
    if (managed(display, window, &attributes)) {
        request_state(display, window, "_NET_WM_STATE_ABOVE", above);
    } else {
        write_states(display, window);
    }
    if (std::shared_ptr<WindowRecord> owner = owner_followed(window)) {
        restack_followers(display, *owner);
    } else if (above) {
        XRaiseWindow(display, window.x_window);
    }
    XFlush(display);
}

void x11_set_full_screen(WindowRecord& window, bool full_screen) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(window_lock());
        if (window.full_screen == full_screen) {
            return;
        }
        window.full_screen = full_screen;
    }
    XWindowAttributes attributes;
    if (managed(display, window, &attributes)) {
        request_state(display, window, "_NET_WM_STATE_FULLSCREEN", full_screen);
    } else if (!attributes.override_redirect) {
        write_states(display, window);
    }
    XFlush(display);
}

void x11_raise_window(WindowRecord& window) {
    Display* display = x11_display();
    if (display && window.x_window) {
        // An owned window goes no higher than right above its owner.
        if (std::shared_ptr<WindowRecord> owner = owner_followed(window)) {
            restack_followers(display, *owner);
        } else {
            XRaiseWindow(display, window.x_window);
        }
        XFlush(display);
    }
}

bool x11_compositing() {
    Display* display = x11_display();
    if (!display) {
        return false;
    }
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

void x11_minimize_window(WindowRecord& window) {
    Display* display = x11_display();
    if (display && window.x_window && !window.following_wm) {
        if (icccm_state(display, window.x_window) != IconicState) {
            window.expected_state = IconicState;
            window.expected_serial = NextRequest(display);
        }
        XIconifyWindow(display, window.x_window, DefaultScreen(display));
        XFlush(display);
    }
}

bool x11_window_managed(WindowRecord& window) {
    Display* display = x11_display();
    XWindowAttributes attributes;
    return display && window.x_window && managed(display, window, &attributes);
}

bool x11_maximize_window(WindowRecord& window, bool maximized) {
    Display* display = x11_display();
    XWindowAttributes attributes;
    if (!display || !window.x_window || !managed(display, window, &attributes)) {
        return false;
    }
    if (maximized_in(display, wm_states(display, window.x_window)) == maximized) {
        window.expected_maximized = 0;
        return true;  // it is already
    }
    window.expected_maximized = maximized ? 1 : 2;
    request_state(display, window, "_NET_WM_STATE_MAXIMIZED_VERT", maximized, "_NET_WM_STATE_MAXIMIZED_HORZ");
    XFlush(display);
    return true;
}

void x11_focus_window(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window.x_window, &attributes) && attributes.map_state == IsViewable) {
        XSetInputFocus(display, window.x_window, RevertToParent, CurrentTime);
        XFlush(display);
    } else {
        window.focus_when_mapped = true;
    }
}

void x11_grab_pointer(WindowRecord& window, bool grab) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    if (grab) {
        XGrabPointer(display, window.x_window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    } else {
        XUngrabPointer(display, CurrentTime);
    }
    XFlush(display);
}

bool x11_grab_keyboard(WindowRecord& window, bool grab) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return false;
    }
    bool done = true;
    x11_keyboard_grab_changed(grab);
    if (grab) {
        done = XGrabKeyboard(display, window.x_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
               GrabSuccess;
        grab_holder = done ? window.x_window : 0;
        XFlush(display);
    } else {
        // Released when this returns, as on Windows: another client's grab right after it finds the keyboard
        // free.
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
    }
    return done;
}

bool x11_pointer_inside(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return true;
    }
    Window root, child;
    int root_x, root_y, x, y;
    unsigned mask;
    if (!XQueryPointer(display, window.x_window, &root, &child, &root_x, &root_y, &x, &y, &mask)) {
        return false;  // on another screen
    }
    std::lock_guard<std::mutex> guard(window_lock());
    return x >= 0 && y >= 0 && x < window.rect.right - window.rect.left &&
           y < window.rect.bottom - window.rect.top;
}

void x11_present(WindowRecord& window, const RECT& rect) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    pixman_image_t* image = window.back_buffer;
    if (!image) {
        return;
    }
    int width = pixman_image_get_width(image);
    int height = pixman_image_get_height(image);
    int left = std::max<int>(rect.left, 0);
    int top = std::max<int>(rect.top, 0);
    int right = std::min<int>(rect.right, width);
    int bottom = std::min<int>(rect.bottom, height);
    if (left >= right || top >= bottom) {
        return;
    }
    int screen = DefaultScreen(display);
    if (window.argb) {
        XVisualInfo argb{};
        if (!XMatchVisualInfo(display, screen, 32, TrueColor, &argb)) {
            return;
        }
        XImage* ximage = XCreateImage(
            display, argb.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixman_image_get_data(image)),
            static_cast<unsigned>(width), static_cast<unsigned>(height), 32, pixman_image_get_stride(image));
        if (!ximage) {
            return;
        }
        GC gc = XCreateGC(display, window.x_window, 0, nullptr);
        XPutImage(display, window.x_window, gc, ximage, left, top, left, top,
                  static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
        XFreeGC(display, gc);
        ximage->data = nullptr;
        XDestroyImage(ximage);
        XFlush(display);
        return;
    }
    if (x11_shm_put(window.x_window, DefaultGC(display, screen), image, left, top, right - left,
                    bottom - top)) {
        return;
    }
    XImage* ximage =
        XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(pixman_image_get_data(image)), static_cast<unsigned>(width),
                     static_cast<unsigned>(height), 32, pixman_image_get_stride(image));
    if (!ximage) {
        return;
    }
    XPutImage(display, window.x_window, DefaultGC(display, screen), ximage, left, top, left, top,
              static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
    ximage->data = nullptr;  // the pixels belong to the back buffer
    XDestroyImage(ximage);
    XFlush(display);
}

Window x11_window_of(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    return window ? window->x_window : 0;
}

HWND hwnd_of_x11_window(Window x_window) {
    if (!x_window) {
        return nullptr;
    }
    for (auto& window : top_level_windows()) {
        if (window->x_window == x_window) {
            return window->hwnd;
        }
    }
    return nullptr;
}

}  // namespace winapi_internal

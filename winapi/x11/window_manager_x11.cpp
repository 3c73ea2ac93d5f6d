// What is settled with the window manager: the states it keeps for a window (_NET_WM_STATE, WM_STATE:
// above, full screen, maximized, minimized) asked of it and followed; a window hidden, shown and placed
// while it holds or lets go of it; the stacking of owned windows it leaves alone; the sizes a window allows
// (WM_NORMAL_HINTS); and the moves and sizes by the keys it does for a window (_NET_WM_MOVERESIZE).
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_input_display.h"
#include "x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace winapi_internal {
namespace {

// The atoms of a window's _NET_WM_STATE as the window manager keeps it.
std::vector<Atom> wm_states(Display* display, Window x_window) {
    std::vector<Atom> out;
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, x_window, x11_atom(display, "_NET_WM_STATE"), 0, 64, False, XA_ATOM,
                           &type, &format, &items, &after, &data) == Success &&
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
    Atom wm_state = x11_atom(display, "WM_STATE");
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
        states.push_back(x11_atom(display, "_NET_WM_STATE_ABOVE"));
    }
    if (wanted.full_screen) {
        states.push_back(x11_atom(display, "_NET_WM_STATE_FULLSCREEN"));
    }
    Atom property = x11_atom(display, "_NET_WM_STATE");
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
    event.xclient.message_type = x11_atom(display, "_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    event.xclient.data.l[1] = static_cast<long>(x11_atom(display, name));
    event.xclient.data.l[2] = second ? static_cast<long>(x11_atom(display, second)) : 0;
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
    if (has_state(states, x11_atom(display, "_NET_WM_STATE_ABOVE")) != wanted.above) {
        request_state(display, window, "_NET_WM_STATE_ABOVE", wanted.above);
    }
    if (has_state(states, x11_atom(display, "_NET_WM_STATE_FULLSCREEN")) != wanted.full_screen) {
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

// Whether the window manager is to hear of a state of the window by a request (a client message to the root):
// it holds the window, or it is to take it for a map already asked. The property is the window's only before
// that: a window manager reads it once, as it takes the window, and writes it itself from then on, so a state
// written while it takes the window (the map asked, the window not yet mapped by it) is never done, and what
// is read back at the map is our own word, not its state.
bool asks_states(Display* display, WindowRecord& window, XWindowAttributes* attributes) {
    return managed(display, window, attributes) || (window.map_asked && !attributes->override_redirect);
}

// The one window a property names (0 when it names none).
Window window_property(Display* display, Window window, Atom property) {
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 32 && items == 1) {
        named = *reinterpret_cast<const Window*>(data);  // format 32 comes as longs
    }
    if (data) {
        XFree(data);
    }
    return named;
}

// A list of atoms the window manager keeps on a window (format 32); false where the window has none.
bool atom_list(Display* display, Window window, const char* property, std::vector<Atom>* out) {
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    bool listed = false;
    if (XGetWindowProperty(display, window, x11_atom(display, property), 0, 4096, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);  // format 32 comes as longs
        out->assign(atoms, atoms + items);
        listed = true;
    }
    if (data) {
        XFree(data);
    }
    return listed;
}

// A window manager that takes the request runs: its check window (_NET_SUPPORTING_WM_CHECK on the root,
// naming itself) is there, not left behind by one that ended, and it lists the request among what it
// supports (_NET_SUPPORTED).
bool wm_supports(Display* display, const char* request) {
    const Atom check = x11_atom(display, "_NET_SUPPORTING_WM_CHECK");
    const Window checked = window_property(display, DefaultRootWindow(display), check);
    if (!checked || window_property(display, checked, check) != checked) {
        return false;
    }
    std::vector<Atom> supported;
    return atom_list(display, DefaultRootWindow(display), "_NET_SUPPORTED", &supported) &&
           has_state(supported, x11_atom(display, request));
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

// The root's children are watched once a window follows its owner.
void watch_root_stacking(Display* display) {
    static bool watching = false;  // on the open connection
    if (watching) {
        return;
    }
    watching = true;
    x11_forget_on_close(display, [] { watching = false; });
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
                                                    x11_atom(event.display, "_NET_WM_STATE_HIDDEN"));
    if (window->expected_state) {
        const bool answered = event.atom == x11_atom(event.display, "WM_STATE") &&
                              static_cast<long>(event.serial - window->expected_serial) >= 0;
        if (answered || iconic == (window->expected_state == IconicState)) {
            window->expected_state = 0;
        }
        return;
    }
    HWND hwnd = window->hwnd;
    x11_queue_task(window, [hwnd, iconic] { window_iconic_from_outside(hwnd, iconic); });
}

bool maximized_in(Display* display, const std::vector<Atom>& states) {
    return has_state(states, x11_atom(display, "_NET_WM_STATE_MAXIMIZED_VERT")) &&
           has_state(states, x11_atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ"));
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
// is asked to be (full screen has none). A window manager letting go of a hidden window takes its frame
// away (openbox sets the extents to 0): the window keeps the frame it had for when it is shown again, so
// that it comes back where it was, not moved by the frame's size.
void on_frame_extents(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event) {
    if (event.state != PropertyNewValue || wanted_states(*window).full_screen ||
        x11_wm_releasing(*window, event.serial)) {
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
                               x11_atom(event.display, "_NET_WM_STATE_FULLSCREEN"))) {
            for (int i = 0; i < 4; ++i) {
                window->frame[i] = static_cast<int>(values[i]);
            }
        }
    }
    if (data) {
        XFree(data);
    }
}

}  // namespace

void x11_wm_property_changed(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event) {
    Display* display = event.display;
    if (event.atom == x11_atom(display, "WM_STATE") || event.atom == x11_atom(display, "_NET_WM_STATE")) {
        if (event.atom != x11_atom(display, "WM_STATE")) {
            on_maximized_state(window, event);
        }
        on_wm_state(window, event);
    } else if (event.atom == x11_atom(display, "_NET_FRAME_EXTENTS")) {
        on_frame_extents(window, event);
        // What the window reads of its frame changed. A window manager sets the extents of a frame it puts
        // around the window only after it has moved the window into it (openbox): what the window placed
        // by its frame when it moved is placed again.
        HWND hwnd = window->hwnd;
        x11_queue_task(window, [hwnd] { window_frame_changed(hwnd); });
    }
}

// A change of the stacking order among the root's children (their ConfigureNotify and CirculateNotify, which
// the root's SubstructureNotify brings): owners whose frame moved in it, or got a window right above it, take
// their followers along; a follower moved by someone else goes back.
void x11_wm_root_stacking(Display* display, Window changed, Window above, bool circulated) {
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

void x11_wm_reparented(Display* display, WindowRecord& window) {
    // Taken into a frame, or let go: its followers go above what now holds it.
    window.frame_window = top_of(display, window.x_window);
    restack_followers(display, window);
}

void x11_wm_mapped(Display* display, WindowRecord& window, bool override_redirect) {
    if (!override_redirect) {
        claim_states(display, window);
    }
    if (window.managed_afresh) {
        window.managed_afresh = false;
        link_owned_windows(display, window);
    }
}

bool x11_wm_still_shown(Display* display, WindowRecord& window) {
    // Minimized, the window manager unmaps the client window and says so in WM_STATE.
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window.x_window, &attributes) &&
           attributes.map_state != IsUnmapped && icccm_state(display, window.x_window) != IconicState;
}

bool x11_wm_maximized_after_resize(Display* display, WindowRecord& window) {
    // The window manager may have given the window back its place just now (and tells its state right after
    // the new size), unless it is still to show what we asked of it.
    bool maximized;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        maximized = (window.style & WS_MAXIMIZE) != 0;
    }
    if (maximized && !window.expected_maximized &&
        !maximized_in(display, wm_states(display, window.x_window))) {
        follow_maximized(window, false);
        maximized = false;
    }
    return maximized;
}

bool x11_wm_releasing(const WindowRecord& window, unsigned long serial) {
    // Serials wrap: compared by their difference.
    if (static_cast<long>(serial - window.release_from) < 0) {
        return false;
    }
    return window.releasing || (window.released && static_cast<long>(serial - window.release_to) < 0);
}

void x11_wm_watch_owner(Display* display, const WindowRecord& window) {
    if (follows_owner(window)) {
        watch_root_stacking(display);
    }
}

void x11_size_hints(WindowRecord& window, bool creating) {
    Display* display = x11_display();
    if (!display || !window.x_window || window.parent) {
        return;
    }
    DWORD style;
    RECT r;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window.style;
        r = window.rect;
    }
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    if (x11_fixed_frame(style)) {
        // A frame without a sizing border keeps the window's size: the window manager offers no sizing, and
        // so no maximizing either. The program may still size it; the hints follow (x11_place_window).
        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = hints.max_width = std::max<int>(r.right - r.left, 1);
        hints.min_height = hints.max_height = std::max<int>(r.bottom - r.top, 1);
    } else if ((style & WS_THICKFRAME) && !creating) {
        // The default limits leave the size free. Only the largest size is handed on: the window manager's
        // frame is its own, so a window's rectangle here is its client area.
        const LONG free_size = 65535;
        MINMAXINFO info{};
        info.ptMaxSize = POINT{free_size, free_size};
        info.ptMaxTrackSize = POINT{free_size, free_size};
        SendMessageW(window.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        const LONG width = info.ptMaxTrackSize.x;
        const LONG height = info.ptMaxTrackSize.y;
        if (width > 0 && height > 0 && (width < free_size || height < free_size)) {
            hints.flags |= PMaxSize;
            // X sizes are 16-bit.
            hints.max_width = static_cast<int>(std::min<LONG>(width, 32767));
            hints.max_height = static_cast<int>(std::min<LONG>(height, 32767));
        }
    }
    // Written only when it changes: every show and every sizing from outside asks again.
    XSizeHints current{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window.x_window, &current, &supplied) && current.flags == hints.flags &&
        (!(hints.flags & PMinSize) ||
         (current.min_width == hints.min_width && current.min_height == hints.min_height)) &&
        (!(hints.flags & PMaxSize) ||
         (current.max_width == hints.max_width && current.max_height == hints.max_height))) {
        return;
    }
    XSetWMNormalHints(display, window.x_window, &hints);
    XFlush(display);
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
        const bool restoring = icccm_state(display, window.x_window) == IconicState;
        x11_size_hints(window);
        window.map_asked = true;
        if (std::shared_ptr<WindowRecord> owner = owner_followed(window)) {
            restack_followers(display, *owner);
            XMapWindow(display, window.x_window);
        } else {
            XMapRaised(display, window.x_window);
        }
        // Restored and activated, as Windows restores a minimized window: the window manager is asked at
        // once, also where it would leave the window minimized on the map alone.
        if (restoring && window.focus_when_mapped && x11_wm_activate(display, window)) {
            window.focus_when_mapped = false;
        }
    } else {
        window.map_asked = false;
        XWindowAttributes attributes;
        window.withdrawing =
            XGetWindowAttributes(display, window.x_window, &attributes) && !attributes.override_redirect &&
            (attributes.map_state != IsUnmapped || icccm_state(display, window.x_window) == IconicState);
        if (window.withdrawing) {
            // Shown again, it is activated unless the person activates another window meanwhile, which is
            // heard from the root.
            x11_watch_active_window(display);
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
    WindowRecord::PlaceAsked asked{r, POINT{}};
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
    // A few at most are on their way at once; a window manager that answers none of them leaves no more.
    if (window.places_asked.size() >= 8) {
        window.places_asked.erase(window.places_asked.begin());
    }
    asked.client.right = asked.client.left + std::max<LONG>(r.right - r.left, 1);
    asked.client.bottom = asked.client.top + std::max<LONG>(r.bottom - r.top, 1);
    asked.x_corner = POINT{r.left, r.top};
    window.places_asked.push_back(asked);
    XMoveResizeWindow(display, window.x_window, r.left, r.top,
                      static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                      static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)));
    XFlush(display);
}

void x11_set_above(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    bool above = wanted_states(window).above;
    XWindowAttributes attributes;
    if (asks_states(display, window, &attributes)) {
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
    if (asks_states(display, window, &attributes)) {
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

void x11_minimize_window(WindowRecord& window) {
    Display* display = x11_display();
    if (display && window.x_window && !window.following_wm) {
        // A show not yet mapped owes the window no activation any more: minimized, it stays so.
        window.focus_when_mapped = false;
        if (icccm_state(display, window.x_window) != IconicState) {
            window.expected_state = IconicState;
            window.expected_serial = NextRequest(display);
        }
        XIconifyWindow(display, window.x_window, DefaultScreen(display));
        XFlush(display);
    }
}

bool x11_wm_activates(Display* display, WindowRecord& window) {
    XWindowAttributes attributes;
    return window.x_window && managed(display, window, &attributes) &&
           wm_supports(display, "_NET_ACTIVE_WINDOW");
}

bool x11_wm_activate(Display* display, WindowRecord& window) {
    if (!x11_wm_activates(display, window)) {
        return false;
    }
    // Asked as the person's own request (source 2, as a taskbar asks): Windows activates a window the
    // program activates or restores whatever a window manager's focus-stealing prevention would decide for
    // a request of an application. Our window that has the focus, if any, is named as the one it leaves.
    Window focus = 0;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.x_window;
    event.xclient.message_type = x11_atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = hwnd_of_x11_window(focus) ? static_cast<long>(focus) : 0;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
    return true;
}

namespace {

// A move or size by the keys: -1 where no window manager that does it holds the window shown, else whether it
// allows that action on the window now (where it does not tell, it does).
int size_move_by_keys_allowed(Display* display, WindowRecord& window, bool size) {
    XWindowAttributes attributes;
    if (!window.x_window || !managed(display, window, &attributes) || attributes.map_state != IsViewable ||
        !wm_supports(display, "_NET_WM_MOVERESIZE")) {
        return -1;
    }
    std::vector<Atom> allowed;
    if (!atom_list(display, window.x_window, "_NET_WM_ALLOWED_ACTIONS", &allowed)) {
        return 1;
    }
    return has_state(allowed, x11_atom(display, size ? "_NET_WM_ACTION_RESIZE" : "_NET_WM_ACTION_MOVE")) ? 1
                                                                                                         : 0;
}

}  // namespace

bool x11_wm_size_move_by_keys(Display* display, WindowRecord& window, bool size, unsigned long* serial) {
    if (size_move_by_keys_allowed(display, window, size) != 1) {
        return false;
    }
    // The pointer's place, which the window manager takes for a move or size by the pointer only.
    Window root, child;
    int root_x = 0, root_y = 0, x, y;
    unsigned mask;
    XQueryPointer(display, window.x_window, &root, &child, &root_x, &root_y, &x, &y, &mask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.x_window;
    event.xclient.message_type = x11_atom(display, "_NET_WM_MOVERESIZE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = root_x;
    event.xclient.data.l[1] = root_y;
    event.xclient.data.l[2] = size ? 9 : 10;  // _NET_WM_MOVERESIZE_SIZE_KEYBOARD, _MOVE_KEYBOARD
    event.xclient.data.l[3] = 0;              // no button
    event.xclient.data.l[4] = 1;              // a normal application
    *serial = NextRequest(display);
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
    return true;
}

bool x11_size_move_by_keys_allowed(WindowRecord& window, bool size) {
    Display* display = x11_display();
    return !display || size_move_by_keys_allowed(display, window, size) != 0;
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

}  // namespace winapi_internal

// The process's keyboard and pointer grabs. Every keyboard grab and ungrab request of the process goes
// through the one KeyboardGrab below, which alone keeps who holds the keyboard and which focus changes our
// own requests cause.
//
// A keyboard grab belongs to the connection, not to a thread: while the GUI thread does not answer (stopped,
// or in a long wait) the person could type nowhere. Windows skips a low-level hook that does not answer in
// time; here a small watch process, with a connection of its own, gives the keyboard back when the focus
// has gone from the grabbing window and the GUI thread has not let go within half a second, and when the GUI
// thread has not read the watch's look at it (an event on the grab window) within half a second, whether or
// not the focus moved. It cannot ungrab another connection's grab, but the server ends a grab whose window is
// no longer viewable: the keyboard is grabbed on a small input-only child of the window, which the watch
// unmaps. The GUI thread maps it and grabs again when it answers and the window still (or again) has the
// focus.
#include "kernel/tick_clock.h"
#include "user/window_internal.h"
#include "x11/keyboard_watch_x11.h"
#include "x11/x11_connection.h"
#include "x11/x11_input_display.h"
#include "x11/x11_window.h"

#include <X11/Xlib.h>

#include <functional>

namespace winapi_internal {
namespace {

long since(unsigned long serial, unsigned long mark) {
    return static_cast<long>(serial - mark);
}

// GUI thread, as the requests it makes: every public call is refused elsewhere.
class KeyboardGrab {
public:
    // What is kept of the grabs is the connection's: it goes with it (a later connection's windows may get
    // the same ids, and its grabs start from none).
    void connect(Display* display, void (*forget)()) {
        if (display != display_) {
            display_ = display;
            x11_forget_on_close(display, forget);
        }
    }
    void forget() {
        watch_.drop(nullptr);  // told only, without the connection: the watch is running already
        display_ = nullptr;
        own_grab_from_ = own_grab_until_ = 0;
        asked_ = menu_ = grab_window_ = grab_owner_ = 0;
        focus_bound_ = true;
        held_ = lent_ = false;
    }

    // x11_grab_keyboard's grab for `owner`: refused where another client holds the keyboard, or where the
    // window is not ready for it (not viewable or gone, or, focus_bound, without the focus).
    KeyboardGrabResult take(Display* display, Window owner, bool focus_bound) {
        if (asked_ && asked_ != owner) {
            let_go(display);
        }
        if (held_ && focus_bound != focus_bound_) {
            if (focus_bound) {
                watch_.hold(display, owner, grab_window_);
            } else {
                watch_.drop(display);
            }
        }
        asked_ = owner;
        focus_bound_ = focus_bound;
        return hold(display);
    }

    // Lets go of the keyboard, and is done with it when this returns, as on Windows: another client's grab
    // right after it finds the keyboard free.
    void release(Display* display) {
        asked_ = 0;
        let_go(display);
        XSync(display, False);
    }

    // The menu's grab on `x_window` (its owner's X window), in place of x11_grab_keyboard's while the menu is
    // tracked; false when the server refused it.
    bool take_for_menu(Display* display, Window x_window) {
        let_go(display);
        menu_ = x_window;
        X11ErrorTrap trap(display);
        changing(display, true);
        const int status = XGrabKeyboard(display, x_window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (trap.sync() != 0 || status != GrabSuccess) {
            menu_ = 0;
            return false;
        }
        return true;
    }

    // The menu is done: x11_grab_keyboard's grab holds again if it is still asked for.
    void end_menu(Display* display) {
        if (menu_) {
            changing(display, false);
            XUngrabKeyboard(display, CurrentTime);
            menu_ = 0;
        }
        if (asked_) {
            hold(display);
        }
    }

    void without(Display* display, const std::function<void()>& requests) {
        const Window menu = menu_;
        const bool held = held_;
        if (menu) {
            changing(display, false);
            XUngrabKeyboard(display, CurrentTime);
            menu_ = 0;
        } else if (held) {
            let_go(display);
        }
        requests();
        if (menu) {
            XSync(display, False);
            take_for_menu(display, menu);
        } else if (held) {
            XSync(display, False);  // the server has handled them before the grab comes back
            hold(display);
        }
    }

    // The window manager takes the keyboard for a move or size by the keys: a grab of ours would keep it from
    // it. Ours is let go, and taken again when the loop is over if it is still asked for.
    void lend(Display* display, bool lent) {
        lent_ = lent;
        if (lent) {
            let_go(display);
        } else if (asked_) {
            hold(display);
        }
    }

    bool taken_elsewhere(unsigned long serial) const {
        return !own_request(serial) && !((held_ || menu_) && since(serial, own_grab_from_) < 0);
    }

    // `x_window` asked for the keyboard and does not hold it: refused, or not yet ready for it.
    bool wanted_by(Window x_window) const { return asked_ == x_window && !held_ && !menu_ && !lent_; }

    // `x_window` has the focus again: the keyboard held for it, lost while the thread did not answer, is
    // taken again.
    void focus_in(Display* display, Window x_window) {
        if (asked_ == x_window && !held_ && !menu_) {
            hold(display);
        }
    }

    // Events on the grab window: key events are the owner's (true, with the event retargeted to it); the
    // window unmapped by the watch or destroyed with its owner ends the grab.
    bool grab_window_event(Display* display, XEvent& event) {
        if (watch_.answer(display, event)) {
            return true;
        }
        if (!grab_window_ || event.xany.window != grab_window_) {
            return false;
        }
        if (event.type == KeyPress || event.type == KeyRelease) {
            event.xkey.window = grab_owner_;
            return true;
        }
        if (event.type == UnmapNotify || event.type == DestroyNotify) {
            if (event.type == DestroyNotify) {
                grab_window_ = 0;
                grab_owner_ = 0;
            }
            if (held_) {
                held_ = false;
                watch_.drop(display);
                if (asked_) {
                    hold(display);
                }
            }
        }
        return false;
    }

private:
    KeyboardGrabResult hold(Display* display) {
        if (held_ || menu_ || !asked_ || lent_) {
            // Our menu's grab, or the window manager's for a move by the keys, holds it meanwhile: it comes
            // back after them.
            return held_ ? KeyboardGrabResult::done : KeyboardGrabResult::not_ready;
        }
        if (focus_bound_) {
            Window focus = 0;
            int revert;
            XGetInputFocus(display, &focus, &revert);
            if (focus != asked_ && (!grab_window_ || focus != grab_window_)) {
                return KeyboardGrabResult::not_ready;
            }
        }
        X11ErrorTrap trap(display);
        if (grab_owner_ != asked_) {
            if (grab_window_) {
                XDestroyWindow(display, grab_window_);
            }
            XSetWindowAttributes attributes{};
            attributes.event_mask = StructureNotifyMask;
            // Outside its owner's area: it takes no pointer input, and is viewable whenever the owner is.
            grab_window_ = XCreateWindow(display, asked_, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                         CWEventMask, &attributes);
            grab_owner_ = asked_;
        }
        XMapWindow(display, grab_window_);
        if (focus_bound_) {
            // Told first: a thread stopped right after the grab leaves it watched.
            watch_.hold(display, asked_, grab_window_);
        }
        changing(display, true);
        const int status =
            XGrabKeyboard(display, grab_window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        const int error = trap.sync();
        if (error || status != GrabSuccess) {
            if (error) {
                // The window went (Xlib reports the grab as done then): no grab, and no window of ours to
                // keep.
                if (status == GrabSuccess) {
                    XUngrabKeyboard(display, CurrentTime);
                }
                grab_window_ = 0;
                grab_owner_ = 0;
            }
            if (focus_bound_) {
                watch_.drop(display);
            }
            return !error && (status == AlreadyGrabbed || status == GrabFrozen)
                       ? KeyboardGrabResult::taken_elsewhere
                       : KeyboardGrabResult::not_ready;
        }
        held_ = true;
        return KeyboardGrabResult::done;
    }

    void let_go(Display* display) {
        if (held_) {
            changing(display, false);
            XUngrabKeyboard(display, CurrentTime);
            held_ = false;
            watch_.drop(display);
        }
    }

    // Right before each keyboard grab or ungrab request, so that the focus changes it causes are not taken
    // for another client's grab.
    void changing(Display* display, bool grab) {
        (grab ? own_grab_from_ : own_grab_until_) = NextRequest(display);
    }

    bool own_request(unsigned long serial) const {
        return own_grab_from_ && since(serial, own_grab_from_) >= 0 &&
               (since(own_grab_until_, own_grab_from_) <= 0 || since(serial, own_grab_until_) < 0);
    }

    // Our own keyboard grabs (request serials): the focus-out they cause is no loss of focus.
    unsigned long own_grab_from_ = 0;
    unsigned long own_grab_until_ = 0;
    // The X window that asked for the keyboard through x11_grab_keyboard (0: none), and whether only while it
    // has the focus.
    Window asked_ = 0;
    bool focus_bound_ = true;
    // Whether the grab for asked_ holds now (the watch may have ended it).
    bool held_ = false;
    // The menu's grab window while a menu is tracked.
    Window menu_ = 0;
    // The keyboard is the window manager's for a move or size by the keys.
    bool lent_ = false;
    // The input-only child the keyboard is grabbed on, and its owner.
    Window grab_window_ = 0;
    Window grab_owner_ = 0;
    KeyboardWatch watch_;
    // The connection the above is of.
    Display* display_ = nullptr;
};

KeyboardGrab& keyboard_grab(Display* display = nullptr) {
    static KeyboardGrab grab;
    if (display) {
        grab.connect(display, [] { keyboard_grab().forget(); });
    }
    return grab;
}

// GUI thread. The process's pointer grab: the window that has the capture (SetCapture) and the window the
// pointer is confined to (ClipCursor), which one active grab carries together; a menu's own grab stands in
// for it while the menu is tracked, and it comes back after. A grab confined to a window keeps the pointer in
// it whatever moves it, a device or another client's warp, and before any of its events is read: a click
// right after a warp is the window's. Where another client holds the pointer, or the window is not
// viewable, the confinement is asked again at the next pointer event.
class PointerGrab {
public:
    void connect(Display* display, void (*forget)()) {
        if (display != display_) {
            display_ = display;
            x11_forget_on_close(display, forget);
        }
    }
    void forget() { *this = PointerGrab{}; }

    void capture(Display* display, Window window, bool on) {
        if (on) {
            capture_ = window;
        } else if (capture_ == window) {
            capture_ = 0;
        } else {
            return;
        }
        apply(display);
    }

    void confine(Display* display, Window window) {
        if (confine_ == window && (held_ || !window)) {
            return;
        }
        confine_ = window;
        apply(display);
    }

    void menu(Display* display, bool tracked) {
        menu_ = tracked;
        held_ = false;  // the menu's grab takes the place of ours, and its end ends it
        if (!tracked) {
            apply(display);
        }
    }

    // The server ended the grab: its window, or the one it confines the pointer to, is no longer viewable.
    void unmapped(Window window) {
        if (held_ && (window == capture_ || window == confine_)) {
            held_ = false;
        }
    }

    // A pointer event: a confinement not held is asked again, at most every 100 ms.
    void pointer_moved(Display* display) {
        if (confine_ && !held_ && !menu_) {
            const uint64_t now = monotonic_ns();
            if (now - last_try_ >= 100000000) {
                apply(display);
            }
        }
    }

private:
    void apply(Display* display) {
        if (menu_) {
            return;
        }
        if (!capture_ && !confine_) {
            if (held_) {
                XUngrabPointer(display, CurrentTime);
                held_ = false;
            }
            XFlush(display);
            return;
        }
        last_try_ = monotonic_ns();
        // The captured window gets every pointer event; the confined one gets those over it as it selects
        // them, and those over another client's window above it as well.
        const Window grab = capture_ ? capture_ : confine_;
        X11ErrorTrap trap(display);
        const int status = XGrabPointer(
            display, grab, capture_ ? False : True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
            GrabModeAsync, GrabModeAsync, confine_ ? confine_ : None, None, CurrentTime);
        held_ = trap.sync() == 0 && status == GrabSuccess;
    }

    Window capture_ = 0;
    Window confine_ = 0;
    bool menu_ = false;
    // Whether our grab holds now (the server may have ended it).
    bool held_ = false;
    uint64_t last_try_ = 0;
    Display* display_ = nullptr;
};

PointerGrab& pointer_grab(Display* display = nullptr) {
    static PointerGrab grab;
    if (display) {
        grab.connect(display, [] { pointer_grab().forget(); });
    }
    return grab;
}

}  // namespace

void x11_confine_pointer(Display* display, Window window) {
    if (display && x11_is_gui_thread()) {
        pointer_grab(display).confine(display, window);
    }
}

void x11_pointer_grab_event(const XEvent& event) {
    if (!x11_is_gui_thread()) {
        return;
    }
    if (event.type == UnmapNotify || event.type == DestroyNotify) {
        pointer_grab(event.xany.display)
            .unmapped(event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window);
    } else if (event.type == MotionNotify || event.type == EnterNotify || event.type == LeaveNotify) {
        pointer_grab(event.xany.display).pointer_moved(event.xany.display);
    }
}

bool x11_keyboard_taken_elsewhere(unsigned long serial) {
    return x11_is_gui_thread() && keyboard_grab().taken_elsewhere(serial);
}

bool x11_keyboard_wanted_by(Window x_window) {
    return x11_is_gui_thread() && keyboard_grab().wanted_by(x_window);
}

void x11_without_keyboard_grab(const std::function<void()>& requests) {
    Display* display = x11_display();
    if (!display) {
        return;
    }
    keyboard_grab().without(display, requests);
}

bool x11_keyboard_grab_event(XEvent& event) {
    return x11_is_gui_thread() && keyboard_grab().grab_window_event(event.xany.display, event);
}

void x11_keyboard_focus_in(Display* display, Window x_window) {
    if (x11_is_gui_thread()) {
        keyboard_grab().focus_in(display, x_window);
    }
}

void x11_lend_keyboard(Display* display, bool lent) {
    if (display && x11_is_gui_thread()) {
        keyboard_grab().lend(display, lent);
        XFlush(display);
    }
}

bool x11_start_menu_grabs(Display* display, Window keys) {
    if (!x11_is_gui_thread()) {
        return false;
    }
    pointer_grab(display).menu(display, true);
    // Synchronous: a press outside the menu is replayed to the window under the pointer.
    const bool pointer = XGrabPointer(display, DefaultRootWindow(display), False,
                                      ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeSync,
                                      GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    if (pointer) {
        XAllowEvents(display, SyncPointer, CurrentTime);
    }
    const bool keyboard = !keys || keyboard_grab(display).take_for_menu(display, keys);
    return pointer && keyboard;
}

void x11_menu_button_handled(Display* display, bool replay) {
    XAllowEvents(display, replay ? ReplayPointer : SyncPointer, CurrentTime);
}

void x11_end_menu_grabs(Display* display) {
    if (!x11_is_gui_thread()) {
        return;
    }
    XUngrabPointer(display, CurrentTime);
    pointer_grab(display).menu(display, false);
    keyboard_grab().end_menu(display);
}

void x11_grab_pointer(WindowRecord& window, bool grab) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    pointer_grab(display).capture(display, window.x_window, grab);
}

KeyboardGrabResult x11_grab_keyboard(WindowRecord& window, int grab) {
    Display* display = x11_display();  // null off the GUI thread
    if (!display || !window.x_window) {
        return KeyboardGrabResult::not_ready;
    }
    if (!grab) {
        keyboard_grab(display).release(display);
        return KeyboardGrabResult::done;
    }
    return keyboard_grab(display).take(display, window.x_window, grab != KTW_GRAB_ALWAYS);
}

}  // namespace winapi_internal

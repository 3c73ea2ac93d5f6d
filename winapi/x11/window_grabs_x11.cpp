// The process's keyboard and pointer grabs. Every keyboard grab and ungrab request of the process goes
// through the one KeyboardGrab below, which alone keeps who holds the keyboard and which focus changes our
// own requests cause.
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_window.h"

#include <X11/Xlib.h>

#include <functional>

namespace winapi_internal {
namespace {

// GUI thread, as the requests it makes.
class KeyboardGrab {
public:
    // x11_grab_keyboard's grab: `x_window` holds the keyboard; false when the server refused it.
    bool take(Display* display, Window x_window) {
        changing(display, true);
        const bool done =
            XGrabKeyboard(display, x_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        holder_ = done ? x_window : 0;
        XFlush(display);
        return done;
    }

    // Lets go of the keyboard, and is done with it when this returns, as on Windows: another client's grab
    // right after it finds the keyboard free.
    void release(Display* display) {
        changing(display, false);
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
    }

    // The menu's grab, which has no holder: x11_without_keyboard_grab leaves it alone.
    void take_for_menu(Display* display, Window x_window) {
        changing(display, true);
        XGrabKeyboard(display, x_window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    }

    // The menu is done: no grab of ours holds the keyboard any more.
    void end_menu(Display* display) {
        changing(display, false);
        XUngrabKeyboard(display, CurrentTime);
    }

    void without(Display* display, const std::function<void()>& requests) {
        Window holder = holder_;
        if (display && holder) {
            changing(display, false);
            XUngrabKeyboard(display, CurrentTime);
        }
        requests();
        if (display && holder) {
            changing(display, true);
            if (XGrabKeyboard(display, holder, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                GrabSuccess) {
                holder_ = holder;
            }
        }
    }

    bool taken_elsewhere(unsigned long serial) const {
        return !own_request(serial) && !(holder_ && serial < own_grab_from_);
    }

private:
    // Right before each keyboard grab or ungrab request, so that the focus changes it causes are not taken
    // for another client's grab.
    void changing(Display* display, bool grab) {
        if (display) {
            (grab ? own_grab_from_ : own_grab_until_) = NextRequest(display);
        }
        if (!grab) {
            holder_ = 0;
        }
    }

    bool own_request(unsigned long serial) const {
        return own_grab_from_ && serial >= own_grab_from_ &&
               (own_grab_until_ <= own_grab_from_ || serial < own_grab_until_);
    }

    // Our own keyboard grabs (request serials): the focus-out they cause is no loss of focus.
    unsigned long own_grab_from_ = 0;
    unsigned long own_grab_until_ = 0;
    // The X window that holds the keyboard through x11_grab_keyboard; 0 once any grab of ours is let go.
    Window holder_ = 0;
};

KeyboardGrab& keyboard_grab() {
    static KeyboardGrab grab;
    return grab;
}

}  // namespace

bool x11_keyboard_taken_elsewhere(unsigned long serial) {
    return keyboard_grab().taken_elsewhere(serial);
}

void x11_without_keyboard_grab(const std::function<void()>& requests) {
    keyboard_grab().without(x11_display(), requests);
}

void x11_start_menu_grabs(Display* display, Window keys) {
    XGrabPointer(display, DefaultRootWindow(display), False,
                 ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None,
                 None, CurrentTime);
    if (keys) {
        keyboard_grab().take_for_menu(display, keys);
    }
}

void x11_end_menu_grabs(Display* display) {
    XUngrabPointer(display, CurrentTime);
    keyboard_grab().end_menu(display);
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
    if (!grab) {
        keyboard_grab().release(display);
        return true;
    }
    return keyboard_grab().take(display, window.x_window);
}

}  // namespace winapi_internal

// What the files of the X11 window code share among themselves, beyond the layer's own declarations in
// user/window_internal.h:
//   window_x11.cpp          the X windows made, named, focused and drawn to
//   window_events_x11.cpp   X events turned into window messages
//   window_manager_x11.cpp  what is settled with the window manager: its states, the stacking of owned
//                           windows, the size hints
//   window_grabs_x11.cpp    the keyboard and pointer grabs, and who holds the keyboard
//   cursor_x11.cpp          the pointer: its place, and its confinement to the clip rectangle
// GUI thread, as all Xlib calls.
#pragma once

#include "user/window_internal.h"

#include <X11/Xlib.h>

#include <functional>
#include <memory>

namespace winapi_internal {

inline Atom x11_atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);  // Xlib keeps the answers
}

// Event dispatch (window_events_x11.cpp).
struct X11WindowAtoms {
    Atom protocols;
    Atom delete_window;
};
// Null without a display. The first call registers the handler that turns X events into messages.
const X11WindowAtoms* x11_window_atoms();
// Queued on the window's thread as a sent message: a message, or work to run there.
void x11_queue_sent(const std::shared_ptr<WindowRecord>& window, UINT message, WPARAM wparam, LPARAM lparam);
void x11_queue_task(const std::shared_ptr<WindowRecord>& window, std::function<void()> task);

// The window manager (window_manager_x11.cpp), told of the events that concern it.
// WM_STATE, _NET_WM_STATE or _NET_FRAME_EXTENTS of the window changed.
void x11_wm_property_changed(const std::shared_ptr<WindowRecord>& window, const XPropertyEvent& event);
// The stacking order among the root's children changed (ConfigureNotify or CirculateNotify on the root).
void x11_wm_root_stacking(Display* display, Window changed, Window above, bool circulated);
// The window was taken into a frame, or let go of one.
void x11_wm_reparented(Display* display, WindowRecord& window);
// The window was mapped (MapNotify).
void x11_wm_mapped(Display* display, WindowRecord& window, bool override_redirect);
// Whether the window is still shown now, not minimized since the map the event told of.
bool x11_wm_still_shown(Display* display, WindowRecord& window);
// The window was resized from outside: whether it is still maximized (WS_MAXIMIZE follows when the window
// manager gave it back its place).
bool x11_wm_maximized_after_resize(Display* display, WindowRecord& window);
// A new window that follows its owner in the stacking order has the root's children watched.
void x11_wm_watch_owner(Display* display, const WindowRecord& window);
// True for an event of the window manager's letting go of a window the program hid (its serial between the
// hiding request and the showing one): what it does to the window then is no change of the window's.
bool x11_wm_releasing(const WindowRecord& window, unsigned long serial);
// Activation of a window the window manager holds is the window manager's: it is asked to activate the window
// (_NET_ACTIVE_WINDOW), which raises it, gives it back from minimized and gives it the keyboard. False when
// no window manager that takes such requests holds the window: the caller gives it the focus itself.
bool x11_wm_activate(Display* display, WindowRecord& window);
// Whether a window manager that takes activation requests holds the window (x11_wm_activate would ask it).
bool x11_wm_activates(Display* display, WindowRecord& window);

// Asks the window manager to move or size the window by the keys (_NET_WM_MOVERESIZE) and gives the
// request's serial; false, asking nothing, where no window manager that takes the request holds the window
// shown, or where it does not allow that action on the window now (_NET_WM_ALLOWED_ACTIONS).
bool x11_wm_size_move_by_keys(Display* display, WindowRecord& window, bool size, unsigned long* serial);

// The window, mapped, becomes the active one (window_x11.cpp): through the window manager where one holds it,
// else given the X focus directly.
void x11_give_focus(Display* display, WindowRecord& window);
// Whether the window manager activated another client's window after it mapped `window` again, which the
// program hid while it had the focus: an activation the layer would ask for now would take the focus back.
bool x11_activated_elsewhere_since_shown(Display* display, const WindowRecord& window);
// Changes of the active window the window manager names on the root are heard from now on.
void x11_watch_active_window(Display* display);
// The program activated the window ahead of the focus asked for it: where the focus has not come to it once
// the window manager had the time, and the window is still the active one, the activation is undone.
void x11_judge_activation_later(const std::shared_ptr<WindowRecord>& window);

// The grabs (window_grabs_x11.cpp).
// A focus-out of grab mode with this request serial: true when another client took the keyboard, false when
// one of our own grabs caused it or when we hold the keyboard through a grab taken after it.
bool x11_keyboard_taken_elsewhere(unsigned long serial);
// Whether `x_window` asked for the keyboard (x11_grab_keyboard) and does not hold it.
bool x11_keyboard_wanted_by(Window x_window);
// The menu's grabs while it is tracked: the pointer on the root, the keyboard on `keys` when there is one
// (its owner's X window); false when the server refused either. x11_end_menu_grabs lets both go, and the
// keyboard is held again for x11_grab_keyboard's window if it still asks. The caller flushes.
bool x11_start_menu_grabs(Display* display, Window keys);
void x11_end_menu_grabs(Display* display);
// The menu's pointer grab stops the pointer at each button event until told: on, or (a press outside the
// menu) let go with the press handed to the window under the pointer, as if the menu had not been there.
void x11_menu_button_handled(Display* display, bool replay);
// An event on the window the keyboard is grabbed on: true when it is a key event, then retargeted to the
// window that holds the keyboard; the grab's own bookkeeping otherwise (false).
bool x11_keyboard_grab_event(XEvent& event);
// `x_window` has the focus (FocusIn): a keyboard grab it asked for and lost is taken again.
void x11_keyboard_focus_in(Display* display, Window x_window);
// The keyboard is the window manager's for a move or size by the keys: the process's grab is let go, and not
// taken again while lent (the window manager could not take the keyboard); once no longer lent, it is taken
// again if still asked for.
void x11_lend_keyboard(Display* display, bool lent);

// The pointer confined to our top-level X window (ClipCursor), 0 for none: an active pointer grab confined to
// it, together with the capture's (window_grabs_x11.cpp).
void x11_confine_pointer(Display* display, Window window);
// An event for the pointer grab: a window of ours unmapped or destroyed (the server ends a grab on it), a
// pointer event (a confinement the server refused is asked again).
void x11_pointer_grab_event(const XEvent& event);

// The pointer (cursor_x11.cpp): a pointer event read on our connection (motion, or a crossing into or out of
// a window of ours) tells where the pointer is; out of the clip rectangle, it is put back.
void x11_pointer_event(const XEvent& event);

}  // namespace winapi_internal

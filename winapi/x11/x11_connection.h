// The process's connection to the X server. Xlib is called only on the GUI thread: the thread that first
// asked for the display (the thread that creates the windows). Other threads post a message to that thread
// instead. With no X display every caller gets null and the message machinery works without it.
#pragma once

#include <functional>
#include <string>

// Forward declarations, so that including this header does not bring Xlib's macros (None, Bool, Status, ...)
// into code that does not draw with X itself.
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace winapi_internal {

// The display, opened from $DISPLAY on the first call; null when there is none or when called from a thread
// other than the GUI thread.
Display* x11_display();
// True on the thread that opened the display (false before it is opened).
bool x11_is_gui_thread();
// The connection's descriptor for poll(), or -1 when no display is open.
int x11_connection_fd();

// Events are handed to the handlers in the order they were added until one returns true. The window half
// registers the handler that turns events into messages; the clipboard and monitor code add their own.
using X11EventHandler = std::function<bool(XEvent& event)>;
void x11_add_event_handler(X11EventHandler handler);
// GUI thread: reads everything the server sent (and what Xlib had already buffered) and dispatches it.
// Does nothing without a display.
void x11_pump_events();

// The desktop this process belongs to, as FindWindow sees it: the X display (from the open connection, else
// $DISPLAY) without its screen number, "" with none. Any thread.
std::string x11_desktop_name();

// Closes the display (tests; the process otherwise keeps it until exit).
void x11_close_display();

// For the exit handler of one of the layer's own connections, those that outlive their server (only their use
// ends) and that one thread uses at a time. Xlib calls the handler from within the call that met the broken
// connection, after it released the display's lock; that call releases the lock again as it returns (libX11
// 1.8), a second unlock of a lock nobody holds, which ThreadSanitizer reports as it would a misuse of ours.
// The display's locking ends here: the call's release and every later call on the connection (each returns at
// once, the connection being broken), its closing included, take no lock.
void x11_drop_broken_display_locking(Display* display);

// GUI thread: sees the protocol errors of the requests made while it lives (Xlib reports some failed requests
// as done, a grab on a window gone as GrabSuccess). Traps nest; the innermost sees the error.
class X11ErrorTrap;
// The connection's error handler: hands the error to the trap that covers its request. Returns 0.
int x11_note_error(Display* display, unsigned long serial, int code);
// Makes the connection's handler (x11_note_error) the process's: protocol errors are ignored, and a trap sees
// those of its requests. Xlib has one handler for all the connections of the process, so every connection of
// the layer that must not end the process on an error installs this one: another in its place would keep the
// traps from seeing anything.
void x11_ignore_errors();
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    // Waits for the server's answer to every request so far; the first error's code, 0 when none failed.
    int sync();

private:
    friend int x11_note_error(Display*, unsigned long serial, int code);
    Display* display_;
    unsigned long first_;
    int error_ = 0;
    X11ErrorTrap* outer_;
};

}  // namespace winapi_internal

// The keyboard watch: a small process, with an X connection of its own, that gives the keyboard back when the
// focus has gone from the window holding it and the GUI thread has not let go in time, or when the GUI thread
// no longer reads its events (window_grabs_x11.cpp says how). It is this same program started again with
// words of its own, which the program's main hands to KtwKeyboardWatchMain before anything else; a program
// that does not is never started again, and its grabs go unwatched.
#pragma once

#include <X11/Xlib.h>

#include <sys/types.h>

namespace winapi_internal {

// The GUI thread's side: the watch it starts when there is a grab to watch, tells what to watch, and starts
// again when it ended. A watch that ends is reaped; the watch ends with the session (its socket closes).
class KeyboardWatch {
public:
    // Watch the grab on `grab`, which holds while `owner` has the focus.
    void hold(Display* display, Window owner, Window grab);
    // Nothing to watch (no watch is started for it).
    void drop(Display* display);
    // The watch's look at the GUI thread, answered as the thread reads it: true when the event is one.
    bool answer(Display* display, const XEvent& event);

    // What the watch is told, a datagram of its own each time.
    struct Message;

private:
    void tell(Display* display, const Message& message);
    bool start(Display* display);

    int socket_ = -1;
};

}  // namespace winapi_internal

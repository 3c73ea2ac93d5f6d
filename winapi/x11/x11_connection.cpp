#include "x11/x11_connection.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace winapi_internal {

namespace {

std::mutex connection_lock;
Display* display = nullptr;                 // guarded by connection_lock
bool tried = false;                         // guarded by connection_lock
pthread_t gui_thread;                       // valid while display is open
std::vector<X11EventHandler>& handlers() {  // GUI thread only
    static std::vector<X11EventHandler> list;
    return list;
}

// The thread's traps (only the GUI thread makes any). Xlib hands an error to the handler on the thread that
// reads the answers of its connection: the clipboard's and the message box's connections are read on threads
// of their own, whose errors no trap of the GUI thread covers.
thread_local X11ErrorTrap* innermost_trap = nullptr;

// Xlib's default handler exits the process on any protocol error; a failed request from a window that went
// away must not end the session. A trap that covers the request sees it.
int ignore_x_error(Display* display, XErrorEvent* error) {
    return x11_note_error(display, error->serial, error->error_code);
}

}  // namespace

void x11_ignore_errors() {
    XSetErrorHandler(ignore_x_error);
}

int x11_note_error(Display* display, unsigned long serial, int code) {
    X11ErrorTrap* trap = innermost_trap;
    if (trap && trap->display_ == display && static_cast<long>(serial - trap->first_) >= 0 && !trap->error_) {
        trap->error_ = code;
    }
    return 0;
}

X11ErrorTrap::X11ErrorTrap(Display* display)
    : display_(display), first_(NextRequest(display)), outer_(innermost_trap) {
    innermost_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
    innermost_trap = outer_;
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    return error_;
}

Display* x11_display() {
    std::lock_guard<std::mutex> guard(connection_lock);
    if (!tried) {
        tried = true;
        display = XOpenDisplay(nullptr);
        if (display) {
            gui_thread = pthread_self();
            x11_ignore_errors();
        }
    }
    if (!display || !pthread_equal(gui_thread, pthread_self())) {
        return nullptr;
    }
    return display;
}

bool x11_is_gui_thread() {
    std::lock_guard<std::mutex> guard(connection_lock);
    return display && pthread_equal(gui_thread, pthread_self());
}

int x11_connection_fd() {
    std::lock_guard<std::mutex> guard(connection_lock);
    return display ? ConnectionNumber(display) : -1;
}

void x11_add_event_handler(X11EventHandler handler) {
    handlers().push_back(std::move(handler));
}

void x11_pump_events() {
    Display* d = x11_display();
    if (!d) {
        return;
    }
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        for (auto& handler : handlers()) {
            if (handler(event)) {
                break;
            }
        }
    }
}

std::string x11_desktop_name() {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (display) {
            name = DisplayString(display);
        }
    }
    if (name.empty()) {
        const char* given = getenv("DISPLAY");
        name = given ? given : "";
    }
    // "host:display.screen": the screen does not matter, and a local connection may be written "unix:N".
    size_t colon = name.rfind(':');
    if (colon == std::string::npos) {
        return name;
    }
    size_t dot = name.find('.', colon);
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    if (name.compare(0, colon, "unix") == 0) {
        name.erase(0, colon);
    }
    return name;
}

void x11_close_display() {
    std::lock_guard<std::mutex> guard(connection_lock);
    if (display) {
        XCloseDisplay(display);
        display = nullptr;
    }
    tried = false;
}

}  // namespace winapi_internal

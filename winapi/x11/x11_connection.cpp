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

// Xlib's default handler exits the process on any protocol error; a failed request from a window that went
// away must not end the session.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

Display* x11_display() {
    std::lock_guard<std::mutex> guard(connection_lock);
    if (!tried) {
        tried = true;
        display = XOpenDisplay(nullptr);
        if (display) {
            gui_thread = pthread_self();
            XSetErrorHandler(ignore_x_error);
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

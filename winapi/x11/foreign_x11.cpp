// Top-level windows of programs outside this layer, as the X server shows them: found by title for
// FindWindow, and shown or hidden for ShowWindow. They have no window class, no procedure and no queue.
#include "kernel/text_internal.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "x11/x11_connection.h"
#include "x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace winapi_internal {
namespace {

constexpr uintptr_t foreign_bit = uintptr_t(1) << 32;
constexpr uint64_t show_wait_ms = 1000;  // at most, for the window manager to map a window shown

// The property's data when it has the type and format asked for (format 32 comes as longs on this side),
// at most `limit` items; empty otherwise.
std::vector<unsigned char> property_data(Display* display, Window window, Atom property, Atom type,
                                         int format, long limit) {
    std::vector<unsigned char> out;
    Atom actual = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, limit, False, type, &actual, &actual_format, &count,
                           &after, &data) == Success &&
        data && actual == type && actual_format == format) {
        out.assign(data, data + count * (format == 32 ? sizeof(long) : size_t(format / 8)));
    }
    if (data) {
        XFree(data);
    }
    return out;
}

std::vector<long> property_longs(Display* display, Window window, Atom property, Atom type, long limit) {
    std::vector<unsigned char> data = property_data(display, window, property, type, 32, limit);
    std::vector<long> out(data.size() / sizeof(long));
    if (!out.empty()) {
        std::memcpy(out.data(), data.data(), out.size() * sizeof(long));
    }
    return out;
}

// _NET_WM_NAME (UTF-8), else WM_NAME (STRING or COMPOUND_TEXT); empty when the window has neither.
std::u16string title_of(Display* display, Window window) {
    std::vector<unsigned char> name = property_data(display, window, x11_atom(display, "_NET_WM_NAME"),
                                                    x11_atom(display, "UTF8_STRING"), 8, 1024);
    if (!name.empty()) {
        return utf8_to_utf16(reinterpret_cast<const char*>(name.data()), name.size());
    }
    std::u16string out;
    XTextProperty text{};
    if (XGetWMName(display, window, &text) && text.value) {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list && count > 0 &&
            list[0]) {
            out = utf8_to_utf16(list[0]);
        }
        if (list) {
            XFreeStringList(list);
        }
        XFree(text.value);
    }
    return out;
}

// A window of this process: one of the layer's, or one that names this process as its owner.
bool own_window(Display* display, Window window) {
    if (hwnd_of_x11_window(window)) {
        return true;
    }
    std::vector<long> pid = property_longs(display, window, x11_atom(display, "_NET_WM_PID"), XA_CARDINAL, 1);
    return !pid.empty() && pid[0] == static_cast<long>(getpid());
}

// WM_STATE's state: 0 withdrawn (or none), 1 normal, 3 iconic.
long wm_state(Display* display, Window window) {
    Atom wm_state_atom = x11_atom(display, "WM_STATE");
    std::vector<long> state = property_longs(display, window, wm_state_atom, wm_state_atom, 2);
    return state.empty() ? 0 : state[0];
}

Window x_window_of_foreign(HWND hwnd) {
    return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd) & ~foreign_bit);
}

}  // namespace

bool is_foreign_window(HWND hwnd) {
    uintptr_t value = reinterpret_cast<uintptr_t>(hwnd);
    return (value & ~(foreign_bit - 1)) == foreign_bit && (value & (foreign_bit - 1)) != 0;
}

HWND x11_find_foreign_window(const std::function<bool(const std::u16string& title)>& matches) {
    Display* display = x11_display();
    if (!display) {
        return nullptr;
    }
    X11ErrorTrap trap(display);  // windows come and go while they are read
    const Window root = DefaultRootWindow(display);
    // The window manager's clients first (in frames of its own, with their titles), then the root's children
    // from the top of the stacking order: the windows no window manager holds, the withdrawn ones among them.
    std::vector<Window> candidates;
    for (long client :
         property_longs(display, root, x11_atom(display, "_NET_CLIENT_LIST"), XA_WINDOW, 4096)) {
        candidates.push_back(static_cast<Window>(client));
    }
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root_back, &parent, &children, &count) && children) {
        for (unsigned int i = count; i-- > 0;) {
            candidates.push_back(children[i]);
        }
    }
    if (children) {
        XFree(children);
    }
    std::vector<Window> seen;
    for (Window window : candidates) {
        if (!window || std::find(seen.begin(), seen.end(), window) != seen.end()) {
            continue;
        }
        seen.push_back(window);
        std::u16string title = title_of(display, window);
        if (!title.empty() && matches(title) && !own_window(display, window)) {
            return reinterpret_cast<HWND>(foreign_bit | window);
        }
    }
    return nullptr;
}

int x11_show_foreign_window(HWND hwnd, int command) {
    Display* display = x11_display();
    if (!display || !is_foreign_window(hwnd)) {
        return -1;
    }
    const Window window = x_window_of_foreign(hwnd);
    X11ErrorTrap trap(display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || trap.sync()) {
        return -1;
    }
    const long state = wm_state(display, window);
    const bool was_visible =
        attributes.map_state != IsUnmapped || state == NormalState || state == IconicState;
    switch (command) {
        case SW_HIDE:
            // Withdrawn as its own program would withdraw it, which lets the window manager let it go.
            XWithdrawWindow(display, window, XScreenNumberOfScreen(attributes.screen));
            break;
        case SW_SHOWNORMAL:
        case SW_SHOW:
        case SW_SHOWNOACTIVATE:
        case SW_SHOWNA:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
            // Mapped: a window manager takes it as the program's request to show it (from minimized too).
            XMapWindow(display, window);
            break;
        default:
            return -2;
    }
    if (trap.sync()) {
        return -1;
    }
    if (command != SW_HIDE) {
        // Shown when ShowWindow returns, as on Windows: a window manager maps it in its own time (and drops
        // a request to show that a request to hide already follows), so it is given a moment to do so.
        const uint64_t deadline = GetTickCount64() + show_wait_ms;
        while (GetTickCount64() < deadline &&
               (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state == IsUnmapped) &&
               !trap.sync()) {
            Sleep(5);
        }
    }
    return was_visible ? 1 : 0;
}

}  // namespace winapi_internal

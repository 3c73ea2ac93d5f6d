// What the window manager puts around the program's top-level windows: the hints a new window carries for it
// (decorations, window type, owner, whether it takes the pointer), and the frame's extents read back from
// the X server (DwmGetWindowAttribute).
#include "user/cursor_internal.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "winapi/dwmapi.h"
#include "winapi/libloaderapi.h"

#include <algorithm>
#include <string>
#include <vector>

#include <errno.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace winapi_internal {
namespace {

// The frame around the window's client area (left, right, top, bottom), from _NET_FRAME_EXTENTS; false
// while the window manager has set none (no window manager, or not managed yet).
bool x11_frame_extents(Window x_window, long extents[4]) {
    Display* display = x11_display();
    if (!display || !x_window) {
        return false;
    }
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    bool found =
        XGetWindowProperty(display, x_window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 4;
    if (found) {
        const long* values = reinterpret_cast<const long*>(data);  // format 32 comes as longs
        for (int i = 0; i < 4; ++i) {
            // A window manager's own numbers, kept to what a frame can be.
            extents[i] = values[i] < 0 ? 0 : values[i] > 4096 ? 4096 : values[i];
        }
    }
    if (data) {
        XFree(data);
    }
    return found;
}

// The program's name, as the process is known: the base name of its executable.
const std::string& program_name() {
    static const std::string name = [] {
        char path[4096];
        DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
        std::string full = length > 0 && length < sizeof path ? std::string(path, length)
                                                              : std::string(program_invocation_short_name);
        size_t slash = full.rfind('/');
        return slash == std::string::npos ? full : full.substr(slash + 1);
    }();
    return name;
}

// MWM hints (_MOTIF_WM_HINTS): which of the frame's functions and decorations the window has.
enum : long {
    MWM_HINTS_FUNCTIONS = 1,
    MWM_HINTS_DECORATIONS = 2,
    MWM_FUNC_RESIZE = 2,
    MWM_FUNC_MOVE = 4,
    MWM_FUNC_MINIMIZE = 8,
    MWM_FUNC_MAXIMIZE = 16,
    MWM_FUNC_CLOSE = 32,
    MWM_DECOR_BORDER = 2,
    MWM_DECOR_RESIZEH = 4,
    MWM_DECOR_TITLE = 8,
    MWM_DECOR_MENU = 16,
    MWM_DECOR_MINIMIZE = 32,
    MWM_DECOR_MAXIMIZE = 64,
};

}  // namespace

bool x11_fixed_frame(DWORD style) {
    return (style & WS_CAPTION) == WS_CAPTION && !(style & WS_THICKFRAME) && !(style & WS_CHILD);
}

void x11_name_window(Display* display, Window x_window) {
    if (!display || !x_window) {
        return;
    }
    std::string name = program_name();
    XClassHint class_hint{&name[0], &name[0]};
    XSetClassHint(display, x_window, &class_hint);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        char* hosts[] = {host};
        XTextProperty machine{};
        if (XStringListToTextProperty(hosts, 1, &machine)) {
            XSetWMClientMachine(display, x_window, &machine);
            XFree(machine.value);
        }
    }
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, x_window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
}

void x11_title_window(Display* display, Window x_window, const std::string& title) {
    if (!display || !x_window) {
        return;
    }
    XChangeProperty(display, x_window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // WM_NAME for the window managers and tools that read only it: STRING when Latin-1 holds the title,
    // COMPOUND_TEXT otherwise (never UTF-8 bytes called STRING).
    char* list[] = {const_cast<char*>(title.c_str())};
    XTextProperty name{};
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &name) >= Success && name.value) {
        XSetWMName(display, x_window, &name);
        XFree(name.value);
    }
}

void x11_dress_window(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    DWORD style;
    DWORD ex_style;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window.style;
        ex_style = window.ex_style;
    }
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // A caption without every frame button and border the overlapped window has: the window manager is told
    // which it has (a dialog: move and close, title and menu; no minimizing, maximizing or sizing).
    const DWORD full_frame = WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU;
    if ((style & WS_CAPTION) == WS_CAPTION && !(style & WS_CHILD) && (style & full_frame) != full_frame) {
        long functions = MWM_FUNC_MOVE;
        long decorations = MWM_DECOR_BORDER | MWM_DECOR_TITLE;
        if (style & WS_THICKFRAME) {
            functions |= MWM_FUNC_RESIZE;
            decorations |= MWM_DECOR_RESIZEH;
        }
        if (style & WS_MINIMIZEBOX) {
            functions |= MWM_FUNC_MINIMIZE;
            decorations |= MWM_DECOR_MINIMIZE;
        }
        if (style & WS_MAXIMIZEBOX) {
            functions |= MWM_FUNC_MAXIMIZE;
            decorations |= MWM_DECOR_MAXIMIZE;
        }
        if (style & WS_SYSMENU) {
            functions |= MWM_FUNC_CLOSE;
            decorations |= MWM_DECOR_MENU;
        }
        const long hints[5] = {MWM_HINTS_FUNCTIONS | MWM_HINTS_DECORATIONS, functions, decorations, 0, 0};
        XChangeProperty(display, window.x_window, motif, motif, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(hints), 5);
    }
    if (style & WS_POPUP) {
        // No caption, no border: the window manager draws nothing around it (_MOTIF_WM_HINTS decorations 0).
        if (!(style & (WS_CAPTION | WS_THICKFRAME))) {
            const long hints[5] = {MWM_HINTS_DECORATIONS, 0, 0, 0, 0};
            XChangeProperty(display, window.x_window, motif, motif, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(hints), 5);
        }
        // A tool window is not an application window: no taskbar or pager entry.
        if (ex_style & WS_EX_TOOLWINDOW) {
            Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
            XChangeProperty(display, window.x_window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False),
                            XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
            // _NET_WM_STATE before the first map is the window's to set; "above" (topmost) may be there.
            std::vector<Atom> states = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                                        XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
            if (ex_style & WS_EX_TOPMOST) {
                states.push_back(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
            }
            XChangeProperty(display, window.x_window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM,
                            32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                            static_cast<int>(states.size()));
        }
    }
    // Layered and transparent: clicks go through to what lies below (an empty input shape).
    int event_base, error_base;
    const bool click_through =
        (ex_style & (WS_EX_LAYERED | WS_EX_TRANSPARENT)) == (WS_EX_LAYERED | WS_EX_TRANSPARENT);
    if (click_through && XShapeQueryExtension(display, &event_base, &error_base)) {
        XShapeCombineRectangles(display, window.x_window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    // A window that takes no clicks, or is never to be activated, takes no focus from the window manager
    // either (a new window of the focused application is otherwise focused when it appears).
    if (click_through || (ex_style & WS_EX_NOACTIVATE)) {
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(display, window.x_window, &hints);
    }
    // An owned window is already transient for its owner (set where the X window is made): kept above it, on
    // its desktop, minimized with it.
    XFlush(display);
}

void x11_set_icon(WindowRecord& window, HICON icon) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    std::shared_ptr<CursorObject> object = icon ? cursor_lookup(icon) : nullptr;
    if (!object || object->picture.argb.empty()) {
        XDeleteProperty(display, window.x_window, property);
        XFlush(display);
        return;
    }
    // Width, height, then the pixels as straight (not premultiplied) ARGB, one CARDINAL (a long) each.
    const CursorPicture& picture = object->picture;
    std::vector<long> data;
    data.reserve(2 + picture.argb.size());
    data.push_back(picture.width);
    data.push_back(picture.height);
    for (uint32_t p : picture.argb) {
        uint32_t a = p >> 24;
        if (a && a < 255) {
            auto straight = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
            p = (a << 24) | (straight((p >> 16) & 0xFF) << 16) | (straight((p >> 8) & 0xFF) << 8) |
                straight(p & 0xFF);
        }
        data.push_back(static_cast<long>(p));
    }
    XChangeProperty(display, window.x_window, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XFlush(display);
}

}  // namespace winapi_internal

using namespace winapi_internal;

HRESULT WINAPI DwmGetWindowAttribute(HWND hwnd, DWORD attribute, PVOID value, DWORD size) {
    if (attribute != DWMWA_EXTENDED_FRAME_BOUNDS || !value || size != sizeof(RECT)) {
        return E_INVALIDARG;
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        return E_HANDLE;
    }
    RECT r;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        r = window->rect;
    }
    long extents[4];
    if (x11_frame_extents(window->x_window, extents)) {
        r.left -= extents[0];
        r.right += extents[1];
        r.top -= extents[2];
        r.bottom += extents[3];
    }
    *static_cast<RECT*>(value) = r;
    return S_OK;
}

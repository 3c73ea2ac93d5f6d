// What the window manager put around and over the program's top-level windows, read back from the X server:
// the frame's extents (DwmGetWindowAttribute).
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "winapi/dwmapi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
    bool found = XGetWindowProperty(display, x_window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4,
                                    False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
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

}  // namespace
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

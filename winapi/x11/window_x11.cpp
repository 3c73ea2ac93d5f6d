// The program's top-level windows on the X display: their X windows made and named, focused, and drawn to
// from their back buffers. Their events are turned into messages in window_events_x11.cpp, what the window
// manager keeps of them is settled in window_manager_x11.cpp, and the grabs are in window_grabs_x11.cpp.
#include "user/window_internal.h"
#include "x11/x11_shm.h"
#include "x11/x11_connection.h"
#include "x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace winapi_internal {
namespace {

std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

void x11_create_window(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !x11_window_atoms()) {
        return;
    }
    XSetWindowAttributes attributes{};
    attributes.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask |
                            KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask | PropertyChangeMask | KeymapStateMask;
    attributes.background_pixmap = None;  // the back buffer paints everything; no flash of a background
    unsigned long mask = CWEventMask | CWBackPixmap;
    DWORD ex_style;
    bool tooltip;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        ex_style = window.ex_style;
        tooltip = window.window_class && window.window_class->name == u"tooltips_class32";
    }
    // A tooltip, and a pop-up that is never activated and has no taskbar entry, is placed by its owner and
    // never decorated or focused: the window manager leaves it alone.
    DWORD style;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        style = window.style;
    }
    const DWORD placed_by_owner = WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    if (tooltip || ((style & WS_POPUP) && (ex_style & placed_by_owner) == placed_by_owner)) {
        attributes.override_redirect = True;
        mask |= CWOverrideRedirect;
    }
    // Layered windows get a visual with alpha, so that a compositing manager blends their pixels.
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    XVisualInfo argb{};
    if ((ex_style & WS_EX_LAYERED) &&
        XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &argb)) {
        depth = 32;
        visual = argb.visual;
        attributes.colormap = XCreateColormap(display, DefaultRootWindow(display), argb.visual, AllocNone);
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        mask = (mask & ~static_cast<unsigned long>(CWBackPixmap)) | CWColormap | CWBorderPixel | CWBackPixel;
    }
    RECT r = window.rect;
    window.x_window = XCreateWindow(display, DefaultRootWindow(display), r.left, r.top,
                                    static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                                    static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)), 0, depth,
                                    InputOutput, visual, mask, &attributes);
    if (!window.x_window) {
        return;
    }
    window.argb = depth == 32;
    window.override_redirect = attributes.override_redirect;
    window.frame_window = window.x_window;
    x11_wm_watch_owner(display, window);
    if (ex_style & WS_EX_TOPMOST) {
        x11_set_above(window);
    }
    // An owned window stays above its owner, and goes with it: the window manager's transient window.
    HWND owner;
    bool dialog;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        owner = window.owner;
        dialog = window.window_class && window.window_class->name == u"#32770";
    }
    if (Window owner_window = x11_window_of(owner)) {
        XSetTransientForHint(display, window.x_window, owner_window);
    }
    if (dialog) {
        Atom type = x11_atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(display, window.x_window, x11_atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    }
    Atom protocols[] = {x11_window_atoms()->delete_window};
    XSetWMProtocols(display, window.x_window, protocols, 1);
    x11_size_hints(window, true);
    x11_name_window(display, window.x_window);
    x11_set_title(window);
}

void x11_destroy_window(WindowRecord& window) {
    Display* display = x11_display();
    if (window.keys_loop != WindowRecord::KeysLoop::none) {
        // No focus comes back to it to end the window manager's move or size by the keys.
        window.keys_loop = WindowRecord::KeysLoop::none;
        x11_lend_keyboard(display, false);
    }
    if (display && window.x_window) {
        XDestroyWindow(display, window.x_window);
        XFlush(display);
    }
    window.x_window = 0;
}

void x11_set_title(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window || !x11_window_atoms()) {
        return;
    }
    std::string title;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        title = utf8(window.text);
    }
    x11_title_window(display, window.x_window, title);
    XFlush(display);
}

bool x11_compositing() {
    Display* display = x11_display();
    if (!display) {
        return false;
    }
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

bool x11_focus_window(const std::shared_ptr<WindowRecord>& window) {
    Display* display = x11_display();
    if (!display || !window->x_window) {
        return true;
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window->x_window, &attributes) && attributes.map_state == IsViewable) {
        // Not where the person activated another window since the window manager showed this one again,
        // after the program hid it (leaving full screen hides and shows it).
        if (x11_activated_elsewhere_since_shown(display, *window)) {
            return false;
        }
        x11_give_focus(display, *window);
    } else {
        window->focus_when_mapped = true;
    }
    x11_judge_activation_later(window);
    return true;
}

bool x11_has_focus(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return true;
    }
    Window focus = 0;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus == window.x_window;
}

void x11_give_focus(Display* display, WindowRecord& window) {
    // A window the window manager holds is activated by it (raised too, as Windows brings an activated
    // window to the top); the X focus is set directly only where none would do it.
    if (!x11_wm_activate(display, window)) {
        XSetInputFocus(display, window.x_window, RevertToParent, CurrentTime);
        XFlush(display);
    }
}

bool x11_pointer_inside(WindowRecord& window) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return true;
    }
    Window root, child;
    int root_x, root_y, x, y;
    unsigned mask;
    if (!XQueryPointer(display, window.x_window, &root, &child, &root_x, &root_y, &x, &y, &mask)) {
        return false;  // on another screen
    }
    std::lock_guard<std::mutex> guard(window_lock());
    return x >= 0 && y >= 0 && x < window.rect.right - window.rect.left &&
           y < window.rect.bottom - window.rect.top;
}

void x11_present(WindowRecord& window, const RECT& rect) {
    Display* display = x11_display();
    if (!display || !window.x_window) {
        return;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    pixman_image_t* image = window.back_buffer;
    if (!image) {
        return;
    }
    int width = pixman_image_get_width(image);
    int height = pixman_image_get_height(image);
    int left = std::max<int>(rect.left, 0);
    int top = std::max<int>(rect.top, 0);
    int right = std::min<int>(rect.right, width);
    int bottom = std::min<int>(rect.bottom, height);
    if (left >= right || top >= bottom) {
        return;
    }
    int screen = DefaultScreen(display);
    if (window.argb) {
        XVisualInfo argb{};
        if (!XMatchVisualInfo(display, screen, 32, TrueColor, &argb)) {
            return;
        }
        XImage* ximage = XCreateImage(
            display, argb.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixman_image_get_data(image)),
            static_cast<unsigned>(width), static_cast<unsigned>(height), 32, pixman_image_get_stride(image));
        if (!ximage) {
            return;
        }
        GC gc = XCreateGC(display, window.x_window, 0, nullptr);
        XPutImage(display, window.x_window, gc, ximage, left, top, left, top,
                  static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
        XFreeGC(display, gc);
        ximage->data = nullptr;
        XDestroyImage(ximage);
        XFlush(display);
        return;
    }
    if (x11_shm_put(window.x_window, DefaultGC(display, screen), image, left, top, right - left,
                    bottom - top)) {
        return;
    }
    XImage* ximage =
        XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(pixman_image_get_data(image)), static_cast<unsigned>(width),
                     static_cast<unsigned>(height), 32, pixman_image_get_stride(image));
    if (!ximage) {
        return;
    }
    XPutImage(display, window.x_window, DefaultGC(display, screen), ximage, left, top, left, top,
              static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
    ximage->data = nullptr;  // the pixels belong to the back buffer
    XDestroyImage(ximage);
    XFlush(display);
}

Window x11_window_of(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    return window ? window->x_window : 0;
}

HWND hwnd_of_x11_window(Window x_window) {
    if (!x_window) {
        return nullptr;
    }
    for (auto& window : top_level_windows()) {
        if (window->x_window == x_window) {
            return window->hwnd;
        }
    }
    return nullptr;
}

}  // namespace winapi_internal

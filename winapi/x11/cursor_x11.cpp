// The pointer on the X display: the shown cursor, its display counter, position, warping and confinement.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "user/cursor_internal.h"
#include "user/window_internal.h"
#include "winapi/processthreadsapi.h"
#include "x11/x11_connection.h"
#include "x11/x11_input_display.h"
#include "x11/x11_window.h"

namespace winapi_internal {

namespace {

struct PointerState {
    HCURSOR cursor = nullptr;
    int show_count = 0;
    POINT last_position{};
    bool position_known = false;
    bool clipped = false;
    RECT clip{};
};

std::mutex pointer_lock;
PointerState pointer;  // guarded by pointer_lock

// X resources of the cursors, made on the GUI thread for the display they were made on. GUI thread only.
struct XCursors {
    Display* display = nullptr;
    std::map<uintptr_t, std::pair<std::weak_ptr<CursorObject>, Cursor>> made;
    Cursor invisible = 0;
    std::vector<PointerBarrier> barriers;
    int input_opcode = -1;  // XInput 2's, once asked; 0 without it
    bool raw_motion = false;
    // The pointer's moves are told to us as pointer events with their place: the last crossing we were told
    // of brought it over a window of ours (which selects them), or a grab of ours has it.
    bool moves_told = false;
};

XCursors& x_cursors_of_connection() {
    static XCursors cursors;
    return cursors;
}

XCursors& x_cursors(Display* display) {
    XCursors& cursors = x_cursors_of_connection();
    if (cursors.display != display) {
        cursors = XCursors{};
        cursors.display = display;
        // The resources go with the connection.
        x11_forget_on_close(display, [] { x_cursors_of_connection() = XCursors{}; });
    }
    return cursors;
}

// Frees the X cursors of destroyed cursor objects (destroyed on any thread; freed here, on the GUI thread).
void free_unused(Display* display, XCursors& cursors) {
    for (auto it = cursors.made.begin(); it != cursors.made.end();) {
        if (it->second.first.expired()) {
            XFreeCursor(display, it->second.second);
            it = cursors.made.erase(it);
        } else {
            ++it;
        }
    }
}

Cursor invisible_cursor(Display* display, XCursors& cursors) {
    if (!cursors.invisible) {
        char empty = 0;
        Pixmap blank = XCreateBitmapFromData(display, DefaultRootWindow(display), &empty, 1, 1);
        XColor black{};
        cursors.invisible = XCreatePixmapCursor(display, blank, blank, &black, &black, 0, 0);
        XFreePixmap(display, blank);
    }
    return cursors.invisible;
}

Cursor x_cursor_of(Display* display, XCursors& cursors, HCURSOR handle) {
    auto key = reinterpret_cast<uintptr_t>(handle);
    auto found = cursors.made.find(key);
    if (found != cursors.made.end() && !found->second.first.expired()) {
        return found->second.second;
    }
    std::shared_ptr<CursorObject> object = cursor_lookup(handle);
    if (!object) {
        return 0;
    }
    Cursor cursor = 0;
    if (object->font_shape) {
        cursor = XCreateFontCursor(display, object->font_shape);
    } else if (!object->picture.argb.empty()) {
        const CursorPicture& picture = object->picture;
        XcursorImage* image = XcursorImageCreate(picture.width, picture.height);
        if (image) {
            image->xhot = picture.hot_x;
            image->yhot = picture.hot_y;
            std::copy(picture.argb.begin(), picture.argb.end(), image->pixels);
            cursor = XcursorImageLoadCursor(display, image);
            XcursorImageDestroy(image);
        }
    }
    if (cursor) {
        cursors.made[key] = {object, cursor};
    }
    return cursor;
}

// The deepest of this process's top-level X windows under the pointer, 0 when the pointer is elsewhere. With
// a window manager the root's child is the frame, so the search goes down the tree.
Window own_window_under_pointer(Display* display, POINT* position) {
    Window current = DefaultRootWindow(display);
    Window found = 0;
    for (int depth = 0; current && depth < 16; ++depth) {
        Window root, child;
        int root_x, root_y, x, y;
        unsigned mask;
        if (!XQueryPointer(display, current, &root, &child, &root_x, &root_y, &x, &y, &mask)) {
            return 0;  // the pointer is on another screen
        }
        if (depth == 0) {
            *position = {root_x, root_y};
        }
        if (current != root && hwnd_of_x11_window(current)) {
            found = current;
        }
        current = child;
    }
    return found;
}

void remember_position(POINT position) {
    std::lock_guard<std::mutex> guard(pointer_lock);
    pointer.last_position = position;
    pointer.position_known = true;
}

// Shows the process's cursor (or none) on its window under the pointer. GUI thread.
void show_current_cursor(Display* display) {
    PointerState state;
    {
        std::lock_guard<std::mutex> guard(pointer_lock);
        state = pointer;
    }
    XCursors& cursors = x_cursors(display);
    free_unused(display, cursors);
    POINT position{};
    Window window = own_window_under_pointer(display, &position);
    remember_position(position);
    if (!window) {
        return;
    }
    Cursor cursor = 0;
    if (state.cursor && state.show_count >= 0) {
        cursor = x_cursor_of(display, cursors, state.cursor);
    }
    XDefineCursor(display, window, cursor ? cursor : invisible_cursor(display, cursors));
    XFlush(display);
}

void remove_barriers(Display* display, XCursors& cursors) {
    for (PointerBarrier barrier : cursors.barriers) {
        XFixesDestroyPointerBarrier(display, barrier);
    }
    cursors.barriers.clear();
}

POINT clamp_to(const RECT& rect, POINT point) {
    return {std::clamp(point.x, rect.left, std::max(rect.left, rect.right - 1)),
            std::clamp(point.y, rect.top, std::max(rect.top, rect.bottom - 1))};
}

// The pointer, wherever something moved it, back at the nearest point of the clip rectangle. Its place now
// is asked: an event's place may be behind the pointer.
void put_back_into(Display* display, const RECT& clip) {
    Window root, child;
    int root_x, root_y, x, y;
    unsigned mask;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask)) {
        return;  // on another screen
    }
    const POINT now{root_x, root_y};
    const POINT inside = clamp_to(clip, now);
    if (inside.x != now.x || inside.y != now.y) {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, inside.x, inside.y);
        XFlush(display);
    }
    remember_position(inside);
}

bool clip_now(RECT* clip) {
    std::lock_guard<std::mutex> guard(pointer_lock);
    *clip = pointer.clip;
    return pointer.clipped;
}

// The barriers stop relative motion only. A device that moves the pointer to a place (a pen tablet, a touch
// screen, a desktop viewed through a remote-desktop program, XTest) passes them, and another client's warp
// moves the pointer with no device at all. Both are told, with the place, to the window the pointer goes over
// and as the crossing out of the window it left: over our windows, or out of one, our own pointer events tell
// where the pointer went (x11_pointer_event), at no cost. Elsewhere only the devices' raw motion is told to
// us, which every client may select on the root whatever window the pointer is over and whoever grabbed
// it, without a place: the pointer's place is asked for each. A warp by another client while the pointer is
// over another client's window inside the rectangle goes unseen.
bool on_raw_motion(XEvent& event) {
    XCursors& cursors = x_cursors_of_connection();
    if (event.type != GenericEvent || event.xcookie.extension != cursors.input_opcode ||
        event.xcookie.evtype != XI_RawMotion || event.xcookie.display != cursors.display) {
        return false;
    }
    RECT clip;
    if (clip_now(&clip) && !cursors.moves_told) {
        put_back_into(cursors.display, clip);
    }
    return true;
}

// Raw motion is watched while the pointer is clipped. Without XInput 2.2 only the barriers confine it.
void watch_raw_motion(Display* display, XCursors& cursors, bool on) {
    if (cursors.input_opcode < 0) {
        int event_base, error_base, major = 2, minor = 2;
        cursors.input_opcode = 0;
        int opcode = 0;
        if (XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) &&
            XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2))) {
            cursors.input_opcode = opcode;
            static bool handling = false;  // one handler for every connection: it looks at the current one
            if (!handling) {
                handling = true;
                x11_add_event_handler(on_raw_motion);
            }
        }
    }
    if (!cursors.input_opcode || cursors.raw_motion == on) {
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawMotion);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    cursors.raw_motion = on;
}

// The X window of the calling thread's shown top-level window whose client area holds the rectangle (screen
// coordinates); 0 when none does.
Window window_holding(const RECT& clip) {
    for (const std::shared_ptr<WindowRecord>& window : top_level_windows()) {
        if (!window->x_window || window->thread_id != GetCurrentThreadId() ||
            !IsWindowVisible(window->hwnd)) {
            continue;
        }
        std::lock_guard<std::mutex> guard(window_lock());
        const RECT& area = window->rect;
        if (clip.left >= area.left && clip.top >= area.top && clip.right <= area.right &&
            clip.bottom <= area.bottom) {
            return window->x_window;
        }
    }
    return 0;
}

}  // namespace

void x11_pointer_event(const XEvent& event) {
    XCursors& cursors = x_cursors_of_connection();
    if (event.xany.display != cursors.display) {
        return;
    }
    int root_x = 0, root_y = 0;
    if (event.type == MotionNotify) {
        if (!event.xmotion.same_screen) {
            return;
        }
        cursors.moves_told = true;
        root_x = event.xmotion.x_root;
        root_y = event.xmotion.y_root;
    } else if (event.type == EnterNotify || event.type == LeaveNotify) {
        // Into a child of ours, its own crossing event follows.
        cursors.moves_told = event.type == EnterNotify;
        if (!event.xcrossing.same_screen) {
            return;
        }
        root_x = event.xcrossing.x_root;
        root_y = event.xcrossing.y_root;
    } else {
        return;
    }
    RECT clip;
    if (!clip_now(&clip)) {
        return;
    }
    const POINT at{root_x, root_y};
    const POINT inside = clamp_to(clip, at);
    if (inside.x != at.x || inside.y != at.y) {
        put_back_into(cursors.display, clip);
    }
}

}  // namespace winapi_internal

using namespace winapi_internal;

HCURSOR WINAPI SetCursor(HCURSOR cursor) {
    if (cursor && !cursor_lookup(cursor)) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return nullptr;
    }
    HCURSOR previous;
    {
        std::lock_guard<std::mutex> guard(pointer_lock);
        previous = pointer.cursor;
        pointer.cursor = cursor;
    }
    if (Display* display = x11_display()) {
        show_current_cursor(display);
    }
    return previous;
}

int WINAPI ShowCursor(BOOL show) {
    int count;
    bool changed;
    {
        std::lock_guard<std::mutex> guard(pointer_lock);
        int before = pointer.show_count;
        pointer.show_count += show ? 1 : -1;
        count = pointer.show_count;
        changed = (before >= 0) != (count >= 0);
    }
    if (changed) {
        if (Display* display = x11_display()) {
            show_current_cursor(display);
        }
    }
    return count;
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Display* display = x11_display()) {
        Window root, child;
        int root_x, root_y, x, y;
        unsigned mask;
        if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                          &mask)) {
            remember_position({root_x, root_y});
        }
    }
    std::lock_guard<std::mutex> guard(pointer_lock);
    if (!pointer.position_known) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *point = pointer.last_position;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y) {
    Display* display = x11_display();
    if (!display) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    POINT target{x, y};
    {
        std::lock_guard<std::mutex> guard(pointer_lock);
        if (pointer.clipped) {
            target = clamp_to(pointer.clip, target);
        }
    }
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, target.x, target.y);
    XFlush(display);
    remember_position(target);
    return TRUE;
}

BOOL WINAPI ClipCursor(const RECT* rect) {
    Display* display = x11_display();
    if (!display) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    XCursors& cursors = x_cursors(display);
    remove_barriers(display, cursors);
    if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) {
        {
            std::lock_guard<std::mutex> guard(pointer_lock);
            pointer.clipped = false;
        }
        x11_confine_pointer(display, 0);
        watch_raw_motion(display, cursors, false);
        XFlush(display);
        return TRUE;
    }
    RECT clip = *rect;
    {
        std::lock_guard<std::mutex> guard(pointer_lock);
        pointer.clipped = true;
        pointer.clip = clip;
    }
    // Where a window of ours holds the rectangle (the session window's client area), a pointer grab confined
    // to it keeps the pointer there whatever moves it, before any of its moves is read. Changed first: the
    // former confinement would keep the pointer from the new rectangle.
    x11_confine_pointer(display, window_holding(clip));
    POINT now{};
    if (GetCursorPos(&now)) {
        POINT inside = clamp_to(clip, now);
        if (inside.x != now.x || inside.y != now.y) {
            SetCursorPos(inside.x, inside.y);
        }
    }
    watch_raw_motion(display, cursors, true);
    // Four barriers on the edges, each passable only inwards. Without XFixes 5 the pointer is not confined,
    // but SetCursorPos still keeps to the rectangle.
    int event_base, error_base, major = 0, minor = 0;
    if (XFixesQueryExtension(display, &event_base, &error_base) &&
        XFixesQueryVersion(display, &major, &minor) && major >= 5) {
        Window root = DefaultRootWindow(display);
        // The server stops the pointer on a barrier it moves left or up to, and one pixel short of a barrier
        // it moves right or down to: the exclusive edges are where the barriers go.
        int left = clip.left, top = clip.top, right = clip.right, bottom = clip.bottom;
        cursors.barriers = {
            XFixesCreatePointerBarrier(display, root, left, top, left, bottom, BarrierPositiveX, 0, nullptr),
            XFixesCreatePointerBarrier(display, root, right, top, right, bottom, BarrierNegativeX, 0,
                                       nullptr),
            XFixesCreatePointerBarrier(display, root, left, top, right, top, BarrierPositiveY, 0, nullptr),
            XFixesCreatePointerBarrier(display, root, left, bottom, right, bottom, BarrierNegativeY, 0,
                                       nullptr),
        };
    }
    XFlush(display);
    return TRUE;
}

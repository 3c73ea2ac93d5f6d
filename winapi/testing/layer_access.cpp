/*
 * Forwards each test_support call to the layer's internal X11, cursor and window functions, so
 * tests above the layer reach its inside without its private headers; layer_settle chains a server
 * round trip, an X event pump and a drain of posted messages.
 */
#include "winapi/testing/layer_access.h"

#include <X11/Xlib.h>

#include "winapi/windows.h"

#include "user/cursor_internal.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_shm.h"

namespace test_support {

Display* layer_x11_display() {
    return winapi_internal::x11_display();
}

void layer_pump_x11_events() {
    winapi_internal::x11_pump_events();
}

void layer_settle() {
    // XSync comes first so that the server has handled every request already sent before the pump
    // reads what came back.
    if (Display* display = winapi_internal::x11_display()) {
        XSync(display, False);
    }
    winapi_internal::x11_pump_events();
    // The queue is drained after the pump because handling X events can post messages to this
    // thread.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
}

void ignore_x_errors() {
    winapi_internal::x11_ignore_errors();
}

bool layer_cursor_exists(HCURSOR cursor) {
    return winapi_internal::cursor_lookup(cursor) != nullptr;
}

std::vector<uint32_t> layer_cursor_picture(HCURSOR cursor) {
    auto object = winapi_internal::cursor_lookup(cursor);
    return object ? object->picture.argb : std::vector<uint32_t>{};
}

unsigned long layer_x11_window(HWND hwnd) {
    return winapi_internal::x11_window_of(hwnd);
}

bool layer_window_uses_shm(HWND hwnd) {
    auto window = winapi_internal::find_window(hwnd);
    if (!window) {
        return false;
    }
    // The back buffer is read only while window_lock is held.
    std::lock_guard<std::mutex> guard(winapi_internal::window_lock());
    return window->back_buffer && winapi_internal::x11_shm_is_shared(window->back_buffer);
}

}  // namespace test_support

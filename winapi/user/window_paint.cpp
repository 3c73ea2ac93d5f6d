// Painting: update regions, WM_PAINT, BeginPaint/EndPaint, and window DCs over each window's back buffer.
#include "gdi/gdi_dc.h"
#include "user/message_queue.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_shm.h"

#include <algorithm>
#include <unordered_map>

namespace winapi_internal {
namespace {

// Ties a DC to the window it draws for and to the image it draws into, so that releasing the DC
// can tell whether that image is still the window's back buffer.
struct WindowDc {
    HWND hwnd;
    pixman_image_t* image;  // referenced while the DC lives, so a resize cannot pull it away
};

// Guarded by window_lock().
std::unordered_map<HDC, WindowDc>& window_dcs() {
    // Allocated once and never freed. Keys are DCs made by window_dc; release_window_dc removes
    // each entry, and an unknown DC is not found here.
    static auto* dcs = new std::unordered_map<HDC, WindowDc>;
    return *dcs;
}

// Gives the client area in the window's own coordinates: for example, rect {100,50,740,530} gives
// {0,0,640,480}.
RECT client_of(const WindowRecord& window) {
    return RECT{0, 0, window.rect.right - window.rect.left, window.rect.bottom - window.rect.top};
}

// The window's back buffer at its current client size (kept content where sizes overlap). Locked.
pixman_image_t* back_buffer_locked(WindowRecord& window) {
    RECT client = client_of(window);
    // Clamped to at least 1, so a window of zero or negative size still gets a 1x1 image.
    int width = std::max<int>(client.right, 1);
    int height = std::max<int>(client.bottom, 1);
    pixman_image_t* old = window.back_buffer;
    // If the size is unchanged, the buffer and its content are reused as they are.
    if (old && pixman_image_get_width(old) == width && pixman_image_get_height(old) == height) {
        return old;
    }
    pixman_image_t* image = nullptr;
    // Uses a shared-memory image only for an opaque window that has an X window, on the GUI
    // thread. In every other case, or when that creation fails, a plain pixman image is used, with
    // alpha when argb is set.
    if (window.x_window && x11_is_gui_thread() && !window.argb) {
        image = x11_shm_create_image(width, height);
    }
    if (!image) {
        image = pixman_image_create_bits(window.argb ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, width, height,
                                         nullptr, 0);
    }
    // If both creations fail, the old buffer comes back: it may be null or of the wrong size.
    // window_dc treats null as failure.
    if (!image) {
        return old;
    }
    if (old) {
        // Copies the overlapping top-left area. For example, an 800x600 old buffer and a 640x700
        // new one give a 640x600 copy; rows below 600 are not copied. Dropping the window's
        // reference leaves the old image alive for DCs that still hold their own.
        pixman_image_composite32(PIXMAN_OP_SRC, old, nullptr, image, 0, 0, 0, 0, 0, 0,
                                 std::min(width, pixman_image_get_width(old)),
                                 std::min(height, pixman_image_get_height(old)));
        pixman_image_unref(old);
    }
    window.back_buffer = image;
    return image;
}

// Builds the DC under the window lock, so the buffer cannot be replaced in between. The DC is
// registered with an extra image reference, which release_window_dc drops.
HDC window_dc(WindowRecord& window) {
    std::lock_guard<std::mutex> guard(window_lock());
    pixman_image_t* image = back_buffer_locked(window);
    if (!image) {
        return nullptr;
    }
    HDC dc = dc_create_over_image(image);
    if (dc) {
        window_dcs()[dc] = WindowDc{window.hwnd, pixman_image_ref(image)};
    }
    return dc;
}

// Shows what was drawn (in X when the window has an X window) and lets the DC go.
bool release_window_dc(HDC dc, const RECT* painted) {
    WindowDc entry;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        auto it = window_dcs().find(dc);
        // A DC not made by window_dc (for example a screen DC) is not released here; the function
        // returns false.
        if (it == window_dcs().end()) {
            return false;
        }
        entry = it->second;
        window_dcs().erase(it);
    }
    // The window may be gone by now. Its DC and image are still released.
    std::shared_ptr<WindowRecord> window = find_window(entry.hwnd);
    if (window) {
        RECT whole;
        bool current;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            whole = client_of(*window);
            // If a resize replaced the buffer after the DC was made, what was drawn into the old
            // image is not presented.
            current = window->back_buffer == entry.image;
        }
        if (current) {
            x11_present(*window, painted ? *painted : whole);
        }
    }
    // The DC is released before the reference to the image it draws into is dropped.
    dc_release(dc);
    pixman_image_unref(entry.image);
    return true;
}

// Intersects rect with the client area; a null rect means the whole area. Returns false when the
// result is empty. For example, {-10,-10,5,0} in 640x480 gives {0,0,5,0}, which has zero height.
bool clip_to_client(const WindowRecord& window, const RECT* rect, RECT* out) {
    std::lock_guard<std::mutex> guard(window_lock());
    RECT client = client_of(window);
    *out = rect ? RECT{std::max(rect->left, client.left), std::max(rect->top, client.top),
                       std::min(rect->right, client.right), std::min(rect->bottom, client.bottom)}
                : client;
    return out->left < out->right && out->top < out->bottom;
}

}  // namespace

// Drops only the window's own reference. DCs still alive keep the image through theirs.
void release_back_buffer(WindowRecord& window) {
    std::lock_guard<std::mutex> guard(window_lock());
    if (window.back_buffer) {
        pixman_image_unref(window.back_buffer);
        window.back_buffer = nullptr;
    }
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    if (!hwnd) {
        // With a null hwnd, every top-level window is invalidated whole.
        for (auto& window : top_level_windows()) {
            InvalidateRect(window->hwnd, nullptr, erase);
        }
        return TRUE;
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT area;
    // An area outside the client is not queued, yet the call still returns TRUE.
    if (clip_to_client(*window, rect, &area)) {
        window->queue->invalidate(hwnd, area, erase != FALSE);
    }
    return TRUE;
}

BOOL WINAPI ValidateRect(HWND hwnd, const RECT* rect) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The rectangle goes to the queue unclipped.
    window->queue->validate(hwnd, rect);
    return TRUE;
}

BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT rect, BOOL erase) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Zeroed first, so the caller gets a zero rectangle unless update_rect fills it. The erase
    // argument is not used.
    RECT area{};
    bool dirty = window->queue->update_rect(hwnd, &area, nullptr, false);
    if (rect) {
        *rect = area;
    }
    return dirty ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // WM_PAINT is sent, not posted, and only when update_rect reports a dirty area.
    if (window->queue->update_rect(hwnd, nullptr, nullptr, false)) {
        SendMessageW(hwnd, WM_PAINT, 0, 0);
    }
    return TRUE;
}

HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
    // Only windows of the calling thread can be painted.
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window || !paint) {
        SetLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    *paint = PAINTSTRUCT{};
    bool erase = false;
    // The region is read into rcPaint, then the whole window is validated, so the same area does
    // not produce another WM_PAINT.
    window->queue->update_rect(hwnd, &paint->rcPaint, &erase, true);
    window->queue->validate(hwnd, nullptr);
    paint->hdc = window_dc(*window);
    if (paint->hdc && erase) {
        // fErase is TRUE when the WM_ERASEBKGND handler returned 0. The message is sent only when
        // erasing was requested and a DC exists.
        paint->fErase =
            SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(paint->hdc), 0) ? FALSE : TRUE;
    }
    return paint->hdc;
}

BOOL WINAPI EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
    if (!paint || !paint->hdc) {
        return TRUE;
    }
    // Only rcPaint is presented.
    return release_window_dc(paint->hdc, &paint->rcPaint) ? TRUE : FALSE;
}

HDC WINAPI GetDC(HWND hwnd) {
    if (!hwnd) {
        // The screen: a small image of its own, for the DC's properties and compatible objects.
        static pixman_image_t* screen = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1, 1, nullptr, 0);
        return dc_create_over_image(screen);
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    // Message-only windows get no DC.
    if (!window || window->message_only) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window_dc(*window);
}

int WINAPI ReleaseDC(HWND hwnd, HDC dc) {
    if (!dc) {
        return 0;
    }
    if (!hwnd) {
        dc_release(dc);
        return 1;
    }
    // hwnd is not compared with the DC's window. The whole client area is presented.
    return release_window_dc(dc, nullptr) ? 1 : 0;
}

// Mouse capture and leave tracking.
#include "user/message_queue.h"
#include "user/window_internal.h"
#include "winapi/processthreadsapi.h"
#include "winapi/sysinfoapi.h"

#include <algorithm>
#include <vector>

namespace winapi_internal {
namespace {

// Guarded by window_lock().
HWND capture = nullptr;
// Holds windows that asked for WM_MOUSELEAVE while the pointer was inside. Each entry leaves when
// its leave is posted, cancelled, or its window is forgotten.
std::vector<HWND> tracked;  // windows waiting for WM_MOUSELEAVE

void post_leave(const std::shared_ptr<WindowRecord>& window) {
    // The message carries the current tick count and a zero point.
    window->queue->post(MSG{window->hwnd, WM_MOUSELEAVE, 0, 0, GetTickCount(), POINT{0, 0}});
}

}  // namespace

HWND mouse_target(HWND over) {
    std::lock_guard<std::mutex> guard(window_lock());
    // While a window holds capture, it receives mouse input wherever the pointer is.
    return capture ? capture : over;
}

void pointer_left(HWND hwnd) {
    {
        std::lock_guard<std::mutex> guard(window_lock());
        auto it = std::find(tracked.begin(), tracked.end(), hwnd);
        if (it == tracked.end()) {
            return;
        }
        // Removed under the lock before posting, so one request yields one WM_MOUSELEAVE. A second
        // call without new tracking posts nothing.
        tracked.erase(it);
    }
    if (std::shared_ptr<WindowRecord> window = find_window(hwnd)) {
        post_leave(window);
    }
}

// Clears the capture and every tracking entry for a window without sending WM_CAPTURECHANGED.
void forget_pointer_window(HWND hwnd) {
    std::lock_guard<std::mutex> guard(window_lock());
    if (capture == hwnd) {
        capture = nullptr;
    }
    tracked.erase(std::remove(tracked.begin(), tracked.end(), hwnd), tracked.end());
}

}  // namespace winapi_internal

using namespace winapi_internal;

HWND WINAPI SetCapture(HWND hwnd) {
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        previous = capture;
        // Swapped under the lock. Grabs and messages happen outside it, since SendMessageW runs
        // window code.
        capture = hwnd;
    }
    // Capturing the same window again returns it and changes nothing. Otherwise the old window is
    // ungrabbed and told the new owner in lParam before the new grab.
    if (previous != hwnd) {
        if (std::shared_ptr<WindowRecord> old = find_window(previous)) {
            x11_grab_pointer(*old, false);
            SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
        }
        x11_grab_pointer(*window, true);
    }
    return previous;
}

BOOL WINAPI KtwGrabKeyboard(HWND hwnd, BOOL grab) {
    std::shared_ptr<WindowRecord> window = window_of_current_thread(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    switch (x11_grab_keyboard(*window, grab)) {
        case KeyboardGrabResult::done:
            return TRUE;
        case KeyboardGrabResult::taken_elsewhere:
            SetLastError(ERROR_BUSY);
            return FALSE;
        case KeyboardGrabResult::not_ready:
            // not_ready, and any result not listed, end in ERROR_NOT_READY.
            break;
    }
    SetLastError(ERROR_NOT_READY);
    return FALSE;
}

BOOL WINAPI ReleaseCapture() {
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        previous = capture;
        capture = nullptr;
    }
    // Returns TRUE even when no window held capture.
    if (std::shared_ptr<WindowRecord> old = find_window(previous)) {
        x11_grab_pointer(*old, false);
        SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return TRUE;
}

HWND WINAPI GetCapture() {
    HWND current;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        current = capture;
    }
    // Only the calling thread's capture is visible to it.
    return current && window_of_current_thread(current) ? current : nullptr;
}

BOOL WINAPI TrackMouseEvent(LPTRACKMOUSEEVENT track) {
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A query is answered for any hwnd, without the thread check, and reports only TME_LEAVE.
    if (track->dwFlags & TME_QUERY) {
        std::lock_guard<std::mutex> guard(window_lock());
        bool leave = std::find(tracked.begin(), tracked.end(), track->hwndTrack) != tracked.end();
        track->dwFlags = leave ? TME_LEAVE : 0;
        return TRUE;
    }
    std::shared_ptr<WindowRecord> window = window_of_current_thread(track->hwndTrack);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(track->dwFlags & TME_LEAVE)) {
        return TRUE;  // hover tracking is not used
    }
    {
        std::lock_guard<std::mutex> guard(window_lock());
        // An earlier entry is removed first, so repeated requests never duplicate a window.
        // TME_CANCEL stops after this.
        tracked.erase(std::remove(tracked.begin(), tracked.end(), window->hwnd), tracked.end());
        if (track->dwFlags & TME_CANCEL) {
            return TRUE;
        }
    }
    // If the pointer is already outside, the leave is posted at once and nothing is tracked.
    if (!x11_pointer_inside(*window)) {
        post_leave(window);
        return TRUE;
    }
    std::lock_guard<std::mutex> guard(window_lock());
    tracked.push_back(window->hwnd);
    return TRUE;
}

// Finding windows by class and title, enumerating top-level windows, and the owner of a window, in this
// process and in the others (by title also in programs outside the layer).
#include "user/window_internal.h"
#include "user/window_remote.h"

#include "winapi/processthreadsapi.h"
#include "winapi/stringapiset.h"

namespace winapi_internal {
namespace {

// Compares a and b ignoring case only for ASCII A-Z, so other letters must match exactly. It is
// true only when both strings end at the same index; "Note" against "Notepad" stops at i == 4 with
// b[4] nonzero, so the result is false.
bool same_text(const std::u16string& a, const WCHAR* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        // Adding 32 maps 'A'..'Z' onto 'a'..'z', for example 'N' (0x4E) to 'n' (0x6E).
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
        if (x != y) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

// Every top-level window: this process's first, then the other processes'.
std::vector<RemoteWindow> all_top_level_windows() {
    std::vector<RemoteWindow> out;
    for (auto& window : top_level_windows()) {
        // The lock is taken per window because text can change, and copying it into the snapshot
        // lets the later matching and callbacks run without the lock.
        std::lock_guard<std::mutex> guard(window_lock());
        out.push_back(
            RemoteWindow{window->hwnd, window->thread_id, window->window_class->name, window->text});
    }
    // Each remote window is moved out of the returned list, after the local ones, so local windows
    // come first in every search.
    for (auto& window : remote_windows()) {
        out.push_back(std::move(window));
    }
    return out;
}

std::u16string widen(LPCSTR text) {
    std::u16string out;
    // With a null buffer and a length of -1, the call returns the size the text needs including
    // its terminator: "abc" gives 4. The string is sized to 4, filled, then cut to 3. A failed
    // conversion (0) leaves the string empty.
    int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length > 0) {
        out.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], length);
        out.resize(static_cast<size_t>(length - 1));
    }
    return out;
}

}  // namespace
}  // namespace winapi_internal

using namespace winapi_internal;

HWND WINAPI FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    // Class names given as integer atoms are refused, because matching here compares class names
    // only as text.
    if (className && IS_INTRESOURCE(className)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The first window that passes both tests wins, and a null className or windowName passes any
    // window. This process's windows are tried before the other processes'.
    for (const RemoteWindow& window : all_top_level_windows()) {
        if ((!className || same_text(window.class_name, className)) &&
            (!windowName || same_text(window.title, windowName))) {
            return window.hwnd;
        }
    }
    // Then the windows of programs outside the layer, which have a title but no window class.
    if (!className && windowName) {
        // This runs only for a title search with no class, because foreign windows have no class
        // to compare.
        return x11_find_foreign_window(
            [&](const std::u16string& title) { return same_text(title, windowName); });
    }
    return nullptr;
}

HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName) {
    std::u16string wide_class = className ? widen(className) : std::u16string();
    std::u16string wide_name = windowName ? widen(windowName) : std::u16string();
    // A null argument stays null rather than becoming an empty string, because FindWindowW treats
    // null as "any" but an empty string matches only an empty name.
    return FindWindowW(className ? wide_class.c_str() : nullptr, windowName ? wide_name.c_str() : nullptr);
}

BOOL WINAPI EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The callback runs over a snapshot, so windows created or destroyed inside it do not change
    // this walk. A FALSE from the callback stops the walk, and EnumWindows then returns FALSE.
    for (const RemoteWindow& window : all_top_level_windows()) {
        if (!callback(window.hwnd, lParam)) {
            return FALSE;
        }
    }
    return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    DWORD thread = 0;
    if (is_local_window(hwnd)) {
        std::shared_ptr<WindowRecord> window = find_window(hwnd);
        thread = window ? window->thread_id : 0;
    } else if (hwnd && reinterpret_cast<uintptr_t>(hwnd) <= UINT32_MAX && hwnd != HWND_BROADCAST) {
        thread = remote_window_thread(hwnd);
    }
    if (!thread) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (processId) {
        *processId = thread ? process_of_window(hwnd) : 0;
    }
    return thread;
}

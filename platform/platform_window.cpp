// The platform window: a hidden top-level window of the main thread that hears the system's broadcasts and
// keeps the main loop's timers running while a window's modal loop blocks the main loop.
#include "platform/platform.h"

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/timers_queue.h"

#include <atomic>

// Receives app activation and display changes from the window procedure.
Platform::EventListener& platform_event_listener();

namespace {

// The single timer that drives the main loop's timers during a modal loop. SetTimer with the same
// window and ID replaces the running timer, so re-arming never stacks timers.
const UINT_PTR MODAL_LOOP_TIMER_ID = 1;
// Used when no main-loop timer is armed, so the modal loop still ticks every 100 ms.
const UINT IDLE_MODAL_LOOP_INTERVAL_MS = 100;

// Main thread only, after create_message_wind.
HWND platform_win = NULL;
// Auto-reset event created in create_message_wind and handed to the clipboard bridge.
HANDLE clipboard_event_handle = NULL;
TimersQueue* main_timers = NULL;
// Set only after the modal timer was armed, and cleared when it is killed. WM_TIMER is ignored
// while this is false.
bool modal_loop_active = false;
PlatformClipboard* platform_clipboard = NULL;  // lives until the process ends

// The last listener given, also before the clipboard bridge exists.
std::atomic<Platform::ClipboardListener*> clipboard_listener(NULL);

// The soonest main-loop timer, or a slow tick when none is armed. A timer already due gives 0, which the
// system turns into its shortest interval.
UINT modal_loop_interval() {
    // main_timers must already be set by create_message_wind. For example, a timer due in 35 ms
    // gives 35, and INFINITE gives 100.
    uint32_t due = main_timers->time_to_next_due();
    return due == INFINITE ? IDLE_MODAL_LOOP_INTERVAL_MS : due;
}

LRESULT CALLBACK PlatformWinProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_ACTIVATEAPP:
            // wparam is nonzero when the application gains activation and zero when it loses it.
            if (wparam) {
                platform_event_listener().on_app_activated();
            } else {
                platform_event_listener().on_app_deactivated();
            }
            return 0;
        case WM_DISPLAYCHANGE:
            platform_event_listener().on_monitors_change();
            return 0;
        case WM_TIMER:
            if (!modal_loop_active) {
                LOG_WARN("received WM_TIMER not inside a modal loop");
                return 0;
            }
            // The due timers run first. The timer is then re-armed because running them changes
            // which timer is next due.
            main_timers->run_due_timers();
            if (!SetTimer(hwnd, MODAL_LOOP_TIMER_ID, modal_loop_interval(), NULL)) {
                LOG_WARN("failed to set modal loop timer");
            }
            return 0;
        case WM_RENDERFORMAT:
            // Delayed clipboard rendering: the system asks for the format ID given in wparam.
            return platform_clipboard->render_format((UINT)wparam);
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

}  // namespace

void Platform::create_message_wind(TimersQueue& timers) {
    static const WCHAR class_name[] = u"ktwsession_platform_wclass";
    HINSTANCE instance = GetModuleHandleW(NULL);
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = PlatformWinProc;
    window_class.hInstance = instance;
    window_class.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    window_class.lpszClassName = class_name;
    // Registering the same class twice fails, so this function throws if it is called a second
    // time.
    if (!RegisterClassExW(&window_class)) {
        THROW("register class failed");
    }
    // Top-level (never shown) rather than message-only: only top-level windows hear the broadcasts.
    platform_win = CreateWindowExW(0, class_name, u"", 0, 0, 0, 0, 0, NULL, NULL, instance, NULL);
    if (!platform_win) {
        THROW("create message window failed");
    }
    // Stored before the modal loop can start, because WM_TIMER and enter_modal_loop read it.
    main_timers = &timers;
    clipboard_event_handle = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!clipboard_event_handle) {
        THROW("create clipboard event failed");
    }
    platform_clipboard = new PlatformClipboard(platform_win, clipboard_event_handle);
    // Passes on a listener that was given before the bridge existed.
    platform_clipboard->set_listener(clipboard_listener);
}

PlatformClipboard& Platform::clipboard() {
    return *platform_clipboard;
}

void Platform::set_clipboard_listener(ClipboardListener* listener) {
    // Stored first, so a bridge created later still picks it up.
    clipboard_listener = listener;
    if (platform_clipboard) {
        platform_clipboard->set_listener(listener);
    }
}

HWND Platform::platform_window() {
    return platform_win;
}

HANDLE Platform::clipboard_event() {
    return clipboard_event_handle;
}

void WinPlatform::enter_modal_loop() {
    if (modal_loop_active) {
        LOG_INFO("modal loop already active");
        return;
    }
    // On failure the flag stays false, so stray WM_TIMER messages keep being ignored.
    if (!SetTimer(platform_win, MODAL_LOOP_TIMER_ID, modal_loop_interval(), NULL)) {
        LOG_WARN("failed to create modal loop timer");
        return;
    }
    modal_loop_active = true;
}

void WinPlatform::exit_modal_loop() {
    if (!modal_loop_active) {
        LOG_INFO("not inside the loop");
        return;
    }
    KillTimer(platform_win, MODAL_LOOP_TIMER_ID);
    modal_loop_active = false;
}

bool Platform::is_key_held(int key_code) {
    // The valid range is 1 to 0x1FF. The low byte is the scan code, and values above 0xFF add the
    // extended 0xE0 prefix: 0x11D becomes 0xE01D.
    if (key_code < 1 || key_code > 0x1FF) {
        return false;
    }
    const UINT scan_code = UINT(key_code & 0xFF) | (key_code > 0xFF ? 0xE000u : 0u);
    const UINT virtual_key = MapVirtualKeyW(scan_code, MAPVK_VSC_TO_VK_EX);
    // An unmapped scan code gives 0, which counts as not held. Bit 0x8000 of GetAsyncKeyState
    // means the key is down now.
    return virtual_key && (GetAsyncKeyState(int(virtual_key)) & 0x8000);
}

uint32_t Platform::get_keyboard_modifiers() {
    // Each held key adds its bit; for example, left Shift plus right Ctrl gives 1 | 8 = 9.
    static const struct {
        int virtual_key;
        uint32_t bit;
    } modifiers[] = {
        {VK_LSHIFT, 1}, {VK_RSHIFT, 2}, {VK_LCONTROL, 4}, {VK_RCONTROL, 8}, {VK_LMENU, 16}, {VK_RMENU, 32},
    };
    uint32_t held = 0;
    for (const auto& modifier : modifiers) {
        if (GetAsyncKeyState(modifier.virtual_key) & 0x8000) {
            held |= modifier.bit;
        }
    }
    return held;
}

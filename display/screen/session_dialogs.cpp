/*
 * Implements the session's dialogs on a shared base. SessionDialog creates a modeless dialog from
 * its template, ties the window to the object through DWLP_USER and forwards each message to the
 * subclass's on_message. RestartDlg asks for a restart and posts the confirmation to _notify when
 * one is set. RestartDlgWait shows dots and a countdown while a restart or restore runs, posting
 * timeouts and polls to the parent client and results to the session window. ShowNetworkDlg reads
 * the shared network statistics every 100 ms and rewrites only changed fields.
 */
#include "display/screen/session_dialogs.h"

#include "display/screen/nav_bar.h"
#include "display/screen/session_resources.h"
#include "platform/session_block.h"
#include "runtime/file_md5.h"
#include "runtime/log.h"
#include "runtime/stringconv.h"
#include "transport/channel/network_stats.h"

#include <algorithm>
#include <cstdio>

// When it returns true, tell_nav_bar posts nothing.
bool nav_bar_muted();

namespace {

// Messages of the dialogs.
enum : UINT {
    MSG_RESTART_CONFIRMED = 0x605,  // to the session window
    MSG_RESTART_RESULT = 0x519,     // to the session window: the user read the failure
    MSG_RESTART_DONE = 0x520,       // to the session window: the countdown after the command ended
    MSG_RESTART_TIMED_OUT = 0x606,  // to the session window, wParam the code
    MSG_PARENT_TIMED_OUT = 0x60D,   // to the parent client, wParam the session index
    MSG_PARENT_RESTORE_POLL = 0x60C,
    MSG_NAV_NETWORK_DIALOG = 0x911,  // to the navigation bar, wParam the dialog window or 0
};

// Timer ids are per window; the wait dialog uses all four, and the network dialog uses its own id
// 1 on its own window.
enum : UINT_PTR { TIMER_DOTS = 1, TIMER_TIMEOUT = 2, TIMER_COUNTDOWN = 3, TIMER_RESTORE_POLL = 4 };

// Milliseconds. The restart and restore periods bound a wait, poll_period spaces the restore
// polls, and tick_period drives the dots and the countdown; a wait dialog reads them in on_open.
UINT restart_period = 60000;
UINT restore_period = 180000;
UINT poll_period = 30000;
UINT tick_period = 1000;

// Shared by every wait dialog of the process.
int dot_counter = 0;

// With a length of 0, LoadStringW stores a read-only pointer to the resource text and returns its
// length. The text is copied by that length because it is not NUL-terminated in the resource.
std::u16string load_string(UINT id) {
    LPCWSTR text = nullptr;
    int length = LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::u16string(text, size_t(length)) : std::u16string();
}

// Widens byte by byte, so it suits only ASCII text such as the formatted numbers here.
std::u16string ascii(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string wide_of_ansi(const std::string& text) {
    WCHAR* wide = AnsiToWide(text.c_str());
    if (!wide) {
        return std::u16string();
    }
    std::u16string out(wide);
    HeapFree(GetProcessHeap(), 0, wide);
    return out;
}

}  // namespace

// ---- SessionDialog ----

bool SessionDialog::create(HWND owner) {
    // An earlier window of this object is destroyed first, so one object owns at most one dialog.
    destroy();
    install_session_resources();
    _owner = owner;
    // The object travels as the creation parameter and is stored in dialog_proc at WM_INITDIALOG,
    // so on_message already runs inside this call.
    _window = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(_template_id), owner, dialog_proc,
                                 reinterpret_cast<LPARAM>(this));
    if (!_window) {
        LOG_ERROR("%s dialog: create failed, err=%u", _name, unsigned(GetLastError()));
        return false;
    }
    // The program's icon (resource 5), as the session window has it: the window manager shows it for the
    // dialog, also while the session window is hidden (the restart wait).
    if (HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(5))) {
        SendMessageW(_window, WM_SETICON, ICON_SMALL, LPARAM(icon));
        SendMessageW(_window, WM_SETICON, ICON_BIG, LPARAM(icon));
    }
    return true;
}

void SessionDialog::show() {
    if (exists()) {
        ShowWindow(_window, SW_SHOW);
        LOG_INFO("%s dialog opened", _name);
    }
}

void SessionDialog::destroy() {
    // _window is cleared even when the window is already gone. DestroyWindow also reaches
    // dialog_proc's WM_NCDESTROY, which clears it too.
    if (_window) {
        HWND window = _window;
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        _window = nullptr;
    }
}

INT_PTR CALLBACK SessionDialog::dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    // Messages sent before WM_INITDIALOG find no object and return FALSE, leaving them to the
    // default dialog handling.
    SessionDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<SessionDialog*>(lparam);
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        self->_window = dialog;
    } else {
        self = reinterpret_cast<SessionDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    }
    if (!self) {
        return FALSE;
    }
    LRESULT result = 0;
    bool handled = self->on_message(message, wparam, lparam, &result);
    // After WM_NCDESTROY the window no longer maps to the object. _window is cleared only if it
    // still names this window.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        if (self->_window == dialog) {
            self->_window = nullptr;
        }
    }
    if (!handled) {
        return FALSE;
    }
    // Under the dialog-procedure rules, these messages return their value directly: a brush, or
    // the focus flag for WM_INITDIALOG. All others report through DWLP_MSGRESULT and return TRUE.
    if (message == WM_CTLCOLORSTATIC || message == WM_CTLCOLORDLG || message == WM_CTLCOLORBTN ||
        message == WM_INITDIALOG) {
        return INT_PTR(result);
    }
    // The handler may have destroyed the dialog, as the close buttons do.
    if (IsWindow(dialog)) {
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
    }
    return TRUE;
}

void SessionDialog::center() {
    RECT box{};
    GetWindowRect(_window, &box);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // The owner is the reference only while visible and not minimized; otherwise the dialog is
    // centered in the work area of its own monitor.
    HWND reference = _owner && IsWindowVisible(_owner) && !IsIconic(_owner) ? _owner : nullptr;
    GetMonitorInfoW(MonitorFromWindow(reference ? reference : _window, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT area = monitor.rcWork;
    RECT around = area;
    if (reference) {
        GetWindowRect(reference, &around);
    }
    int x = around.left + ((around.right - around.left) - width) / 2;
    int y = around.top + ((around.bottom - around.top) - height) / 2;
    // Clamped into the work area, with left and top winning when the dialog is larger than the
    // area. Example: a 400-wide dialog over a 1000-wide owner at x 1700 would go to 2000, and with
    // the work area ending at 1920 it goes to 1520.
    x = std::max<int>(std::min<int>(x, area.right - width), area.left);
    y = std::max<int>(std::min<int>(y, area.bottom - height), area.top);
    SetWindowPos(_window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SessionDialog::set_item_text(int id, const std::u16string& text) {
    SetDlgItemTextW(_window, id, text.c_str());
}

void SessionDialog::show_item(int id, bool show) {
    if (HWND item = GetDlgItem(_window, id)) {
        ShowWindow(item, show ? SW_SHOW : SW_HIDE);
    }
}

// White behind the text, and the stock white brush for the control's background; stock objects
// need no deleting.
HBRUSH SessionDialog::white_statics(HDC dc) {
    SetBkColor(dc, RGB(255, 255, 255));
    return HBRUSH(GetStockObject(WHITE_BRUSH));
}

// ---- RestartDlg ----

void RestartDlg::set_question(const std::string& desktop_name) {
    std::u16string question = load_string(IDS_RESTART_QUESTION);
    WCHAR* name = AnsiToWide(desktop_name.c_str());
    // The converted name is freed on both paths.
    if (question.empty() || !name) {
        if (name) {
            HeapFree(GetProcessHeap(), 0, name);
        }
        return;  // the template's text stays
    }
    // The desktop's name in brackets; a start command that names none (the debug command) leaves out the
    // brackets, as the window title of an unnamed desktop does.
    std::u16string desktop(name);
    HeapFree(GetProcessHeap(), 0, name);
    std::u16string text = question + (desktop.empty() ? u"vadi" : u"vadi - [" + desktop + u"]");
    // Cut to 259 characters before it is set on control 1010.
    if (text.size() > 259) {
        text.resize(259);
    }
    set_item_text(1010, text);
}

bool RestartDlg::on_message(UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
    switch (message) {
        // Cleared at each opening, which happens inside create, so a confirmation is posted only
        // if _notify is set after create returns.
        case WM_INITDIALOG:
            center();
            _notify = nullptr;
            *result = TRUE;
            return true;
        case WM_CTLCOLORSTATIC:
            *result = LRESULT(white_statics(reinterpret_cast<HDC>(wparam)));
            return true;
        case WM_COMMAND:
            // OK posts the confirmation before the dialog is destroyed.
            if (LOWORD(wparam) == IDOK) {
                if (_notify) {
                    PostMessageW(_notify, MSG_RESTART_CONFIRMED, 0, 0);
                }
                destroy();
                return true;
            }
            // Cancel sends notice 2 to the navigation bar with a timeout, so a bar that does not
            // answer holds the dialog no longer than SEND_TIMEOUT_MS.
            if (LOWORD(wparam) == IDCANCEL) {
                destroy();
                if (HWND bar = nav_bar::window()) {
                    DWORD_PTR ignored = 0;
                    SendMessageTimeoutW(bar, nav_bar::MSG_NOTICE, 0, 2, SMTO_NORMAL, nav_bar::SEND_TIMEOUT_MS,
                                        &ignored);
                }
                return true;
            }
            return false;
        // Handled with result 0.
        case WM_TIMER:
        case WM_DESTROY:
            return true;
        default:
            return false;
    }
}

// ---- RestartDlgWait ----

void RestartDlgWait::set_periods(UINT restart_ms, UINT restore_ms, UINT poll_ms, UINT tick_ms) {
    // The periods are shared by every wait dialog of the process; a dialog already open keeps the
    // timers it set in on_open.
    restart_period = restart_ms;
    restore_period = restore_ms;
    poll_period = poll_ms;
    tick_period = tick_ms;
}

void RestartDlgWait::on_open() {
    // The countdown starts at 0, so its timer ticks without effect until on_restart_sent arms it.
    // _session is cleared here, so it has to be set after create for any result to be posted. The
    // dialog is made topmost and 375 by 120.
    center();
    _countdown = 0;
    _timed_out = false;
    _session = nullptr;
    set_item_text(1003, load_string(_restore_mode ? IDS_RESTORING : IDS_RESTARTING));
    set_item_text(1002, u".");
    // The wait ends by itself: the system menu's Close item is grayed.
    if (HMENU system_menu = GetSystemMenu(_window, FALSE)) {
        EnableMenuItem(system_menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    SetTimer(_window, TIMER_DOTS, tick_period, nullptr);
    SetTimer(_window, TIMER_TIMEOUT, _restore_mode ? restore_period : restart_period, nullptr);
    if (_restore_mode) {
        SetTimer(_window, TIMER_RESTORE_POLL, poll_period, nullptr);
    }
    SetTimer(_window, TIMER_COUNTDOWN, tick_period, nullptr);
    SetWindowPos(_window, HWND_TOPMOST, 0, 0, 375, 120, SWP_NOMOVE | SWP_SHOWWINDOW);
    if (HMODULE helper = GetModuleHandleW(u"WordStrokeHelper32.dll")) {
        FreeLibrary(helper);
    }
}

// The countdown timer is left running, because it closes the dialog after a successful send;
// on_timeout kills it separately.
void RestartDlgWait::kill_timers() {
    KillTimer(_window, TIMER_DOTS);
    KillTimer(_window, TIMER_TIMEOUT);
    if (_restore_mode) {
        KillTimer(_window, TIMER_RESTORE_POLL);
    }
}

// Accepted only while the dialog exists, has not timed out and has a session window. With the
// default 1000 ms tick, the countdown of 4 posts MSG_RESTART_DONE and closes the dialog on the
// fourth tick.
bool RestartDlgWait::on_restart_sent() {
    if (!exists() || _timed_out || !_session) {
        return false;
    }
    kill_timers();
    set_item_text(1002, u"");
    set_item_text(1003, load_string(_restore_mode ? IDS_RESTORE_SENT : IDS_RESTART_SENT));
    _countdown = 4;
    return true;
}

// The dialog grows to 158 high to show button 1007 and the failure picture; in restore mode it is
// hidden with its text cleared. The picture is loaded once and freed at WM_DESTROY. From the
// timeout timer, code is 1 in restore mode and 0 otherwise.
void RestartDlgWait::on_timeout(WPARAM code) {
    if (!exists()) {
        return;
    }
    _timed_out = true;
    SetWindowPos(_window, HWND_TOPMOST, 0, 0, 375, 158, SWP_NOMOVE | SWP_SHOWWINDOW);
    kill_timers();
    KillTimer(_window, TIMER_COUNTDOWN);
    set_item_text(1002, u"");
    if (_restore_mode) {
        ShowWindow(_window, SW_HIDE);
        set_item_text(1003, u"");
    } else {
        set_item_text(1003, load_string(IDS_RESTART_FAILED));
    }
    show_item(1007, true);
    if (!_failure_picture) {
        _failure_picture =
            HBITMAP(LoadImageW(nullptr, MAKEINTRESOURCEW(IDB_WAIT_FAILED), IMAGE_BITMAP, 40, 40, 0));
    }
    if (_failure_picture) {
        SendDlgItemMessageW(_window, 1008, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(_failure_picture));
    }
    if (_session) {
        PostMessageW(_session, MSG_RESTART_TIMED_OUT, code, 0);
    }
}

bool RestartDlgWait::on_message(UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
    switch (message) {
        case WM_INITDIALOG:
            on_open();
            *result = TRUE;
            return true;
        case WM_CTLCOLORSTATIC:
            *result = LRESULT(white_statics(reinterpret_cast<HDC>(wparam)));
            return true;
        case WM_TIMER:
            switch (wparam) {
                case TIMER_DOTS:
                    // Cycles from one dot to six: a counter of 5 becomes 0 and shows one dot.
                    // Because the counter is shared, a new wait dialog continues where the last
                    // one stopped.
                    dot_counter = (dot_counter + 1) % 6;
                    set_item_text(1002, std::u16string(size_t(dot_counter + 1), u'.'));
                    return true;
                case TIMER_TIMEOUT:
                    // The parent gets the session index from SessionBlock before on_timeout runs.
                    if (_parent_client) {
                        PostMessageW(_parent_client, MSG_PARENT_TIMED_OUT, SessionBlock::session_index(), 0);
                    }
                    on_timeout(_restore_mode ? 1 : 0);
                    return true;
                case TIMER_COUNTDOWN:
                    // Counts only after on_restart_sent armed it; the post and destroy happen
                    // once, on the tick that reaches 0.
                    if (_session && _countdown > 0 && --_countdown == 0) {
                        PostMessageW(_session, MSG_RESTART_DONE, 0, 0);
                        destroy();
                    }
                    return true;
                case TIMER_RESTORE_POLL:
                    if (_parent_client) {
                        PostMessageW(_parent_client, MSG_PARENT_RESTORE_POLL, SessionBlock::session_index(),
                                     0);
                    }
                    return true;
                default:
                    return true;
            }
        case WM_COMMAND:
            // Button 1007 is the one on_timeout shows; it posts the result to the session window
            // and closes.
            if (LOWORD(wparam) == 1007) {
                if (_session) {
                    PostMessageW(_session, MSG_RESTART_RESULT, 0, 0);
                }
                destroy();
                return true;
            }
            // Escape and the window manager's close button do not end the wait.
            return LOWORD(wparam) == IDCANCEL;
        case WM_DESTROY:
            // Returns false so WM_DESTROY still gets its default handling after the bitmap is
            // freed.
            if (_failure_picture) {
                DeleteObject(_failure_picture);
                _failure_picture = nullptr;
            }
            return false;
        default:
            return false;
    }
}

// ---- ShowNetworkDlg ----

std::u16string ShowNetworkDlg::delay_text(uint32_t delay_us) {
    // From 1 s up the text is fixed. Below that, 23000 us gives "23ms" and 999999 us gives
    // "999.999ms".
    if (delay_us >= 1000000) {
        return u">=1s";
    }
    char text[32];
    uint32_t q = delay_us / 1000;
    uint32_t r = delay_us % 1000;
    // The remainder with its leading zeros: 1050 us is 1.050 ms (not 1.50 ms).
    if (r) {
        std::snprintf(text, sizeof text, "%u.%03ums", q, r);
    } else {
        std::snprintf(text, sizeof text, "%ums", q);
    }
    return ascii(text);
}

std::u16string ShowNetworkDlg::elapsed_text(uint32_t s) {
    char text[32];
    // Hours do not wrap: 90061 s gives "25:01:01".
    std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, (s / 60) % 60, s % 60);
    return ascii(text);
}

std::string ShowNetworkDlg::user_text(const std::string& name) {
    const size_t limit = 20;
    if (name.size() <= limit) {
        return name;
    }
    // GBK: a byte from 0x81 leads a two-byte character; the cut never falls between its two bytes.
    size_t cut = 0;
    // Example: in a 25-byte name, if byte 19 (counting from 0) leads a pair, the cut stops at 19
    // and the pair is dropped whole.
    while (cut < limit) {
        size_t step = uint8_t(name[cut]) >= 0x81 ? 2 : 1;
        if (cut + step > limit) {
            break;
        }
        cut += step;
    }
    return name.substr(0, cut) + "...";
}

void ShowNetworkDlg::tell_nav_bar(HWND dialog) {
    // The bar gets the dialog's window on open and 0 on close. Nothing is posted when there is no
    // bar or nav_bar_muted is true.
    HWND bar = nav_bar::window();
    if (bar && !nav_bar_muted()) {
        PostMessageW(bar, MSG_NAV_NETWORK_DIALOG, WPARAM(dialog), 0);
    }
}

void ShowNetworkDlg::on_open() {
    center();
    // Timer 1 refreshes every 100 ms.
    SetTimer(_window, 1, 100, nullptr);
    set_item_text(1019, wide_of_ansi(user_text(SessionBlock::vdi_user_name())));
    show_item(1024, true);
    show_item(1023, false);
    _banner = LoadBannerBitmap();
    if (_banner) {
        SendDlgItemMessageW(_window, 1025, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(_banner));
    }
    // Cached values for refresh: a field whose first statistic equals its start value keeps the
    // template's text until the value changes.
    _sent = 0;
    _received = 0;
    _elapsed = 0;
    _delay = 300;
    _reachable = 0;
    refresh();
    tell_nav_bar(_window);
}

void ShowNetworkDlg::refresh() {
    NetworkStats now;
    {
        NetworkStatsLock lock;
        NetworkStats& stats = lock.stats();
        // With icmp_state 0, the shared statistics themselves are set to quality 0 and a 1 s delay
        // under the lock, so the delay shows ">=1s".
        if (!stats.icmp_state) {
            stats.quality = 0;
            stats.delay_us = 1000000;
        }
        now = stats;
    }
    auto number = [](uint32_t value) { return ascii(std::to_string(value).c_str()); };
    // Each control is rewritten only when its value changed, not on every 100 ms tick.
    if (now.pings_sent != _sent) {
        _sent = now.pings_sent;
        set_item_text(1014, number(_sent));
    }
    if (now.pongs_received != _received) {
        _received = now.pongs_received;
        set_item_text(1015, number(_received));
    }
    if (now.total_pings_sent != _elapsed) {
        _elapsed = now.total_pings_sent;
        set_item_text(1020, elapsed_text(_elapsed));
    }
    if (now.delay_us != _delay) {
        _delay = now.delay_us;
        set_item_text(1018, delay_text(_delay));
    }
    // Control 1023 is shown while reachable and 1024 otherwise, matching what on_open set for the
    // unreachable start.
    if (now.icmp_state != _reachable) {
        _reachable = now.icmp_state;
        set_item_text(1017, load_string(_reachable ? IDS_CONNECTED : IDS_DISCONNECTED));
        show_item(1023, _reachable != 0);
        show_item(1024, _reachable == 0);
    }
}

bool ShowNetworkDlg::on_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    switch (message) {
        case WM_INITDIALOG:
            on_open();
            *result = TRUE;
            return true;
        case WM_TIMER:
            if (wparam == 1) {
                refresh();
            }
            return true;
        case WM_CTLCOLORSTATIC: {
            HWND control = reinterpret_cast<HWND>(lparam);
            HDC dc = reinterpret_cast<HDC>(wparam);
            // Control 1022 keeps the default colors. The delay text turns red from 50000 us, which
            // is 50 ms.
            if (GetDlgCtrlID(control) == 1022) {
                return false;
            }
            if (GetDlgCtrlID(control) == 1018) {
                SetTextColor(dc, _delay >= 50000 ? RGB(255, 0, 0) : RGB(0, 0, 0));
            }
            *result = LRESULT(white_statics(dc));
            return true;
        }
        case WM_COMMAND:
            if (LOWORD(wparam) == IDCANCEL) {
                tell_nav_bar(nullptr);
                destroy();
                return true;
            }
            return false;
        case WM_DESTROY:
            // Covers every way the dialog closes, Cancel included, so the bar also hears 0 here;
            // the banner bitmap is freed with the window.
            tell_nav_bar(nullptr);
            if (_banner) {
                DeleteObject(_banner);
                _banner = nullptr;
            }
            return false;
        default:
            return false;
    }
}

// Screens, monitors, full screen and the window state stored per user and server.
#include "app/application.h"
#include "platform/monitor.h"
#include "platform/session_block.h"
#include "runtime/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// 1 while the window state asks for full screen, 0 otherwise; set by reg_read_userinfo and
// toggle_full_screen.
uint32_t Application::full_screen_indicator = 0;

namespace {

const char* const WINDOW_STATE_ROOT = "SOFTWARE\\Voranth\\VDI\\SpiceUser";
// Id of the window timer that the first resize kills.
const UINT_PTR START_TIMEOUT_TIMER = 1000;
// How many times the first resize calls StartNavBar before going on without it.
const int NAV_BAR_TRIES = 6;

bool read_dword(HKEY key, const char* name, DWORD& value, LSTATUS& status) {
    DWORD type = 0;
    DWORD size = sizeof(value);
    status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // True only for a 4-byte DWORD value; status keeps the registry's code for the log.
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value);
}

bool write_dword(HKEY key, const char* name, DWORD value, LSTATUS& status) {
    status = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    return status == ERROR_SUCCESS;
}

// The pointer to the centre of the monitor holding the window (the primary one without a window).
void center_cursor(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // With a window, the nearest monitor is used even when the window lies on none.
    HMONITOR monitor =
        MonitorFromWindow(window, window ? MONITOR_DEFAULTTONEAREST : MONITOR_DEFAULTTOPRIMARY);
    if (!monitor || !GetMonitorInfoW(monitor, &info)) {
        return;
    }
    const RECT& area = info.rcMonitor;
    // A monitor area of zero width or height leaves the pointer where it is.
    if (area.right == area.left || area.bottom == area.top) {
        return;
    }
    SetCursorPos(area.left + (area.right - area.left) / 2, area.top + (area.bottom - area.top) / 2);
}

void activate(HWND window) {
    if (window) {
        SetForegroundWindow(window);
        SetFocus(window);
    }
}

Point first_monitor_size() {
    const MonitorsList& monitors = Platform::current_monitors();
    if (monitors.empty()) {
        // 800 by 600 when no monitor is known.
        return {800, 600};
    }
    return monitors.front()->get_size();
}

}  // namespace

std::string Application::window_state_key(uint32_t address, const std::string& user, uint32_t session_index) {
    const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address);
    std::string bounded = user.substr(0, SessionBlock::VDI_USER_NAME_ROOM);
    bounded = bounded.substr(0, bounded.find('\0'));
    return std::string(WINDOW_STATE_ROOT) + "\\" + std::to_string(octets[0]) + "." +
           std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." + std::to_string(octets[3]) +
           "\\" + bounded + "\\" + std::to_string(session_index);
}

POINT Application::windowed_size(int remembered_width, int remembered_height, int display_width,
                                 int display_height, uint32_t graphic_type) {
    // A stored size of 0 in either part falls back to 80% of the display. Graphic types 0, 1 and 3
    // round each side up to even; the others round down to a multiple of 4. So 1023 by 767 gives
    // 1024 by 768 or 1020 by 764. With no stored size, a 1920 by 1080 display gives 1536 by 864
    // either way.
    POINT size = {remembered_width, remembered_height};
    if (size.x == 0 || size.y == 0) {
        size.x = LONG(display_width * 0.8);
        size.y = LONG(display_height * 0.8);
    }
    if (graphic_type == 0 || graphic_type == 1 || graphic_type == 3) {
        size.x += size.x & 1;
        size.y += size.y & 1;
    } else {
        size.x &= ~LONG(3);
        size.y &= ~LONG(3);
    }
    return size;
}

bool Application::reg_read_userinfo(const uint8_t* session_block) {
    // The block is checked only for null: the key parts come from SessionBlock's accessors, and
    // the result is true whenever a block is given.
    if (!session_block) {
        LOG_ERROR("[reg_read_userinfo] pRtd is NULL");
        return false;
    }
    WindowStateRecord& record = window_state;
    record.address = SessionBlock::server_address();
    record.user = SessionBlock::vdi_user_name();
    record.session_index = SessionBlock::session_index();
    std::string path = window_state_key(record.address, record.user, record.session_index);

    HKEY key = nullptr;
    DWORD disposition = 0;
    // The key is created when missing. A new key, anti-capture mode or a key that cannot be opened
    // all mean full screen at the first monitor's size.
    LSTATUS status = RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key,
                                     &disposition);
    Point monitor = first_monitor_size();
    if (status != ERROR_SUCCESS) {
        record.full_screen = true;
        record.width = monitor.x;
        record.height = monitor.y;
        LOG_INFO(
            "get pre save display info fail, so use current display config(bFullScreen %d w*h(%d %d). "
            "reason(%s):%s,(%lu)",
            int(record.full_screen), record.width, record.height, path.c_str(), strerror(int(status)),
            (unsigned long)status);
    } else {
        if (disposition == REG_CREATED_NEW_KEY || SessionBlock::anti_screen_capture() != 0) {
            record.full_screen = true;
            record.width = monitor.x;
            record.height = monitor.y;
        } else {
            DWORD value = 0;
            // A missing or non-DWORD value falls back: full screen for bFullScreen, and the
            // monitor size for both sides when either SizeX or SizeY fails.
            if (!read_dword(key, "bFullScreen", value, status)) {
                record.full_screen = true;
                LOG_INFO("Read bFullScreen Failed! it will be set default value(true), Err:%s,(%lu)",
                         strerror(int(status)), (unsigned long)status);
            } else {
                record.full_screen = value != 0;
            }
            if (!read_dword(key, "SizeX", value, status)) {
                record.width = monitor.x;
                record.height = monitor.y;
                LOG_INFO("Read SizeX Failed! it will be set default value(w*h %d %d), Err:%s,(%lu)",
                         record.width, record.height, strerror(int(status)), (unsigned long)status);
            } else {
                record.width = int32_t(value);
                if (!read_dword(key, "SizeY", value, status)) {
                    record.width = monitor.x;
                    record.height = monitor.y;
                    LOG_INFO("Read SizeY Failed! it will be set default value(w*h %d %d), Err:%s,(%lu)",
                             record.width, record.height, strerror(int(status)), (unsigned long)status);
                } else {
                    record.height = int32_t(value);
                    LOG_INFO("read userinfo: fullscreen %u, width:%u, height:%u",
                             unsigned(record.full_screen), unsigned(record.width), unsigned(record.height));
                }
            }
        }
        RegCloseKey(key);
    }
    if (record.full_screen) {
        // Full screen only when the primary display currently shows exactly the stored size.
        Monitor* primary = Platform::primary_monitor();
        bool found = false;
        if (primary) {
            Point current = primary->get_cur_display_size();
            found = current.x == record.width && current.y == record.height;
        }
        record.full_screen = found;
        LOG_INFO("validate fullscreen resolution finish, result %u", unsigned(found));
    }
    // The indicator follows the checked flag, and both sides are made even, so 1365 becomes 1364.
    full_screen_indicator = record.full_screen ? 1 : 0;
    record.width &= ~1;
    record.height &= ~1;
    return true;
}

void Application::reg_write_userinfo() {
    WindowStateRecord& record = window_state;
    // Uses the key parts of the record that reg_read_userinfo filled.
    std::string path = window_state_key(record.address, record.user, record.session_index);
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        LOG_INFO("Open or Create UserInfo Register Failed!");
        LOG_INFO("Err:%s,(%lu)", strerror(int(status)), (unsigned long)status);
        return;
    }
    // A width or height of 0 leaves the stored one alone; writing stops at the first failure.
    if (!write_dword(key, "bFullScreen", record.full_screen ? 1 : 0, status)) {
        LOG_INFO("Write UserInfo Register Failed! bFulScreen can not be stored!");
        LOG_INFO("Err:%s,(%lu)", strerror(int(status)), (unsigned long)status);
        RegCloseKey(key);
        return;
    }
    // Width and height are made even in the record as well as in the registry.
    if (record.width != 0) {
        record.width &= ~1;
        if (!write_dword(key, "SizeX", DWORD(record.width), status)) {
            LOG_INFO("Write UserInfo Register Failed! SizeX can not be stored!");
            RegCloseKey(key);
            return;
        }
    }
    if (record.height != 0) {
        record.height &= ~1;
        if (!write_dword(key, "SizeY", DWORD(record.height), status)) {
            LOG_INFO("Write UserInfo Register Failed! SizeY can not be stored!");
        }
    }
    RegCloseKey(key);
}

void Application::reg_write_userinfo_values(bool full_screen_value, int32_t width, int32_t height) {
    // The given values are written through the record, and the record is put back after, so the
    // in-memory state does not change. enter_full_screen and exit_full_screen pass 0 sizes so that
    // only the full-screen flag is written.
    WindowStateRecord saved = window_state;
    window_state.full_screen = full_screen_value;
    window_state.width = width;
    window_state.height = height;
    reg_write_userinfo();
    window_state = saved;
}

void Application::store_window_state() {
    if (!main_screen) {
        return;
    }
    // A minimize that changed the display mode stores the opposite of full_screen.
    window_state.full_screen =
        (main_screen->minimized && minimize_display_change) ? !full_screen : full_screen;
    window_state.width = main_screen->width;
    window_state.height = main_screen->height;
    // The video plug-in draws at the window's size, whatever the guest's surface is.
    bool video_plugin = parts().video_plugin_active && parts().video_plugin_active();
    RECT client;
    // While the plug-in draws, the client area's size, made even, replaces the screen's size.
    if (video_plugin && main_screen->window && GetClientRect(main_screen->window, &client)) {
        window_state.width = (client.right - client.left) & ~1;
        window_state.height = (client.bottom - client.top) & ~1;
    }
    // Stored only once the guest was told the window's size (before that the size is the initial one), or
    // while the plug-in draws.
    if (_client.monitors_config_sent() || video_plugin) {
        reg_write_userinfo();
    }
}

SessionScreen* Application::get_screen(int id) {
    // A negative id gives null; a larger id grows the list with empty slots.
    if (id < 0) {
        return nullptr;
    }
    if (_screens.size() <= size_t(id)) {
        _screens.resize(id + 1, nullptr);
    }
    if (_screens[id]) {
        // An existing screen comes back with one more reference.
        return _screens[id]->ref();
    }
    if (!parts().create_screen) {
        LOG_WARN("no screen factory, screen %d not created", id);
        return nullptr;
    }
    // A new screen starts at 800 by 600, or in full screen at the size of the monitor with its id.
    int width = 800;
    int height = 600;
    if (full_screen) {
        for (Monitor* monitor : Platform::current_monitors()) {
            if (monitor->get_id() == id) {
                Point size = monitor->get_size();
                width = size.x;
                height = size.y;
                break;
            }
        }
    }
    SessionScreen* screen = parts().create_screen(*this, id, title, width, height);
    if (!screen) {
        return nullptr;
    }
    _screens[id] = screen;
    // Each new screen gets its barrier, when the parts make one, before anything else happens to
    // it.
    create_gui_barrier(id);
    // Screen 0 is returned unbound and unshown; resize_screen shows it.
    if (id == 0) {
        return screen;
    }
    // In full screen, other screens take the monitor of their id and go full screen through
    // rearrange_monitors with this screen. In a window, they are placed just under the main window
    // in z-order without taking the focus, then shown.
    if (full_screen) {
        for (Monitor* monitor : Platform::current_monitors()) {
            if (monitor->get_id() == id) {
                screen->monitor = monitor;
                monitor->set_used();
                break;
            }
        }
        rearrange_monitors(false, true, screen);
    } else {
        if (screen->window && main_screen && main_screen->window) {
            SetWindowPos(screen->window, main_screen->window, 0, 0, 0, 0,
                         SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
        }
        screen->show();
    }
    return screen;
}

SessionScreen* Application::find_screen(int id) {
    return id >= 0 && size_t(id) < _screens.size() ? _screens[id] : nullptr;
}

void Application::on_screen_destroyed(int id, bool was_captured) {
    // Called from the screen's destructor: nothing may be thrown from here.
    delete_gui_barrier(id);
    if (id < 0 || size_t(id) >= _screens.size() || !_screens[id]) {
        LOG_WARN("no screen %d", id);
        return;
    }
    SessionScreen* screen = _screens[id];
    // Pointers to the screen that is going are cleared so nothing reads it after.
    if (active_screen == screen) {
        active_screen = nullptr;
    }
    if (main_screen == screen) {
        main_screen = nullptr;
    }
    // In full screen its monitor gets its mode back and is freed. The slot is emptied before the
    // rearrangement, so the other screens are laid out without it; a captured screen has its
    // capture moved to the main screen.
    if (full_screen && screen->monitor) {
        screen->monitor->restore();
        center_cursor(main_screen ? main_screen->window : nullptr);
        screen->monitor->set_free();
        _screens[id] = nullptr;
        rearrange_monitors(was_captured, false, nullptr);
    } else {
        _screens[id] = nullptr;
    }
}

void Application::hide_screens() {
    for (SessionScreen* screen : _screens) {
        if (screen) {
            screen->hide();
        }
    }
}

void Application::resize_screen(SessionScreen* screen, int width, int height, int flags) {
    LOG_INFO("[Application::resize_screen] width:%u,height:%u", unsigned(width), unsigned(height));
    if (!screen) {
        return;
    }
    // Once the guest has its monitor configuration, flag 1 stores the new size. Any other flag
    // clears the arrangement, so the next rearrangement sets no monitor mode.
    if (_client.monitors_config_sent()) {
        if (flags == 1) {
            reg_write_userinfo_values(full_screen, width, height);
        } else {
            _monitors_arranged = false;
        }
    }
    // Only the first resize kills the start timeout, starts the navigation bar, tells the parent
    // window and sets the running event.
    bool first = !_first_resize_done;
    if (first) {
        LOG_INFO("first resize now");
        if (screen->window) {
            KillTimer(screen->window, START_TIMEOUT_TIMER);
        }
        if (!debug_start) {
            // Anti-capture mode with more than one monitor ends the session here with code 0,
            // after telling the parent and showing a message box. _first_resize_done stays false.
            if (SessionBlock::anti_screen_capture() && found_monitor_count > 1) {
                if (screen->parent_window) {
                    SendMessageW(screen->parent_window, WM_SESSION_STARTED, screen->session_index, 240);
                }
                MessageBoxW(nullptr, u"当前处于防截屏模式不支持多屏下使用", u"提示", MB_TOPMOST);
                InterlockedExchange(&screen->ended_locally, 1);
                if (_session_running_event) {
                    SetEvent(_session_running_event);
                }
                LOG_INFO(
                    "in integration mode, exit_full_screen,so applicaition on_disconnected，error_code:0");
                on_disconnected(0);
                return;
            }
            LOG_INFO("start navbar now");
            // The loop body is empty: StartNavBar is called until it succeeds or six tries are
            // used.
            for (int i = 0; i < NAV_BAR_TRIES && !screen->StartNavBar(); i++) {
            }
            LOG_INFO("end start navbar notify appclient now handle %p", (void*)screen->parent_window);
            LRESULT result = 0;
            if (screen->parent_window) {
                result = SendMessageW(screen->parent_window, WM_SESSION_STARTED, screen->session_index, 240);
            }
            LOG_INFO("send msg ret %d %d", int(result), int(GetLastError()));
        }
        if (_session_running_event) {
            SetEvent(_session_running_event);
        }
    }
    bool recapture = false;
    if (full_screen) {
        // In full screen, the main screen's capture is taken back after the resize. Monitors are
        // laid out with this screen's new size in its slot, every other screen's current size, and
        // 0 by 0 for an empty slot.
        recapture = screen == main_screen && active_screen && active_screen->mouse_captured;
        std::vector<Point> sizes;
        for (SessionScreen* each : _screens) {
            sizes.push_back(each == screen ? Point{width, height}
                                           : (each ? Point{each->width, each->height} : Point{0, 0}));
        }
        rearrange_monitors(false, false, nullptr, &sizes);
    } else if (!first && width == screen->width && height == screen->height) {
        // The first resize always goes on, so that the window is shown even when the guest's first surface
        // has the initial window size.
        return;
    }
    // Full screen is entered on a mode change from a minimize, on the first resize when the stored
    // state asked for it, or in anti-capture mode. Otherwise the screen is just shown.
    screen->resize(width, height);
    if (minimize_display_change || (first && window_state.full_screen) ||
        SessionBlock::anti_screen_capture()) {
        LOG_INFO("enter full screen_size _minmize_display_change=%d:x is %d,y is %d",
                 int(minimize_display_change), width, height);
        enter_full_screen();
    } else {
        screen->show();
    }
    if (recapture) {
        screen->capture_mouse();
    }
    _first_resize_done = true;
}

void Application::assign_monitors() {
    for (SessionScreen* screen : _screens) {
        // Only screens without a monitor are bound, each to the monitor with the same id. A screen
        // whose id has no monitor stays unbound.
        if (screen && !screen->monitor) {
            for (Monitor* monitor : Platform::current_monitors()) {
                if (monitor->get_id() == screen->get_id()) {
                    screen->monitor = monitor;
                    monitor->set_used();
                    break;
                }
            }
        }
    }
}

void Application::rearrange_monitors(bool force_capture, bool toggle, SessionScreen* screen,
                                     const std::vector<Point>* sizes) {
    // Runs only in full screen or when a toggle asks. With no screen, a toggle puts every screen
    // in full screen; with a screen, it makes only that one full screen.
    if (!full_screen && !toggle) {
        return;
    }
    bool entering = toggle && !screen;
    // Keys and any mouse capture are let go while the monitors change. Capture comes back on the
    // main screen at the end when it was held or force_capture asks.
    release_all_keys();
    bool released = false;
    if (active_screen && active_screen->mouse_captured) {
        active_screen->release_mouse();
        released = true;
    }
    // A lone screen goes on the monitor its window is on.
    if (_screens.size() == 1 && _screens[0] && _screens[0]->window) {
        // The match needs the monitor's whole rectangle to equal the display's. The screen's
        // earlier monitor is freed when it differs.
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        HMONITOR display = MonitorFromWindow(_screens[0]->window, MONITOR_DEFAULTTONEAREST);
        if (display && GetMonitorInfoW(display, &info)) {
            for (Monitor* monitor : Platform::current_monitors()) {
                Point position = monitor->get_position();
                Point size = monitor->get_size();
                if (position.x == info.rcMonitor.left && position.y == info.rcMonitor.top &&
                    position.x + size.x == info.rcMonitor.right &&
                    position.y + size.y == info.rcMonitor.bottom) {
                    if (_screens[0]->monitor && _screens[0]->monitor != monitor) {
                        _screens[0]->monitor->set_free();
                    }
                    _screens[0]->monitor = monitor;
                    monitor->set_used();
                    break;
                }
            }
        }
    }
    // Screens that follow their monitor take its size; a screen of locked size sets its monitor's mode,
    // except in the first pass after the arrangement was cleared.
    for (size_t id = 0; id < _screens.size(); id++) {
        SessionScreen* each = _screens[id];
        if (!each || !each->monitor) {
            continue;
        }
        if (!each->size_locked) {
            Point size = each->monitor->get_size();
            each->resize(size.x, size.y);
            continue;
        }
        if (!_monitors_arranged) {
            _monitors_arranged = true;
            break;
        }
        Point size = {each->width, each->height};
        if (sizes && id < sizes->size()) {
            size = (*sizes)[id];
        }
        // With sizes given, the slot's entry wins over the screen's own size: a screen still at
        // 1024 by 768 whose entry is 1920 by 1080 sets its monitor to 1920 by 1080.
        each->monitor->set_mode(size.x, size.y);
        center_cursor(main_screen ? main_screen->window : nullptr);
    }
    for (SessionScreen* each : _screens) {
        // Full-screen windows move to their monitor's corner. A minimized one keeps that corner as
        // its restore position.
        if (!each || !each->monitor || !each->full_screen) {
            continue;
        }
        Point position = each->monitor->get_position();
        if (each->window) {
            SetWindowPos(each->window, nullptr, position.x, position.y, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        if (each->minimized) {
            each->has_restore_position = true;
            each->restore_x = position.x;
            each->restore_y = position.y;
        }
    }
    if (toggle) {
        LOG_INFO("[rearrange_monitors] toggle_full_screen=%d", int(entering));
        // When entering, every windowed screen goes full screen, any out-of-sync screen marks the
        // application, and the main window is brought forward; enter_full_screen deals with the
        // mark afterward. When one screen is added, full screen is left at once if that screen is
        // out of sync.
        if (entering) {
            for (SessionScreen* each : _screens) {
                if (each && !each->full_screen) {
                    // Remembers where the window was, so that leaving full screen puts it back there.
                    each->show_full_screen();
                    if (each->out_of_sync) {
                        _out_of_sync = true;
                    }
                }
            }
            activate(main_screen ? main_screen->window : nullptr);
        } else {
            screen->show_full_screen();
            if (screen->out_of_sync) {
                _out_of_sync = true;
                LOG_INFO("[rearrange_monitors] is_out_of_sync is true, so exit full screen");
                exit_full_screen();
            }
        }
    }
    if ((force_capture || released) && main_screen) {
        // The main window is activated here only when not entering, since entering has already
        // done it.
        if (!entering) {
            activate(main_screen->window);
        }
        main_screen->capture_mouse();
    }
}

void Application::enter_full_screen() {
    // _changing_screens is true for the whole change. full_screen is set after the rearrangement,
    // which therefore takes its toggle path. It is set before the out-of-sync check, so
    // exit_full_screen does not return early.
    _changing_screens = true;
    assign_monitors();
    rearrange_monitors(false, true, nullptr);
    full_screen = true;
    _changing_screens = false;
    if (_out_of_sync) {
        LOG_INFO("[enter_full_screen] application _out_of_sync is true, so exit full screen");
        exit_full_screen();
    }
    LOG_INFO("enter full screen success.");
    reg_write_userinfo_values(full_screen, 0, 0);
}

void Application::exit_full_screen() {
    // Does nothing when not in full screen.
    if (!full_screen) {
        return;
    }
    if (_out_of_sync) {
        LOG_WARN("Falling back to windowed mode (guest resolution too large for client?)");
    }
    _changing_screens = true;
    release_all_keys();
    release_capture();
    HWND main_window = main_screen ? main_screen->window : nullptr;
    // Every monitor gets its mode back, and the pointer is centred again after each one.
    for (Monitor* monitor : Platform::current_monitors()) {
        monitor->restore();
        center_cursor(main_window);
    }
    if (pc_in_one_mode()) {
        // The PC-in-one desktop has no windowed session: leaving full screen ends it.
        if (main_screen) {
            InterlockedExchange(&main_screen->ended_locally, 1);
        }
        _parent_notice_suppressed = true;
        LOG_INFO("in integration mode, exit_full_screen,so application on_disconnected，error_code:0");
        on_disconnected(0);
        return;
    }
    // Screens leave full screen and free their monitors before the flag is cleared. Screens whose
    // size is not locked go back to 800 by 600, and then all are shown.
    for (SessionScreen* screen : _screens) {
        if (screen) {
            screen->exit_full_screen();
            if (screen->monitor) {
                screen->monitor->set_free();
                screen->monitor = nullptr;
            }
        }
    }
    full_screen = false;
    _out_of_sync = false;
    for (SessionScreen* screen : _screens) {
        // The screen resizes under its own update lock and tells its layers.
        if (screen && !screen->size_locked) {
            screen->resize(800, 600);
        }
    }
    for (SessionScreen* screen : _screens) {
        if (screen) {
            screen->show();
        }
    }
    activate(main_window);
    _changing_screens = false;
    LOG_INFO("exit full screen success.");
    reg_write_userinfo_values(full_screen, 0, 0);
}

void Application::toggle_full_screen() {
    // The display size is the primary monitor's, or the main screen's when there is no primary.
    // The arrangement is cleared, so the next pass sets no monitor mode.
    int display_width = main_screen ? main_screen->width : 0;
    int display_height = main_screen ? main_screen->height : 0;
    Monitor* primary = Platform::primary_monitor();
    if (primary) {
        Point size = primary->get_size();
        display_width = size.x;
        display_height = size.y;
    }
    _monitors_arranged = false;
    int width = display_width;
    int height = display_height;
    if (full_screen) {
        // When leaving, the target is the window size remembered on entering, passed through
        // windowed_size. When entering, the current size is remembered first.
        int32_t remembered_width = main_screen ? main_screen->windowed_width : 0;
        int32_t remembered_height = main_screen ? main_screen->windowed_height : 0;
        POINT size = windowed_size(remembered_width, remembered_height, display_width, display_height,
                                   SessionBlock::graphic_type());
        width = size.x;
        height = size.y;
        window_state.full_screen = false;
        full_screen_indicator = 0;
        exit_full_screen();
    } else {
        if (main_screen) {
            main_screen->windowed_width = main_screen->width;
            main_screen->windowed_height = main_screen->height;
        }
        full_screen_indicator = 1;
        enter_full_screen();
    }
    // The toggle let go of every key in the guest, but the person has not let go of a modifier still held: it
    // is down in the guest again before the next key.
    if (active) {
        _keys.press_held_modifiers();
    }
    LOG_INFO("[toggle_full_screen] _full_screen=%d, x=%d, y=%d", int(full_screen), width, height);
    // The record gets the target size: the display's on entering, the windowed size on leaving.
    window_state.width = width;
    window_state.height = height;
    // The guest follows, once it has had its first monitor configuration.
    if (_client.monitors_config_sent()) {
        _client.post_display_random_set();
    }
}

void Application::restore_monitors() {
    for (Monitor* monitor : Platform::current_monitors()) {
        monitor->restore();
    }
}

Monitor* Application::find_monitor(SessionScreen* screen) {
    // Null for a null screen or a screen without a monitor.
    return screen ? screen->monitor : nullptr;
}

bool Application::get_monitors_extent(POINT& extent) {
    const MonitorsList& monitors = Platform::current_monitors();
    // Also false when no monitor is known. The extent starts at 0, 0: monitors at 0,0 of 1920 by
    // 1080 and at 1920,0 of 1280 by 1024 give 3200 by 1080.
    if (!main_screen || monitors.empty()) {
        return false;
    }
    extent = {0, 0};
    for (Monitor* monitor : monitors) {
        Point position = monitor->get_position();
        Point size = monitor->get_size();
        extent.x = std::max<LONG>(extent.x, position.x + size.x);
        extent.y = std::max<LONG>(extent.y, position.y + size.y);
    }
    return true;
}

void Application::on_monitors_change() {
    // Nothing happens while Platform::display_mode_changes reports a nonzero value.
    if (Platform::display_mode_changes() != 0) {
        return;
    }
    // Anti-capture mode with more than one display device ends the session with code 0 after a
    // message box.
    if (SessionBlock::anti_screen_capture() && Platform::count_display_devices() > 1) {
        MessageBoxW(main_screen ? main_screen->window : nullptr, u"当前处于防截屏模式不支持多屏下使用",
                    u"提示", MB_TOPMOST);
        if (main_screen) {
            InterlockedExchange(&main_screen->ended_locally, 1);
        }
        LOG_INFO("in integration mode, exit_full_screen,so applicaition on_disconnected，error_code:0");
        on_disconnected(0);
        return;
    }
    // With the focus, the main window is minimized and then brought back: through restore_screen
    // when a minimize changes the display mode, or a plain restore otherwise.
    if (active && main_screen) {
        LOG_INFO("monitor_change and active");
        if (main_screen->window) {
            ShowWindow(main_screen->window, SW_MINIMIZE);
        }
        if (minimize_display_change) {
            main_screen->restore_screen();
        } else if (main_screen->window) {
            ShowWindow(main_screen->window, SW_RESTORE);
        }
    }
}

void Application::forget_monitors() {
    // Only the screens' pointers are cleared; the monitors are neither restored nor marked free.
    for (SessionScreen* screen : _screens) {
        if (screen) {
            screen->monitor = nullptr;
        }
    }
}

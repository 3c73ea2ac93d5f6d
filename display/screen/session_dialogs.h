// The session screen's native dialogs: the restart question, the restart-wait (or restore-wait) notice and
// the network statistics. Each is a modeless dialog made from the program's dialog template, exists at most
// once per screen and has a window only while it is open; the screen decides when to open and close them.
// They talk to other windows only with posted (or, towards the navigation bar, timed sent) messages.
//
// Main thread only.
#pragma once

#include "winapi/windows.h"

#include <cstdint>
#include <string>

// A modeless dialog from a template with its own message handling (the template library's dialog class).
class SessionDialog {
public:
    SessionDialog(WORD template_id, const char* name) : _template_id(template_id), _name(name) {}
    virtual ~SessionDialog() { destroy(); }
    SessionDialog(const SessionDialog&) = delete;
    SessionDialog& operator=(const SessionDialog&) = delete;

    // Makes the dialog's window with the session window as owner; false when it cannot.
    bool create(HWND owner);
    void show();
    void destroy();
    bool exists() const { return _window && IsWindow(_window); }
    HWND hwnd() const { return exists() ? _window : nullptr; }

protected:
    // A message of the dialog; true when handled (the answer in *result).
    virtual bool on_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) = 0;
    // Centred on the owner when it is visible and not minimised, else on the work area of the nearest
    // monitor; kept inside that work area.
    void center();
    void set_item_text(int id, const std::u16string& text);
    void show_item(int id, bool show);
    // White static backgrounds: the brush for WM_CTLCOLORSTATIC.
    static HBRUSH white_statics(HDC dc);

    HWND _window = nullptr;
    HWND _owner = nullptr;

private:
    static INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

    const WORD _template_id;
    const char* _name;
};

class RestartDlg : public SessionDialog {
public:
    RestartDlg() : SessionDialog(108, "restart") {}
    // The window told when the user confirms (the session window).
    void set_notify(HWND window) { _notify = window; }
    // The question with the desktop's name (system code page).
    void set_question(const std::string& desktop_name);

protected:
    bool on_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

private:
    HWND _notify = nullptr;
};

class RestartDlgWait : public SessionDialog {
public:
    RestartDlgWait() : SessionDialog(110, "restart-wait") {}
    void set_restore_mode(bool restore) { _restore_mode = restore; }
    bool restore_mode() const { return _restore_mode; }
    void set_session_window(HWND window) { _session = window; }
    void set_parent_client(HWND parent) { _parent_client = parent; }
    // The restart's result arrived (or the dialog's own time-out ran out): shows the failure, tells the
    // session window.
    void on_timeout(WPARAM code);
    // The restart command went through and the session ended: closes after a short countdown, which posts
    // 0x520 to the session window. False when no countdown can run: the dialog is not open, has no session
    // window, or has timed out (its timers stopped; in restore mode it is hidden).
    bool on_restart_sent();

    // The time-outs in milliseconds: restart 60000, restore 180000, restore poll 30000, dots and
    // countdown 1000. Tests shorten them.
    static void set_periods(UINT restart_ms, UINT restore_ms, UINT poll_ms, UINT tick_ms);

protected:
    bool on_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

private:
    void on_open();
    void kill_timers();

    bool _restore_mode = false;
    bool _timed_out = false;
    int _countdown = 0;
    HWND _session = nullptr;
    HWND _parent_client = nullptr;
    HBITMAP _failure_picture = nullptr;
};

class ShowNetworkDlg : public SessionDialog {
public:
    ShowNetworkDlg() : SessionDialog(126, "network") {}

    // Texts of the shown values.
    static std::u16string delay_text(uint32_t delay_us);
    static std::u16string elapsed_text(uint32_t seconds);
    // The start of the user name that fits in 20 bytes without splitting a double-byte character, with
    // "..." when something was left out (system code page).
    static std::string user_text(const std::string& name);

protected:
    bool on_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

private:
    void on_open();
    void refresh();
    void tell_nav_bar(HWND dialog);

    HBITMAP _banner = nullptr;
    uint32_t _sent = 0;
    uint32_t _received = 0;
    uint32_t _elapsed = 0;
    uint32_t _delay = 300;
    uint32_t _reachable = 0;
};

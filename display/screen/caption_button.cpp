/*
 * Puts a pin button into the session window's caption that switches the window in and out of the
 * always-on-top layer. Attach subclasses the session window, so WndProc sends its messages to
 * handle and _old_proc keeps the previous procedure. A single global pointer names the attached
 * instance. Attach also makes a popup pin window that relayout lays over the caption strip, and a
 * tooltip for the pin. PinProc passes the pin window's mouse input to the session window as
 * non-client messages in screen coordinates, so hover, press, capture and click handling all run
 * in handle. A non-client press on the pin flips _top_most, moves the window to or from the
 * topmost layer and swaps the pictures. Detach restores the window procedure only while it is
 * still this one, then destroys the windows and deletes the bitmaps.
 */
#include "display/screen/caption_button.h"

#include "app/application_interface.h"
#include "display/screen/session_resources.h"
#include "runtime/log.h"
#include "runtime/windows_version.h"
#include "winapi/dwmapi.h"

#include <algorithm>

namespace {

// The pin window's class, registered once per process by Attach.
const char16_t* const PIN_CLASS = u"ktw_caption_pin";
// WndProc finds its object through this pointer, not through the window, so only the instance
// attached last gets messages.
CaptionButton* attached = nullptr;

struct PictureIds {
    int normal, hot, pinned_normal, pinned_hot;
};

// The pictures by the caption button size and the system version.
PictureIds picture_ids(int width, int height) {
    // For 18x18 buttons the hot pictures use the same resources as the normal ones; version 5.1
    // exactly has a set of its own.
    if (width == 18 && height == 18) {
        return {150, 150, 151, 151};
    }
    if (CheckWindowsVersion(VER_EQUAL, 5, 1)) {
        return {146, 147, 148, 149};
    }
    return {139, 136, 140, 137};
}

void fill(HDC dc, int left, int top, int right, int bottom, COLORREF color) {
    RECT r{left, top, right, bottom};
    // A brush is made and deleted on each call.
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

// A picture of the program's resources at the size, or, where the resource folder has none, a pin drawn
// here: lying (unpinned) or upright (pinned), on the transparent colour or, for the hot picture, on a light
// highlight.
HBITMAP picture(int id, int width, int height, bool pinned, bool hot) {
    if (HANDLE loaded =
            LoadImageW(nullptr, MAKEINTRESOURCEW(id), IMAGE_BITMAP, width, height, LR_LOADMAP3DCOLORS)) {
        // The caller owns the bitmap, whether it was loaded or drawn.
        return HBITMAP(loaded);
    }
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // The bitmap is made compatible with the screen's device context, which is released as soon as
    // the bitmap exists.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // The plain background is TRANSPARENT_COLOUR, which paint_pin's TransparentBlt leaves out; the
    // hot background is a solid colour, so it shows.
    fill(dc, 0, 0, width, height, hot ? RGB(204, 228, 247) : CaptionButton::TRANSPARENT_COLOUR);
    const COLORREF ink = RGB(40, 40, 40);
    const int cx = width / 2;
    const int cy = height / 2;
    if (pinned) {
        // Example: a 14x14 picture has cx = cy = 7, a head {4,2,10,7}, a collar {2,7,12,9} and a
        // needle {7,9,8,12}.
        fill(dc, cx - 3, 2, cx + 3, cy, ink);           // head
        fill(dc, cx - 5, cy, cx + 5, cy + 2, ink);      // collar
        fill(dc, cx, cy + 2, cx + 1, height - 2, ink);  // needle
    } else {
        fill(dc, cx, cy - 3, width - 3, cy + 3, ink);  // head
        fill(dc, cx - 2, cy - 5, cx, cy + 5, ink);     // collar
        fill(dc, 3, cy, cx - 2, cy + 1, ink);          // needle
    }
    // The bitmap is selected out before the memory DC is deleted, so it can be returned and
    // selected elsewhere.
    SelectObject(dc, old);
    DeleteDC(dc);
    return bitmap;
}

}  // namespace

CaptionButton* CaptionButton::current() {
    return attached;
}

// The return value reflects only the subclassing. A failed tooltip or pin window only turns its
// own part off: add_tool returns early and relayout skips the pin.
bool CaptionButton::Attach(HWND window) {
    install_session_resources();
    _window = window;
    attached = this;
    // SetWindowLongPtrW returns the previous procedure; handle and pass_on forward every message
    // to it.
    _old_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, LONG_PTR(WndProc)));
    if (!_tooltip) {
        _tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                   WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, nullptr, nullptr);
        if (_tooltip) {
            SetWindowPos(_tooltip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    }
    // The styles are read once here, and the tool-window flag picks the small caption metrics
    // everywhere after.
    _style = DWORD(GetWindowLongW(window, GWL_STYLE));
    _ex_style = DWORD(GetWindowLongW(window, GWL_EXSTYLE));
    // The pin's window over the caption strip: placed by us, never activated or decorated.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = PinProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = PIN_CLASS;
        // A failed registration leaves the flag false, so the next Attach tries again.
        registered = RegisterClassW(&wc) != 0;
    }
    _pin = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, PIN_CLASS, u"ktw caption pin", WS_POPUP, 0, 0,
                           1, 1, window, nullptr, nullptr, nullptr);
    if (_pin) {
        // Messages that arrive before this line, such as those of creation, find no object in
        // PinProc and go to DefWindowProcW.
        SetWindowLongPtrW(_pin, GWLP_USERDATA, LONG_PTR(this));
    }
    return _old_proc != nullptr;
}

void CaptionButton::Detach() {
    if (!_window) {
        return;
    }
    if (_old_proc && IsWindow(_window) &&
        reinterpret_cast<WNDPROC>(GetWindowLongPtrW(_window, GWLP_WNDPROC)) == WndProc) {
        SetWindowLongPtrW(_window, GWLP_WNDPROC, LONG_PTR(_old_proc));
    }
    if (_tooltip) {
        for (auto it = _buttons.rbegin(); it != _buttons.rend(); ++it) {
            // The tools are removed before the tooltip window is destroyed.
            remove_tool(*it);
        }
        DestroyWindow(_tooltip);
        _tooltip = nullptr;
    }
    if (_pin) {
        // The link is cut before DestroyWindow, so PinProc sends the messages of the destruction
        // to DefWindowProcW.
        SetWindowLongPtrW(_pin, GWLP_USERDATA, 0);
        DestroyWindow(_pin);
        _pin = nullptr;
    }
    for (auto it = _buttons.rbegin(); it != _buttons.rend(); ++it) {
        // A button without a hot picture shares the normal handle, so that handle is deleted only
        // once.
        if (it->hot != it->normal) {
            DeleteObject(it->hot);
        }
        DeleteObject(it->normal);
    }
    _buttons.clear();
    if (attached == this) {
        attached = nullptr;
    }
    _window = nullptr;
}

RECT CaptionButton::slot(int index) const {
    RECT client{};
    GetWindowRect(_window, &client);  // the client area on X11
    // The caption is the window manager's: the strip its frame has above the client area.
    RECT frame = client;
    // If the call fails, frame stays equal to the window rectangle and the strip falls back to
    // SM_CYCAPTION.
    DwmGetWindowAttribute(_window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame);
    // Unframed (no window manager yet), the caption it would have.
    const int strip = frame.top < client.top ? client.top - frame.top : GetSystemMetrics(SM_CYCAPTION);
    const bool tool = (_ex_style & WS_EX_TOOLWINDOW) != 0;
    const int width = GetSystemMetrics(tool ? SM_CXSMSIZE : SM_CXSIZE);
    const int height = std::min(GetSystemMetrics(tool ? SM_CYSMSIZE : SM_CYSIZE), strip);
    // Example: right edge 1000, 3 standard buttons, index 0, width 26 and a 14-pixel picture give
    // n = 4 and left = 1000 - 78 - 14 = 908. With client.top 200, a 30-pixel strip and a height of
    // 22, top = 174 and bottom = 196.
    const int n = _standard_buttons + index + 1;
    RECT r;
    r.left = client.right - (n - 1) * width - _picture_width;
    r.right = r.left + width;
    // Centred in the strip, never above it.
    r.top = client.top - strip + (strip - height) / 2;
    r.bottom = r.top + height;
    return r;
}

void CaptionButton::load_pictures(HBITMAP* normal, HBITMAP* hot) const {
    const bool tool = (_ex_style & WS_EX_TOOLWINDOW) != 0;
    const int width = GetSystemMetrics(tool ? SM_CXSMSIZE : SM_CXSIZE);
    const int height = GetSystemMetrics(tool ? SM_CYSMSIZE : SM_CYSIZE);
    PictureIds ids = picture_ids(width, height);
    *normal = picture(_top_most ? ids.pinned_normal : ids.normal, width - 4, height - 4, _top_most, false);
    *hot = picture(_top_most ? ids.pinned_hot : ids.hot, width - 4, height - 4, _top_most, true);
}

void CaptionButton::AddPin() {
    HBITMAP normal = nullptr;
    HBITMAP hot = nullptr;
    load_pictures(&normal, &hot);
    AddButton(1, normal, hot);
}

bool CaptionButton::AddButton(int id, HBITMAP normal, HBITMAP hot) {
    for (const Button& button : _buttons) {
        // Returns false and deletes the given bitmaps when a button with id 1 already exists;
        // AddButton takes ownership of the bitmaps either way.
        if (button.id == 1) {
            if (hot && hot != normal) {
                DeleteObject(hot);
            }
            DeleteObject(normal);
            return false;
        }
    }
    if (!hot) {
        hot = normal;
    }
    const bool tool = (_ex_style & WS_EX_TOOLWINDOW) != 0;
    _button_width = GetSystemMetrics(tool ? SM_CXSMSIZE : SM_CXSIZE);
    _button_height = GetSystemMetrics(tool ? SM_CYSMSIZE : SM_CYSIZE);
    BITMAP info{};
    GetObjectW(normal, sizeof info, &info);
    // slot uses the picture's width to place the buttons left of the standard ones.
    _picture_width = info.bmWidth;
    Button button{id, normal, hot, RECT{}};
    _buttons.push_back(button);
    // relayout sizes the pin window before add_tool reads its client rectangle for the tool's
    // area.
    relayout();
    add_tool(_buttons.back());
    redraw();
    return true;
}

void CaptionButton::add_tool(const Button& button) {
    if (!_tooltip || !_pin) {
        return;
    }
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // TTF_SUBCLASS lets the tooltip watch the pin window's mouse messages itself.
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = _pin;
    tool.uId = UINT_PTR(button.id);
    GetClientRect(_pin, &tool.rect);
    tool.lpszText = MAKEINTRESOURCEW(IDS_PIN);
    SendMessageW(_tooltip, TTM_ADDTOOLW, 0, LPARAM(&tool));
}

void CaptionButton::remove_tool(const Button& button) {
    if (!_tooltip) {
        return;
    }
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = _pin;
    tool.uId = UINT_PTR(button.id);
    // TTM_POP hides a tooltip on show before its tool is deleted.
    SendMessageW(_tooltip, TTM_POP, 0, 0);
    SendMessageW(_tooltip, TTM_DELTOOLW, 0, LPARAM(&tool));
}

// Takes ownership of both bitmaps and deletes the old ones; the arguments come hot first. A null
// hot falls back to the normal picture.
void CaptionButton::SetButtonImages(HBITMAP hot, HBITMAP normal) {
    for (Button& button : _buttons) {
        if (button.id != 1) {
            continue;
        }
        remove_tool(button);
        add_tool(button);
        if (button.hot != button.normal) {
            DeleteObject(button.hot);
        }
        DeleteObject(button.normal);
        button.normal = normal;
        button.hot = hot ? hot : normal;
    }
    // With the hover reset, the next pointer move over the pin counts as entering it and repaints
    // the pin.
    _hover = -1;
    redraw();
}

// Regions and the pin's window follow the session window.
void CaptionButton::relayout() {
    for (size_t i = 0; i < _buttons.size(); ++i) {
        _buttons[i].region = slot(int(i));
    }
    if (_pin && !_buttons.empty()) {
        // Only the first button's region places the pin window; the other regions still serve hit
        // tests.
        const RECT& r = _buttons.front().region;
        // Shown with the window, and only where a caption can be: not in full screen, nor above the screen's
        // top (a window without a frame, or one whose frame is off the screen, has no caption to sit in).
        bool shown = IsWindowVisible(_window) && !IsIconic(_window) && !(_app && _app->full_screen) &&
                     r.top >= GetSystemMetrics(SM_YVIRTUALSCREEN);
        // Owned by the session window, it stays right above it in the stacking order: a window over the
        // session's caption is over the pin too.
        SetWindowPos(_pin, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | (shown ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
        if (_tooltip) {
            TOOLINFOW tool{};
            tool.cbSize = sizeof tool;
            tool.hwnd = _pin;
            tool.uId = UINT_PTR(_buttons.front().id);
            tool.rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
            // Keeps the tool's area equal to the pin's new size, in the pin's client coordinates.
            SendMessageW(_tooltip, TTM_NEWTOOLRECTW, 0, LPARAM(&tool));
        }
    }
}

void CaptionButton::redraw() {
    if (_pin) {
        InvalidateRect(_pin, nullptr, TRUE);
    }
}

void CaptionButton::paint_pin() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(_pin, &paint);
    if (!dc) {
        return;
    }
    RECT client;
    GetClientRect(_pin, &client);
    fill(dc, 0, 0, client.right, client.bottom, GetSysColor(COLOR_BTNFACE));
    if (!_buttons.empty()) {
        const Button& button = _buttons.front();
        // Drawn hot while the pointer is over the first button and no other button is held: _hover
        // 0 with _pressed -1 or 0 is hot.
        bool hot = _hover == 0 && (_pressed < 0 || _pressed == 0);
        HBITMAP bitmap = hot ? button.hot : button.normal;
        BITMAP info{};
        GetObjectW(bitmap, sizeof info, &info);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, bitmap);
        // Centred, the transparent colour left out.
        TransparentBlt(dc, (client.right - info.bmWidth) / 2, (client.bottom - info.bmHeight) / 2,
                       info.bmWidth, info.bmHeight, source, 0, 0, info.bmWidth, info.bmHeight,
                       TRANSPARENT_COLOUR);
        SelectObject(source, old);
        DeleteDC(source);
    }
    EndPaint(_pin, &paint);
}

// The regions come from window rectangles, so the point is in screen coordinates. A hit also takes
// the capture on the session window and records the press; a miss returns 0.
int CaptionButton::hit_test(POINT point) {
    for (size_t i = 0; i < _buttons.size(); ++i) {
        if (PtInRect(&_buttons[i].region, point)) {
            SetCapture(_window);
            _tracking = true;
            _pressed = int(i);
            return _buttons[i].id;
        }
    }
    return 0;
}

void CaptionButton::track_hover(POINT point) {
    int over = -1;
    for (size_t i = 0; i < _buttons.size(); ++i) {
        if (PtInRect(&_buttons[i].region, point)) {
            over = int(i);
            break;
        }
    }
    if (over == _hover) {
        return;
    }
    int old = _hover;
    _hover = over;
    // Repaints only on entering a button whose pictures differ, or on leaving one whose pictures
    // differ or which is held.
    bool repaint =
        (over >= 0 && _buttons[size_t(over)].hot != _buttons[size_t(over)].normal) ||
        (old >= 0 && (_buttons[size_t(old)].hot != _buttons[size_t(old)].normal || old == _pressed));
    if (repaint) {
        redraw();
    }
}

void CaptionButton::release(POINT point) {
    // A click counts only when the release falls inside the held button's region; _pressed is
    // cleared before MSG_BUTTON_CLICKED is sent, carrying the id and the screen point.
    if (_pressed >= 0 && size_t(_pressed) < _buttons.size() &&
        PtInRect(&_buttons[size_t(_pressed)].region, point)) {
        int id = _buttons[size_t(_pressed)].id;
        _pressed = -1;
        SendMessageW(_window, MSG_BUTTON_CLICKED, WPARAM(id), MAKELPARAM(point.x, point.y));
        redraw();
        return;
    }
    _pressed = -1;
}

LRESULT CaptionButton::pass_on(UINT message, WPARAM wparam, LPARAM lparam) {
    // Returns 0 when there is no previous procedure to forward to.
    if (!_window || !_old_proc) {
        return 0;
    }
    return CallWindowProcW(_old_proc, _window, message, wparam, lparam);
}

LRESULT CaptionButton::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY: {
            HWND window = _window;
            WNDPROC old = _old_proc;
            // The previous procedure is restored before the message is forwarded; the pin window
            // is owned by the session window, so Windows destroys it with it.
            SetWindowLongPtrW(window, GWLP_WNDPROC, LONG_PTR(old));
            if (_tooltip) {
                DestroyWindow(_tooltip);
                _tooltip = nullptr;
            }
            return CallWindowProcW(old, window, message, wparam, lparam);
        }
        case WM_MOVE:
        case WM_SIZE:
        case WM_SIZING:
        case WM_MOVING:
        case WM_WINDOWPOSCHANGED:
        case WM_NCCALCSIZE:  // the frame changed: the window manager's caption strip with it
        case WM_SHOWWINDOW:
        case WM_ACTIVATE:
        case WM_SETFOCUS: {
            // The message is forwarded first, so relayout reads the window's new place and frame.
            LRESULT result = pass_on(message, wparam, lparam);
            relayout();
            return result;
        }
        case WM_SYSCOLORCHANGE:
        case WM_WININICHANGE:
            redraw();
            return pass_on(message, wparam, lparam);
        case WM_NCPAINT:
        case WM_SETTEXT:
        case WM_NCACTIVATE: {
            // In full screen the pin is not repainted; the message is forwarded in both cases.
            if (_app && _app->full_screen) {
                return pass_on(message, wparam, lparam);
            }
            LRESULT result = pass_on(message, wparam, lparam);
            redraw();
            return result;
        }
        case WM_NCMOUSEMOVE:
            // While a press is tracked, the captured client-area moves drive the hover instead.
            if (!_tracking) {
                track_hover(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
            }
            return pass_on(message, wparam, lparam);
        case WM_MOUSEMOVE: {
            POINT point{0, 0};
            if (_tracking) {
                // Without a press tracked, a client-area move checks the screen point (0,0), which
                // normally lies in no region, so the hover clears.
                point = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
                ClientToScreen(_window, &point);
            }
            track_hover(point);
            return pass_on(message, wparam, lparam);
        }
        case WM_NCLBUTTONDOWN:
            // Becoming topmost also activates the window; leaving the topmost layer passes
            // SWP_NOACTIVATE.
            if (hit_test(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}) == 1) {
                _top_most = !_top_most;
                if (_top_most) {
                    SetWindowPos(_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
                } else {
                    SetWindowPos(_window, HWND_NOTOPMOST, 0, 0, 0, 0,
                                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
                }
                HBITMAP normal = nullptr;
                HBITMAP hot = nullptr;
                load_pictures(&normal, &hot);
                SetButtonImages(hot, normal);
            }
            return pass_on(message, wparam, lparam);
        case WM_NCLBUTTONDBLCLK: {
            POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            for (const Button& button : _buttons) {
                // A double click on a button is swallowed, so the caption's default double-click
                // action does not run.
                if (PtInRect(&button.region, point)) {
                    return 0;
                }
            }
            return pass_on(message, wparam, lparam);
        }
        case WM_LBUTTONUP: {
            if (!_tracking) {
                return pass_on(message, wparam, lparam);
            }
            // _tracking is cleared before ReleaseCapture, so the WM_CAPTURECHANGED that follows
            // leaves the state alone.
            _tracking = false;
            _hover = -1;
            ReleaseCapture();
            POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            ClientToScreen(_window, &point);
            release(point);
            // Forwarded as the caption release it stands for, with the point now in screen
            // coordinates.
            return pass_on(WM_NCLBUTTONUP, wparam, MAKELPARAM(point.x, point.y));
        }
        case WM_NCLBUTTONUP:
            release(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
            return pass_on(message, wparam, lparam);
        case WM_CAPTURECHANGED:
            // A capture taken away (another window, the window manager) ends the press: hover works again.
            if (_tracking && reinterpret_cast<HWND>(lparam) != _window) {
                _tracking = false;
                _pressed = -1;
                _hover = -1;
                redraw();
            }
            return pass_on(message, wparam, lparam);
        default:
            return pass_on(message, wparam, lparam);
    }
}

LRESULT CALLBACK CaptionButton::WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    CaptionButton* self = attached;
    // Messages for any window other than the attached one go to the default procedure.
    if (!self || self->_window != hwnd) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
}

// The pin's own window: its mouse messages become the caption's non-client messages (screen coordinates).
LRESULT CALLBACK CaptionButton::PinProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The object comes from the pin window's user data; null before Attach sets it and after
    // Detach clears it.
    auto* self = reinterpret_cast<CaptionButton*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->_window) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    auto to_screen = [&](LPARAM client) {
        POINT point{GET_X_LPARAM(client), GET_Y_LPARAM(client)};
        ClientToScreen(hwnd, &point);
        return MAKELPARAM(point.x, point.y);
    };
    switch (message) {
        case WM_PAINT:
            self->paint_pin();
            return 0;
        case WM_ERASEBKGND:
            // paint_pin fills the whole client area, so erasing is reported as done.
            return 1;
        case WM_MOUSEMOVE: {
            // A leave notice is sent only once per request, so the request is made again on every
            // move to keep WM_MOUSELEAVE coming.
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&track);
            return SendMessageW(self->_window, WM_NCMOUSEMOVE, HTCAPTION, to_screen(lparam));
        }
        case WM_MOUSELEAVE:
            // A point far outside every region, so track_hover clears the hover.
            return SendMessageW(self->_window, WM_NCMOUSEMOVE, HTNOWHERE, MAKELPARAM(-32768, -32768));
        case WM_LBUTTONDOWN: {
            // A click on the caption activates its window (Windows' mouse activation): raised and given the
            // keyboard, whatever the pin does. Asked after the pin's change of "above": a window manager puts
            // a window leaving that layer right under the window it still takes for the active one.
            const LRESULT result =
                SendMessageW(self->_window, WM_NCLBUTTONDOWN, HTCAPTION, to_screen(lparam));
            SetWindowPos(self->_window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetForegroundWindow(self->_window);
            return result;
        }
        case WM_LBUTTONDBLCLK:
            return SendMessageW(self->_window, WM_NCLBUTTONDBLCLK, HTCAPTION, to_screen(lparam));
        case WM_LBUTTONUP: {
            // The press's own grab brings the release here even though the session window took the capture:
            // it ends the press as the captured release would.
            if (self->_tracking) {
                LPARAM screen = to_screen(lparam);
                POINT point{GET_X_LPARAM(screen), GET_Y_LPARAM(screen)};
                ScreenToClient(self->_window, &point);
                // Turned from the pin's client coordinates into the session window's, because
                // handle's WM_LBUTTONUP expects client coordinates.
                return SendMessageW(self->_window, WM_LBUTTONUP, 0, MAKELPARAM(point.x, point.y));
            }
            return SendMessageW(self->_window, WM_NCLBUTTONUP, HTCAPTION, to_screen(lparam));
        }
        case WM_RBUTTONUP:
            // A right click on the caption: the session window's system menu at the pointer.
            return SendMessageW(self->_window, WM_NCRBUTTONUP, HTCAPTION, to_screen(lparam));
        case WM_MOUSEACTIVATE:
            // Clicks never activate the pin window itself; WM_LBUTTONDOWN raises and activates the
            // session window instead.
            return MA_NOACTIVATE;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

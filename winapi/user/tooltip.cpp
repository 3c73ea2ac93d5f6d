// Tooltips (tooltips_class32): tools are rectangles of windows; with TTF_SUBCLASS the tooltip watches the
// mouse messages of the tool's window and, once the pointer rests over a tool, shows its text in a small
// top-most window near the pointer. The window is override-redirect on X11, titled with the text.
#include "gdi/text_render.h"
#include "user/dialog_internal.h"
#include "user/window_internal.h"
#include "winapi/winuser_display.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace winapi_internal {
namespace {

// Timer id on the tooltip window; it counts the rest before showing.
constexpr UINT_PTR show_timer = 1;
// Milliseconds the pointer must stay over one tool before the tip shows.
constexpr UINT show_delay_ms = 400;
// TTM_ADDTOOLW returns FALSE once a tooltip holds this many tools.
constexpr size_t max_tools = 256;
// Pixels between the text and each edge of the tip window, used both for its size and for drawing.
constexpr int padding = 4;

// A tool is found again by its (hwnd, id) pair; rect is compared with points in the client
// coordinates of hwnd.
struct Tool {
    HWND hwnd;
    UINT_PTR id;
    UINT flags;
    RECT rect;
    std::u16string text;
};

// Per-tooltip state, kept in tips() under tips_lock(); hover is an index into tools, so it is
// reset whenever tools are erased.
struct TooltipState {
    std::vector<Tool> tools;
    int hover = -1;          // the tool under the pointer
    bool dismissed = false;  // a click hid the tip: not again until the pointer leaves the tool
    bool active = true;
};

// Allocated once and never deleted, so it stays usable while other statics are being destroyed.
std::mutex& tips_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Keyed by tooltip window. WM_CREATE makes the entry and WM_NCDESTROY removes it; operator[] in
// the message handlers makes an empty one for a window without one.
std::unordered_map<HWND, TooltipState>& tips() {
    static auto* m = new std::unordered_map<HWND, TooltipState>;
    return *m;
}

// The same font is used to measure the tip in show_tip and to draw it in paint_tip, so the text
// fits the window sized for it.
TextFont tip_font() {
    return text_font_for(u"", 9, false);
}

// The text is either nothing, a string resource loaded from hinst, or the given string copied and
// cut to 1024 characters.
std::u16string tool_text(const TOOLINFOW& info) {
    if (!info.lpszText) {
        return std::u16string();
    }
    if (IS_INTRESOURCE(info.lpszText)) {
        LPCWSTR text = nullptr;
        // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
        // returns its length, so the text is copied from there.
        int length = LoadStringW(info.hinst, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(info.lpszText)),
                                 reinterpret_cast<LPWSTR>(&text), 0);
        return length > 0 && text ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
    }
    std::u16string text(info.lpszText);
    return text.size() > 1024 ? text.substr(0, 1024) : text;
}

// The timer is killed as well, so a tip armed for a tool the pointer has left does not appear
// later.
void hide_tip(HWND tip) {
    KillTimer(tip, show_timer);
    if (IsWindowVisible(tip)) {
        ShowWindow(tip, SW_HIDE);
    }
}

// The text is copied under the lock and the lock is released before SetWindowTextW and
// SetWindowPos, which send messages to the tip window whose procedure takes the same lock.
void show_tip(HWND tip) {
    std::u16string text;
    {
        std::lock_guard<std::mutex> guard(tips_lock());
        auto it = tips().find(tip);
        if (it == tips().end() || it->second.hover < 0 || !it->second.active) {
            return;
        }
        text = it->second.tools[static_cast<size_t>(it->second.hover)].text;
    }
    // A tool without text never shows an empty tip.
    if (text.empty()) {
        return;
    }
    SIZE size = measure_text(text, tip_font());
    POINT at{};
    GetCursorPos(&at);
    SetWindowTextW(tip, text.c_str());
    // Placed 20 pixels below the pointer; HWND_TOPMOST sets WS_EX_TOPMOST and SWP_SHOWWINDOW shows
    // it without taking the activation.
    SetWindowPos(tip, HWND_TOPMOST, at.x, at.y + 20, size.cx + 2 * padding, size.cy + 2 * padding,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // set_window_pos repaints only on a resize or a show, so a new text of the same size would
    // otherwise keep the old picture.
    InvalidateRect(tip, nullptr, TRUE);
}

void paint_tip(HWND tip) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(tip, &paint);
    if (!dc) {
        return;
    }
    RECT client;
    GetClientRect(tip, &client);
    HBRUSH back = CreateSolidBrush(GetSysColor(COLOR_INFOBK));
    HBRUSH edge = CreateSolidBrush(RGB(118, 118, 118));
    FillRect(dc, &client, back);
    FrameRect(dc, &client, edge);
    DeleteObject(back);
    DeleteObject(edge);
    int length = GetWindowTextLengthW(tip);
    // One extra character for the terminator that GetWindowTextW writes; the string is then cut to
    // the count it returned.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    text.resize(static_cast<size_t>(std::max(GetWindowTextW(tip, &text[0], length + 1), 0)));
    RECT inner{padding, padding, client.right - padding, client.bottom - padding};
    draw_text(dc, inner, text, tip_font(), GetSysColor(COLOR_INFOTEXT), TEXT_LEFT, false, true);
    EndPaint(tip, &paint);
}

LRESULT CALLBACK tooltip_proc(HWND tip, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE: {
            std::lock_guard<std::mutex> guard(tips_lock());
            tips()[tip] = TooltipState{};
            return 0;
        }
        case TTM_ADDTOOLW: {
            auto* info = reinterpret_cast<const TOOLINFOW*>(lparam);
            // cbSize must cover every field before lParam; smaller structures are refused.
            if (!info || info->cbSize < offsetof(TOOLINFOW, lParam)) {
                return FALSE;
            }
            // The tool is built before taking the lock, because tool_text may call LoadStringW.
            Tool tool{info->hwnd, info->uId, info->uFlags, info->rect, tool_text(*info)};
            std::lock_guard<std::mutex> guard(tips_lock());
            TooltipState& state = tips()[tip];
            if (state.tools.size() >= max_tools) {
                return FALSE;
            }
            state.tools.push_back(std::move(tool));
            return TRUE;
        }
        case TTM_DELTOOLW:
        case TTM_NEWTOOLRECTW: {
            auto* info = reinterpret_cast<const TOOLINFOW*>(lparam);
            if (!info) {
                return 0;
            }
            std::lock_guard<std::mutex> guard(tips_lock());
            TooltipState& state = tips()[tip];
            // Only the first tool with the same window and id is changed or removed.
            for (size_t i = 0; i < state.tools.size(); ++i) {
                if (state.tools[i].hwnd == info->hwnd && state.tools[i].id == info->uId) {
                    if (message == TTM_NEWTOOLRECTW) {
                        state.tools[i].rect = info->rect;
                    } else {
                        state.tools.erase(state.tools.begin() + static_cast<ptrdiff_t>(i));
                        // Erasing shifts the indices after it, so the hovered index is cleared
                        // rather than left pointing at another tool.
                        state.hover = -1;
                    }
                    break;
                }
            }
            return 0;
        }
        case TTM_GETTOOLCOUNT: {
            std::lock_guard<std::mutex> guard(tips_lock());
            return static_cast<LRESULT>(tips()[tip].tools.size());
        }
        case TTM_ACTIVATE: {
            {
                std::lock_guard<std::mutex> guard(tips_lock());
                // While inactive, show_tip returns without showing, even when a timer fires.
                tips()[tip].active = wparam != 0;
            }
            if (!wparam) {
                hide_tip(tip);
            }
            return 0;
        }
        case TTM_POP:
            hide_tip(tip);
            return 0;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;  // a tip never takes the activation from the window it tells of
        case WM_TIMER:
            // The timer is one-shot: killed before showing, so the tip is not shown again every
            // 400 ms.
            if (wparam == show_timer) {
                KillTimer(tip, show_timer);
                show_tip(tip);
            }
            return 0;
        case WM_PAINT:
            paint_tip(tip);
            return 0;
        case WM_ERASEBKGND:
            // Nothing is erased here; paint_tip fills the whole client area itself.
            return 1;
        case WM_NCDESTROY: {
            std::lock_guard<std::mutex> guard(tips_lock());
            // The entry goes with the window, so tooltip_relay stops visiting it.
            tips().erase(tip);
            return DefWindowProcW(tip, message, wparam, lparam);
        }
        default:
            return DefWindowProcW(tip, message, wparam, lparam);
    }
}

}  // namespace

void register_tooltip_class() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = tooltip_proc;
    wc.lpszClassName = TOOLTIPS_CLASSW;
    // A second registration fails and the result is not checked.
    RegisterClassW(&wc);
}

// Watches the mouse messages given to it: a press hides the tips of the window, and a change of
// the tool under the pointer hides the tip and starts the show timer for the new tool, if any.
void tooltip_relay(const MSG& msg) {
    const bool client_move = msg.message == WM_MOUSEMOVE;
    const bool nc_move = msg.message == WM_NCMOUSEMOVE;
    const bool press = msg.message == WM_LBUTTONDOWN || msg.message == WM_RBUTTONDOWN ||
                       msg.message == WM_MBUTTONDOWN || msg.message == WM_NCLBUTTONDOWN;
    const bool leave = msg.message == WM_MOUSELEAVE;
    if (!client_move && !nc_move && !press && !leave) {
        return;
    }
    // WM_MOUSEMOVE and the button messages carry client coordinates; WM_NCMOUSEMOVE carries screen
    // coordinates, converted below.
    POINT point{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
    if (nc_move) {
        ScreenToClient(msg.hwnd, &point);
    }
    std::vector<HWND> to_hide;
    std::vector<HWND> to_arm;
    {
        std::lock_guard<std::mutex> guard(tips_lock());
        for (auto& entry : tips()) {
            TooltipState& state = entry.second;
            // The first subclassed tool of this window that contains the point; on WM_MOUSELEAVE
            // none does, so over stays -1.
            int over = -1;
            bool watching = false;
            for (size_t i = 0; i < state.tools.size(); ++i) {
                const Tool& tool = state.tools[i];
                if (!(tool.flags & TTF_SUBCLASS) || tool.hwnd != msg.hwnd) {
                    continue;
                }
                watching = true;
                if (!leave && over < 0 && PtInRect(&tool.rect, point)) {
                    over = static_cast<int>(i);
                }
            }
            // Tooltips with no TTF_SUBCLASS tool on this window are left as they are.
            if (!watching) {
                continue;
            }
            if (press) {
                state.dismissed = true;
                to_hide.push_back(entry.first);
            } else if (over != state.hover) {
                state.hover = over;
                state.dismissed = false;
                to_hide.push_back(entry.first);
                if (over >= 0) {
                    to_arm.push_back(entry.first);
                }
            }
        }
    }
    // Hidden and armed after the lock is released, because KillTimer, ShowWindow and SetTimer may
    // send messages to the tip window.
    for (HWND tip : to_hide) {
        hide_tip(tip);
    }
    for (HWND tip : to_arm) {
        // Setting a timer with the same id again restarts its 400 ms.
        SetTimer(tip, show_timer, show_delay_ms, nullptr);
    }
}

}  // namespace winapi_internal

// Dialogs: the program's templates and strings, dialog windows with their controls, the dialog's default
// handling of painting, clicks and keys.
#include "user/dialog_internal.h"
#include "user/window_internal.h"
#include "winapi/winuser_display.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace winapi_internal {
namespace {

int MulDiv(int value, int numerator, int denominator) {
    return static_cast<int>(int64_t{value} * numerator / denominator);
}

const char16_t* const dialog_class = u"#32770";
constexpr size_t max_template_bytes = 65536;
constexpr WORD max_items = 255;
constexpr size_t max_string_units = 4096;

struct ItemTemplate {
    DLGITEMTEMPLATE head{};
    std::u16string class_name;  // "Button", "Static" for the predefined atoms
    std::u16string text;
    WORD text_ordinal = 0;  // a picture static's resource, given as an ordinal in place of its text
};

struct ParsedTemplate {
    DLGTEMPLATE head{};
    std::u16string title;
    std::u16string face;
    WORD points = 8;
    std::vector<ItemTemplate> items;
};

// Reads the template with every length checked against `size`.
class TemplateReader {
public:
    TemplateReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    bool read(void* out, size_t count) {
        if (count > size_ - pos_) {
            return false;
        }
        std::memcpy(out, data_ + pos_, count);
        pos_ += count;
        return true;
    }
    bool word(WORD* out) { return read(out, sizeof *out); }
    bool align4() {
        size_t next = (pos_ + 3) & ~size_t{3};
        if (next > size_) {
            return false;
        }
        pos_ = next;
        return true;
    }
    bool string(std::u16string* out) {
        out->clear();
        for (;;) {
            WORD unit;
            if (!word(&unit) || out->size() > max_string_units) {
                return false;
            }
            if (!unit) {
                return true;
            }
            out->push_back(static_cast<char16_t>(unit));
        }
    }
    // A string, or 0xFFFF and an ordinal (returned in *ordinal, the string empty).
    bool string_or_ordinal(std::u16string* out, WORD* ordinal) {
        WORD first;
        *ordinal = 0;
        if (!word(&first)) {
            return false;
        }
        if (first == 0xFFFF) {
            out->clear();
            return word(ordinal);
        }
        if (!first) {
            out->clear();
            return true;
        }
        pos_ -= 2;
        return string(out);
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
};

bool parse_template(const void* data, size_t size, ParsedTemplate* out) {
    TemplateReader reader(static_cast<const unsigned char*>(data), size);
    if (!reader.read(&out->head, sizeof out->head) || out->head.cdit > max_items) {
        return false;
    }
    std::u16string ignored;
    WORD ordinal;
    if (!reader.string_or_ordinal(&ignored, &ordinal) || !reader.string_or_ordinal(&ignored, &ordinal) ||
        !reader.string(&out->title)) {
        return false;
    }
    if (out->head.style & DS_SETFONT) {
        if (!reader.word(&out->points) || !reader.string(&out->face)) {
            return false;
        }
    }
    for (WORD i = 0; i < out->head.cdit; ++i) {
        ItemTemplate item;
        WORD class_atom;
        WORD text_id;
        WORD extra;
        if (!reader.align4() || !reader.read(&item.head, sizeof item.head) ||
            !reader.string_or_ordinal(&item.class_name, &class_atom) ||
            !reader.string_or_ordinal(&item.text, &text_id) || !reader.word(&extra)) {
            return false;
        }
        item.text_ordinal = text_id;
        std::vector<unsigned char> skipped(extra);
        if (extra && !reader.read(skipped.data(), extra)) {
            return false;
        }
        if (class_atom == 0x0080) {
            item.class_name = u"Button";
        } else if (class_atom == 0x0082) {
            item.class_name = u"Static";
        } else if (class_atom) {
            return false;  // edit, list box, scroll bar, combo box: not provided
        }
        out->items.push_back(std::move(item));
    }
    return true;
}

struct Resources {
    std::mutex lock;
    std::map<WORD, std::vector<unsigned char>> templates;
    std::map<UINT, std::u16string> strings;
};

Resources& resources() {
    static auto* r = new Resources;
    return *r;
}

struct DialogState {
    TextFont font;
    int base_x = 6;
    int base_y = 13;
    std::vector<HWND> controls;  // creation order
    HWND focus = nullptr;
    HWND pressed = nullptr;  // button held with the pointer
    bool pressed_inside = false;
    INT_PTR result = 0;
};

std::mutex& dialogs_lock() {
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_map<HWND, DialogState>& dialogs() {
    static auto* d = new std::unordered_map<HWND, DialogState>;
    return *d;
}

bool state_of(HWND dialog, DialogState* out) {
    std::lock_guard<std::mutex> guard(dialogs_lock());
    auto it = dialogs().find(dialog);
    if (it == dialogs().end()) {
        return false;
    }
    *out = it->second;
    return true;
}

template <typename F>
void update_state(HWND dialog, F change) {
    std::lock_guard<std::mutex> guard(dialogs_lock());
    auto it = dialogs().find(dialog);
    if (it != dialogs().end()) {
        change(it->second);
    }
}

RECT control_rect(HWND control) {
    std::shared_ptr<WindowRecord> window = find_window(control);
    if (!window) {
        return RECT{};
    }
    std::lock_guard<std::mutex> guard(window_lock());
    return window->rect;
}

bool usable(HWND control) {
    LONG style = GetWindowLongW(control, GWL_STYLE);
    return (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

HWND default_button(const DialogState& state) {
    for (HWND control : state.controls) {
        if (is_push_button(control) &&
            (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            return control;
        }
    }
    return nullptr;
}

HWND control_at(const DialogState& state, POINT point) {
    for (auto it = state.controls.rbegin(); it != state.controls.rend(); ++it) {
        RECT r = control_rect(*it);
        if (is_push_button(*it) && usable(*it) && PtInRect(&r, point)) {
            return *it;
        }
    }
    return nullptr;
}

void click(HWND dialog, HWND control) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
}

void command(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (control && !usable(control) && is_button(control)) {
        return;  // a hidden or disabled button is not clicked by its key either
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

void set_focus_control(HWND dialog, HWND control) {
    update_state(dialog, [&](DialogState& s) { s.focus = control; });
    InvalidateRect(dialog, nullptr, FALSE);
}

// Tab, Enter, Escape and Space; true when the key was the dialog's.
bool dialog_key(HWND dialog, WPARAM key) {
    DialogState state;
    if (!state_of(dialog, &state)) {
        return false;
    }
    switch (key) {
        case VK_TAB: {
            std::vector<HWND> stops;
            for (HWND control : state.controls) {
                if (usable(control) && (GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP)) {
                    stops.push_back(control);
                }
            }
            if (stops.empty()) {
                return true;
            }
            auto it = std::find(stops.begin(), stops.end(), state.focus);
            bool back = GetKeyState(VK_SHIFT) & 0x8000;
            size_t index = it == stops.end() ? 0
                           : back            ? (it - stops.begin() + stops.size() - 1) % stops.size()
                                             : (it - stops.begin() + 1) % stops.size();
            set_focus_control(dialog, stops[index]);
            return true;
        }
        case VK_RETURN: {
            if (state.focus && is_push_button(state.focus) && usable(state.focus)) {
                click(dialog, state.focus);
                return true;
            }
            LRESULT id = SendMessageW(dialog, DM_GETDEFID, 0, 0);
            command(dialog, HIWORD(id) == DC_HASDEFID ? LOWORD(id) : IDOK);
            return true;
        }
        case VK_ESCAPE:
            command(dialog, IDCANCEL);
            return true;
        case VK_SPACE:
            if (state.focus && is_push_button(state.focus) && usable(state.focus)) {
                click(dialog, state.focus);
            }
            return true;
        default:
            return false;
    }
}

void paint_dialog(HWND dialog) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(dialog, &paint);
    if (!dc) {
        return;
    }
    DialogState state;
    if (state_of(dialog, &state)) {
        HWND fallback_default = default_button(state);
        LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        HWND def_button = HIWORD(def) == DC_HASDEFID ? GetDlgItem(dialog, LOWORD(def)) : fallback_default;
        for (HWND control : state.controls) {
            if (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) {
                paint_control(dc, dialog, control, state.font,
                              control == state.pressed && state.pressed_inside, control == state.focus,
                              control == def_button);
            }
        }
    }
    EndPaint(dialog, &paint);
}

LRESULT default_dialog_message(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_ERASEBKGND: {
            HBRUSH brush =
                reinterpret_cast<HBRUSH>(SendMessageW(dialog, WM_CTLCOLORDLG, wparam, LPARAM(dialog)));
            RECT client;
            GetClientRect(dialog, &client);
            HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
            FillRect(reinterpret_cast<HDC>(wparam), &client, brush ? brush : face);
            DeleteObject(face);
            return 1;
        }
        case WM_PAINT:
            paint_dialog(dialog);
            return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK: {
            DialogState state;
            if (!state_of(dialog, &state)) {
                return 0;
            }
            POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            if (HWND control = control_at(state, point)) {
                update_state(dialog, [&](DialogState& s) {
                    s.pressed = control;
                    s.pressed_inside = true;
                    s.focus = control;
                });
                SetCapture(dialog);
                InvalidateRect(dialog, nullptr, FALSE);
            }
            return 0;
        }
        case WM_MOUSEMOVE: {
            DialogState state;
            if (state_of(dialog, &state) && state.pressed) {
                RECT r = control_rect(state.pressed);
                bool inside = PtInRect(&r, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}) != FALSE;
                if (inside != state.pressed_inside) {
                    update_state(dialog, [&](DialogState& s) { s.pressed_inside = inside; });
                    InvalidateRect(dialog, nullptr, FALSE);
                }
            }
            return 0;
        }
        case WM_LBUTTONUP: {
            DialogState state;
            if (!state_of(dialog, &state) || !state.pressed) {
                return 0;
            }
            RECT r = control_rect(state.pressed);
            bool inside = PtInRect(&r, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}) != FALSE;
            update_state(dialog, [&](DialogState& s) { s.pressed = nullptr; });
            if (GetCapture() == dialog) {
                ReleaseCapture();
            }
            InvalidateRect(dialog, nullptr, FALSE);
            if (inside) {
                click(dialog, state.pressed);
            }
            return 0;
        }
        case WM_CAPTURECHANGED:
            update_state(dialog, [&](DialogState& s) { s.pressed = nullptr; });
            InvalidateRect(dialog, nullptr, FALSE);
            return 0;
        case WM_KEYDOWN:
            return dialog_key(dialog, wparam) ? 0 : DefWindowProcW(dialog, message, wparam, lparam);
        case WM_CLOSE:
            command(dialog, IDCANCEL);
            return 0;
        case DM_GETDEFID: {
            DialogState state;
            HWND button = state_of(dialog, &state) ? default_button(state) : nullptr;
            return MAKELONG(button ? GetDlgCtrlID(button) : IDOK, DC_HASDEFID);
        }
        case WM_NCDESTROY: {
            std::lock_guard<std::mutex> guard(dialogs_lock());
            dialogs().erase(dialog);
            return DefWindowProcW(dialog, message, wparam, lparam);
        }
        default:
            return DefWindowProcW(dialog, message, wparam, lparam);
    }
}

LRESULT CALLBACK dialog_window_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    if (proc) {
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        INT_PTR answer = proc(dialog, message, wparam, lparam);
        if (answer) {
            switch (message) {
                case WM_CTLCOLORDLG:
                case WM_CTLCOLORSTATIC:
                case WM_CTLCOLORBTN:
                case WM_INITDIALOG:
                    return answer;
                default:
                    return IsWindow(dialog) ? GetWindowLongPtrW(dialog, DWLP_MSGRESULT) : 0;
            }
        }
        if (message == WM_CTLCOLORDLG || message == WM_CTLCOLORSTATIC || message == WM_CTLCOLORBTN) {
            return 0;
        }
    }
    if (!IsWindow(dialog)) {
        return 0;
    }
    return default_dialog_message(dialog, message, wparam, lparam);
}

// The dialog's base units: those Windows gives the dialog font at 96 dots per inch (6 x 13 pixels for 8
// points), so that a template lays out as designed whichever Linux face fontconfig picks for it.
void base_units(int points, int* x, int* y) {
    points = std::clamp(points, 1, 72);
    *x = std::max((points * 6 + 4) / 8, 1);
    *y = std::max((points * 13 + 4) / 8, 1);
}

HWND create_dialog(HINSTANCE instance, const ParsedTemplate& t, HWND owner, DLGPROC proc, LPARAM init) {
    register_system_classes();
    DialogState state;
    const int points = (t.head.style & DS_SETFONT) ? t.points : 8;
    state.font = text_font_for(t.face, points, false);
    base_units(points, &state.base_x, &state.base_y);
    auto px = [&](int v) { return MulDiv(v, state.base_x, 4); };
    auto py = [&](int v) { return MulDiv(v, state.base_y, 8); };
    POINT origin{0, 0};
    if (owner) {
        ClientToScreen(owner, &origin);
    }
    DWORD style = t.head.style & ~static_cast<DWORD>(WS_VISIBLE);
    HWND dialog = CreateWindowExW(t.head.dwExtendedStyle, dialog_class, t.title.c_str(), style,
                                  origin.x + px(t.head.x), origin.y + py(t.head.y), px(t.head.cx),
                                  py(t.head.cy), owner, nullptr, instance, nullptr);
    if (!dialog) {
        return nullptr;
    }
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    {
        std::lock_guard<std::mutex> guard(dialogs_lock());
        dialogs()[dialog] = state;
    }
    std::vector<HWND> controls;
    for (const ItemTemplate& item : t.items) {
        HWND control =
            CreateWindowExW(item.head.dwExtendedStyle, item.class_name.c_str(), item.text.c_str(),
                            (item.head.style | WS_CHILD) & ~static_cast<DWORD>(WS_VISIBLE), px(item.head.x),
                            py(item.head.y), px(item.head.cx), py(item.head.cy), dialog,
                            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(item.head.id)), instance, nullptr);
        if (!control) {
            DestroyWindow(dialog);
            return nullptr;
        }
        // A picture static named by its resource shows that bitmap or icon from the start.
        const DWORD kind = item.head.style & SS_TYPEMASK;
        if (item.text_ordinal && item.class_name == u"Static" && (kind == SS_BITMAP || kind == SS_ICON)) {
            HANDLE picture = LoadImageW(instance, MAKEINTRESOURCEW(item.text_ordinal),
                                        kind == SS_BITMAP ? IMAGE_BITMAP : IMAGE_ICON, 0, 0, LR_SHARED);
            if (picture) {
                SendMessageW(control, kind == SS_BITMAP ? STM_SETIMAGE : STM_SETICON,
                             kind == SS_BITMAP ? IMAGE_BITMAP : reinterpret_cast<WPARAM>(picture),
                             reinterpret_cast<LPARAM>(picture));
            }
        }
        if (item.head.style & WS_VISIBLE) {
            SetWindowLongW(control, GWL_STYLE, GetWindowLongW(control, GWL_STYLE) | WS_VISIBLE);
        }
        controls.push_back(control);
    }
    HWND first_stop = nullptr;
    for (HWND control : controls) {
        if (!first_stop && usable(control) && (GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP)) {
            first_stop = control;
        }
    }
    update_state(dialog, [&](DialogState& s) { s.controls = controls; });
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_stop), init) && IsWindow(dialog)) {
        set_focus_control(dialog, first_stop);
    }
    if (!IsWindow(dialog)) {
        return nullptr;
    }
    if (t.head.style & WS_VISIBLE) {
        ShowWindow(dialog, SW_SHOWNORMAL);
    }
    return dialog;
}

}  // namespace

void register_dialog_class() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = dialog_window_proc;
    wc.cbWndExtra = DWLP_USER + sizeof(LONG_PTR);
    wc.lpszClassName = dialog_class;
    RegisterClassW(&wc);
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI KtwAddDialogTemplate(WORD id, const void* dialogTemplate, DWORD size) {
    ParsedTemplate parsed;
    if (!dialogTemplate || size > max_template_bytes || !parse_template(dialogTemplate, size, &parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* bytes = static_cast<const unsigned char*>(dialogTemplate);
    std::lock_guard<std::mutex> guard(resources().lock);
    resources().templates[id].assign(bytes, bytes + size);
    return TRUE;
}

BOOL WINAPI KtwAddString(UINT id, LPCWSTR text) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string value(text);
    if (value.size() > max_string_units) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(resources().lock);
    resources().strings[id] = std::move(value);
    return TRUE;
}

int WINAPI LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(resources().lock);
    auto it = resources().strings.find(id);
    if (it == resources().strings.end()) {
        SetLastError(ERROR_RESOURCE_NOT_FOUND);
        if (size > 0) {
            buffer[0] = 0;
        }
        return 0;
    }
    const std::u16string& text = it->second;
    if (size == 0) {
        // The map's nodes stay where they are: the pointer lasts while the entry is not replaced.
        *reinterpret_cast<const char16_t**>(buffer) = text.c_str();
        return static_cast<int>(text.size());
    }
    int count = std::min<int>(static_cast<int>(text.size()), size - 1);
    std::copy(text.begin(), text.begin() + count, buffer);
    buffer[count] = 0;
    return count;
}

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner,
                                       DLGPROC proc, LPARAM init) {
    ParsedTemplate parsed;
    // The caller's template in its own memory: its end is found while reading, as on Windows.
    if (!dialogTemplate || !parse_template(dialogTemplate, max_template_bytes, &parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_dialog(instance, parsed, owner, proc, init);
}

HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM init) {
    ParsedTemplate parsed;
    {
        std::lock_guard<std::mutex> guard(resources().lock);
        auto it = IS_INTRESOURCE(name)
                      ? resources().templates.find(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)))
                      : resources().templates.end();
        if (it == resources().templates.end()) {
            SetLastError(ERROR_RESOURCE_NOT_FOUND);
            return nullptr;
        }
        if (!parse_template(it->second.data(), it->second.size(), &parsed)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    return create_dialog(instance, parsed, owner, proc, init);
}

BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
    bool found = false;
    update_state(dialog, [&](DialogState& s) {
        s.result = result;
        found = true;
    });
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND dialog, int id) {
    DialogState state;
    if (state_of(dialog, &state)) {
        for (HWND control : state.controls) {
            if (IsWindow(control) && GetDlgCtrlID(control) == id) {
                return control;
            }
        }
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND control) {
    return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID));
}

BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        if (text && size > 0) {
            text[0] = 0;
        }
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, text, size));
}

LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageW(control, message, wParam, lParam) : 0;
}

BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect) {
    DialogState state;
    if (!rect || !state_of(dialog, &state)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    rect->left = MulDiv(rect->left, state.base_x, 4);
    rect->right = MulDiv(rect->right, state.base_x, 4);
    rect->top = MulDiv(rect->top, state.base_y, 8);
    rect->bottom = MulDiv(rect->bottom, state.base_y, 8);
    return TRUE;
}

BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG msg) {
    DialogState state;
    if (!msg || !msg->hwnd || !state_of(dialog, &state)) {
        return FALSE;
    }
    if (msg->hwnd != dialog && GetParent(msg->hwnd) != dialog) {
        return FALSE;
    }
    switch (msg->message) {
        case WM_KEYDOWN:
            if (dialog_key(dialog, msg->wParam)) {
                return TRUE;
            }
            break;
        case WM_KEYUP:
        case WM_CHAR:
            if (msg->wParam == VK_TAB || msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE ||
                msg->wParam == VK_SPACE || msg->wParam == '\r' || msg->wParam == '\t' ||
                msg->wParam == 0x1B || msg->wParam == ' ') {
                return TRUE;
            }
            break;
        default:
            break;
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

HWND WINAPI KtwGetDialogFocus(HWND dialog) {
    DialogState state;
    return state_of(dialog, &state) ? state.focus : nullptr;
}

DWORD WINAPI GetSysColor(int index) {
    switch (index) {
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        case COLOR_INFOBK:
            return RGB(255, 255, 225);
        case COLOR_WINDOWTEXT:
        case COLOR_BTNTEXT:
        case COLOR_INFOTEXT:
        default:
            return RGB(0, 0, 0);
    }
}

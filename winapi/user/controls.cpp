// The static and button controls of dialogs, and the registration of the layer's own window classes.
#include "gdi/text_render.h"
#include "user/cursor_internal.h"
#include "user/dialog_internal.h"
#include "user/window_internal.h"

#include <mutex>
#include <unordered_map>

namespace winapi_internal {

void register_dialog_class();
void register_tooltip_class();

namespace {

// The class names registered in register_system_classes and matched against a window's class by
// class_is, so both places use the same two names.
const char16_t* const static_class = u"Static";
const char16_t* const button_class = u"Button";

// Pictures of static controls (STM_SETIMAGE, STM_SETICON); not owned.
std::mutex& images_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_map<HWND, HANDLE>& images() {
    static auto* m = new std::unordered_map<HWND, HANDLE>;
    return *m;
}

// Returns nullptr for a control that never had a picture set.
HANDLE image_of(HWND control) {
    std::lock_guard<std::mutex> guard(images_lock());
    auto it = images().find(control);
    return it == images().end() ? nullptr : it->second;
}

// An unknown handle gives an empty RECT. The rectangle is copied under window_lock so that a
// concurrent move cannot be read half-written.
RECT rect_of(HWND control) {
    std::shared_ptr<WindowRecord> window = find_window(control);
    if (!window) {
        return RECT{};
    }
    std::lock_guard<std::mutex> guard(window_lock());
    return window->rect;
}

// The buffer gets one extra slot for the terminator GetWindowTextW writes, then shrinks to the
// count actually copied. For example, a length of 5 gives a 6-slot buffer, 5 characters are
// copied, and the result has 5. A negative length or count is treated as 0.
std::u16string text_of(HWND control) {
    int length = GetWindowTextLengthW(control);
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    int copied = GetWindowTextW(control, &text[0], static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(copied, 0)));
    return text;
}

// The control's area of its dialog needs drawing again.
void redraw_in_parent(HWND control) {
    HWND parent = GetParent(control);
    if (parent) {
        RECT r = rect_of(control);
        InvalidateRect(parent, &r, TRUE);
    }
}

// Controls never draw themselves. Each change that affects their look invalidates their area of
// the parent, and the dialog's painting draws them through paint_control.
LRESULT CALLBACK control_proc(HWND control, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        // The default procedure stores the text first, so the parent's repaint reads the new text.
        case WM_SETTEXT: {
            LRESULT done = DefWindowProcW(control, message, wparam, lparam);
            redraw_in_parent(control);
            return done;
        }
        case WM_PAINT:
            // Validating the control's own region stops WM_PAINT from repeating; the drawing
            // happens in the parent.
            ValidateRect(control, nullptr);
            redraw_in_parent(control);
            return 0;
        case WM_ERASEBKGND:
            // Returns 1 to report the background as erased, so nothing is cleared over what the
            // parent draws.
            return 1;
        case WM_SHOWWINDOW:
        case WM_WINDOWPOSCHANGED:
            redraw_in_parent(control);
            return DefWindowProcW(control, message, wparam, lparam);
        // STM_SETICON carries the handle in wparam and STM_SETIMAGE carries it in lparam.
        // operator[] yields nullptr for a control with no earlier picture, so the first call
        // returns null. The old picture is not destroyed here.
        case STM_SETIMAGE:
        case STM_SETICON: {
            HANDLE previous;
            {
                std::lock_guard<std::mutex> guard(images_lock());
                previous = images()[control];
                images()[control] = reinterpret_cast<HANDLE>(message == STM_SETICON ? wparam : lparam);
            }
            redraw_in_parent(control);
            return reinterpret_cast<LRESULT>(previous);
        }
        case STM_GETIMAGE:
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(image_of(control));
        // Sends the same BN_CLICKED notification a click does: control ID in the low word, code in
        // the high word, control handle in lparam.
        case BM_CLICK:
            SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), BN_CLICKED),
                         reinterpret_cast<LPARAM>(control));
            return 0;
        case BM_SETSTYLE:
            // Only the BS_TYPEMASK bits are replaced from wparam; every other style bit of the
            // control is kept.
            SetWindowLongW(control, GWL_STYLE,
                           static_cast<LONG>((GetWindowLongW(control, GWL_STYLE) & ~BS_TYPEMASK) |
                                             (wparam & BS_TYPEMASK)));
            redraw_in_parent(control);
            return 0;
        case WM_NCDESTROY: {
            // Drops the control's picture entry so the map does not keep destroyed controls.
            std::lock_guard<std::mutex> guard(images_lock());
            images().erase(control);
            return DefWindowProcW(control, message, wparam, lparam);
        }
        default:
            return DefWindowProcW(control, message, wparam, lparam);
    }
}

// Each call makes a temporary brush and deletes it after use.
void fill(HDC dc, const RECT& r, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void frame(HDC dc, const RECT& r, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FrameRect(dc, &r, brush);
    DeleteObject(brush);
}

// An icon at its own size in the control's top-left corner, blended by its alpha.
void paint_icon(HDC dc, const RECT& r, HANDLE image) {
    // Shared system cursors hold only a font glyph and an empty argb, so they and non-icons draw
    // nothing here.
    std::shared_ptr<CursorObject> icon = cursor_lookup(reinterpret_cast<HCURSOR>(image));
    if (!icon || !icon->icon || icon->picture.argb.empty()) {
        return;
    }
    const CursorPicture& picture = icon->picture;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = picture.width;
    // A negative height makes the DIB top-down, matching CursorPicture's row order, so the pixels
    // copy straight across.
    info.bmiHeader.biHeight = -picture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP pixels = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!pixels || !bits) {
        return;
    }
    std::copy(picture.argb.begin(), picture.argb.end(), static_cast<uint32_t*>(bits));  // premultiplied
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, pixels);
    // AC_SRC_ALPHA blending expects premultiplied pixels, which CursorPicture already holds.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // Source and destination are clipped to the control. For example, a 32x32 icon in a 20x40
    // control draws its left 20x32 pixels.
    AlphaBlend(dc, r.left, r.top, std::min<LONG>(picture.width, r.right - r.left),
               std::min<LONG>(picture.height, r.bottom - r.top), memory, 0, 0,
               std::min<LONG>(picture.width, r.right - r.left),
               std::min<LONG>(picture.height, r.bottom - r.top), blend);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(pixels);
}

void paint_picture(HDC dc, const RECT& r, HANDLE image) {
    BITMAP info{};
    // Only a bitmap fills a BITMAP completely through GetObjectW; any other handle is tried as an
    // icon.
    if (!image || GetObjectW(image, sizeof info, &info) != sizeof info) {
        paint_icon(dc, r, image);  // or a missing picture, which draws nothing
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, image);
    // Copies the bitmap unscaled from the control's top-left, clipped to the control like icons.
    BitBlt(dc, r.left, r.top, std::min<LONG>(info.bmWidth, r.right - r.left),
           std::min<LONG>(info.bmHeight, r.bottom - r.top), memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
}

// The rectangle and frame kinds ignore the text. SS_BITMAP and SS_ICON draw the stored picture.
// Every other kind draws text over a background brush from the dialog.
void paint_static(HDC dc, HWND dialog, HWND control, const RECT& r, LONG style, const TextFont& font) {
    switch (style & SS_TYPEMASK) {
        case SS_WHITERECT:
            fill(dc, r, RGB(255, 255, 255));
            return;
        case SS_BLACKRECT:
            fill(dc, r, RGB(0, 0, 0));
            return;
        case SS_GRAYRECT:
            fill(dc, r, RGB(128, 128, 128));
            return;
        case SS_BLACKFRAME:
            frame(dc, r, RGB(0, 0, 0));
            return;
        case SS_BITMAP:
        case SS_ICON:
            paint_picture(dc, r, image_of(control));
            return;
        default:
            break;
    }
    // The text colour is set before WM_CTLCOLORSTATIC is sent so the dialog's handler can override
    // it. A null brush falls back to the button-face colour.
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
        dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    if (brush) {
        FillRect(dc, &r, brush);
    } else {
        fill(dc, r, GetSysColor(COLOR_BTNFACE));
    }
    // Reads back whatever text colour the handler left: SetTextColor returns the previous colour,
    // which is then restored.
    COLORREF color = SetTextColor(dc, 0);
    SetTextColor(dc, color);
    // Only SS_RIGHT and SS_CENTER change the alignment; every other text kind is left-aligned.
    TextAlign align = (style & SS_TYPEMASK) == SS_RIGHT    ? TEXT_RIGHT
                      : (style & SS_TYPEMASK) == SS_CENTER ? TEXT_CENTER
                                                           : TEXT_LEFT;
    // The left-aligned kinds that do not wrap keep their text on one line, cut at the control's edge.
    const bool wrap = (style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP && (style & SS_TYPEMASK) != SS_SIMPLE;
    // The last argument passes whether SS_CENTERIMAGE is set in the style.
    draw_text(dc, r, text_of(control), font, color, align, wrap, (style & SS_CENTERIMAGE) != 0);
}

// The fill is light blue when pressed and grey otherwise. The border is blue for the default or
// focused button and grey otherwise. A focused button gets a second blue frame one pixel inside.
// The text is centred and never wrapped.
void paint_button(HDC dc, HWND control, const RECT& r, const TextFont& font, bool pressed, bool focused,
                  bool default_button) {
    fill(dc, r, pressed ? RGB(204, 228, 247) : RGB(225, 225, 225));
    frame(dc, r, default_button || focused ? RGB(0, 120, 215) : RGB(173, 173, 173));
    if (focused) {
        RECT inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
        frame(dc, inner, RGB(0, 120, 215));
    }
    draw_text(dc, r, text_of(control), font, GetSysColor(COLOR_BTNTEXT), TEXT_CENTER, false, true);
}

// False for an unknown handle or a window record without a class.
bool class_is(HWND control, const char16_t* name) {
    std::shared_ptr<WindowRecord> window = find_window(control);
    return window && window->window_class && window->window_class->name == name;
}

}  // namespace

bool is_button(HWND control) {
    return class_is(control, button_class);
}

// Counts only the two push-button types; other button types such as check boxes give false.
bool is_push_button(HWND control) {
    if (!is_button(control)) {
        return false;
    }
    LONG type = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// Controls of classes other than Button and Static draw nothing. The style is used only by the
// static painter.
void paint_control(HDC dc, HWND dialog, HWND control, const TextFont& font, bool pressed, bool focused,
                   bool default_button) {
    RECT r = rect_of(control);
    LONG style = GetWindowLongW(control, GWL_STYLE);
    if (is_button(control)) {
        paint_button(dc, control, r, font, pressed, focused, default_button);
    } else if (class_is(control, static_class)) {
        paint_static(dc, dialog, control, r, style, font);
    }
}

// Runs once per process. Both classes share control_proc, so the same WNDCLASSW is registered
// twice with only the name changed.
void register_system_classes() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = control_proc;
        wc.lpszClassName = static_class;
        RegisterClassW(&wc);
        wc.lpszClassName = button_class;
        RegisterClassW(&wc);
        register_dialog_class();
        register_tooltip_class();
    });
}

}  // namespace winapi_internal

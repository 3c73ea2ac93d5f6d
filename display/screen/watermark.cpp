/*
 * Turns a binary settings block into a watermark picture: ParseSettings decodes colour,
 * transparency, outline, slope and flags, ComposeText joins the enabled text items, and Draw
 * renders them with cairo and pango into a premultiplied 32-bit bitmap, either centred once or
 * tiled. The single WaterMark from instance() keeps the settings under a lock. Create, which needs
 * settings saved first, makes a hidden layered pop-up owned by the session window. UpdateWaterMark
 * draws into a fresh memory DC, swaps it in under the lock, hands it to WatermarkLayer, then frees
 * the old one. In window mode the pop-up shows the picture with per-pixel alpha and follows its
 * owner.
 */
#include "display/screen/watermark.h"

#include "display/screen/application_layers.h"
#include "platform/session_block.h"
#include "runtime/log.h"
#include "runtime/stringconv.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char16_t* const WATERMARK_CLASS = u"waterMark_wclass";
const UINT_PTR TID_REDRAW = 100;
// Sixty seconds between timer redraws, so the time item of the text is rebuilt about once a
// minute.
const UINT REDRAW_MS = 60000;
// ParseSettings and ScaledFontSize both clamp sizes into 30..150, and Draw's tiling gap shrinks to
// zero at 150.
const int MIN_FONT = 30;
const int MAX_FONT = 150;

// Settings block layout.
enum : size_t {
    // Numbers are 4-byte little-endian fields at these offsets, read with u32_at.
    SETTINGS = 0,
    TYPE_FACE = 4,
    BOARD = 8,
    TRAN = 12,
    BOARD_TRAN = 16,
    SLOPE = 20,
    COLOR = 24,
    // Each text field's room bounds its read, and each field ends where the next begins: 24 + 7 =
    // 31 is the outline colour, 31 + 7 = 38 the content, 38 + 151 = 189 the user name.
    COLOR_ROOM = 7,
    BOARD_COLOR = 31,
    CONTENT = 38,
    CONTENT_ROOM = 151,
    USER_NAME = 189,
    USER_NAME_ROOM = 131,
};

// font_family takes the first of these, in this order, that fontconfig lists.
const char* const FONT_PREFERENCES[] = {"Times New Roman", "Courier", "Tahoma",  "宋体",   "华文中宋", "楷体",
                                        "华文楷体",        "隶书",    "Cambria", "Calibri"};

// Assembles the value little-endian whatever the host's byte order: the bytes 1, 0, 0, 0 give 1.
uint32_t u32_at(const ParentBlocks::Watermark& block, size_t offset) {
    return uint32_t(block[offset]) | uint32_t(block[offset + 1]) << 8 | uint32_t(block[offset + 2]) << 16 |
           uint32_t(block[offset + 3]) << 24;
}

// A text field, up to its terminator or the end of its room.
std::string text_at(const ParentBlocks::Watermark& block, size_t offset, size_t room) {
    // strnlen stops at the first zero or at the room's end, so a field without a terminator still
    // ends at its room.
    const char* start = reinterpret_cast<const char*>(block.data() + offset);
    return std::string(start, strnlen(start, room));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The pair of hexadecimal digits at `at`; 0 when either is not one.
uint8_t hex_pair(const std::string& text, size_t at) {
    // A missing character counts as no digit, so "12" yields 0x12 for the first pair and 0 for the
    // two after it.
    int high = at < text.size() ? hex_digit(text[at]) : -1;
    int low = at + 1 < text.size() ? hex_digit(text[at + 1]) : -1;
    // One bad digit zeroes the whole pair: "fg" gives 0, not 0xF0.
    return high < 0 || low < 0 ? 0 : uint8_t(high * 16 + low);
}

uint8_t percent_alpha(uint32_t percent) {
    // Truncates the percentage times 2.55: 100 gives 254, because 100 × 2.55 is just under 255 in
    // binary floating point, and 50 gives 127.
    return uint8_t(uint64_t(double(percent) * 2.55));
}

std::u16string wide_of_ansi(const std::string& text) {
    // Both an empty text and a failed conversion give an empty result, which ComposeText then
    // leaves out.
    if (text.empty()) {
        return std::u16string();
    }
    WCHAR* wide = AnsiToWide(text.c_str());
    if (!wide) {
        return std::u16string();
    }
    std::u16string out(wide);
    // The converted buffer is freed here with HeapFree on the process heap once it has been
    // copied.
    HeapFree(GetProcessHeap(), 0, wide);
    return out;
}

std::string utf8_of(const std::u16string& text) {
    WCHAR* copy = const_cast<WCHAR*>(text.c_str());
    // A null result gives an empty string; otherwise the bytes are copied and freed on the process
    // heap.
    char* bytes = WideToUtf8(copy);
    if (!bytes) {
        return std::string();
    }
    std::string out(bytes);
    HeapFree(GetProcessHeap(), 0, bytes);
    return out;
}

// The first family of the preference list that fontconfig has; sans-serif (whose fallback covers Chinese)
// when none is installed, as on most Linux systems.
const std::string& font_family() {
    // The search runs once, at the first call, and its result is kept in a function-local static,
    // so fonts installed later are not seen.
    static const std::string family = [] {
        for (const char* name : FONT_PREFERENCES) {
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
            FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
            FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
            // A family counts as present when fontconfig lists at least one font for it. The
            // pattern, object set and font set are all freed before that answer is used.
            bool found = fonts && fonts->nfont > 0;
            if (fonts) {
                FcFontSetDestroy(fonts);
            }
            FcObjectSetDestroy(objects);
            FcPatternDestroy(pattern);
            if (found) {
                return std::string(name);
            }
        }
        return std::string("sans-serif");
    }();
    return family;
}

void session_debug_print(const char* format, ...) {
    // The stack buffer caps the message at 1023 characters; vsnprintf cuts anything longer, and
    // the prefix is added before output.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA((std::string("[KTWSession] ") + text).c_str());
}

}  // namespace

WaterMark& WaterMark::instance() {
    // Created on first use and never deleted, so the one shared object stays valid even during
    // static destruction.
    static WaterMark* watermark = new WaterMark;
    return *watermark;
}

void WaterMark::SaveWaterMarkSettingInfo(const ParentBlocks::Watermark* block) {
    // A null block is logged and leaves the earlier settings in place.
    if (!block) {
        LOG_ERROR("parameter of water mark setting info is null");
        return;
    }
    // Create, compose, UpdateWaterMark and WriteWaterMarkSettingInfo2File copy the settings under
    // this same lock.
    Lock guard(_lock);
    _settings = *block;
    _has_settings = true;
}

WaterMark::Decoded WaterMark::ParseSettings(const ParentBlocks::Watermark& block) {
    Decoded d;
    // Only the low byte of the type face is read before the clamp: 10 becomes 30 and 200 becomes
    // 150.
    d.font_size = std::clamp<int>(block[TYPE_FACE], MIN_FONT, MAX_FONT);
    // The slope is negated, so 30 becomes -30. Draw passes it to cairo_rotate, where with y
    // pointing down a negative angle turns the text counter-clockwise, rising to the right.
    d.rotation = -int32_t(u32_at(block, SLOPE));
    std::string color = text_at(block, COLOR, COLOR_ROOM);
    d.red = hex_pair(color, 0);
    d.green = hex_pair(color, 2);
    d.blue = hex_pair(color, 4);
    d.alpha = percent_alpha(u32_at(block, TRAN));
    // Only the low byte of the settings carries flags. It selects the shown items, and its TILED
    // bit chooses tiling.
    d.shown = block[SETTINGS];
    d.tiled = (d.shown & TILED) != 0;
    std::string outline = text_at(block, BOARD_COLOR, COLOR_ROOM);
    d.outline_red = hex_pair(outline, 0);
    d.outline_green = hex_pair(outline, 2);
    d.outline_blue = hex_pair(outline, 4);
    d.outline_alpha = percent_alpha(u32_at(block, BOARD_TRAN));
    // An outline width of 0 means Draw strokes no outline.
    d.outline_width = u32_at(block, BOARD);
    return d;
}

std::u16string WaterMark::ComposeText(uint8_t shown, const std::string& user, const std::string& ip,
                                      const std::string& mac, const std::string& time,
                                      const std::string& content) {
    const struct {
        bool on;
        const std::string& text;
    } items[] = {{(shown & SHOW_USER) != 0, user},
                 {(shown & SHOW_IP) != 0, ip},
                 {(shown & SHOW_MAC) != 0, mac},
                 {(shown & SHOW_TIME) != 0, time},
                 {true, content}};
    std::u16string text;
    // Items go in this fixed order with the content last and always on. A disabled item, or one
    // empty after conversion, is skipped, so no separator leads, trails or doubles.
    for (const auto& item : items) {
        if (!item.on) {
            continue;
        }
        std::u16string wide = wide_of_ansi(item.text);
        if (wide.empty()) {
            continue;
        }
        if (!text.empty()) {
            // Each item goes on its own line, and Draw centres each line.
            text += u" \n ";
        }
        text += wide;
    }
    // The text is capped at 511 UTF-16 units.
    if (text.size() > 511) {
        text.resize(511);
    }
    return text;
}

int WaterMark::ScaledFontSize(int width, int height, int screen_width, int screen_height,
                              uint32_t type_face) {
    // A zero or negative screen size returns the least size before any division.
    if (screen_width <= 0 || screen_height <= 0) {
        return MIN_FONT;
    }
    // The smaller ratio wins: a 800 × 600 window on a 1920 × 1080 screen gives min(0.556, 0.417),
    // and with a type face of 100 that makes 41.
    float scale = std::min(float(height) / float(screen_height), float(width) / float(screen_width));
    // A negative product is floored at 0 before the conversions and the clamp.
    int size = int(uint8_t(uint32_t(std::max(0.0f, scale * float(type_face)))));
    // Raised to the least size, and never past the largest: larger sizes made the tiling gaps negative.
    return std::clamp(size, MIN_FONT, MAX_FONT);
}

void WaterMark::Draw(uint32_t* pixels, int width, int height, int stride_bytes, const Decoded& s,
                     int font_size, const std::u16string& text) {
    // The surface draws straight into the caller's pixels, whose rows are stride_bytes apart.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, height, stride_bytes);
    cairo_t* cr = cairo_create(surface);
    // Clearing first leaves every pixel zero, so nothing of an earlier picture survives and an
    // empty text leaves the buffer all zero.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Translating, rotating and translating back turns the drawing about the area's centre rather
    // than about its top-left corner.
    cairo_translate(cr, width / 2, height / 2);
    cairo_rotate(cr, s.rotation * M_PI / 180.0);
    cairo_translate(cr, -(width / 2), -(height / 2));

    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, font_family().c_str());
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    // The absolute size is in device units, so font_size is in pixels, scaled to pango units.
    pango_font_description_set_absolute_size(font, font_size * double(PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    std::string bytes = utf8_of(text);
    pango_layout_set_text(layout, bytes.c_str(), int(bytes.size()));
    // Centring works within the layout width set below: the client width when untiled, the text's
    // own width when tiled.
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);

    // Fills the text in the main colour, then, when an outline width is set, strokes the same
    // glyph outlines from the same point in the outline colour, with a line width of at most 64.
    auto draw_at = [&](double x, double y) {
        cairo_move_to(cr, x, y);
        cairo_set_source_rgba(cr, s.red / 255.0, s.green / 255.0, s.blue / 255.0, s.alpha / 255.0);
        pango_cairo_show_layout(cr, layout);
        if (s.outline_width > 0) {
            cairo_move_to(cr, x, y);
            pango_cairo_layout_path(cr, layout);
            cairo_set_line_width(cr, std::min<uint32_t>(s.outline_width, 64));
            cairo_set_source_rgba(cr, s.outline_red / 255.0, s.outline_green / 255.0, s.outline_blue / 255.0,
                                  s.outline_alpha / 255.0);
            cairo_stroke(cr);
        }
    };

    int text_width = 0;
    int text_height = 0;
    // This is measured before any width is set, so text_width is the natural width of the longest
    // line.
    pango_layout_get_pixel_size(layout, &text_width, &text_height);
    if (!s.tiled) {
        // Centred both ways in the client area.
        pango_layout_set_width(layout, width * PANGO_SCALE);
        // With x at 0 and the full width, each line is centred across the area, and y puts the
        // block's middle at the rotation centre.
        draw_at(0, (height - text_height) / 2.0);
    } else {
        pango_layout_set_width(layout, text_width * PANGO_SCALE);
        // The client area's corners in the rotated coordinates: the tiles cover all of it.
        double xs[4] = {0, double(width), double(width), 0};
        double ys[4] = {0, 0, double(height), double(height)};
        int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
        for (int i = 0; i < 4; ++i) {
            // Maps each device corner into the rotated user space. The box around the four mapped
            // corners is what the tiles must cover.
            cairo_device_to_user(cr, &xs[i], &ys[i]);
            int x = int(xs[i]);
            int y = int(ys[i]);
            min_x = i ? std::min(min_x, x) : x;
            min_y = i ? std::min(min_y, y) : y;
            max_x = i ? std::max(max_x, x) : x;
            max_y = i ? std::max(max_y, y) : y;
        }
        int x0 = std::min(0, min_x);
        int y0 = std::min(0, min_y);
        int x1 = std::max(max_x - x0, width);
        int y1 = std::max(max_y - y0, height);
        // Gaps shrink as the font grows: size 30 gives k = 0.8 and gaps of 64 × 48, while 150
        // gives no gap at all.
        double k = 1.0 - double(font_size) / MAX_FONT;
        int gap_x = int(80 * k);
        int gap_y = int(60 * k);
        // Every step at least a pixel: an empty text or a large font must not stop the loop.
        int step_x = std::max(text_width + gap_x, 1);
        int step_y = std::max(text_height + gap_y, 1);
        for (int y = y0; y < y1; y += step_y) {
            for (int x = x0; x < x1; x += step_x) {
                draw_at(x, y);
            }
        }
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    // Flushing before the surface is destroyed makes sure all drawing has reached the caller's
    // pixels.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

bool WaterMark::UseWatermarkLayer() {
    uint32_t graphic = SessionBlock::graphic_type();
    // Graphic types 0, 1 and 3 use the layer; any other type gives the watermark its own window.
    if (graphic != 0 && graphic != 1 && graphic != 3) {
        return false;
    }
    DWORD disabled = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        DWORD size = sizeof disabled;
        if (RegQueryValueExW(key, u"DisableWatermarkLayer", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&disabled), &size) != ERROR_SUCCESS) {
            disabled = 0;
        }
        RegCloseKey(key);
    }
    // With no key or no value, disabled stays 0 and the layer is used; any nonzero DWORD turns the
    // layer off.
    return disabled == 0;
}

bool WaterMark::Create(HWND owner) {
    ParentBlocks::Watermark settings;
    {
        Lock guard(_lock);
        // The settings are copied out, so parsing works on a stable snapshot without holding the
        // lock.
        settings = _settings;
    }
    // Without the SHOW_ON flag in the low settings byte, nothing is created and the call returns
    // false.
    if (!(settings[SETTINGS] & SHOW_ON)) {
        LOG_INFO("the water mark isn't enable.");
        return false;
    }
    // A second Create without a Destroy in between is refused.
    if (_created) {
        LOG_ERROR("the water mark wasn't created.");
        return false;
    }
    _decoded = ParseSettings(settings);
    // The class is registered once per process. If RegisterClassW fails, the flag stays false and
    // the next Create tries again.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = WndProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = HBRUSH(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = WATERMARK_CLASS;
        registered = RegisterClassW(&wc) != 0;
    }
    _owner = owner;
    // The pop-up starts hidden and zero-sized, owned by the session window. It is layered for
    // per-pixel alpha, a tool window, and transparent to the mouse. UpdateWaterMark gives it its
    // size and place.
    _window = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, WATERMARK_CLASS,
                              u"waterMarkWnd", WS_POPUP, 0, 0, 0, 0, owner, nullptr, nullptr, nullptr);
    if (!_window) {
        LOG_ERROR("create window of water mark fail,err=%u", unsigned(GetLastError()));
        return false;
    }
    // _created is set before the first UpdateWaterMark, which does nothing while the flag is
    // false.
    _created = true;
    UpdateWaterMark();
    if (!SetTimer(_window, TID_REDRAW, REDRAW_MS, nullptr)) {
        LOG_ERROR("SetTimer of TID_REDRAW fail,err=%u", unsigned(GetLastError()));
        return false;
    }
    _timer = true;
    // The object goes into the window's user data only now, so WndProc ignores any timer or show
    // message sent before this point.
    SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    LOG_INFO("water mark start success.");
    return true;
}

std::u16string WaterMark::compose() {
    ParentBlocks::Watermark settings;
    {
        Lock guard(_lock);
        settings = _settings;
    }
    // The user name and content come from the settings snapshot, ip and mac from
    // set_guest_addresses, and the time is fetched afresh on every call.
    return ComposeText(_decoded.shown, text_at(settings, USER_NAME, USER_NAME_ROOM), _ip, _mac,
                       ParentBlocks::time_text(), text_at(settings, CONTENT, CONTENT_ROOM));
}

HDC WaterMark::memory_dc() {
    // The returned DC is deleted by the next UpdateWaterMark or by Destroy.
    Lock guard(_lock);
    return _dc;
}

bool WaterMark::UpdateWaterMark() {
    if (!_created) {
        return false;
    }
    RECT window_rect{};
    RECT client{};
    GetWindowRect(_owner, &window_rect);
    GetClientRect(_owner, &client);
    // The virtual screen's size is used twice: as the reference for font scaling and to detect an
    // owner that covers the whole screen.
    const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // Width and height are at least 1, so the bitmap is never empty, even for a zero-size owner.
    const int w = std::max<int>(client.right - client.left, 1);
    const int h = std::max<int>(client.bottom - client.top, 1);

    // The new picture is made whole before it replaces the old one.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top-down rows, as cairo draws them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC window_dc = GetDC(_window);
    HDC dc = CreateCompatibleDC(window_dc);
    void* bits = nullptr;
    HBITMAP bitmap = dc ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    // On failure the old picture stays in place, and every handle made here is released.
    if (!bitmap || !bits) {
        LOG_ERROR("CreateDIBSection failed, err=%u", unsigned(GetLastError()));
        if (dc) {
            DeleteDC(dc);
        }
        ReleaseDC(_window, window_dc);
        return false;
    }
    HGDIOBJ old = SelectObject(dc, bitmap);
    uint32_t type_face;
    {
        Lock guard(_lock);
        // Two bytes are read, but the call below masks them to the low one, so the scaled size
        // sees a type face of 0..255.
        type_face = _settings[TYPE_FACE] | uint32_t(_settings[TYPE_FACE + 1]) << 8;
    }
    // A stride of exactly w × 4 fits, since rows of a 32-bit DIB need no padding.
    Draw(static_cast<uint32_t*>(bits), w, h, w * 4, _decoded, ScaledFontSize(w, h, vw, vh, type_face & 0xFF),
         compose());
    session_debug_print("watermark updated.");

    HDC old_dc;
    HBITMAP old_bitmap;
    HGDIOBJ old_selected;
    {
        // The swap happens under the lock that memory_dc reads under, so a reader sees either the
        // old DC or the new one, never a half-swapped pair.
        Lock guard(_lock);
        old_dc = _dc;
        old_bitmap = _bitmap;
        old_selected = _old_bitmap;
        _dc = dc;
        _bitmap = bitmap;
        _old_bitmap = old;
    }
    // The layer reads the picture through this hand-over: once it returns, no reader holds the old one.
    WatermarkLayer::set_watermark(_window, dc, (_decoded.shown & SHOW_ON) != 0);
    // The old DC gets its original bitmap back before deletion, since GDI can't delete a bitmap
    // while it is selected into a DC.
    if (old_dc) {
        SelectObject(old_dc, old_selected);
        DeleteDC(old_dc);
        DeleteObject(old_bitmap);
    }

    // Over the session window's client area (on X11 its rectangle is the client area: no frame to step over).
    POINT at = window_rect.right - window_rect.left == vw && window_rect.bottom - window_rect.top == vh
                   ? POINT{0, 0}
                   : POINT{window_rect.left, window_rect.top};
    // UpdateLayeredWindow needs the layered style, so it is restored if it was lost.
    LONG ex_style = GetWindowLongW(_window, GWL_EXSTYLE);
    if (!(ex_style & WS_EX_LAYERED)) {
        SetWindowLongW(_window, GWL_EXSTYLE, ex_style | WS_EX_LAYERED);
    }
    if (IsWindowVisible(_window)) {
        SIZE size{w, h};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // One call sets the position, the size and the picture. Cairo's premultiplied ARGB32 is
        // the form that AC_SRC_ALPHA expects.
        UpdateLayeredWindow(_window, window_dc, &at, &size, dc, &origin, 0, &blend, ULW_ALPHA);
    } else {
        // Hidden (layer mode): the window still has the picture's size, which the layer reads.
        SetWindowPos(_window, nullptr, at.x, at.y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ReleaseDC(_window, window_dc);
    return true;
}

void WaterMark::follow_owner() {
    // Hidden windows (layer mode) are not moved. A visible one is placed by the same full-screen
    // rule as in UpdateWaterMark, keeping its size and stacking.
    if (!_created || !_window || !IsWindowVisible(_window)) {
        return;
    }
    RECT window_rect{};
    GetWindowRect(_owner, &window_rect);
    const bool whole_screen = window_rect.right - window_rect.left == GetSystemMetrics(SM_CXVIRTUALSCREEN) &&
                              window_rect.bottom - window_rect.top == GetSystemMetrics(SM_CYVIRTUALSCREEN);
    POINT at = whole_screen ? POINT{0, 0} : POINT{window_rect.left, window_rect.top};
    SetWindowPos(_window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WaterMark::owner_shown() {
    // Window mode only: the window is shown without taking focus, then redrawn. The redraw in
    // Create ran while the window was hidden and only sized it.
    if (_window && !UseWatermarkLayer()) {
        ShowWindow(_window, SW_SHOWNOACTIVATE);
        UpdateWaterMark();
    }
}

void WaterMark::owner_hidden() {
    if (!_window || UseWatermarkLayer() || !IsWindowVisible(_window)) {
        return;
    }
    // As Windows hides the pop-ups of a window being minimized: told that its owner is going, then hidden
    // without an explicit hide (which would hide the owner in turn).
    SendMessageW(_window, WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
    SetWindowPos(_window, nullptr, 0, 0, 0, 0,
                 SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WaterMark::set_guest_addresses(const std::string& ip, const std::string& mac) {
    // The values are cut to 15 and 17 characters, the full lengths of a dotted IPv4 address and a
    // colon-separated MAC address.
    std::string new_ip = ip.substr(0, 15);
    std::string new_mac = mac.substr(0, 17);
    // The picture is redrawn only when a value that changed is one the settings show.
    bool redraw =
        (new_ip != _ip && (_decoded.shown & SHOW_IP)) || (new_mac != _mac && (_decoded.shown & SHOW_MAC));
    _ip = new_ip;
    _mac = new_mac;
    if (redraw) {
        UpdateWaterMark();
    }
}

bool WaterMark::WriteWaterMarkSettingInfo2File(DWORD* error) {
    WCHAR folder[256] = {};
    // The returned length counts the terminator, so length − 1 characters are kept. A result of 0
    // (failure) or more than 255 (buffer too small) leaves the folder part empty.
    DWORD length = ExpandEnvironmentStringsW(u"%tmp%", folder, 255);
    std::u16string path =
        std::u16string(folder, length > 0 && length <= 255 ? length - 1 : 0) + u"\\WaterMarkSettingInfo.txt";
    // CREATE_ALWAYS replaces any earlier file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        LOG_ERROR("create file of %s failed, err=%u", utf8_of(path).c_str(), unsigned(*error));
        return false;
    }
    ParentBlocks::Watermark s;
    {
        Lock guard(_lock);
        s = _settings;
    }
    char text[2000];
    int n = std::snprintf(
        text, sizeof text,
        "WaterMarkSettings = %d\r\nWaterMarkTypeFace = %d\r\nWaterMarkBoard = %d\r\nWaterMarkTran = "
        "%d\r\nWaterMarkBoardTran = %d\r\nWaterMarkSlope = %d\r\nWaterMarkColor = "
        "%s\r\nWaterMarkBoardColor = %s\r\nWaterMarkContent = %s\r\nVDIUserName = %s",
        int(u32_at(s, SETTINGS)), int(u32_at(s, TYPE_FACE)), int(u32_at(s, BOARD)), int(u32_at(s, TRAN)),
        int(u32_at(s, BOARD_TRAN)), int(u32_at(s, SLOPE)), text_at(s, COLOR, COLOR_ROOM).c_str(),
        text_at(s, BOARD_COLOR, COLOR_ROOM).c_str(), text_at(s, CONTENT, CONTENT_ROOM).c_str(),
        text_at(s, USER_NAME, USER_NAME_ROOM).c_str());
    // snprintf returns the length it wanted. Clamping to the buffer, and a negative result to 0,
    // writes only what was actually formatted.
    DWORD size = DWORD(std::clamp(n, 0, int(sizeof text) - 1));
    DWORD written = 0;
    if (!WriteFile(file, text, size, &written, nullptr)) {
        *error = GetLastError();
        LOG_ERROR("write file failed, err=%u", unsigned(*error));
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    return true;
}

void WaterMark::Destroy() {
    if (_window) {
        // The user data is cleared first, so the WM_DESTROY that DestroyWindow sends finds no
        // object and is not posted on to the owner.
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        if (_timer) {
            KillTimer(_window, TID_REDRAW);
        }
        // The layer drops the picture before the window and the DC go away.
        WatermarkLayer::set_watermark(nullptr, nullptr, false);
        DestroyWindow(_window);
    }
    // The flags are reset even when there is no window, so a second Destroy finds nothing to free.
    _window = nullptr;
    _timer = false;
    _created = false;
    Lock guard(_lock);
    if (_dc) {
        // As in UpdateWaterMark, the original bitmap goes back into the DC before either is
        // deleted.
        SelectObject(_dc, _old_bitmap);
        DeleteDC(_dc);
        DeleteObject(_bitmap);
    }
    _dc = nullptr;
    _bitmap = nullptr;
}

LRESULT CALLBACK WaterMark::WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null until Create stores it and again after Destroy clears it; each branch that uses it
    // checks it first.
    auto* self = reinterpret_cast<WaterMark*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
        case WM_TIMER:
            // The picture is redrawn on the timer only in window mode; in layer mode the timer
            // does nothing.
            if (self && wparam == TID_REDRAW && !UseWatermarkLayer()) {
                self->UpdateWaterMark();
            }
            return 0;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of a command, so they are masked off. Maximize and
            // minimize are swallowed without DefWindowProc, and the window keeps its size.
            if ((wparam & 0xFFF0) == SC_MAXIMIZE || (wparam & 0xFFF0) == SC_MINIMIZE) {
                return 0;
            }
            break;
        case WM_SHOWWINDOW:
            // A hide after SW_PARENTCLOSING, as owner_hidden sends, only clears the flag. Any
            // other plain hide (lparam 0) also hides the owner, so the session window goes with
            // its watermark.
            if (self && !wparam) {
                if (lparam == SW_PARENTCLOSING) {
                    self->_hidden_with_owner = true;
                } else if (lparam == 0) {
                    if (self->_hidden_with_owner) {
                        self->_hidden_with_owner = false;
                    } else if (self->_owner) {
                        ShowWindow(self->_owner, SW_HIDE);
                    }
                }
            }
            break;
        case WM_DESTROY:
            // A watermark window destroyed while its object is still attached passes WM_DESTROY on
            // to its owner.
            if (self && self->_owner) {
                PostMessageW(self->_owner, WM_DESTROY, wparam, lparam);
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

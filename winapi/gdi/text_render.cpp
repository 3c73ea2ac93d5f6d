#include "gdi/text_render.h"

#include "gdi/gdi_dc.h"
#include "kernel/text_internal.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <pixman.h>

#include <algorithm>

namespace winapi_internal {
namespace {

constexpr size_t max_text_units = 8192;  // longer text is cut: no control could show it

// The layer stands for a Windows of the Simplified Chinese code page (936), whose dialog font draws Chinese
// with a face made for it. Told the language, fontconfig takes a Simplified Chinese face for the characters
// the Latin face lacks, instead of the first face that happens to hold them (a Korean face's hanja: crude
// at dialog sizes, its full stop raised). Grey anti-aliasing with slight hinting keeps the strokes of a
// character at 11 or 12 pixels apart and its shape intact, as a desktop draws it.
PangoLayout* make_layout(cairo_t* cr, const std::u16string& text, const TextFont& font) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoContext* context = pango_layout_get_context(layout);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_language(context, pango_language_from_string("zh-cn"));
    pango_layout_context_changed(layout);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.family.c_str());
    pango_font_description_set_absolute_size(description, std::max(font.pixel_size, 1) * double(PANGO_SCALE));
    pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    std::string bytes = utf8_of(text.size() > max_text_units ? text.substr(0, max_text_units) : text);
    pango_layout_set_text(layout, bytes.c_str(), static_cast<int>(bytes.size()));
    // Lines the size and a fifth apart (13 pixels for 11), as Windows sets its dialog font's lines: the
    // Chinese face's own line height is nearly half as much again, and the controls of a template have room
    // only for Windows' lines.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_line_height_new_absolute(
                                           (std::max(font.pixel_size, 1) * 6 + 2) / 5 * PANGO_SCALE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    return layout;
}

}  // namespace

std::string utf8_of(const std::u16string& text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (char16_t c : text) {
        if (c != u'\r') {
            shown += c;
        }
    }
    return utf16_to_utf8(shown.data(), shown.size());
}

TextFont text_font_for(const std::u16string& face, int points, bool bold) {
    TextFont font;
    // "MS Shell Dlg" and the other Windows UI faces are not on Linux: fontconfig's sans-serif stands in,
    // and its fallback finds the Simplified Chinese face for Chinese text (make_layout).
    font.family = face.empty() || face == u"MS Shell Dlg" || face == u"MS Shell Dlg 2" || face == u"Tahoma"
                      ? std::string("sans-serif")
                      : utf8_of(face);
    font.pixel_size = std::clamp((std::max(points, 1) * 96 + 36) / 72, 1, 512);
    font.bold = bold;
    return font;
}

BOOL draw_text(HDC dc, const RECT& rect, const std::u16string& text, const TextFont& font, COLORREF color,
               TextAlign align, bool wrap, bool vcenter) {
    pixman_image_t* image = dc_target_image(dc);
    if (!image || PIXMAN_FORMAT_BPP(pixman_image_get_format(image)) != 32) {
        return FALSE;
    }
    const bool alpha = PIXMAN_FORMAT_A(pixman_image_get_format(image)) != 0;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixman_image_get_data(image)),
        alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, pixman_image_get_width(image),
        pixman_image_get_height(image), pixman_image_get_stride(image));
    cairo_t* cr = cairo_create(surface);
    const int width = std::max<int>(rect.right - rect.left, 0);
    const int height = std::max<int>(rect.bottom - rect.top, 0);
    cairo_rectangle(cr, rect.left, rect.top, width, height);
    cairo_clip(cr);
    PangoLayout* layout = make_layout(cr, text, font);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (!wrap) {
        pango_layout_set_width(layout, -1);
    }
    int text_width = 0;
    int text_height = 0;
    pango_layout_get_pixel_size(layout, &text_width, &text_height);
    double x = rect.left;
    if (!wrap) {
        x = align == TEXT_LEFT    ? rect.left
            : align == TEXT_RIGHT ? rect.right - text_width
                                  : rect.left + (width - text_width) / 2.0;
    } else {
        pango_layout_set_alignment(layout, align == TEXT_LEFT    ? PANGO_ALIGN_LEFT
                                           : align == TEXT_RIGHT ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_CENTER);
    }
    double y = vcenter ? rect.top + (height - text_height) / 2.0 : rect.top;
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return TRUE;
}

SIZE measure_text(const std::u16string& text, const TextFont& font, int wrap_width) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = make_layout(cr, text, font);
    if (wrap_width > 0) {
        pango_layout_set_width(layout, wrap_width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return SIZE{width, height};
}

int missing_glyphs(const std::u16string& text, const TextFont& font) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = make_layout(cr, text, font);
    int missing = pango_layout_get_unknown_glyphs_count(layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return missing;
}

}  // namespace winapi_internal

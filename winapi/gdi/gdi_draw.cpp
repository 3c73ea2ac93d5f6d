// Drawing into device contexts: the BitBlt family with any ternary raster operation (PatBlt, StretchBlt,
// MaskBlt), TransparentBlt, AlphaBlend, FillRect and FrameRect, and lines and paths drawn with pens. Raster
// operations work on the destination's own pixel values, as GDI does; a source in another format is converted
// to the destination's first. Every call but FillRect and FrameRect keeps to the DC's clip region.
#include "gdi/gdi_dc.h"
#include "gdi/gdi_objects.h"
#include "gdi/gdi_spans.h"

#include <pixman.h>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace winapi_internal {

namespace {

// Shared switch for the whole-span and whole-row paths, read by gdi_fast_paths and set by
// gdi_set_fast_paths. When false, span_layout and AlphaBlend's whole_rows test are both false, so
// every call takes the pixel-by-pixel code. It is atomic so the switch can be flipped on one
// thread while others draw; relaxed loads are enough because it only picks between paths that draw
// the same pixels.
std::atomic<bool> fast_paths{true};

// A half-open rectangle in 64-bit coordinates, so sums such as x + width of two ints cannot
// overflow. empty() also holds for inverted boxes, which is how an intersection of disjoint boxes
// shows up.
struct Box {
    int64_t left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
};

// The result may be inverted rather than zeroed. For example, {0,0,10,10} with {5,12,20,20} gives
// {5,12,10,10}, which is empty because bottom <= top, so callers must test empty() before using
// it.
Box intersect(Box a, Box b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// s.top is the address of row 0 and step may be negative for bottom-up rows, so row y is always
// top + y * step whichever way the memory runs. No bounds check: callers pass rows already clipped
// to the surface.
uint8_t* pixel_row(const Surface& s, int64_t y) {
    return s.top + (ptrdiff_t)y * s.step;
}

// Returns the raw stored value, not a colour. 32-bit pixels are read with memcpy so unaligned rows
// are fine. 24-bit pixels are assembled low byte first. A monochrome pixel's bit 7 is the
// leftmost, so x = 10 reads byte 1 shifted right by 5. The default case covers the two 16-bit
// layouts. x must already be inside the surface.
uint32_t load(const Surface& s, int64_t x, int64_t y) {
    const uint8_t* row = pixel_row(s, y);
    switch (s.layout) {
        case PixelLayout::ARGB32: {
            uint32_t value;
            memcpy(&value, row + 4 * x, 4);
            return value;
        }
        case PixelLayout::RGB24:
            return row[3 * x] | (uint32_t)row[3 * x + 1] << 8 | (uint32_t)row[3 * x + 2] << 16;
        case PixelLayout::MONO:
            return (row[x >> 3] >> (7 - (x & 7))) & 1;
        case PixelLayout::INDEX8:
            return row[x];
        default: {
            uint16_t value;
            memcpy(&value, row + 2 * x, 2);
            return value;
        }
    }
}

// Mirror of load for every layout. A monochrome store is a read-modify-write of one byte that
// changes only the pixel's bit, so the seven neighbours in that byte are kept.
void store(const Surface& s, int64_t x, int64_t y, uint32_t value) {
    uint8_t* row = pixel_row(s, y);
    switch (s.layout) {
        case PixelLayout::ARGB32:
            memcpy(row + 4 * x, &value, 4);
            break;
        case PixelLayout::RGB24:
            row[3 * x] = (uint8_t)value;
            row[3 * x + 1] = (uint8_t)(value >> 8);
            row[3 * x + 2] = (uint8_t)(value >> 16);
            break;
        case PixelLayout::MONO: {
            uint8_t bit = (uint8_t)(0x80 >> (x & 7));
            row[x >> 3] = (uint8_t)((value & 1) ? row[x >> 3] | bit : row[x >> 3] & ~bit);
            break;
        }
        case PixelLayout::INDEX8:
            row[x] = (uint8_t)value;
            break;
        default: {
            uint16_t word = (uint16_t)value;
            memcpy(row + 2 * x, &word, 2);
            break;
        }
    }
}

// COLORREF keeps red in its low byte; this swaps it into the 0x00RRGGBB order used by all colour
// arithmetic here, so RGB(0x12, 0x34, 0x56) becomes 0x123456.
uint32_t rgb_of_colorref(COLORREF color) {
    return GetRValue(color) << 16 | GetGValue(color) << 8 | GetBValue(color);
}

// Widens a 5-bit channel to 8 bits by repeating its top bits in the low three, so 0 maps to 0, 31
// to 255 and 16 to 132, and full intensity stays full.
uint32_t expand5(uint32_t v) {
    return v << 3 | v >> 2;
}

// 0x00RRGGBB of a colour pixel value.
uint32_t rgb_of(PixelLayout layout, uint32_t value) {
    // In r5g6b5 the green channel's top two bits are bits 9 and 10, so the 6-bit green is widened
    // by appending them. 32-bit and 24-bit values only lose their top byte.
    switch (layout) {
        case PixelLayout::RGB555:
            return expand5(value >> 10 & 31) << 16 | expand5(value >> 5 & 31) << 8 | expand5(value & 31);
        case PixelLayout::RGB565:
            return expand5(value >> 11 & 31) << 16 | ((value >> 5 & 63) << 2 | (value >> 9 & 3)) << 8 |
                   expand5(value & 31);
        default:
            return value & 0xFFFFFF;
    }
}

// The pixel value of a colour in a colour layout (alpha 0 for ARGB32).
uint32_t value_of(PixelLayout layout, uint32_t rgb) {
    // Channels are truncated, not rounded. For example, 0xFF8040 in r5g6b5 is 31 << 11 | 32 << 5 |
    // 8 = 0xFC08. A 32-bit result keeps alpha 0, which raster operations then treat like any other
    // bits.
    uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    switch (layout) {
        case PixelLayout::RGB555:
            return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        case PixelLayout::RGB565:
            return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        default:
            return rgb;
    }
}

// Colour table entries are stored blue-first; this gives the same 0x00RRGGBB order as
// rgb_of_colorref.
uint32_t rgb_of_quad(const RGBQUAD& quad) {
    return (uint32_t)quad.rgbRed << 16 | quad.rgbGreen << 8 | quad.rgbBlue;
}

// Layouts whose pixel values are table indices or bits rather than colours.
bool indexed(PixelLayout layout) {
    return layout == PixelLayout::MONO || layout == PixelLayout::INDEX8;
}

// The table entry nearest to a colour, for a destination with a colour table. Without a table (a monochrome
// device-dependent bitmap) light colours are 1 (white).
uint32_t nearest_index(const Surface& dest, uint32_t rgb) {
    // Without a table, the sum of the channels decides: 0x808080 sums to 384 and becomes 1, while
    // 0x7F7F7F becomes 0.
    if (!dest.table) {
        return (rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF) >= 384 ? 1 : 0;
    }
    // Squared distance over the three channels; the strict < keeps the lowest index among equally
    // near entries. Two entries are read for a monochrome table and 256 for an 8-bit one.
    uint32_t best = 0, best_distance = UINT32_MAX;
    for (uint32_t i = 0; i < (dest.layout == PixelLayout::MONO ? 2u : 256u); i++) {
        uint32_t entry = rgb_of_quad(dest.table[i]), distance = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            int32_t delta = (int32_t)(rgb >> shift & 0xFF) - (int32_t)(entry >> shift & 0xFF);
            distance += (uint32_t)(delta * delta);
        }
        if (distance < best_distance) {
            best = i, best_distance = distance;
        }
    }
    return best;
}

// The destination value of a brush colour.
uint32_t pattern_value(const Surface& dest, COLORREF color) {
    // Indexed destinations get the nearest table entry (or the light/dark split), and colour
    // destinations get the packed value, so a brush colour can be fed straight to apply_rop with
    // the destination's own pixels.
    uint32_t rgb = rgb_of_colorref(color);
    return indexed(dest.layout) ? nearest_index(dest, rgb) : value_of(dest.layout, rgb);
}

// The colour of a source pixel; a monochrome pixel without a colour table takes the destination DC's colours
// (1: background, 0: text).
uint32_t source_rgb(const Surface& src, uint32_t value, const DeviceContext& dest_dc) {
    // Colour layouts decode their value. A table maps the low byte of the value, and only with no
    // table does the destination DC's text and background colour give the colour.
    if (!indexed(src.layout)) {
        return rgb_of(src.layout, value);
    }
    if (src.table) {
        return rgb_of_quad(src.table[value & 0xFF]);
    }
    return rgb_of_colorref(value ? dest_dc.bk_color : dest_dc.text_color);
}

// A source pixel converted to the destination's format. Colour to monochrome: the source DC's background
// colour is 1, everything else 0.
uint32_t convert(const Surface& src, const Surface& dest, uint32_t value, const DeviceContext& src_dc,
                 const DeviceContext& dest_dc) {
    // Identical layouts with the same table (or colour layouts, which need none) pass values
    // through unchanged, which keeps raster operations bitwise exact.
    if (src.layout == dest.layout && (!indexed(src.layout) || src.table == dest.table)) {
        return value;
    }
    // A tableless monochrome destination is a mask: the source pixels equal to the source DC's
    // background colour become 1 and all others 0. Two tableless monochrome surfaces copy bits as
    // they are.
    if (dest.layout == PixelLayout::MONO && !dest.table) {
        if (src.layout == PixelLayout::MONO && !src.table) {
            return value;
        }
        return source_rgb(src, value, dest_dc) == rgb_of_colorref(src_dc.bk_color) ? 1 : 0;
    }
    // Any other pair goes through 0x00RRGGBB: to the nearest table entry for indexed destinations,
    // or repacked for colour ones.
    uint32_t rgb = source_rgb(src, value, dest_dc);
    return indexed(dest.layout) ? nearest_index(dest, rgb) : value_of(dest.layout, rgb);
}

// Bit k of the 8-bit code is the result for pattern bit k >> 2, source bit (k >> 1) & 1 and
// destination bit k & 1. All 32 bit positions are evaluated at once: bit[k] marks the bits whose
// (p, s, d) triple equals k, and 0u - flag is all ones when the table bit is set. For example,
// 0xCC has bits 2, 3, 6 and 7, exactly the triples with s = 1, so the result is s; 0xF0 gives p
// and 0xAA gives d.
uint32_t apply_rop(uint32_t index, uint32_t p, uint32_t s, uint32_t d) {
    // Each input bit selects half of the truth table: the destination picks among the table's bits, the
    // source among those pairs, the pattern among those halves.
    const uint32_t np = ~p, ns = ~s, nd = ~d;
    const uint32_t bit[8] = {np & ns & nd, np & ns & d, np & s & nd, np & s & d,
                             p & ns & nd,  p & ns & d,  p & s & nd,  p & s & d};
    uint32_t result = 0;
    for (uint32_t k = 0; k < 8; k++) {
        result |= bit[k] & (0u - (index >> k & 1));
    }
    return result;
}

// A code ignores the source when every table bit with s = 0 (k in 0, 1, 4, 5, mask 0x33) equals
// the bit two places up, where s = 1. For PATCOPY 0xF0, (0x3C ^ 0xF0) & 0x33 = 0, so no source;
// for SRCCOPY 0xCC the result is 0x33, so the source is needed.
bool rop_uses_source(uint32_t index) {
    return ((index >> 2 ^ index) & 0x33) != 0;
}

Box bounds(const Surface& s) {
    return {0, 0, s.width, s.height};
}

// box must already lie inside dest; nothing here clips. A plain pattern copy on 32-bit pixels
// fills whole rows, other layouts store pixel by pixel, and any other code combines the pattern
// with each destination pixel using source 0.
void fill_box(const Surface& dest, Box box, uint32_t index, uint32_t pattern) {
    if (index == (PATCOPY >> 16) && dest.layout == PixelLayout::ARGB32) {
        for (int64_t y = box.top; y < box.bottom; y++) {
            std::fill_n((uint32_t*)pixel_row(dest, y) + box.left, box.right - box.left, pattern);
        }
        return;
    }
    if (index == (PATCOPY >> 16)) {
        for (int64_t y = box.top; y < box.bottom; y++) {
            for (int64_t x = box.left; x < box.right; x++) {
                store(dest, x, y, pattern);
            }
        }
        return;
    }
    for (int64_t y = box.top; y < box.bottom; y++) {
        for (int64_t x = box.left; x < box.right; x++) {
            store(dest, x, y, apply_rop(index, pattern, 0, load(dest, x, y)));
        }
    }
}

// Compares the byte ranges the two surfaces span, taking the lower and upper end of each whatever
// the sign of step. Any shared byte counts, so surfaces that only interleave rows still count as
// overlapping; callers then pick paths that read the source before writing.
bool same_memory(const Surface& a, const Surface& b) {
    const uint8_t* a_low = std::min(a.top, a.top + (a.height - 1) * a.step);
    const uint8_t* a_high = std::max(a.top, a.top + (a.height - 1) * a.step) + std::abs(a.step);
    const uint8_t* b_low = std::min(b.top, b.top + (b.height - 1) * b.step);
    const uint8_t* b_high = std::max(b.top, b.top + (b.height - 1) * b.step) + std::abs(b.step);
    return a_low < b_high && b_low < a_high;
}

// The pattern of raster operations: the brush selected in the destination DC (a hollow brush counts as
// black).
COLORREF brush_color(const DeviceContext& dc) {
    return dc.brush && !dc.brush->hollow ? dc.brush->color : 0;
}

// Shared body of FillRect and FrameRect. It paints the brush's solid colour with a plain pattern
// copy, clipped to the surface only and not to the DC's clip region. A hollow brush, an empty
// rectangle or a DC without a valid surface returns 1 with nothing drawn.
int paint_rect(HDC dc, const RECT* rect, HBRUSH brush_handle, bool frame) {
    std::shared_ptr<DeviceContext> context = gdi_lookup_as<DeviceContext>((HGDIOBJ)dc);
    std::shared_ptr<Brush> brush = gdi_lookup_as<Brush>(brush_handle);
    if (!context || !brush || !rect) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    Surface dest = context->surface();
    Box whole{rect->left, rect->top, rect->right, rect->bottom};
    if (!dest.valid() || brush->hollow || whole.empty()) {
        return 1;
    }
    uint32_t pattern = pattern_value(dest, brush->color);
    const uint32_t patcopy = PATCOPY >> 16;
    if (!frame) {
        fill_box(dest, intersect(whole, bounds(dest)), patcopy, pattern);
        return 1;
    }
    // The frame is four strips one pixel thick along the inside of the rectangle. For {2,3,6,5},
    // these are top {2,3,6,4}, bottom {2,4,6,5}, left {2,3,3,5} and right {5,3,6,5}. Where strips
    // overlap, the pixel is just written twice with the same value.
    Box edges[] = {{whole.left, whole.top, whole.right, whole.top + 1},
                   {whole.left, whole.bottom - 1, whole.right, whole.bottom},
                   {whole.left, whole.top, whole.left + 1, whole.bottom},
                   {whole.right - 1, whole.top, whole.right, whole.bottom}};
    for (const Box& edge : edges) {
        fill_box(dest, intersect(edge, bounds(dest)), patcopy, pattern);
    }
    return 1;
}

// Division by 255 rounded to nearest: 255 * 128 = 32640 gives (32640 + 127) / 255 = 128.
uint32_t div255(uint32_t value) {
    return (value + 127) / 255;
}

// Calls fn(box) for each part of box inside the destination and the DC's clip region.
template <class Fn>
void for_each_clipped(const DeviceContext& dc, const Surface& dest, Box box, Fn&& fn) {
    box = intersect(box, bounds(dest));
    if (box.empty()) {
        return;
    }
    if (!dc.clip) {
        fn(box);
        return;
    }
    int count = 0;
    const pixman_box32_t* rects = pixman_region32_rectangles(&dc.clip->region, &count);
    for (int i = 0; i < count; i++) {
        Box part = intersect(box, {rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2});
        if (!part.empty()) {
            fn(part);
        }
    }
}

// The part of box that the clip region can reach.
Box clip_extents(const DeviceContext& dc, Box box) {
    // Only the clip region's bounding box, used to shrink the work up front. The exact region is
    // still applied later by for_each_clipped.
    if (!dc.clip) {
        return box;
    }
    const pixman_box32_t* e = pixman_region32_extents(&dc.clip->region);
    return intersect(box, {e->x1, e->y1, e->x2, e->y2});
}

// Remainder that is never negative, for tiling: wrap(-3, 8) is 5 and wrap(11, 8) is 3. size must
// be positive.
int64_t wrap(int64_t value, int64_t size) {
    return (value % size + size) % size;
}

// The pattern of raster operations at each destination pixel, in the destination's format: the DC's brush,
// solid or repeating its bitmap from the brush origin (a hollow brush counts as black).
struct PatternFetch {
    // A brush with a pattern bitmap tiles that bitmap; otherwise the brush colour is converted to
    // a destination value once and kept in solid.
    PatternFetch(const DeviceContext& dc, const Surface& dest) : dc(dc), dest(dest) {
        if (dc.brush && dc.brush->pattern) {
            pattern = surface_of(*dc.brush->pattern);
        }
        solid = pattern.valid() ? 0 : pattern_value(dest, brush_color(dc));
    }
    bool is_solid() const { return !pattern.valid(); }
    // Pattern coordinates are the destination coordinates minus the brush origin, wrapped into the
    // bitmap. The DC is passed as both source and destination DC, so a tableless monochrome
    // pattern takes that DC's text and background colours.
    uint32_t at(int64_t x, int64_t y) const {
        if (!pattern.valid()) {
            return solid;
        }
        uint32_t value = load(pattern, wrap(x - dc.brush_origin.x, pattern.width),
                              wrap(y - dc.brush_origin.y, pattern.height));
        return convert(pattern, dest, value, dc, dc);
    }

    // Held by reference: a PatternFetch must not outlive the DC or surface it was built from.
    const DeviceContext& dc;
    const Surface& dest;
    Surface pattern;
    uint32_t solid = 0;
};

// Source pixels converted to the destination's format, one for each destination pixel of box that has one.
struct SourceValues {
    // Destination rectangle the values cover; values are row-major at its width. at() does no
    // range check, so callers first intersect their box with this one.
    Box box{0, 0, 0, 0};
    std::unique_ptr<uint32_t[]> values;  // every entry written before it is read
    uint32_t at(int64_t x, int64_t y) const {
        return values[(size_t)((y - box.top) * (box.right - box.left) + (x - box.left))];
    }
};

// A monochrome mask read at destination coordinates; beyond the mask, 0.
struct MaskFetch {
    // Pixel bits are read with load, so this is expected to be a monochrome surface; blit checks
    // that before filling it in.
    Surface mask;
    int64_t dx = 0, dy = 0;  // mask position minus destination position
    // Points outside the mask read 0, so they take the background code.
    bool at(int64_t x, int64_t y) const {
        int64_t mx = x + dx, my = y + dy;
        if (mx < 0 || my < 0 || mx >= mask.width || my >= mask.height) {
            return false;
        }
        return load(mask, mx, my) & 1;
    }
};

// Zero means pixman has no matching format, and callers then use their own sampling. Only 32-bit
// pixels distinguish alpha from padding.
pixman_format_code_t pixman_format_of(const Surface& s) {
    switch (s.layout) {
        case PixelLayout::ARGB32:
            return s.has_alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8;
        case PixelLayout::RGB565:
            return PIXMAN_r5g6b5;
        case PixelLayout::RGB555:
            return PIXMAN_x1r5g5b5;
        default:
            return (pixman_format_code_t)0;
    }
}

// Reads the source for the destination rectangle (x, y, width, height), which maps onto the source rectangle
// (src_x, src_y, src_width, src_height); only the destination pixels within box are read. Scaled sources are
// sampled as the stretch mode says; a scaled source pixel outside the source reads as 0.
void gather_source(const DeviceContext& src_dc, const Surface& src, const DeviceContext& dest_dc,
                   const Surface& dest, Box box, int64_t x, int64_t y, int64_t width, int64_t height,
                   int64_t src_x, int64_t src_y, int64_t src_width, int64_t src_height, SourceValues* out) {
    // Unscaled reads shrink box to the destination pixels that have a source pixel. Scaled reads
    // keep the whole box and write 0 for samples that fall outside the source.
    bool scaled = width != src_width || height != src_height;
    if (!scaled) {
        int64_t dx = src_x - x, dy = src_y - y;
        Box src_box = bounds(src);
        // The source bounds moved into destination coordinates: with src_x = 10 and x = 0, a
        // 100-pixel-wide source covers destination columns -10 to 90.
        box = intersect(box, {src_box.left - dx, src_box.top - dy, src_box.right - dx, src_box.bottom - dy});
    }
    if (box.empty()) {
        out->box = {0, 0, 0, 0};
        return;
    }
    out->box = box;
    int64_t w = box.right - box.left, h = box.bottom - box.top;
    // Every entry of the w * h buffer is written by whichever path below runs.
    out->values.reset(new uint32_t[(size_t)(w * h)]);
    if (!scaled) {
        int64_t dx = src_x - x, dy = src_y - y;
        // Two 32-bit layouts need no conversion, so rows are copied as raw values, alpha byte
        // included.
        if (src.layout == PixelLayout::ARGB32 && dest.layout == PixelLayout::ARGB32) {
            for (int64_t j = 0; j < h; j++) {
                memcpy(&out->values[(size_t)(j * w)],
                       (const uint32_t*)pixel_row(src, box.top + j + dy) + box.left + dx, (size_t)w * 4);
            }
            return;
        }
        for (int64_t j = 0; j < h; j++) {
            for (int64_t i = 0; i < w; i++) {
                uint32_t value = load(src, box.left + i + dx, box.top + j + dy);
                out->values[(size_t)(j * w + i)] = convert(src, dest, value, src_dc, dest_dc);
            }
        }
        return;
    }
    pixman_format_code_t format = pixman_format_of(src);
    // Scale factors in 16.16 fixed point from destination to source: src_width 50 over width 100
    // gives 0x8000, that is 0.5.
    int64_t fx = (src_width << 16) / width, fy = (src_height << 16) / height;
    // pixman takes a negative stride for bottom-up rows.
    bool pixman_ok = format != 0 && src.step % 4 == 0 && fx > 0 && fy > 0 && fx <= INT32_MAX &&
                     fy <= INT32_MAX && std::abs(src_x) <= 0x7FFF && std::abs(src_y) <= 0x7FFF &&
                     w <= 0x7FFF && h <= 0x7FFF && box.left - x <= INT32_MAX && box.top - y <= INT32_MAX;
    if (pixman_ok) {
        // The same sampling as the software canvas's scaled copies.
        pixman_image_t* view =
            pixman_image_create_bits(format, src.width, src.height, (uint32_t*)src.top, (int)src.step);
        pixman_image_t* temp = pixman_image_create_bits(src.has_alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8,
                                                        (int)w, (int)h, nullptr, 0);
        if (view && temp) {
            pixman_transform_t transform;
            // The transform maps a point measured from the destination rectangle's origin to
            // src_x, src_y plus that point scaled by fx, fy.
            pixman_transform_init_scale(&transform, (pixman_fixed_t)fx, (pixman_fixed_t)fy);
            pixman_transform_translate(&transform, nullptr, pixman_int_to_fixed(src_x),
                                       pixman_int_to_fixed(src_y));
            pixman_image_set_transform(view, &transform);
            pixman_image_set_filter(
                view, dest_dc.stretch_mode == HALFTONE ? PIXMAN_FILTER_GOOD : PIXMAN_FILTER_NEAREST, nullptr,
                0);
            // With no repeat, samples outside the source come out as zero, matching the 0 the
            // fallback writes.
            pixman_image_set_repeat(view, PIXMAN_REPEAT_NONE);
            // The source origin box.left - x, box.top - y makes temp's pixel (0, 0) the sample for
            // destination pixel (box.left, box.top).
            pixman_image_composite32(PIXMAN_OP_SRC, view, nullptr, temp, (int)(box.left - x),
                                     (int)(box.top - y), 0, 0, 0, 0, (int)w, (int)h);
            Surface scaled_src;
            scaled_src.top = (uint8_t*)pixman_image_get_data(temp);
            scaled_src.step = pixman_image_get_stride(temp);
            scaled_src.width = (int)w;
            scaled_src.height = (int)h;
            scaled_src.has_alpha = src.has_alpha;
            for (int64_t j = 0; j < h; j++) {
                if (dest.layout == PixelLayout::ARGB32) {
                    // The same layout: the values are the pixels.
                    memcpy(&out->values[(size_t)(j * w)], pixel_row(scaled_src, j), (size_t)w * 4);
                    continue;
                }
                for (int64_t i = 0; i < w; i++) {
                    out->values[(size_t)(j * w + i)] =
                        convert(scaled_src, dest, load(scaled_src, i, j), src_dc, dest_dc);
                }
            }
        }
        // Both images are released on every path. Only when both were created has temp been
        // composed; otherwise control falls to the loop below, which writes every entry.
        if (view) {
            pixman_image_unref(view);
        }
        if (temp) {
            pixman_image_unref(temp);
        }
        if (view && temp) {
            return;
        }
    }
    // Nearest pixel under each destination pixel's centre.
    for (int64_t j = 0; j < h; j++) {
        // Nearest source row under the centre of each destination row. With height 4 and
        // src_height 2, rows 0 to 3 give (1*2)/8 = 0, 6/8 = 0, 10/8 = 1 and 14/8 = 1.
        int64_t sy = src_y + ((box.top + j - y) * 2 + 1) * src_height / (2 * height);
        for (int64_t i = 0; i < w; i++) {
            int64_t sx = src_x + ((box.left + i - x) * 2 + 1) * src_width / (2 * width);
            bool inside = sx >= 0 && sy >= 0 && sx < src.width && sy < src.height;
            out->values[(size_t)(j * w + i)] =
                inside ? convert(src, dest, load(src, sx, sy), src_dc, dest_dc) : 0;
        }
    }
}

// Source pixels read in place: the source surface has the destination's layout and its pixel (x + dx, y + dy)
// goes to destination pixel (x, y); box is where it has pixels.
struct SourceRows {
    // Used instead of SourceValues when no conversion is needed, so rows are read straight from
    // the source with no copy.
    Surface surface;
    int64_t dx = 0, dy = 0;
    Box box{0, 0, 0, 0};
};

// Whether the destination takes the whole-span paths: 32- and 16-bit direct colour.
bool span_layout(const Surface& s) {
    // These are the layouts the span functions and pixman_fill handle, and only while fast paths
    // are on.
    return gdi_fast_paths() && (s.layout == PixelLayout::ARGB32 || s.layout == PixelLayout::RGB555 ||
                                s.layout == PixelLayout::RGB565);
}

// Solid pattern fills with the plain pattern copy, through pixman.
bool fill_solid(const Surface& dest, Box box, uint32_t value) {
    // pixman_fill needs a stride in 32-bit words, hence the step test. An empty box counts as
    // done, and false otherwise tells rop_area to use the span path instead.
    const int bits = layout_bits(dest.layout);
    if (dest.step % 4 != 0 || box.empty()) {
        return box.empty();
    }
    // pixman counts rows from the lowest address.
    uint8_t* base = dest.step > 0 ? dest.top : dest.top + (ptrdiff_t)(dest.height - 1) * dest.step;
    int64_t first_row = dest.step > 0 ? box.top : dest.height - box.bottom;
    return pixman_fill((uint32_t*)base, (int)(std::abs(dest.step) / 4), bits, (int)box.left, (int)first_row,
                       (int)(box.right - box.left), (int)(box.bottom - box.top), value);
}

// The whole-span form of rop_area for T-sized pixels: per row and per run of equal mask bits one span
// function of the code, the pattern converted once, the source read in place or from its gathered values.
template <typename T>
void rop_area_spans(const DeviceContext& dc, const Surface& dest, Box box, uint32_t fore, uint32_t back,
                    const SourceValues* values, const SourceRows* rows, const MaskFetch* mask) {
    // The pattern bitmap is converted to destination values once into a flat table, so each row
    // only copies wrapped runs out of it.
    PatternFetch fetch(dc, dest);
    // The pattern in the destination's values, once.
    std::vector<T> pattern;
    int64_t pattern_width = 0, pattern_height = 0;
    if (!fetch.is_solid()) {
        pattern_width = fetch.pattern.width;
        pattern_height = fetch.pattern.height;
        pattern.resize((size_t)(pattern_width * pattern_height));
        for (int64_t j = 0; j < pattern_height; j++) {
            for (int64_t i = 0; i < pattern_width; i++) {
                pattern[(size_t)(j * pattern_width + i)] =
                    (T)convert(fetch.pattern, dest, load(fetch.pattern, i, j), dc, dc);
            }
        }
    }
    // The solid value narrowed to the pixel size; 16-bit destinations hold their value in the low
    // 16 bits.
    const T solid = (T)fetch.solid;
    const int64_t values_width = values ? values->box.right - values->box.left : 0;
    std::vector<T> pattern_row, source_row;
    for_each_clipped(dc, dest, box, [&](Box part) {
        const size_t width = (size_t)(part.right - part.left);
        if (!fetch.is_solid()) {
            pattern_row.resize(width);
        }
        // Gathered values are 32-bit, so for 16-bit destinations each row is narrowed into
        // source_row; for 32-bit ones the span reads the values directly.
        if (values && sizeof(T) != sizeof(uint32_t)) {
            source_row.resize(width);
        }
        for (int64_t y = part.top; y < part.bottom; y++) {
            T* d = (T*)pixel_row(dest, y) + part.left;
            // Without a source, s points at the destination row, so every span still gets a
            // readable pointer of the right length.
            const T* s = d;
            if (rows) {
                s = (const T*)pixel_row(rows->surface, y + rows->dy) + (part.left + rows->dx);
            } else if (values) {
                const uint32_t* v = &values->values[(size_t)((y - values->box.top) * values_width +
                                                             (part.left - values->box.left))];
                if (sizeof(T) == sizeof(uint32_t)) {
                    s = (const T*)v;
                } else {
                    for (size_t i = 0; i < width; i++) {
                        source_row[i] = (T)v[i];
                    }
                    s = source_row.data();
                }
            }
            if (!fetch.is_solid()) {
                // Builds the pattern row from wrapped runs: with pattern width 8, brush origin 0,
                // part.left 5 and width 10, px starts at 5, copies 3 pixels, then 7 from column 0.
                const T* pattern_line =
                    &pattern[(size_t)(wrap(y - dc.brush_origin.y, pattern_height) * pattern_width)];
                int64_t px = wrap(int64_t(part.left) - dc.brush_origin.x, pattern_width);
                for (size_t i = 0; i < width;) {
                    size_t run = std::min<size_t>(width - i, (size_t)(pattern_width - px));
                    std::copy_n(pattern_line + px, run, pattern_row.data() + i);
                    i += run;
                    px = 0;
                }
            }
            // Without a mask the whole row is one run under the foreground code. With a mask, each
            // run of equal mask bits gets one span call with the code that bit selects.
            for (size_t i = 0; i < width;) {
                size_t run = width - i;
                uint32_t code = fore;
                if (mask) {
                    const bool bit = mask->at(part.left + (int64_t)i, y);
                    run = 1;
                    while (i + run < width && mask->at(part.left + (int64_t)(i + run), y) == bit) {
                        run++;
                    }
                    code = bit ? fore : back;
                }
                // 0xAA leaves the destination as it is, so that run is skipped.
                if (code != 0xAA) {
                    if (fetch.is_solid()) {
                        solid_span_of<T>(code)(d + i, s + i, solid, run);
                    } else {
                        pattern_span_of<T>(code)(d + i, s + i, pattern_row.data() + i, run);
                    }
                }
                i += run;
            }
        }
    });
}

// A scaled plain copy onto 32-bit pixels composed by pixman straight into the destination, part by part of
// the clip, with the sampling gather_source gives (the destination taking the format of its intermediate
// image). False when pixman cannot take the call; nothing is drawn then.
bool scaled_copy_direct(const DeviceContext& dc, const Surface& src, const Surface& dest, Box box, int64_t x,
                        int64_t y, int64_t width, int64_t height, int64_t src_x, int64_t src_y,
                        int64_t src_width, int64_t src_height) {
    // Same pixman set-up as gather_source, but composed straight into the destination, one clip
    // part at a time. The destination is wrapped in the 32-bit format matching the source's alpha,
    // so pixman writes the bits unconverted, and PIXMAN_OP_SRC writes 0 where samples fall outside
    // the source.
    pixman_format_code_t format = pixman_format_of(src);
    int64_t fx = (src_width << 16) / width, fy = (src_height << 16) / height;
    int64_t w = box.right - box.left, h = box.bottom - box.top;
    if (format == 0 || src.step % 4 != 0 || dest.step % 4 != 0 || fx <= 0 || fy <= 0 || fx > INT32_MAX ||
        fy > INT32_MAX || std::abs(src_x) > 0x7FFF || std::abs(src_y) > 0x7FFF || w > 0x7FFF || h > 0x7FFF ||
        box.right - x > INT32_MAX || box.bottom - y > INT32_MAX) {
        return false;
    }
    pixman_image_t* view =
        pixman_image_create_bits(format, src.width, src.height, (uint32_t*)src.top, (int)src.step);
    pixman_image_t* target =
        pixman_image_create_bits(src.has_alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, dest.width, dest.height,
                                 (uint32_t*)dest.top, (int)dest.step);
    const bool ok = view && target;
    if (ok) {
        pixman_transform_t transform;
        pixman_transform_init_scale(&transform, (pixman_fixed_t)fx, (pixman_fixed_t)fy);
        pixman_transform_translate(&transform, nullptr, pixman_int_to_fixed(src_x),
                                   pixman_int_to_fixed(src_y));
        pixman_image_set_transform(view, &transform);
        pixman_image_set_filter(
            view, dc.stretch_mode == HALFTONE ? PIXMAN_FILTER_GOOD : PIXMAN_FILTER_NEAREST, nullptr, 0);
        pixman_image_set_repeat(view, PIXMAN_REPEAT_NONE);
        for_each_clipped(dc, dest, box, [&](Box part) {
            pixman_image_composite32(PIXMAN_OP_SRC, view, nullptr, target, (int)(part.left - x),
                                     (int)(part.top - y), 0, 0, (int)part.left, (int)part.top,
                                     (int)(part.right - part.left), (int)(part.bottom - part.top));
        });
    }
    for (pixman_image_t* image : {view, target}) {
        if (image) {
            pixman_image_unref(image);
        }
    }
    return ok;
}

// Applies the foreground code (where the mask has 1, or everywhere without a mask) or the background code to
// each pixel of box within the clip; with a source (gathered values or rows read in place), only where it has
// pixels.
void rop_area(const DeviceContext& dc, const Surface& dest, Box box, uint32_t fore, uint32_t back,
              const SourceValues* src, const MaskFetch* mask, const SourceRows* rows = nullptr) {
    // A source limits drawing to the destination pixels it covers, whether it is gathered values
    // or rows read in place.
    if (src) {
        box = intersect(box, src->box);
    }
    if (rows) {
        box = intersect(box, rows->box);
    }
    // Without a mask, the foreground code applies everywhere.
    if (!mask) {
        back = fore;
    }
    if (fore == 0xAA && back == 0xAA) {
        return;
    }
    if (span_layout(dest)) {
        PatternFetch pattern(dc, dest);
        // A solid plain pattern copy is tried through pixman_fill, part by part. fill_solid runs
        // before the && so every part is attempted. If any part fails, the span path below
        // repaints the whole box, which gives the same pixels again.
        if (!mask && !src && !rows && fore == (PATCOPY >> 16) && pattern.is_solid()) {
            bool filled = true;
            for_each_clipped(dc, dest, box,
                             [&](Box part) { filled = fill_solid(dest, part, pattern.solid) && filled; });
            if (filled) {
                return;
            }
        }
        // rows is only read by the span path; blit passes it only when span_layout holds.
        if (layout_bits(dest.layout) == 32) {
            rop_area_spans<uint32_t>(dc, dest, box, fore, back, src, rows, mask);
        } else {
            rop_area_spans<uint16_t>(dc, dest, box, fore, back, src, rows, mask);
        }
        return;
    }
    // Pixel-by-pixel path for the other layouts and with fast paths off.
    PatternFetch pattern(dc, dest);
    for_each_clipped(dc, dest, box, [&](Box part) {
        if (!mask && !src && fore == (PATCOPY >> 16) && pattern.is_solid()) {
            fill_box(dest, part, fore, pattern.solid);
            return;
        }
        // Without a mask, every pixel takes the foreground code, so 32-bit rows are worked on
        // directly without load and store.
        if (!mask && dest.layout == PixelLayout::ARGB32) {
            // Whole rows of 32-bit pixels, the source and a solid pattern read straight.
            int64_t width = src ? src->box.right - src->box.left : 0;
            for (int64_t y = part.top; y < part.bottom; y++) {
                uint32_t* row = (uint32_t*)pixel_row(dest, y);
                const uint32_t* src_row =
                    src ? &src->values[(size_t)((y - src->box.top) * width + (part.left - src->box.left))]
                        : nullptr;
                for (int64_t x = part.left; x < part.right; x++) {
                    uint32_t p = pattern.is_solid() ? pattern.solid : pattern.at(x, y);
                    uint32_t s = src_row ? src_row[x - part.left] : 0;
                    row[x] = apply_rop(fore, p, s, row[x]);
                }
            }
            return;
        }
        for (int64_t y = part.top; y < part.bottom; y++) {
            for (int64_t x = part.left; x < part.right; x++) {
                // Mask bit 1 selects the foreground code, 0 the background code; 0xAA pixels are
                // not touched.
                uint32_t code = !mask || mask->at(x, y) ? fore : back;
                if (code == 0xAA) {
                    continue;
                }
                uint32_t s = src ? src->at(x, y) : 0;
                store(dest, x, y, apply_rop(code, pattern.at(x, y), s, load(dest, x, y)));
            }
        }
    });
}

// The whole BitBlt family: the source (when the codes use one) scaled from its rectangle, the mask, the
// codes.
BOOL blit(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y, int src_width,
          int src_height, HBITMAP mask_handle, int mask_x, int mask_y, uint32_t fore, uint32_t back) {
    // Shared body of BitBlt, PatBlt, StretchBlt and MaskBlt. Codes are 8-bit ternary raster
    // operations, and back only applies where a mask is given.
    std::shared_ptr<DeviceContext> dest_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)dest_dc);
    if (!dest_context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The source DC is looked up only when a code reads it, so PatBlt can pass a null source DC.
    bool uses_source = rop_uses_source(fore) || (mask_handle && rop_uses_source(back));
    std::shared_ptr<DeviceContext> src_context;
    if (uses_source) {
        src_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)src_dc);
        if (!src_context) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    MaskFetch mask;
    std::shared_ptr<Bitmap> mask_bitmap;
    if (mask_handle) {
        mask_bitmap = gdi_lookup_as<Bitmap>(mask_handle);
        // The mask is read bit by bit, so only a monochrome bitmap is accepted.
        if (!mask_bitmap || mask_bitmap->layout != PixelLayout::MONO) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        mask.mask = surface_of(*mask_bitmap);
        // Mask offsets relative to the destination, so a mask pixel is read at destination point
        // plus (dx, dy).
        mask.dx = (int64_t)mask_x - x;
        mask.dy = (int64_t)mask_y - y;
    }
    // Negative sizes fail only for a stretch; with equal destination and source sizes, TRUE is
    // returned with nothing drawn.
    if (width < 0 || height < 0 || src_width < 0 || src_height < 0) {
        // Only a stretch refuses them; the unscaled calls draw nothing.
        if (width == src_width && height == src_height) {
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Surface dest = dest_context->surface();
    if (!dest.valid() || width == 0 || height == 0) {
        return TRUE;
    }
    // The work is limited up front to the destination rectangle within the surface and the clip
    // region's extents.
    Box box =
        clip_extents(*dest_context, intersect({x, y, (int64_t)x + width, (int64_t)y + height}, bounds(dest)));
    if (box.empty()) {
        return TRUE;
    }
    const MaskFetch* mask_used = mask_handle ? &mask : nullptr;
    if (!uses_source) {
        rop_area(*dest_context, dest, box, fore, back, nullptr, mask_used);
        return TRUE;
    }
    Surface src = src_context->surface();
    if (!src.valid() || src_width == 0 || src_height == 0) {
        return TRUE;
    }
    bool scaled = width != src_width || height != src_height;
    // A plain copy between pixels of one layout moves whole rows.
    if (!scaled && !mask_used && fore == (SRCCOPY >> 16) && src.layout == dest.layout &&
        dest.layout != PixelLayout::MONO && src.table == dest.table) {
        int64_t dx = (int64_t)src_x - x, dy = (int64_t)src_y - y;
        Box src_box = bounds(src);
        box = intersect(box, {src_box.left - dx, src_box.top - dy, src_box.right - dx, src_box.bottom - dy});
        if (box.empty()) {
            return TRUE;
        }
        bool overlapping = same_memory(src, dest);
        // Byte offsets from bits per pixel: in r5g6b5, part.left 5 and a width of 10 give offset
        // 10 and 20 bytes.
        int bits = layout_bits(dest.layout);
        // With a clip region, parts are moved one after another, and one part could overwrite
        // source pixels that a later part still reads.
        if (overlapping && dest_context->clip) {
            // Clip parts would be moved one after another: read the source once first.
            SourceValues values;
            gather_source(*src_context, src, *dest_context, dest, box, x, y, width, height, src_x, src_y,
                          src_width, src_height, &values);
            rop_area(*dest_context, dest, box, fore, fore, &values, nullptr);
            return TRUE;
        }
        for_each_clipped(*dest_context, dest, box, [&](Box part) {
            size_t bytes = (size_t)((part.right - part.left) * bits / 8);
            size_t offset = (size_t)(part.left * bits / 8);
            size_t src_offset = (size_t)((part.left + dx) * bits / 8);
            // Rows are moved in the order that leaves an overlapping source intact.
            bool upward = overlapping && dy < 0;
            for (int64_t i = 0; i < part.bottom - part.top; i++) {
                int64_t row = upward ? part.bottom - 1 - i : part.top + i;
                memmove(pixel_row(dest, row) + offset, pixel_row(src, row + dy) + src_offset, bytes);
            }
        });
        return TRUE;
    }
    // Scaled plain copies onto 32-bit pixels in other memory go straight through pixman. If pixman
    // refuses, the gathered path below does the work.
    if (scaled && !mask_used && fore == (SRCCOPY >> 16) && span_layout(dest) &&
        dest.layout == PixelLayout::ARGB32 && !same_memory(src, dest) &&
        scaled_copy_direct(*dest_context, src, dest, box, x, y, width, height, src_x, src_y, src_width,
                           src_height)) {
        return TRUE;
    }
    // A source of the destination's layout in other memory is read in place.
    if (!scaled && span_layout(dest) && src.layout == dest.layout && !same_memory(src, dest)) {
        SourceRows rows;
        rows.surface = src;
        rows.dx = (int64_t)src_x - x;
        rows.dy = (int64_t)src_y - y;
        Box src_box = bounds(src);
        rows.box = {src_box.left - rows.dx, src_box.top - rows.dy, src_box.right - rows.dx,
                    src_box.bottom - rows.dy};
        rop_area(*dest_context, dest, box, fore, back, nullptr, mask_used, &rows);
        return TRUE;
    }
    // Every other case converts the source into a buffer first, which also makes an overlapping
    // source safe.
    SourceValues values;
    gather_source(*src_context, src, *dest_context, dest, box, x, y, width, height, src_x, src_y, src_width,
                  src_height, &values);
    rop_area(*dest_context, dest, box, fore, back, &values, mask_used);
    return TRUE;
}

// ---- pens ----

// The ternary code of a mix: the pen is the pattern, the source is unused.
uint32_t mix_code(int mix) {
    // A binary mix code minus 1 is a 4-bit table indexed by pen << 1 | dest. Each ternary bit k
    // takes the entry for pen = k >> 2 and dest = k & 1 and ignores the source. For example,
    // R2_COPYPEN (13) gives table 12, bits 2 and 3, so code 0xF0 (the pattern); R2_NOP (11) gives
    // 0xAA.
    uint32_t table = (uint32_t)(mix - 1) & 15;  // bit (pen << 1 | dest)
    uint32_t code = 0;
    for (uint32_t k = 0; k < 8; k++) {
        if (table >> ((k >> 2) << 1 | (k & 1)) & 1) {
            code |= 1u << k;
        }
    }
    return code;
}

struct PenDrawer {
    // The pen colour becomes a destination value once, and the DC's mix becomes a raster code
    // applied with the pen as pattern.
    PenDrawer(const DeviceContext& dc, const Surface& dest) : dc(dc), dest(dest) {
        const Pen& pen = *dc.pen;
        value = pattern_value(dest, pen.color);
        code = mix_code(dc.mix);
        width = (int64_t)pen.width;
        // Dash and gap lengths in pixels, starting with a dash.
        static const DWORD dash[] = {18, 6}, dot[] = {3, 3}, dash_dot[] = {9, 6, 3, 6},
                           dash_dot_dot[] = {9, 3, 3, 3, 3, 3};
        switch (pen.style) {
            case PS_DASH:
                style.assign(std::begin(dash), std::end(dash));
                break;
            case PS_DOT:
                style.assign(std::begin(dot), std::end(dot));
                break;
            case PS_DASHDOT:
                style.assign(std::begin(dash_dot), std::end(dash_dot));
                break;
            case PS_DASHDOTDOT:
                style.assign(std::begin(dash_dot_dot), std::end(dash_dot_dot));
                break;
            case PS_USERSTYLE:
                style = pen.user_style;
                break;
            default:
                break;
        }
        // A style whose lengths sum to 0 is dropped and the pen draws solid, which also keeps
        // dash_step from taking a remainder by 0.
        style_total = 0;
        for (DWORD length : style) {
            style_total += length;
        }
        if (style_total == 0) {
            style.clear();
        }
        hidden = pen.style == PS_NULL;
    }

    // Whether the next pixel along the line is in a dash; advances the style.
    bool dash_step() {
        // Even entries are dashes and odd entries gaps. With the dot style {3, 3}, positions 0 to
        // 2 draw, 3 to 5 skip, and 6 starts again.
        if (style.empty()) {
            return true;
        }
        uint64_t at = style_position++ % style_total;
        for (size_t i = 0; i < style.size(); i++) {
            if (at < style[i]) {
                return i % 2 == 0;
            }
            at -= style[i];
        }
        return true;
    }

    // Square of width pixels around the point, clipped like any other drawing. A width of 1 covers
    // only (x, y); a width of 4 covers x - 1 to x + 2.
    void plot(int64_t x, int64_t y) {
        Box box{x - (width - 1) / 2, y - (width - 1) / 2, 0, 0};
        box.right = box.left + width;
        box.bottom = box.top + width;
        for_each_clipped(dc, dest, box, [&](Box part) {
            for (int64_t py = part.top; py < part.bottom; py++) {
                for (int64_t px = part.left; px < part.right; px++) {
                    store(dest, px, py, apply_rop(code, value, 0, load(dest, px, py)));
                }
            }
        });
    }

    // From (x0, y0) to (x1, y1), leaving out the end point. Only the steps whose pixel can reach the clip
    // box are walked, so a line far longer than the surface costs no more than one across it; the style
    // goes on as if every step had been walked.
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        if (hidden) {
            return;
        }
        // Bresenham's walk with dy kept negative: steps is the longer extent, and each step plots
        // one pixel, so (0,0) to (3,0) plots x = 0, 1 and 2.
        const int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        const int64_t step_x = x0 < x1 ? 1 : -1, step_y = y0 < y1 ? 1 : -1;
        const int64_t steps = std::max(dx, -dy);
        if (steps == 0) {
            return;
        }
        const Box clip = clip_extents(dc, bounds(dest));
        // The clip box is widened by the pen width, because a thick point centred just outside the
        // clip can still paint inside it.
        const int64_t margin = std::max<int64_t>(width, 1);
        int64_t first = 0, last = steps - 1;
        if (clip.empty() ||
            !steps_within(x0, step_x, dx, steps, clip.left - margin, clip.right + margin, first, last) ||
            !steps_within(y0, step_y, -dy, steps, clip.top - margin, clip.bottom + margin, first, last)) {
            // A line that misses the clip entirely still moves the dash style on by all its steps.
            style_position += uint64_t(steps);
            return;
        }
        style_position += uint64_t(first);
        const int64_t moved_x = moved_at(dx, steps, first), moved_y = moved_at(-dy, steps, first);
        int64_t x = x0 + step_x * moved_x, y = y0 + step_y * moved_y;
        // The walk's error after moved_x steps along x and moved_y along y.
        int64_t error = int64_t(__int128(dx) * (1 + moved_y) + __int128(dy) * (1 + moved_x));
        for (int64_t k = first; k <= last; k++) {
            if (dash_step()) {
                plot(x, y);
            }
            // Both tests use the error from before either update, so a diagonal step can move
            // along both axes.
            int64_t twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                x += step_x;
            }
            if (twice <= dx) {
                error += dx;
                y += step_y;
            }
        }
        // The steps after the last visible one are counted too, so the next segment's dashes line
        // up.
        style_position += uint64_t(steps - 1 - last);
    }

    // How far the walk of a line with the given number of steps has moved along an axis of extent delta
    // (at most steps) before step k: round(k * delta / steps), halves rounded down.
    static int64_t moved_at(int64_t delta, int64_t steps, int64_t k) {
        // Computes floor(k * delta / steps + 1/2) in 128 bits. For delta 2, steps 5 and k 3, this
        // is (12 + 5) / 10 = 1.
        return int64_t((2 * __int128(delta) * k + steps) / (2 * __int128(steps)));
    }

    // Narrows [first, last] to the steps whose coordinate along an axis (start, moving by dir over delta)
    // lies in [lo, hi); false when none does.
    static bool steps_within(int64_t start, int64_t dir, int64_t delta, int64_t steps, int64_t lo, int64_t hi,
                             int64_t& first, int64_t& last) {
        // The distance moved must lie in [low, high].
        const int64_t low = dir > 0 ? lo - start : start - (hi - 1);
        const int64_t high = dir > 0 ? (hi - 1) - start : start - lo;
        // No overlap if the range ends before the start, begins beyond the line's extent, or is
        // empty.
        if (high < 0 || low > delta || low > high) {
            return false;
        }
        using Wide = __int128;
        // ceil_div rounds toward positive infinity for either sign of n; d is always positive
        // here.
        auto ceil_div = [](Wide n, Wide d) { return n >= 0 ? (n + d - 1) / d : -((-n) / d); };
        // moved_at(k) >= n  <=>  k >= (2 * steps * n - steps) / (2 * delta)
        if (low > 0) {
            // For example, with start 0, delta 10, steps 10 and lo 3, first becomes ceil((60 - 10)
            // / 20) = 3, and moved_at(3) = 3 while moved_at(2) = 2.
            first = std::max(first, int64_t(ceil_div(2 * Wide(steps) * low - steps, 2 * Wide(delta))));
        }
        // moved_at(k) <= n  <=>  k < (2 * steps * n + steps) / (2 * delta)
        if (delta > 0 && high < delta) {
            last = std::min(last, int64_t(ceil_div(2 * Wide(steps) * high + steps, 2 * Wide(delta)) - 1));
        }
        return first <= last;
    }

    const DeviceContext& dc;
    const Surface& dest;
    uint32_t value;
    uint32_t code;
    int64_t width;
    std::vector<DWORD> style;
    uint64_t style_total;
    // Dash position shared by every segment drawn with this drawer, so a style runs on across the
    // points of one polyline.
    uint64_t style_position = 0;
    bool hidden;
};

// One row of a colour-keyed copy between pixels of one layout; columns are the source columns.
template <typename T>
void transparent_row(const Surface& dest, const Surface& src, Box part, int64_t py, int64_t sy,
                     const std::vector<int64_t>& columns, uint32_t key, uint32_t value_mask) {
    // d starts at the part's first pixel, and columns give each destination pixel's source column.
    T* d = (T*)pixel_row(dest, py) + part.left;
    const T* s = (const T*)pixel_row(src, sy);
    // value_mask drops the bits that are not colour (alpha, or the spare bit of x1r5g5b5) before
    // comparing with the key.
    const T k = (T)key, m = (T)value_mask;
    const size_t count = columns.size();
    // When the columns span exactly count source pixels from columns[0] and stay inside the
    // source, as they do unscaled, pixels are read one after another with no per-pixel bounds
    // test.
    if (count > 0 && columns[count - 1] - columns[0] == (int64_t)count - 1 && columns[0] >= 0 &&
        columns[count - 1] < src.width) {
        // Unscaled and inside the source: one pixel after another.
        s += columns[0];
        for (size_t i = 0; i < count; i++) {
            const T value = s[i];
            d[i] = (T)(value & m) != k ? value : d[i];
        }
        return;
    }
    for (size_t i = 0; i < columns.size(); i++) {
        const int64_t sx = columns[i];
        // Scaled columns may fall outside the source; those destination pixels are left as they
        // are.
        if (sx < 0 || sx >= src.width) {
            continue;
        }
        const T value = s[sx];
        if ((T)(value & m) != k) {
            d[i] = value;
        }
    }
}

// The points of a cubic curve from p0, the end point last, p0 left out.
void flatten_bezier(POINT p0, const POINT* c, std::vector<POINT>* out) {
    double length = 0;
    POINT prev = p0;
    for (int i = 0; i < 3; i++) {
        length += std::hypot((double)c[i].x - prev.x, (double)c[i].y - prev.y);
        prev = c[i];
    }
    // One point for about every 4 pixels of the control polygon's length, between 1 and 256: a
    // polygon 100 pixels long gives 25 points.
    int steps = (int)std::min(256.0, std::max(1.0, std::ceil(length / 4)));
    for (int i = 1; i <= steps; i++) {
        double t = (double)i / steps, u = 1 - t;
        double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
        double px = a * p0.x + b * c[0].x + d * c[1].x + e * c[2].x;
        double py = a * p0.y + b * c[0].y + d * c[1].y + e * c[2].y;
        // The last point is the exact end point, so rounding never moves where the next curve or
        // line starts.
        out->push_back(i == steps ? c[2] : POINT{(LONG)std::lround(px), (LONG)std::lround(py)});
    }
}

// Sets ERROR_INVALID_HANDLE for an unknown handle, so callers only need to return FALSE.
std::shared_ptr<DeviceContext> lookup_dc(HDC dc) {
    std::shared_ptr<DeviceContext> context = gdi_lookup_as<DeviceContext>((HGDIOBJ)dc);
    if (!context) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return context;
}

// Draws the points from the current position with the selected pen.
void draw_polyline(const DeviceContext& dc, const std::vector<POINT>& points, POINT from) {
    // A DC without a pen or a valid surface draws nothing. Each call makes a fresh PenDrawer, so
    // the dash style restarts at each call but runs on between its points.
    Surface dest = dc.surface();
    if (!dest.valid() || !dc.pen) {
        return;
    }
    PenDrawer pen(dc, dest);
    for (const POINT& p : points) {
        pen.line(from.x, from.y, p.x, p.y);
        from = p;
    }
}

}  // namespace

}  // namespace winapi_internal

namespace winapi_internal {
namespace {

// Blend for any pair of layouts, one pixel at a time through 0x00RRGGBB. Alpha is the top byte of
// the raw value, which only 32-bit pixels fill. Per-pixel blending takes the source as
// premultiplied: each channel, scaled by the constant alpha, is added to the destination times
// (255 - source alpha), capped at 255. A constant blend mixes s * a + d * (255 - a).
void blend_box(const DeviceContext& dest_context_ref, const Surface& dest, const Surface& src, Box box, int x,
               int y, int width, int height, int src_x, int src_y, int src_width, int src_height,
               bool per_pixel, uint32_t constant) {
    const DeviceContext* dest_context = &dest_context_ref;
    for (int64_t py = box.top; py < box.bottom; py++) {
        // Nearest source pixel: the one under the centre of the destination pixel.
        int64_t sy = src_y + ((py - y) * 2 + 1) * src_height / (2 * (int64_t)height);
        for (int64_t px = box.left; px < box.right; px++) {
            int64_t sx = src_x + ((px - x) * 2 + 1) * src_width / (2 * (int64_t)width);
            uint32_t s_value = load(src, sx, sy);
            uint32_t s_rgb = source_rgb(src, s_value, *dest_context);
            uint32_t d_value = load(dest, px, py);
            uint32_t d_rgb = indexed(dest.layout) ? source_rgb(dest, d_value, *dest_context)
                                                  : rgb_of(dest.layout, d_value);
            uint32_t s[4] = {s_rgb & 0xFF, s_rgb >> 8 & 0xFF, s_rgb >> 16 & 0xFF, s_value >> 24};
            uint32_t d[4] = {d_rgb & 0xFF, d_rgb >> 8 & 0xFF, d_rgb >> 16 & 0xFF, d_value >> 24};
            uint32_t out[4];
            if (per_pixel) {
                for (uint32_t& c : s) {
                    // The constant scales the source alpha too, so with constant 128 an opaque
                    // source covers half the destination.
                    c = div255(c * constant);
                }
                for (int c = 0; c < 4; c++) {
                    out[c] = std::min<uint32_t>(255, s[c] + div255(d[c] * (255 - s[3])));
                }
            } else {
                for (int c = 0; c < 4; c++) {
                    // For example, constant 128, source 255 and destination 0 give div255(32640) =
                    // 128.
                    out[c] = div255(s[c] * constant + d[c] * (255 - constant));
                }
            }
            uint32_t rgb = out[2] << 16 | out[1] << 8 | out[0];
            if (dest.layout == PixelLayout::ARGB32) {
                // A destination without alpha keeps its own top byte, and indexed destinations
                // take the nearest table entry.
                store(dest, px, py, dest.has_alpha ? rgb | out[3] << 24 : rgb | (d_value & 0xFF000000));
            } else if (indexed(dest.layout)) {
                store(dest, px, py, nearest_index(dest, rgb));
            } else {
                store(dest, px, py, value_of(dest.layout, rgb));
            }
        }
    }
}

// The destination columns' source columns of a scaled draw: the nearest source pixel under each destination
// pixel's centre.
std::vector<int64_t> centre_columns(Box box, int x, int width, int src_x, int src_width) {
    // With x = 0, width 4, src_x = 0 and src_width 2, the columns are 0, 0, 1, 1. Unscaled, they
    // are src_x + (px - x).
    std::vector<int64_t> columns((size_t)(box.right - box.left));
    for (int64_t px = box.left; px < box.right; px++) {
        columns[(size_t)(px - box.left)] = src_x + ((px - x) * 2 + 1) * src_width / (2 * (int64_t)width);
    }
    return columns;
}

// blend_box for 32-bit pixels on both sides, whole rows at a time with the same arithmetic. Without scaling,
// per-pixel alpha onto pixels with alpha is pixman's premultiplied OVER (the constant alpha as a solid mask),
// whose rounding is the same.
void blend_box_32(const Surface& dest, const Surface& src, Box box, int x, int y, int width, int height,
                  int src_x, int src_y, int src_width, int src_height, bool per_pixel, uint32_t constant) {
    const bool scaled = width != src_width || height != src_height;
    // Unscaled per-pixel blending onto pixels with alpha is pixman's OVER; a constant below 255
    // becomes a solid mask, widened to 16 bits by multiplying by 0x101, so 255 becomes 0xFFFF.
    if (per_pixel && !scaled && dest.has_alpha && dest.step % 4 == 0 && src.step % 4 == 0) {
        pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width, src.height,
                                                        (uint32_t*)src.top, (int)src.step);
        pixman_image_t* to = pixman_image_create_bits(PIXMAN_a8r8g8b8, dest.width, dest.height,
                                                      (uint32_t*)dest.top, (int)dest.step);
        pixman_color_t alpha = {0, 0, 0, (uint16_t)(constant * 0x101)};
        pixman_image_t* mask = constant == 255 ? nullptr : pixman_image_create_solid_fill(&alpha);
        // At constant 255 no mask is needed. If any image is missing, the byte loops below do the
        // work after everything is released.
        bool done = from && to && (constant == 255 || mask);
        if (done) {
            pixman_image_composite32(PIXMAN_OP_OVER, from, mask, to, (int)(box.left - x + src_x),
                                     (int)(box.top - y + src_y), 0, 0, (int)box.left, (int)box.top,
                                     (int)(box.right - box.left), (int)(box.bottom - box.top));
        }
        for (pixman_image_t* image : {from, to, mask}) {
            if (image) {
                pixman_image_unref(image);
            }
        }
        if (done) {
            return;
        }
    }
    const std::vector<int64_t> columns = centre_columns(box, x, width, src_x, src_width);
    const size_t count = columns.size();
    const bool contiguous = !scaled;
    // Without destination alpha, the fourth byte of each destination pixel is left unchanged.
    const uint32_t keep = dest.has_alpha ? 4 : 3;  // bytes blended per pixel
    // In the 16-bit arithmetic, the largest sum is 255 * 255 + 127 = 65152, which is below 65281,
    // so the shortcut division is exact there. For example, v = 32767 gives (32767 + 1 + 127) >> 8
    // = 128, the same as div255(32640).
    if (contiguous && !per_pixel && keep == 4) {
        // Every byte the same way: s * a + d * (255 - a), rounded, in 16-bit arithmetic (v / 255 is
        // (v + 1 + (v >> 8)) >> 8 below 65281).
        const uint16_t a = (uint16_t)constant, rest = (uint16_t)(255 - constant);
        for (int64_t py = box.top; py < box.bottom; py++) {
            const int64_t sy = src_y + (py - y);
            uint8_t* __restrict d = pixel_row(dest, py) + 4 * box.left;
            const uint8_t* __restrict s = pixel_row(src, sy) + 4 * columns[0];
            for (size_t i = 0; i < 4 * count; i++) {
                const uint16_t v = (uint16_t)((uint16_t)(s[i] * a) + (uint16_t)(d[i] * rest) + 127);
                d[i] = (uint8_t)((uint16_t)(v + 1 + (v >> 8)) >> 8);
            }
        }
        return;
    }
    for (int64_t py = box.top; py < box.bottom; py++) {
        const int64_t sy = src_y + ((py - y) * 2 + 1) * src_height / (2 * (int64_t)height);
        uint8_t* d = pixel_row(dest, py) + 4 * box.left;
        const uint8_t* s = pixel_row(src, sy) + 4 * (contiguous ? columns[0] : 0);
        for (size_t i = 0; i < count; i++) {
            const uint8_t* sp = contiguous ? s + 4 * i : s + 4 * columns[i];
            uint8_t* dp = d + 4 * i;
            if (per_pixel) {
                // At constant 255 the multiply and divide are skipped, since div255(v * 255) is v.
                const uint32_t sa = constant == 255 ? sp[3] : div255(sp[3] * constant);
                for (uint32_t c = 0; c < keep; c++) {
                    const uint32_t sc = constant == 255 ? sp[c] : div255(sp[c] * constant);
                    dp[c] = (uint8_t)std::min<uint32_t>(255, sc + div255(dp[c] * (255 - sa)));
                }
            } else {
                for (uint32_t c = 0; c < keep; c++) {
                    dp[c] = (uint8_t)div255(sp[c] * constant + dp[c] * (255 - constant));
                }
            }
        }
    }
}

}  // namespace
}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI BitBlt(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y,
                   DWORD rop) {
    // The ternary code sits in bits 16 to 23 of the raster operation: SRCCOPY gives 0xCC.
    uint32_t code = rop >> 16 & 0xFF;
    return blit(dest_dc, x, y, width, height, src_dc, src_x, src_y, width, height, nullptr, 0, 0, code, code);
}

BOOL WINAPI PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
    uint32_t code = rop >> 16 & 0xFF;
    // Codes that read a source are refused here, because PatBlt has no source DC.
    if (rop_uses_source(code)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return blit(dc, x, y, width, height, nullptr, 0, 0, width, height, nullptr, 0, 0, code, code);
}

BOOL WINAPI StretchBlt(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y,
                       int src_width, int src_height, DWORD rop) {
    uint32_t code = rop >> 16 & 0xFF;
    return blit(dest_dc, x, y, width, height, src_dc, src_x, src_y, src_width, src_height, nullptr, 0, 0,
                code, code);
}

BOOL WINAPI MaskBlt(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y,
                    HBITMAP mask, int mask_x, int mask_y, DWORD rop) {
    // MaskBlt takes the foreground code from bits 16 to 23 and the background code from bits 24 to
    // 31; without a mask, the foreground code is used everywhere.
    uint32_t fore = rop >> 16 & 0xFF, back = rop >> 24 & 0xFF;
    return blit(dest_dc, x, y, width, height, src_dc, src_x, src_y, width, height, mask, mask_x, mask_y, fore,
                mask ? back : fore);
}

BOOL WINAPI TransparentBlt(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y,
                           int src_width, int src_height, UINT key) {
    std::shared_ptr<DeviceContext> dest_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)dest_dc);
    std::shared_ptr<DeviceContext> src_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)src_dc);
    if (!dest_context || !src_context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Surface dest = dest_context->surface();
    Surface src = src_context->surface();
    // Unlike the BitBlt family, any size of zero or less is an error here.
    if (width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0 || !dest.valid() || !src.valid()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The key is compared in the source's own format.
    uint32_t key_rgb = rgb_of_colorref(key);
    // Colour sources compare raw values, with value_mask covering only colour bits; indexed
    // sources compare the colour their index stands for, so the key matches any entry of that
    // colour.
    bool by_value = !indexed(src.layout);
    uint32_t key_value = value_of(src.layout, key_rgb);
    uint32_t value_mask = src.layout == PixelLayout::RGB555   ? 0x7FFF
                          : src.layout == PixelLayout::RGB565 ? 0xFFFF
                                                              : 0xFFFFFF;
    Box whole{x, y, (int64_t)x + width, (int64_t)y + height};
    // In the same-layout path, pixels are compared and copied without conversion; source pixels
    // are picked by truncating (px - x) * src_width / width, not by centre.
    if (span_layout(dest) && src.layout == dest.layout) {
        // Whole rows of one layout: pixels are compared and copied as they are.
        for_each_clipped(*dest_context, dest, whole, [&](Box part) {
            std::vector<int64_t> columns((size_t)(part.right - part.left));
            for (int64_t px = part.left; px < part.right; px++) {
                columns[(size_t)(px - part.left)] = src_x + (px - x) * src_width / width;
            }
            for (int64_t py = part.top; py < part.bottom; py++) {
                int64_t sy = src_y + (py - y) * src_height / height;
                // Rows that map outside the source are skipped, leaving those destination pixels
                // as they are.
                if (sy < 0 || sy >= src.height) {
                    continue;
                }
                if (dest.layout == PixelLayout::ARGB32) {
                    transparent_row<uint32_t>(dest, src, part, py, sy, columns, key_value, value_mask);
                } else {
                    transparent_row<uint16_t>(dest, src, part, py, sy, columns, key_value, value_mask);
                }
            }
        });
        return TRUE;
    }
    for_each_clipped(*dest_context, dest, whole, [&](Box part) {
        for (int64_t py = part.top; py < part.bottom; py++) {
            int64_t sy = src_y + (py - y) * src_height / height;
            for (int64_t px = part.left; px < part.right; px++) {
                int64_t sx = src_x + (px - x) * src_width / width;
                if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) {
                    continue;
                }
                uint32_t value = load(src, sx, sy);
                // Only non-key pixels are converted and stored; key pixels leave the destination
                // untouched.
                if (by_value ? (value & value_mask) != key_value
                             : source_rgb(src, value, *dest_context) != key_rgb) {
                    store(dest, px, py, convert(src, dest, value, *src_context, *dest_context));
                }
            }
        }
    });
    return TRUE;
}

BOOL WINAPI MoveToEx(HDC dc, int x, int y, POINT* previous) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    if (previous) {
        *previous = context->position;
    }
    context->position = POINT{x, y};
    // Inside a path, a move starts a new open figure at the new position.
    if (context->in_path) {
        context->path.push_back(PathFigure{{context->position}, false});
    }
    return TRUE;
}

namespace {

// Adds points to the path's open figure (one starting at the current position when there is none) or draws
// them; the last becomes the current position.
void add_points(DeviceContext& context, const std::vector<POINT>& points) {
    // An empty list leaves the path and the current position unchanged.
    if (points.empty()) {
        return;
    }
    if (context.in_path) {
        // After CloseFigure, or in an empty path, new points start a new figure at the current
        // position.
        if (context.path.empty() || context.path.back().closed) {
            context.path.push_back(PathFigure{{context.position}, false});
        }
        std::vector<POINT>& figure = context.path.back().points;
        figure.insert(figure.end(), points.begin(), points.end());
    } else {
        draw_polyline(context, points, context.position);
    }
    context.position = points.back();
}

}  // namespace

BOOL WINAPI LineTo(HDC dc, int x, int y) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    // Draws from the current position, end point left out, or adds the point to the path.
    add_points(*context, {POINT{x, y}});
    return TRUE;
}

BOOL WINAPI BeginPath(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    // Starting a path discards any path not yet stroked.
    context->path.clear();
    context->in_path = true;
    context->path_ended = false;
    return TRUE;
}

BOOL WINAPI PolyBezierTo(HDC dc, const POINT* points, DWORD count) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    // Each curve takes three points: two control points and its end point.
    if (!points || count % 3 != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<POINT> flat;
    POINT from = context->position;
    // Each curve starts where the previous one ended, the first at the current position.
    for (DWORD i = 0; i < count; i += 3) {
        flatten_bezier(from, points + i, &flat);
        from = points[i + 2];
    }
    add_points(*context, flat);
    return TRUE;
}

BOOL WINAPI CloseFigure(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    if (!context->in_path || context->path.empty()) {
        SetLastError(ERROR_CAN_NOT_COMPLETE);
        return FALSE;
    }
    // Points added after this start a new figure at the current position.
    context->path.back().closed = true;
    return TRUE;
}

BOOL WINAPI EndPath(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    if (!context->in_path) {
        SetLastError(ERROR_CAN_NOT_COMPLETE);
        return FALSE;
    }
    context->in_path = false;
    // path_ended is what lets StrokePath draw the path.
    context->path_ended = true;
    return TRUE;
}

BOOL WINAPI StrokePath(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return FALSE;
    }
    if (!context->path_ended) {
        SetLastError(ERROR_CAN_NOT_COMPLETE);
        return FALSE;
    }
    // Each figure starts with the position it was opened at. A closed figure also draws back to
    // its first point. A figure with only that point draws nothing.
    for (const PathFigure& figure : context->path) {
        std::vector<POINT> points(figure.points.begin() + 1, figure.points.end());
        if (figure.closed) {
            points.push_back(figure.points.front());
        }
        draw_polyline(*context, points, figure.points.front());
    }
    // The path is used up by stroking, and the current position stays where the last drawing call
    // left it.
    context->path.clear();
    context->path_ended = false;
    return TRUE;
}

BOOL WINAPI AlphaBlend(HDC dest_dc, int x, int y, int width, int height, HDC src_dc, int src_x, int src_y,
                       int src_width, int src_height, BLENDFUNCTION blend) {
    std::shared_ptr<DeviceContext> dest_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)dest_dc);
    std::shared_ptr<DeviceContext> src_context = gdi_lookup_as<DeviceContext>((HGDIOBJ)src_dc);
    if (!dest_context || !src_context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Surface dest = dest_context->surface();
    Surface src = src_context->surface();
    bool per_pixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
    // The source rectangle must lie wholly inside the source, and per-pixel alpha needs 32-bit
    // source pixels.
    if (!dest.valid() || !src.valid() || blend.BlendOp != AC_SRC_OVER || blend.BlendFlags != 0 || width < 0 ||
        height < 0 || src_width < 0 || src_height < 0 || src_x < 0 || src_y < 0 ||
        (int64_t)src_x + src_width > src.width || (int64_t)src_y + src_height > src.height ||
        (per_pixel && src.layout != PixelLayout::ARGB32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (width == 0 || height == 0 || src_width == 0 || src_height == 0) {
        return TRUE;
    }
    // Within one bitmap the rectangles must not overlap, since every pixel is read after others were written.
    if (same_memory(src, dest)) {
        // Shared memory is allowed only for the same bitmap (same top and step) with disjoint
        // rectangles.
        Box src_box{src_x, src_y, (int64_t)src_x + src_width, (int64_t)src_y + src_height};
        if (src.top != dest.top || src.step != dest.step ||
            !intersect(src_box, {x, y, (int64_t)x + width, (int64_t)y + height}).empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    uint32_t constant = blend.SourceConstantAlpha;
    const bool whole_rows =
        gdi_fast_paths() && src.layout == PixelLayout::ARGB32 && dest.layout == PixelLayout::ARGB32;
    // Each clip part is blended separately; the 32-bit path is used only while fast paths are on
    // and both sides are 32-bit.
    for_each_clipped(*dest_context, dest, {x, y, (int64_t)x + width, (int64_t)y + height}, [&](Box box) {
        if (whole_rows) {
            blend_box_32(dest, src, box, x, y, width, height, src_x, src_y, src_width, src_height, per_pixel,
                         constant);
            return;
        }
        blend_box(*dest_context, dest, src, box, x, y, width, height, src_x, src_y, src_width, src_height,
                  per_pixel, constant);
    });
    return TRUE;
}

// Paints the whole rectangle within the surface, ignoring the clip region.
int WINAPI FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return paint_rect(dc, rect, brush, false);
}

// Paints a one-pixel frame inside the rectangle, also ignoring the clip region.
int WINAPI FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return paint_rect(dc, rect, brush, true);
}

namespace winapi_internal {

void gdi_set_fast_paths(bool enabled) {
    // Takes effect at the next drawing call's checks.
    fast_paths.store(enabled);
}

bool gdi_fast_paths() {
    return fast_paths.load(std::memory_order_relaxed);
}

}  // namespace winapi_internal

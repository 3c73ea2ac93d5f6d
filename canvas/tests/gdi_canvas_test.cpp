// The GDI back end: the same draw messages through it and through the software back end give the same pixels
// (differences listed where they are known), its raster-operation codes, and its own edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

// The fixture first: canvas_utils.h brings the Windows macros IN and OUT, which the codec headers must not
// see.
#include "sw_canvas_fixture.h"

#include "canvas/canvas.h"
#include "canvas/gdi_canvas.h"
#include "canvas/red_drawable.h"
#include "runtime/exception.h"
#include "transport/protocol/server_messages.h"

namespace {

// A GDI canvas over its own pixmap, its pixels read and written directly.
class GdiTestCanvas {
public:
    // Builds the pixmap first, then a GDI canvas over the pixmap's device context and lock, so
    // draws go through GDI into memory that pixel() and set_pixel() then touch directly. The ops
    // table is set up before gdi_canvas_new on every construction. canvas_ can come back null,
    // which the differential test asserts against.
    GdiTestCanvas(int width, int height, uint32_t format, TestImageCache* cache, TestSurfaces* surfaces)
        : pixmap_(width, height, RedDrawable::format_from_surface(format)), format_(format) {
        gdi_canvas_ops_init();
        const PixelsSource::PlatformArea& area = pixmap_.get_platform_area();
        canvas_ = gdi_canvas_new(width, height, area.dc, area.lock, format, cache, &palettes_, surfaces,
                                 nullptr, nullptr, nullptr);
    }
    // Destroys only a canvas that was created. The pixmap member is destroyed after this body
    // runs, so the canvas goes before the device context it draws into.
    ~GdiTestCanvas() {
        if (canvas_) {
            canvas_->ops->destroy(canvas_);
        }
    }
    SpiceCanvas* get() const { return canvas_; }
    // Bytes per pixel from the pixmap's own format: 4 for the 32-bit formats, 2 for 5-5-5 and
    // 5-6-5.
    int bytes_per_pixel() const { return RedPixmap::bits_per_pixel(pixmap_.get_format()) / 8; }
    // Copies only bytes_per_pixel() bytes into a zeroed word. On the little-endian hosts GDI runs
    // on, a 16-bit pixel comes back in the low half with the high half zero.
    uint32_t pixel(int x, int y) const {
        // Row offset is y times the stride, computed as ptrdiff_t so the product has pointer
        // width; the column offset is x times the pixel size.
        const uint8_t* at = pixmap_.get_data() + ptrdiff_t(y) * pixmap_.get_stride() + x * bytes_per_pixel();
        uint32_t value = 0;
        memcpy(&value, at, size_t(bytes_per_pixel()));
        return value;
    }
    // Writes the low bytes_per_pixel() bytes of value, so a 16-bit canvas takes only the low half;
    // callers pass values already packed to the format.
    void set_pixel(int x, int y, uint32_t value) {
        memcpy(pixmap_.get_data() + ptrdiff_t(y) * pixmap_.get_stride() + x * bytes_per_pixel(), &value,
               size_t(bytes_per_pixel()));
    }

private:
    // Mutable so that the const reader pixel() may use it just as set_pixel() does.
    mutable RedPixmapGdi pixmap_;
    uint32_t format_;
    // Owned here and handed to gdi_canvas_new by address, so it must live as long as canvas_ does.
    TestPaletteCache palettes_;
    SpiceCanvas* canvas_;
};

// Every differential case draws on a canvas of this size; several draw rectangles cross its edges
// on purpose.
constexpr int W = 16, H = 12;

// Product first, then mask, because * binds tighter than &. The product wraps modulo 2^32 and the
// top byte is cleared. For example, (0, 0) gives 0x9E3779B9 & 0xFFFFFF = 0x3779B9.
uint32_t background(int x, int y) {
    return 0x9E3779B9u * uint32_t(7 * x + 3 * y + 1) & 0x00FFFFFF;
}

// One canvas of each back end, same size, same format, same starting pixels, and a second surface of each
// (id 1) that a draw may read from.
struct CanvasPair {
    // Members are built in declaration order: format, cache, the two surface tables, then the
    // canvases. Each address a canvas receives therefore already exists. Destination and source
    // canvases of both back ends start from identical pixels.
    explicit CanvasPair(uint32_t format)
        : format(format),
          sw(W, H, format, nullptr, &sw_surfaces),
          gdi(W, H, format, &gdi_cache, &gdi_surfaces),
          sw_source(W, H, format),
          gdi_source(W, H, format, &gdi_cache, &gdi_surfaces) {
        // Registers each back end's source canvas as surface id 1, the id that surface_image(1) in
        // the test cases refers to.
        sw_surfaces.canvases[1] = sw_source.get();
        gdi_surfaces.canvases[1] = gdi_source.get();
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                // Narrowed once so both back ends get the same in-format value; on 16-bit canvases
                // the low bits of each channel are dropped.
                const uint32_t value = narrow(background(x, y));
                sw.set_pixel(x, y, value);
                gdi.set_pixel(x, y, value);
                // The source uses the transposed pattern XOR a constant, so a copy from surface 1
                // reads values unlike the destination's own.
                sw_source.set_pixel(x, y, narrow(background(y, x) ^ 0x5A5A5A));
                gdi_source.set_pixel(x, y, narrow(background(y, x) ^ 0x5A5A5A));
            }
        }
    }
    // Packs 24-bit RGB into the canvas pixel by keeping each channel's top bits; 32-bit formats
    // pass through unchanged. For example, 0x3779B9 becomes 6<<11 | 30<<5 | 23 = 0x33D7 in 5-6-5
    // and 6<<10 | 15<<5 | 23 = 0x19F7 in 5-5-5.
    uint32_t narrow(uint32_t rgb) const {
        const uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
        switch (format) {
            case SPICE_SURFACE_FMT_16_555:
                return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
            case SPICE_SURFACE_FMT_16_565:
                return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
            default:
                return rgb;
        }
    }
    // Runs the same callback once on each back end, software first; each canvas has its own
    // surfaces and cache, so one draw cannot change what the other reads.
    void draw(const std::function<void(SpiceCanvas*)>& op) {
        op(sw.get());
        op(gdi.get());
    }
    // Every channel within tolerance; the unused bits of xRGB and x1r5g5b5 pixels mean nothing and are not
    // compared.
    void expect_same(const std::string& name, int tolerance = 0) const {
        // Chooses the table of four 8-bit channels for both 32-bit formats.
        const bool wide = format == SPICE_SURFACE_FMT_32_xRGB || format == SPICE_SURFACE_FMT_32_ARGB;
        // Clears bits that carry nothing: the top byte of xRGB and bit 15 of 5-5-5. 5-6-5 and ARGB
        // keep every bit, and a 16-bit pixel's high half is already zero.
        const uint32_t keep = format == SPICE_SURFACE_FMT_32_xRGB  ? 0x00FFFFFF
                              : format == SPICE_SURFACE_FMT_16_555 ? 0x7FFF
                                                                   : 0xFFFFFFFF;
        // Reports at most four differing pixels per case; both loops stop once four are found, so
        // a wholly wrong image gives a short log.
        int failures = 0;
        for (int y = 0; y < H && failures < 4; y++) {
            for (int x = 0; x < W && failures < 4; x++) {
                const uint32_t a = sw.pixel(x, y) & keep, b = gdi.pixel(x, y) & keep;
                // The per-channel comparison runs only when the pixels differ and the case allows
                // a tolerance.
                bool close = a == b;
                if (!close && tolerance > 0) {
                    // Channels as (shift, bits).
                    static const int wide_channels[][2] = {{0, 8}, {8, 8}, {16, 8}, {24, 8}};
                    // The {0, 0} row pads the 16-bit tables to four rows so all three share one
                    // array type for the conditional below. Its mask is (1 << 0) - 1 = 0, so it
                    // always compares 0 with 0.
                    static const int channels_555[][2] = {{0, 5}, {5, 5}, {10, 5}, {0, 0}};
                    static const int channels_565[][2] = {{0, 5}, {5, 6}, {11, 5}, {0, 0}};
                    const auto& channels = wide                                 ? wide_channels
                                           : format == SPICE_SURFACE_FMT_16_555 ? channels_555
                                                                                : channels_565;
                    close = true;
                    for (const auto& channel : channels) {
                        // Mask of the channel's width; for 5-6-5 green, {5, 6} gives m = 0x3F
                        // applied to a >> 5.
                        const uint32_t m = (1u << channel[1]) - 1;
                        // Every channel must pass. With tolerance 1, xRGB values 0x102030 and
                        // 0x112030 pass because only red differs, 0x10 against 0x11. A difference
                        // of 2 in any one channel fails the pixel.
                        close = close &&
                                std::abs(int(a >> channel[0] & m) - int(b >> channel[0] & m)) <= tolerance;
                    }
                }
                if (!close) {
                    ADD_FAILURE() << name << " format " << format << ": pixel (" << x << ", " << y
                                  << ") software 0x" << std::hex << a << ", GDI 0x" << b;
                    failures++;
                }
            }
        }
    }

    // Declared first because narrow() runs in the constructor body and expect_same() reads it; the
    // order of the members below is the order they are built in.
    uint32_t format;
    // Only the GDI canvases get an image cache; the software ones are built with a null cache.
    TestImageCache gdi_cache;
    TestSurfaces sw_surfaces, gdi_surfaces;
    TestCanvas sw;
    GdiTestCanvas gdi;
    TestCanvas sw_source;
    GdiTestCanvas gdi_source;
};

// Opaque alpha over a wrapped 24-bit product, for example (0, 0) gives 0x3D1F0B * 2 = 0x7A3E16, so
// 0xFF7A3E16.
uint32_t image_pixel(int x, int y) {
    return 0xFF000000u | (0x3D1F0Bu * uint32_t(5 * x + 11 * y + 2) & 0x00FFFFFF);
}

// Value-initialised first, so the mask bitmap is null and every other field zero unless a caller
// sets it.
SpiceFill fill_of(SpiceBrush brush, uint16_t descriptor) {
    SpiceFill fill{};
    fill.brush = brush;
    fill.rop_descriptor = descriptor;
    return fill;
}

// Zeroed like fill_of, so the copy has no mask unless the caller adds one.
SpiceCopy copy_of(SpiceImage* image, SpiceRect area, uint16_t descriptor, uint8_t scale_mode) {
    SpiceCopy copy{};
    copy.src_bitmap = image;
    copy.src_area = area;
    copy.rop_descriptor = descriptor;
    copy.scale_mode = scale_mode;
    return copy;
}

// A one-bit glyph string of one glyph, rows given top row first and stored bottom row first.
struct GlyphString {
    // The A1 height counts one byte per row, which fits glyphs up to 8 pixels wide. The A4 branch
    // counts (width + 1) / 2 bytes per row, two pixels per byte.
    GlyphString(int x, int y, std::vector<uint8_t> rows_top_first, int width, uint32_t flags) {
        // Reversed so the stored block starts with the bottom row; {0xF0, ..., 0xFF} is stored as
        // {0xFF, ..., 0xF0}.
        data.assign(rows_top_first.rbegin(), rows_top_first.rend());
        glyph.render_pos = {x, y};
        glyph.glyph_origin = {0, 0};
        glyph.width = uint16_t(width);
        glyph.height =
            uint16_t(flags & SPICE_STRING_FLAGS_RASTER_A4 ? data.size() / ((width + 1) / 2) : data.size());
        // glyph.data, glyphs and str point into this object's own members, so a copy of a
        // GlyphString would still point into the original.
        glyph.data = data.data();
        glyphs[0] = &glyph;
        // The string header lives in a byte buffer owned by the object, sized to one SpiceString
        // and reinterpreted in place.
        storage.resize(sizeof(SpiceString));
        str = reinterpret_cast<SpiceString*>(storage.data());
        // Length 1 matches the single entry in glyphs.
        str->length = 1;
        str->flags = uint16_t(flags);
        str->glyphs = glyphs;
    }
    std::vector<uint8_t> data;
    SpiceRasterGlyph glyph;
    SpiceRasterGlyph* glyphs[1];
    std::vector<uint8_t> storage;
    SpiceString* str;
};

// A path of one segment per entry; the record owns everything.
class TestPath {
public:
    struct Segment {
        uint32_t flags;
        std::vector<SpicePointFix> points;
    };
    // segments_ is final once moved in, so each segment's points.data() stays valid for as long as
    // the path lives.
    explicit TestPath(std::vector<Segment> segments) : segments_(std::move(segments)) {
        for (auto& s : segments_) {
            // Each record holds the segment's flags, its point count and a pointer into that
            // segment's point vector.
            records_.push_back({s.flags, uint32_t(s.points.size()), s.points.data()});
        }
        // Record addresses are taken only in a second loop, after records_ has stopped growing.
        // Taking them during push_back would leave pointers to storage freed by a reallocation.
        for (auto& r : records_) {
            pointers_.push_back(&r);
        }
        // The public path points into pointers_, so, like GlyphString, a TestPath must not be
        // copied once built.
        path.num_segments = uint32_t(pointers_.size());
        path.segments = pointers_.data();
    }
    // The field draw messages point at; it stays valid while the TestPath lives.
    SpicePath path;

private:
    std::vector<Segment> segments_;
    std::vector<SpicePathSeg> records_;
    std::vector<SpicePathSeg*> pointers_;
};

// Converts whole pixels to 28.4 fixed point by multiplying by 16: fix(10, 2) is {160, 32}.
SpicePointFix fix(int x, int y) {
    return {x * 16, y * 16};
}

// One differential case: a callback run on both back ends, and the largest per-channel difference
// expect_same accepts.
struct DrawCase {
    const char* name;
    std::function<void(SpiceCanvas*)> draw;
    int tolerance;
    bool only_32 = false;  // a known difference on 16-bit canvases (below)
};

// Builds the shared inputs, then factories that turn parameters into draw callbacks. Every case
// runs on a fresh CanvasPair for each of three formats, so no case sees another's pixels.
TEST(GdiCanvasDifferential, EveryOperationDrawsAsTheSoftwareCanvas) {
    TestBitmap image(7, 5, image_pixel);
    // Premultiplied: no colour above its alpha.
    TestBitmap rgba(
        6, 4,
        [](int x, int y) {
            // Alpha grows by column and each channel is a fraction of it. For example, (1, 0)
            // gives alpha 0x50, red 0x50 / 5 = 0x10, green 0x28, blue 0x50 / 6 = 0x0D, so
            // 0x5010280D.
            const uint32_t alpha = uint32_t(0x20 + 0x30 * x);
            return alpha << 24 | (alpha * uint32_t(y + 1) / 5) << 16 | (alpha / 2) << 8 |
                   alpha * uint32_t(x) / 6;
        },
        SPICE_BITMAP_FMT_RGBA);
    // A 3-by-2 tile for the pattern brush; its pixels leave the alpha byte zero.
    TestBitmap pattern(3, 2, [](int x, int y) { return uint32_t(0x00405060 + 0x1F * x + 0x1F00 * y); });
    TestBitmap mask({"1100110011", "0110011001", "0011001100", "1001100110"});
    // Pixels where (x + y) is a multiple of 3, for example (0, 0) and (1, 2), take the key colour
    // that the transparent case names as src_color; those pixels are left unchanged there.
    TestBitmap keyed(5, 4, [](int x, int y) { return (x + y) % 3 == 0 ? 0x00123456u : image_pixel(x, y); });
    // Refers to surface id 1, which CanvasPair fills with the source canvases of each back end.
    SpiceImage surface = surface_image(1);
    // Two clip rectangles with a gap between them, and a rectangle-list clip with no rectangles at
    // all, for the clip cases.
    TestClip clip_rects({rect(0, 0, 5, 12), rect(8, 4, 12, 9)});
    TestClip no_rects({});
    // A one-bit glyph 8 wide and 5 rows high, drawn at (4, 8).
    GlyphString glyph(4, 8, {0xF0, 0x90, 0x66, 0x0F, 0xFF}, 8, SPICE_STRING_FLAGS_RASTER_A1);
    // A four-bit glyph 4 wide: 2 bytes per row over 6 bytes gives 3 rows.
    GlyphString glyph4(3, 9, {0x0F, 0xF0, 0x8C, 0x37, 0xFF, 0x00}, 4, SPICE_STRING_FLAGS_RASTER_A4);
    // A closed rectangle outline (2, 2), (10, 2), (10, 8), (2, 8): the first segment opens the
    // path with two points, and the last ends and closes it.
    TestPath outline({{SPICE_PATH_BEGIN, {fix(2, 2), fix(10, 2)}},
                      {0, {fix(10, 8)}},
                      {SPICE_PATH_END | SPICE_PATH_CLOSE, {fix(2, 8)}}});
    const SpiceRect box = rect(2, 3, 13, 11);
    // Shared by reference with every callback below, so the callbacks may only run while this test
    // body is live.
    SpiceClip none = no_clip();

    // A null clip argument means no clipping. The mask, when given, is placed one column to the
    // right.
    auto fill = [&](SpiceBrush brush, uint16_t descriptor, SpiceClip* clip = nullptr,
                    SpiceImage* mask_image = nullptr, uint8_t mask_flags = 0) {
        // Parameters are captured by value and none by reference. Callbacks built in the case
        // table can therefore run after this factory call has returned.
        return [=, &none](SpiceCanvas* c) {
            // box is const, so each draw gets its own mutable copy, and the software draw cannot
            // hand the GDI draw a changed rectangle.
            SpiceRect b = box;
            SpiceFill f = fill_of(brush, descriptor);
            f.mask.bitmap = mask_image;
            f.mask.flags = mask_flags;
            f.mask.pos = {1, 0};
            c->ops->draw_fill(c, &b, clip ? clip : &none, &f);
        };
    };
    // The copy draw takes no clip here; only the source, areas, descriptor, scale mode and an
    // optional mask vary.
    auto copy = [&](SpiceImage* src, SpiceRect area, SpiceRect dest, uint16_t descriptor, uint8_t scale_mode,
                    SpiceImage* mask_image = nullptr) {
        return [=, &none](SpiceCanvas* c) {
            SpiceRect b = dest;
            SpiceCopy cp = copy_of(src, area, descriptor, scale_mode);
            cp.mask.bitmap = mask_image;
            c->ops->draw_copy(c, &b, &none, &cp);
        };
    };
    // The destination is 7 by 5, the same size as the source area, so opaque cases differ only in
    // descriptor and brush.
    auto opaque = [&](uint16_t descriptor, SpiceBrush brush) {
        return [=, &none, &image](SpiceCanvas* c) {
            SpiceRect b = rect(3, 2, 10, 7);
            SpiceOpaque o{};
            o.src_bitmap = image.image();
            o.src_area = rect(0, 0, 7, 5);
            o.brush = brush;
            o.rop_descriptor = descriptor;
            o.scale_mode = SPICE_IMAGE_SCALE_MODE_NEAREST;
            c->ops->draw_opaque(c, &b, &none, &o);
        };
    };
    // The destination is 7 by 5 like the source area, so rop3 cases compare raster-op codes,
    // brushes and sources without scaling.
    auto rop3 = [&](uint8_t code, SpiceBrush brush, SpiceImage* src) {
        return [=, &none](SpiceCanvas* c) {
            SpiceRect b = rect(1, 2, 8, 7);
            SpiceRop3 r{};
            r.src_bitmap = src;
            r.src_area = rect(0, 0, 7, 5);
            r.brush = brush;
            r.rop3 = code;
            r.scale_mode = SPICE_IMAGE_SCALE_MODE_NEAREST;
            c->ops->draw_rop3(c, &b, &none, &r);
        };
    };
    // 0, 1 and 2 select blackness, whiteness and inversion. The conditional compiles only because
    // the three ops share one signature, so one zeroed SpiceWhiteness serves all three.
    auto constant = [&](int which) {
        return [=, &clip_rects](SpiceCanvas* c) {
            SpiceRect b = box;
            SpiceWhiteness w{};
            auto op = which == 0   ? c->ops->draw_blackness
                      : which == 1 ? c->ops->draw_whiteness
                                   : c->ops->draw_invers;
            // Always clipped by the two rectangles, so pixels outside them must keep their
            // background.
            op(c, &b, &clip_rects.clip, &w);
        };
    };

    const SpiceBrush solid = solid_brush(0x00C0FFEE);
    // The pattern brush built over the 3-by-2 tile; shared by the fill, opaque, rop3 and text
    // cases.
    const SpiceBrush tiled = pattern_brush(pattern.image(), 5, 1);
    // Tolerance 0 means bit-for-bit equality after masking. Only the alpha blends and the four-bit
    // glyph text accept a difference of 1 per channel. The two cases marked true skip both 16-bit
    // formats.
    const DrawCase cases[] = {
        {"fill put", fill(solid, SPICE_ROPD_OP_PUT), 0},
        {"fill or", fill(solid, SPICE_ROPD_OP_OR), 0},
        {"fill and", fill(solid, SPICE_ROPD_OP_AND), 0},
        {"fill xor", fill(solid, SPICE_ROPD_OP_XOR), 0},
        {"fill put, brush inverted", fill(solid, SPICE_ROPD_OP_PUT | SPICE_ROPD_INVERS_BRUSH), 0},
        {"fill and, destination inverted", fill(solid, SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_DEST), 0},
        {"fill or, result inverted", fill(solid, SPICE_ROPD_OP_OR | SPICE_ROPD_INVERS_RES), 0},
        {"fill whiteness", fill(solid, SPICE_ROPD_OP_WHITENESS), 0},
        {"fill pattern", fill(tiled, SPICE_ROPD_OP_PUT), 0},
        {"fill pattern xor", fill(tiled, SPICE_ROPD_OP_XOR), 0},
        {"fill clip rectangles", fill(solid, SPICE_ROPD_OP_PUT, &clip_rects.clip), 0},
        {"fill clip without rectangles", fill(solid, SPICE_ROPD_OP_PUT, &no_rects.clip), 0},
        {"fill mask", fill(solid, SPICE_ROPD_OP_PUT, nullptr, mask.image()), 0},
        {"fill inverted mask", fill(tiled, SPICE_ROPD_OP_PUT, nullptr, mask.image(), SPICE_MASK_FLAGS_INVERS), 0},
        {"copy", copy(image.image(), rect(1, 1, 6, 5), rect(4, 2, 9, 6), SPICE_ROPD_OP_PUT, 0), 0},
        {"copy off the canvas", copy(image.image(), rect(0, 0, 7, 5), rect(12, -2, 19, 3), SPICE_ROPD_OP_PUT, 0), 0},
        {"copy xor", copy(image.image(), rect(0, 0, 7, 5), rect(3, 3, 10, 8), SPICE_ROPD_OP_XOR, 0), 0},
        {"copy not-source", copy(image.image(), rect(0, 0, 7, 5), rect(3, 3, 10, 8), 0x408, 0), 0},
        {"copy scaled nearest", copy(image.image(), rect(0, 0, 7, 5), rect(1, 1, 15, 11), SPICE_ROPD_OP_PUT, 1), 0},
        {"copy scaled down", copy(image.image(), rect(0, 0, 7, 5), rect(1, 1, 4, 4), SPICE_ROPD_OP_PUT, 1), 0},
        {"copy scaled interpolated", copy(image.image(), rect(0, 0, 7, 5), rect(1, 1, 15, 11), SPICE_ROPD_OP_PUT, 0), 0},
        {"copy masked", copy(image.image(), rect(0, 0, 7, 5), rect(2, 3, 9, 8), SPICE_ROPD_OP_PUT, 0, mask.image()), 0},
        {"copy from a surface", copy(&surface, rect(3, 2, 11, 9), rect(1, 4, 9, 11), SPICE_ROPD_OP_AND, 0), 0},
        {"copy from a surface scaled", copy(&surface, rect(3, 2, 7, 5), rect(1, 1, 13, 10), SPICE_ROPD_OP_PUT, 1), 0},
        {"blend",
         [&](SpiceCanvas* c) {
             SpiceRect b = rect(5, 5, 12, 10);
             // Source and destination are both 7 by 5, so the scale mode has no effect on the
             // pixels.
             SpiceBlend bl = copy_of(image.image(), rect(0, 0, 7, 5), SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_SRC, 1);
             c->ops->draw_blend(c, &b, &none, &bl);
         },
         0},
        {"opaque or", opaque(SPICE_ROPD_OP_OR, solid), 0},
        {"opaque and", opaque(SPICE_ROPD_OP_AND, tiled), 0},
        {"opaque xor, brush inverted", opaque(SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_BRUSH, solid), 0},
        {"opaque put", opaque(SPICE_ROPD_OP_PUT, solid), 0},
        {"opaque without brush", opaque(SPICE_ROPD_OP_OR, SpiceBrush{}), 0},
        {"rop3 0x5A", rop3(0x5A, solid, image.image()), 0},
        {"rop3 0x96", rop3(0x96, tiled, image.image()), 0},
        {"rop3 0xB8", rop3(0xB8, tiled, image.image()), 0},
        {"rop3 0xE2", rop3(0xE2, solid, image.image()), 0},
        {"rop3 0x1E from a surface", rop3(0x1E, tiled, &surface), 0},
        {"blackness", constant(0), 0},
        {"whiteness", constant(1), 0},
        {"invers", constant(2), 0},
        {"copy bits, overlapping",
         [&](SpiceCanvas* c) {
             // The source rectangle (4, 3)-(12, 11) overlaps the destination (2, 2)-(10, 10), so
             // the result is right only if no pixel is read after it has been overwritten.
             SpiceRect b = rect(2, 2, 10, 10);
             SpicePoint from = {4, 3};
             c->ops->copy_bits(c, &b, &none, &from);
         },
         0},
        {"copy bits, clipped",
         [&](SpiceCanvas* c) {
             // The source starts at (2, 1), so the 9-by-9 destination reads (2, 1)-(11, 10). The
             // clip then keeps only the parts inside the two rectangles.
             SpiceRect b = rect(5, 3, 14, 12);
             SpicePoint from = {2, 1};
             c->ops->copy_bits(c, &b, &clip_rects.clip, &from);
         },
         0},
        {"transparent",
         [&](SpiceCanvas* c) {
             SpiceRect b = rect(3, 4, 8, 8);
             SpiceTransparent t{};
             t.src_bitmap = keyed.image();
             t.src_area = rect(0, 0, 5, 4);
             t.src_color = 0x123456;
             // true_color repeats the key, so both back ends skip the same pixels.
             t.true_color = 0x123456;
             c->ops->draw_transparent(c, &b, &none, &t);
         },
         0},
        {"alpha blend, constant alpha",
         [&](SpiceCanvas* c) {
             // Half-strength blend of an opaque image; a per-channel tolerance of 1 allows for the
             // two back ends rounding differently.
             SpiceRect b = rect(2, 2, 9, 7);
             SpiceAlphaBlend a{};
             a.alpha = 0x80;
             a.src_bitmap = image.image();
             a.src_area = rect(0, 0, 7, 5);
             c->ops->draw_alpha_blend(c, &b, &none, &a);
         },
         1},
        {"alpha blend, per-pixel alpha",
         [&](SpiceCanvas* c) {
             // Full constant alpha over a premultiplied image, so each pixel's own alpha alone
             // decides the blend.
             SpiceRect b = rect(6, 5, 12, 9);
             SpiceAlphaBlend a{};
             a.alpha = 0xFF;
             a.src_bitmap = rgba.image();
             a.src_area = rect(0, 0, 6, 4);
             c->ops->draw_alpha_blend(c, &b, &none, &a);
         },
         1,
         // The software back end converts the image to the canvas format first, and so loses its alpha on
         // 16-bit canvases; the GDI back end blends by it there too.
         true},
        {"text, one-bit glyphs on a back area",
         [&](SpiceCanvas* c) {
             // The back area is filled with the back brush and the glyph with the fore brush, both
             // by put.
             SpiceRect b = rect(1, 1, 15, 11);
             SpiceText t{};
             t.str = glyph.str;
             t.back_area = rect(2, 2, 13, 10);
             t.fore_brush = solid_brush(0x00FF8000);
             t.back_brush = solid_brush(0x00002040);
             t.fore_mode = SPICE_ROPD_OP_PUT;
             t.back_mode = SPICE_ROPD_OP_PUT;
             c->ops->draw_text(c, &b, &none, &t);
         },
         0,
         // On 5-6-5 canvases the software back end reads a text brush's colour as 5-5-5 (its fills take the
         // colour as the pixel value); the GDI back end reads every brush colour as 5-6-5 there.
         true},
        {"text, pattern on four-bit glyphs",
         [&](SpiceCanvas* c) {
             // No back brush: only the four-bit glyph's coverage, painted with the pattern,
             // reaches the canvas.
             SpiceRect b = rect(0, 0, 16, 12);
             SpiceText t{};
             t.str = glyph4.str;
             t.fore_brush = tiled;
             t.fore_mode = SPICE_ROPD_OP_PUT;
             c->ops->draw_text(c, &b, &none, &t);
         },
         1},
        {"stroke, closed outline",
         [&](SpiceCanvas* c) {
             // A solid-pen outline put over the whole canvas, so the pen's edge pixels must match
             // exactly.
             SpiceRect b = rect(0, 0, 16, 12);
             SpiceStroke s{};
             s.path = &outline.path;
             s.brush = solid_brush(0x0000FF00);
             s.fore_mode = SPICE_ROPD_OP_PUT;
             c->ops->draw_stroke(c, &b, &none, &s);
         },
         0},
        {"stroke xor, clipped",
         [&](SpiceCanvas* c) {
             // XOR through the two clip rectangles: pixels outside them keep their background, and
             // those inside change to background XOR pen colour.
             SpiceRect b = rect(0, 0, 16, 12);
             SpiceStroke s{};
             s.path = &outline.path;
             s.brush = solid_brush(0x00FF00FF);
             s.fore_mode = SPICE_ROPD_OP_XOR;
             c->ops->draw_stroke(c, &b, &clip_rects.clip, &s);
         },
         0},
        {"put image",
         [&](SpiceCanvas* c) {
             // A 4-by-3 source of 32-bit pixels with alpha stripped; image_pixel(i, 1) gives each
             // entry a distinct value.
             std::vector<uint32_t> pixels(4 * 3);
             for (size_t i = 0; i < pixels.size(); i++) {
                 pixels[i] = image_pixel(int(i), 1) & 0x00FFFFFF;
             }
             SpiceRect dest = rect(5, 2, 13, 8);
             pixman_region32_t region;
             pixman_region32_init_rect(&region, 0, 0, 10, 12);
             // Width 4, height 3 and a stride of 16 bytes, four pixels a row. The destination is 8
             // by 6, so the image is scaled by two, and the region keeps only columns below 10.
             c->ops->put_image(c, nullptr, &dest, reinterpret_cast<uint8_t*>(pixels.data()), 4, 3, 16, &region);
             pixman_region32_fini(&region);
         },
         0},
    };
    // Each case runs on the 32-bit xRGB canvas and on both 16-bit layouts.
    for (uint32_t format : {SPICE_SURFACE_FMT_32_xRGB, SPICE_SURFACE_FMT_16_555, SPICE_SURFACE_FMT_16_565}) {
        for (const DrawCase& c : cases) {
            // Cases with a known 16-bit difference are compared on the xRGB canvas only.
            if (c.only_32 && format != SPICE_SURFACE_FMT_32_xRGB) {
                continue;
            }
            CanvasPair pair(format);
            // Stops the whole test if a GDI canvas cannot be created, since every later case would
            // fail the same way.
            ASSERT_NE(pair.gdi.get(), nullptr);
            pair.draw(c.draw);
            pair.expect_same(c.name, c.tolerance);
        }
    }
}

// Codes are truth tables over pattern 0xF0, source 0xCC and destination 0xAA. Put without brush is
// 0xCC, and inverted it is 0x33. OR with brush is 0xF0 | 0xAA = 0xFA, and AND with inverted
// destination is 0xCC & 0x55 = 0x44. XOR with inverted brush is 0x0F ^ 0xAA = 0xA5, and invers is
// 0x55.
TEST(GdiCanvasRop, CodesFromDescriptorsAndTheTable) {
    const struct {
        uint16_t descriptor;
        bool brush;
        uint8_t expected;
    } cases[] = {
        {SPICE_ROPD_OP_PUT, false, 0xCC},
        {SPICE_ROPD_OP_PUT | SPICE_ROPD_INVERS_RES, false, 0x33},
        {SPICE_ROPD_OP_OR, true, 0xFA},
        {SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_DEST, false, 0x44},
        {SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_BRUSH, true, 0xA5},
        {SPICE_ROPD_OP_BLACKNESS, false, 0x00},
        {SPICE_ROPD_OP_WHITENESS, true, 0xFF},
        {SPICE_ROPD_OP_INVERS, false, 0x55},
    };
    for (const auto& c : cases) {
        // The descriptor is printed in hex when a case fails.
        EXPECT_EQ(gdi_calc_rop3(c.descriptor, c.brush), c.expected) << std::hex << c.descriptor;
    }
    // An opaque draw puts the brush over the source: put gives the brush, not black.
    EXPECT_EQ(gdi_opaque_rop3(SPICE_ROPD_OP_PUT), 0xF0);
    // OR of brush over source gives 0xF0 | 0xCC = 0xFC.
    EXPECT_EQ(gdi_opaque_rop3(SPICE_ROPD_OP_OR), 0xFC);
    // AND of brush with inverted source gives 0xF0 & 0x33 = 0x30.
    EXPECT_EQ(gdi_opaque_rop3(SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_SRC), 0x30);

    // The index to full-code table must agree with the named GDI constants; 0xAA, which leaves the
    // destination as it is, is given as a number.
    const struct {
        uint8_t index;
        DWORD code;
    } named[] = {{0x00, BLACKNESS},  {0x11, NOTSRCERASE}, {0x33, NOTSRCCOPY}, {0x44, SRCERASE},
                 {0x55, DSTINVERT},  {0x5A, PATINVERT},   {0x66, SRCINVERT},  {0x88, SRCAND},
                 {0xAA, 0x00AA0029}, {0xBB, MERGEPAINT},  {0xC0, MERGECOPY},  {0xCC, SRCCOPY},
                 {0xEE, SRCPAINT},   {0xF0, PATCOPY},     {0xFB, PATPAINT},   {0xFF, WHITENESS}};
    for (const auto& n : named) {
        EXPECT_EQ(gdi_rop3_code(n.index), n.code) << std::hex << int(n.index);
    }
    // Each of the 256 full codes carries its index in bits 16 to 23, with nothing above them.
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(gdi_rop3_code(uint8_t(i)) >> 16, DWORD(i));
    }
}

TEST(GdiCanvasStroke, CoordinatesStyleAndMix) {
    EXPECT_EQ(gdi_fixed_to_int(0x1F), 2);
    EXPECT_EQ(gdi_fixed_to_int(0x18), 1);
    EXPECT_EQ(gdi_fixed_to_int(0x30), 3);
    EXPECT_EQ(gdi_fixed_to_int(-0x18), -1);  // -2 + 8/15, toward zero
    // Stroke descriptors map to two-operand mixes: put draws the pen, AND with inverted
    // destination keeps pen AND NOT destination, and XOR with inverted result gives NOT (pen XOR
    // destination).
    EXPECT_EQ(gdi_stroke_mix(SPICE_ROPD_OP_PUT), R2_COPYPEN);
    EXPECT_EQ(gdi_stroke_mix(SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_DEST), R2_MASKPENNOT);
    EXPECT_EQ(gdi_stroke_mix(SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_RES), R2_NOTXORPEN);
    EXPECT_EQ(gdi_stroke_mix(SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_SRC), R2_NOP);

    // A styled line of lengths 3 and 2 (28.4 values 0x30 and 0x20) that starts with a gap: the first length
    // goes last, so dashes of 2 and gaps of 3. (The software back end starts such a line with a 3-pixel gap.)
    TestImageCache cache;
    TestSurfaces surfaces;
    // A 16-by-4 canvas that starts black; only row 1 is drawn on.
    GdiTestCanvas canvas(16, 4, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
    // One segment that both begins and ends the path: a horizontal line along y = 1 from x = 0 to
    // x = 15.
    TestPath line({{SPICE_PATH_BEGIN | SPICE_PATH_END, {fix(0, 1), fix(15, 1)}}});
    // Lengths 3 and 2 in 28.4, that is 0x30 / 16 and 0x20 / 16.
    SPICE_FIXED28_4 style[] = {0x30, 0x20};
    SpiceStroke stroke{};
    stroke.path = &line.path;
    stroke.brush = solid_brush(0x00FFFFFF);
    stroke.fore_mode = SPICE_ROPD_OP_PUT;
    stroke.attr.flags = SPICE_LINE_FLAGS_STYLED | SPICE_LINE_FLAGS_START_WITH_GAP;
    stroke.attr.style_nseg = 2;
    stroke.attr.style = style;
    SpiceRect box = rect(0, 0, 16, 4);
    SpiceClip clip = no_clip();
    canvas.get()->ops->draw_stroke(canvas.get(), &box, &clip, &stroke);
    // Renders row 1 as text, '#' where any RGB bit is set and '.' elsewhere.
    std::string row;
    for (int x = 0; x < 16; x++) {
        row += (canvas.pixel(x, 1) & 0xFFFFFF) ? '#' : '.';
    }
    // Dashes of 2 at x 0-1, 5-6 and 10-11, with gaps of 3 between them. x = 15 stays empty because
    // it is the line's end point, which the GDI line does not draw.
    EXPECT_EQ(row, "##...##...##....");
}

// Whether a canvas has a pixel drawn at (32, 32), where the curves below start, or next to it (a dashed line
// of width 1 may leave the start pixel itself out).
template <class C>
bool drawn_at_start(const C& canvas) {
    // Checks the 3-by-3 block around (32, 32); any pixel with an RGB bit set counts. Both canvas
    // types work here through their pixel().
    for (int y = 31; y <= 33; y++) {
        for (int x = 31; x <= 33; x++) {
            if (canvas.pixel(x, y) & 0xFFFFFF) {
                return true;
            }
        }
    }
    return false;
}

// Strokes whose curves reach near the coordinate limits: each back end draws what reaches its canvas at the
// cost of what reaches it, whatever the numbers. Every curve starts inside the canvas, so it is drawn there.
// Each is drawn fifty times, as a server sends them: when a draw walked every pixel of lines millions of
// pixels long, these took close to a second each, and the test overran its time limit.
TEST(StrokeReach, HugeCurvesDrawWhatReachesTheCanvas) {
    // Close to the largest positive 28.4 value, about 2^27 pixels out.
    const int32_t far = 0x7FFFFFF0;
    const struct {
        const char* name;
        SpicePointFix first, second;
        bool styled;
    } cases[] = {
        {"control points in opposite corners", {-far, far}, {far, -far}, false},
        {"the same, styled", {-far, far}, {far, -far}, true},
        {"both control points far in one corner", {far, far}, {far, far}, false},
        {"a loop out and back", {-far, -far}, {far, -far}, true},
    };
    SPICE_FIXED28_4 style[] = {0x30, 0x20};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single cubic segment: start (32, 32), the two control points of the case, and end (40,
        // 20).
        TestPath curve({{SPICE_PATH_BEGIN | SPICE_PATH_BEZIER | SPICE_PATH_END,
                         {fix(32, 32), c.first, c.second, fix(40, 20)}}});
        SpiceStroke stroke{};
        stroke.path = &curve.path;
        stroke.brush = solid_brush(0x00FF00);
        stroke.fore_mode = SPICE_ROPD_OP_PUT;
        if (c.styled) {
            // Aggregate order is flags, segment count and style array, the same fields the
            // styled-line test sets one by one.
            stroke.attr = {SPICE_LINE_FLAGS_STYLED, 2, style};
        }
        SpiceRect box = rect(0, 0, 64, 64);
        SpiceClip clip = no_clip();
        // Fresh canvases for each case, so a curve from one case cannot make a later case pass.
        TestImageCache cache;
        TestSurfaces surfaces;
        TestCanvas sw(64, 64);
        GdiTestCanvas gdi(64, 64, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
        // Fifty draws per back end keep the test's run time sensitive to the cost of one draw.
        for (int i = 0; i < 50; i++) {
            sw.ops()->draw_stroke(sw.get(), &box, &clip, &stroke);
            gdi.get()->ops->draw_stroke(gdi.get(), &box, &clip, &stroke);
        }
        EXPECT_TRUE(drawn_at_start(sw)) << "software";
        EXPECT_TRUE(drawn_at_start(gdi)) << "GDI";
    }
}

// The canvas-draw fuzz target's slow inputs (curves from (32, 32) with control points near the limits),
// parsed and drawn as the target does, on both back ends.
TEST(StrokeReach, FuzzRegressionInputsDraw) {
    // Reads each regression input from the fuzz corpus relative to the test source directory.
    for (const char* name : {"stroke_huge_bezier", "stroke_huge_bezier_styled"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(KTW_TEST_SOURCE_DIR) + "/../../fuzz/corpus/canvas_draw/" + name,
                         std::ios::binary);
        ASSERT_TRUE(in) << "missing regression input";
        std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // At least the message-type byte and one byte of body are needed.
        ASSERT_GT(body.size(), 1u);
        body.erase(body.begin());  // the target's message-type byte: a stroke
        // The display channel's server-message parser; the body is parsed as a stroke message, as
        // the fuzz target does.
        const SpiceChannelParser* parser = spice_get_server_channel_parser(SPICE_CHANNEL_DISPLAY, 2);
        size_t parsed_size = 0;
        message_destructor_t free_message = nullptr;
        // Returns the parsed message and a destructor for it; free_message is called once both
        // back ends have drawn it fifty times.
        uint8_t* parsed = parser->parser(body.data(), body.data() + body.size(),
                                         SPICE_MSG_DISPLAY_DRAW_STROKE, 2, &parsed_size, &free_message);
        ASSERT_NE(nullptr, parsed);
        auto* stroke = reinterpret_cast<SpiceMsgDisplayDrawStroke*>(parsed);
        TestImageCache cache;
        TestSurfaces surfaces;
        TestCanvas sw(64, 64);
        GdiTestCanvas gdi(64, 64, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
        for (int i = 0; i < 50; i++) {
            // Drawn with the message's own box and clip, as parsed.
            sw.ops()->draw_stroke(sw.get(), &stroke->base.box, &stroke->base.clip, &stroke->data);
            gdi.get()->ops->draw_stroke(gdi.get(), &stroke->base.box, &stroke->base.clip, &stroke->data);
        }
        EXPECT_TRUE(drawn_at_start(sw)) << "software";
        EXPECT_TRUE(drawn_at_start(gdi)) << "GDI";
        free_message(parsed);
    }
}

// The final check relies on a new pixmap starting all zero. A brushless fill, and a fill whose
// mask cannot be read, must both leave it so.
TEST(GdiCanvas, FillWithoutBrushAndUnreadableMaskDrawNothing) {
    TestImageCache cache;
    TestSurfaces surfaces;
    GdiTestCanvas canvas(8, 8, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
    SpiceRect box = rect(0, 0, 8, 8);
    SpiceClip clip = no_clip();
    // A zero-initialised brush, so the fill has no brush to draw with.
    SpiceFill fill = fill_of(SpiceBrush{}, SPICE_ROPD_OP_PUT);
    canvas.get()->ops->draw_fill(canvas.get(), &box, &clip, &fill);
    // A mask from the cache that is not there.
    SpiceImage missing{};
    // Id 77 is never put in the cache, so reading the mask fails.
    missing.descriptor.type = SPICE_IMAGE_TYPE_FROM_CACHE;
    missing.descriptor.id = 77;
    fill = fill_of(solid_brush(0xFFFFFF), SPICE_ROPD_OP_PUT);
    fill.mask.bitmap = &missing;
    canvas.get()->ops->draw_fill(canvas.get(), &box, &clip, &fill);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(canvas.pixel(x, y), 0u) << x << "," << y;
        }
    }
}

// Beyond the first pixel nothing is asserted: the test passes when every call below returns and
// the process keeps running.
TEST(GdiCanvas, HostileSizesNeverEndTheProgram) {
    TestImageCache cache;
    TestSurfaces surfaces;
    GdiTestCanvas canvas(8, 8, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
    SpiceCanvas* c = canvas.get();
    TestBitmap image(4, 4, image_pixel);
    SpiceClip clip = no_clip();
    SpiceRect dest = rect(0, 0, 2, 2);
    // An empty clip region draws nothing.
    pixman_region32_t empty;
    pixman_region32_init(&empty);
    std::vector<uint32_t> white(4, 0xFFFFFF);
    // A 2-by-2 white image with an 8-byte stride, clipped by the empty region.
    c->ops->put_image(c, nullptr, &dest, reinterpret_cast<uint8_t*>(white.data()), 2, 2, 8, &empty);
    pixman_region32_fini(&empty);
    EXPECT_EQ(canvas.pixel(0, 0) & 0xFFFFFF, 0u);
    // Boxes spanning the whole 32-bit range, with left and top past right and bottom, a single row
    // of maximum width, and lying wholly off the canvas.
    const SpiceRect boxes[] = {rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), rect(5, 5, 2, 2),
                               rect(0, 0, INT32_MAX, 1), rect(-100, -100, -50, -50)};
    for (SpiceRect b : boxes) {
        SpiceCopy copy = copy_of(image.image(), rect(0, 0, 4, 4), SPICE_ROPD_OP_PUT, 0);
        c->ops->draw_copy(c, &b, &clip, &copy);
        // Source area spanning the whole 32-bit range in width, far beyond the 4-by-4 image.
        copy.src_area = rect(INT32_MIN, 0, INT32_MAX, 4);
        c->ops->draw_copy(c, &b, &clip, &copy);
        // A scale mode value that no other test passes.
        copy.scale_mode = 7;
        c->ops->draw_copy(c, &b, &clip, &copy);
        // A copy_bits source point at opposite ends of the 32-bit range.
        SpicePoint from = {INT32_MAX, INT32_MIN};
        c->ops->copy_bits(c, &b, &clip, &from);
        SpiceAlphaBlend blend{};
        blend.alpha = 0x80;
        blend.src_bitmap = image.image();
        // Source area reaching 4 pixels past the image on every side.
        blend.src_area = rect(-4, -4, 8, 8);
        c->ops->draw_alpha_blend(c, &b, &clip, &blend);
        SpiceTransparent transparent{};
        transparent.src_bitmap = image.image();
        // Source area of maximum width and height over a 4-by-4 image.
        transparent.src_area = rect(0, 0, INT32_MAX, INT32_MAX);
        c->ops->draw_transparent(c, &b, &clip, &transparent);
    }
    std::vector<uint32_t> pixels(4);
    // A width of 0x10000 against a buffer of four pixels and a 4-byte stride, with no clip region.
    c->ops->put_image(c, nullptr, &dest, reinterpret_cast<uint8_t*>(pixels.data()), 0x10000, 1, 4, nullptr);
    // Two rows of two 32-bit pixels with a stride of 4 bytes, shorter than one such row.
    c->ops->put_image(c, nullptr, &dest, reinterpret_cast<uint8_t*>(pixels.data()), 2, 2, 4, nullptr);
}

// Cache builds and cache copies write to cache images only; the canvas pixels must stay zero
// throughout.
TEST(GdiCanvas, CacheBuildAndCopyLeaveTheCanvasAlone) {
    TestImageCache cache;
    TestSurfaces surfaces;
    GdiTestCanvas canvas(8, 8, SPICE_SURFACE_FMT_32_xRGB, &cache, &surfaces);
    SpiceCanvas* c = canvas.get();
    SpiceMsgDisplayDrawCacheBuild build{};
    build.cache_id = 5;
    build.format = SPICE_BITMAP_FMT_32BIT;
    build.area = rect(10, 10, 14, 13);
    // The area (10, 10)-(14, 13) lies outside the 8-by-8 canvas, yet a 4-by-3 cache image is still
    // made for id 5.
    c->ops->draw_cache_build(c, &build);
    ASSERT_EQ(cache.images.count(5), 1u);
    EXPECT_EQ(pixman_image_get_format(cache.images.at(5)), PIXMAN_x8r8g8b8);
    EXPECT_EQ(pixman_image_get_width(cache.images.at(5)), 4);
    build.cache_id = 6;
    // 0x8000, that is 32768 columns; together with the next build, this must not add an entry for
    // id 6.
    build.area = rect(0, 0, 0x8000, 2);
    c->ops->draw_cache_build(c, &build);
    // An unlisted bitmap format value, also for id 6.
    build.format = 11;
    build.area = rect(0, 0, 2, 2);
    c->ops->draw_cache_build(c, &build);
    EXPECT_EQ(cache.images.count(6), 0u);

    // Pixel (x, y) is 0x100 * y + x + 1, so (0, 0) is 1 and (1, 0) is 2.
    TestBitmap src(4, 4, [](int x, int y) { return uint32_t(0x100 * y + x + 1); });
    SpiceMsgDisplayDrawCacheCopy copy{};
    copy.data.src_bitmap = src.image();
    copy.data.src_area = rect(0, 0, 4, 4);
    copy.cache_id = 5;
    SpiceRect box = rect(1, 1, 5, 5);
    SpiceClip clip = no_clip();
    // Draws the source into cache image 5 through the box at (1, 1), so image pixel (1, 1) gets
    // source pixel (0, 0).
    c->ops->draw_cache_copy(c, &box, &clip, &copy);
    pixman_image_t* built = cache.images.at(5);
    // Bottom-up: row 0 is at the end of the block.
    const uint8_t* top = reinterpret_cast<const uint8_t*>(pixman_image_get_data(built));
    uint32_t corner;
    // With three rows stored bottom-up, image row 1 sits at memory row 3 - 1 - 1 = 1, and column 1
    // starts at byte 4; there the value must be 1, source pixel (0, 0).
    memcpy(&corner, top + pixman_image_get_stride(built) * 1 + 4, 4);
    EXPECT_EQ(corner, 1u);
    // Id 99 was never built, so this copy must draw nothing anywhere.
    copy.cache_id = 99;
    c->ops->draw_cache_copy(c, &box, &clip, &copy);
    // Neither cache call may reach the canvas's own pixels.
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(canvas.pixel(x, y), 0u);
        }
    }
}

TEST(GdiCanvas, ClientCanvasChosenByType) {
    // Both ops tables are set up before either kind of canvas is created.
    gdi_canvas_ops_init();
    sw_canvas_ops_init();
    TestImageCache images;
    TestPaletteCache palettes;
    CanvasSurfaces surfaces;
    GlzDecoderCanvasDebug debug;
    GlzDecoderWindow window(debug);
    std::unique_ptr<Canvas> gdi_canvas(create_onscreen_canvas(
        CANVAS_TYPE_GDI, 8, 6, SPICE_SURFACE_FMT_32_xRGB, &images, &palettes, window, &surfaces));
    // Same size, format, caches, window and surfaces as the GDI canvas; only the type differs.
    std::unique_ptr<Canvas> sw_canvas(create_onscreen_canvas(CANVAS_TYPE_SW, 8, 6, SPICE_SURFACE_FMT_32_xRGB,
                                                             &images, &palettes, window, &surfaces));
    EXPECT_EQ(gdi_canvas->get_pixmap_type(), 3);
    EXPECT_EQ(sw_canvas->get_pixmap_type(), 1);
    EXPECT_TRUE(is_gdi_canvas(gdi_canvas->get_internal_canvas()));
    EXPECT_FALSE(is_gdi_canvas(sw_canvas->get_internal_canvas()));

    // Drawn, then copied out to a screen pixmap.
    SpiceCanvas* spice = gdi_canvas->get_internal_canvas();
    // The fill covers (1, 1)-(5, 3) on the 8-by-6 canvas.
    SpiceRect box = rect(1, 1, 5, 3);
    SpiceClip clip = no_clip();
    SpiceFill fill = fill_of(solid_brush(0x00ABCDEF), SPICE_ROPD_OP_PUT);
    spice->ops->draw_fill(spice, &box, &clip, &fill);
    RedPixmapSw screen(8, 6, RedDrawable::RGB32, true);
    pixman_region32_t region;
    // The region (0, 0)-(3, 2) contains filled pixel (1, 1) and unfilled (0, 0), but not filled
    // (3, 1).
    pixman_region32_init_rect(&region, 0, 0, 3, 2);
    gdi_canvas->copy_pixels(region, screen);
    pixman_region32_fini(&region);
    auto at = [&](int x, int y) {
        // Reads a 32-bit screen pixel with the top byte cleared.
        return *(uint32_t*)(screen.get_data() + y * screen.get_stride() + 4 * x) & 0xFFFFFF;
    };
    EXPECT_EQ(at(1, 1), 0xABCDEFu);
    // Inside the copied region but outside the fill, so it stays zero.
    EXPECT_EQ(at(0, 0), 0u);
    EXPECT_EQ(at(3, 1), 0u);  // outside the copied region

    // Each pair of type and format must throw an Exception whose message contains the given text.
    const struct {
        int type;
        uint32_t format;
        const char* text;
    } refused[] = {{CANVAS_TYPE_GDI, SPICE_SURFACE_FMT_8_A, "Unsupported RedPixman format"},
                   {0, SPICE_SURFACE_FMT_32_xRGB, "unsupported canvas type"},
                   {3, SPICE_SURFACE_FMT_32_xRGB, "unsupported canvas type"}};
    for (const auto& r : refused) {
        try {
            // If creation succeeds the canvas is deleted before the failure is recorded, so an
            // accepted pair does not outlive its check.
            delete create_onscreen_canvas(r.type, 4, 4, r.format, &images, &palettes, window, &surfaces);
            ADD_FAILURE() << "type " << r.type << " format " << r.format << " accepted";
        } catch (const Exception& e) {
            // Matches by substring, so the rest of the message may carry any detail.
            EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
        }
    }
}

}  // namespace

// The whole-span paths of the drawing calls against the per-pixel rule: every call is made twice on the same
// starting pixels, once each way, and the results must be the same bytes.
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gdi/gdi_spans.h"

namespace {

enum class Format { Rgb32, Rgb555, Rgb565 };

const char* name_of(Format format) {
    return format == Format::Rgb32 ? "32-bit" : format == Format::Rgb555 ? "5-5-5" : "5-6-5";
}

// A memory DC with a DIB section; odd sizes, and bottom-up when asked, so that rows neither start nor end on
// any boundary.
struct Dib {
    // Builds the header on the stack with room for three masks after it; masks are filled only for
    // 5-6-5, since a 16-bit BI_RGB bitmap is read as 5-5-5 without them.
    Dib(Format format, LONG width, LONG height, bool bottom_up = false) : width(width), height(height) {
        struct {
            BITMAPINFOHEADER header;
            DWORD masks[3];
        } info = {};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = width;
        // A negative height makes the DIB top-down, so memory row 0 is the top row; a positive
        // height stores the bottom row first.
        info.header.biHeight = bottom_up ? height : -height;
        info.header.biPlanes = 1;
        info.header.biBitCount = format == Format::Rgb32 ? 32 : 16;
        info.header.biCompression = format == Format::Rgb565 ? BI_BITFIELDS : BI_RGB;
        if (format == Format::Rgb565) {
            info.masks[0] = 0xF800, info.masks[1] = 0x07E0, info.masks[2] = 0x001F;
        }
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, (const BITMAPINFO*)&info, DIB_RGB_COLORS, (void**)&bits, nullptr, 0);
        previous = SelectObject(dc, bitmap);
        // Rows are padded to 4 bytes, and the padding is counted and compared too: a 37-pixel
        // 16-bit row is (592 + 31) / 32 * 4 = 76 bytes, 2 of them padding, so 23 rows give 1748
        // bytes; at 32 bits it is 148 * 23 = 3404.
        bytes = (size_t)((width * info.header.biBitCount + 31) / 32 * 4) * (size_t)height;
    }
    // Puts the DC's first bitmap back before the DIB section is deleted, so nothing is deleted
    // while still selected.
    ~Dib() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Fills every byte, padding included, from a linear congruential sequence; the same seed
    // always gives the same bytes, which lets two draws start from identical pixels.
    void fill(uint32_t seed) {
        uint32_t value = seed;
        for (size_t i = 0; i < bytes; i++) {
            value = value * 1664525u + 1013904223u;
            // Takes the top byte of each step, since the low bits of this kind of generator repeat
            // with short periods.
            bits[i] = (uint8_t)(value >> 24);
        }
    }
    // Copies the bytes out so a result outlives the Dib and its DC.
    std::vector<uint8_t> contents() const { return std::vector<uint8_t>(bits, bits + bytes); }

    LONG width, height;
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    uint8_t* bits = nullptr;
    size_t bytes = 0;
};

// What one call leaves in a destination (its DC given), with the fast paths on or off.
std::vector<uint8_t> draw_with(bool fast, Format format, bool bottom_up,
                               const std::function<void(HDC)>& draw) {
    // The switch is global, so it is set before the draw and turned back on right after it,
    // leaving it on for whatever draws next.
    winapi_internal::gdi_set_fast_paths(fast);
    Dib dest(format, 37, 23, bottom_up);
    // Both runs of a pair use this seed, so they begin from the same bytes.
    dest.fill(0xD00D);
    draw(dest.dc);
    winapi_internal::gdi_set_fast_paths(true);
    return dest.contents();
}

void expect_same_both_ways(Format format, const std::string& name, const std::function<void(HDC)>& draw) {
    for (bool bottom_up : {false, true}) {
        // The draw is called twice, fast run first, so it must leave nothing behind that would
        // change what the second run does.
        const std::vector<uint8_t> fast = draw_with(true, format, bottom_up, draw);
        const std::vector<uint8_t> rule = draw_with(false, format, bottom_up, draw);
        size_t first = 0;
        // Both vectors have the same size, as format and dimensions match; first reaches the size
        // only when no byte differs, which is what the check below expects.
        while (first < fast.size() && fast[first] == rule[first]) {
            first++;
        }
        EXPECT_EQ(first, fast.size()) << name << ", " << name_of(format) << (bottom_up ? ", bottom-up" : "")
                                      << ": first byte that differs " << first;
    }
}

// Three rectangles that cut every draw below into pieces with odd edges.
HRGN clip_list() {
    // On the 37x23 destination the union is a tall strip at the left, a short block near the top
    // and a wide block reaching the bottom right, so spans start and stop mid-row.
    HRGN region = CreateRectRgn(1, 1, 9, 20);
    for (RECT r : {RECT{12, 3, 21, 8}, RECT{14, 10, 36, 22}}) {
        HRGN part = CreateRectRgn(r.left, r.top, r.right, r.bottom);
        // Each part is merged into region and then deleted; the union keeps its own rectangles.
        CombineRgn(region, region, part, RGN_OR);
        DeleteObject(part);
    }
    return region;
}

// Selects the brush and the clip list (when clipped) into dc for one draw.
struct DrawState {
    // Constructor and destructor bracket one draw, so both runs of a pair see the same brush,
    // brush origin and clip.
    DrawState(HDC dc, HBRUSH brush, bool clipped) : dc(dc) {
        previous = SelectObject(dc, brush);
        // An origin of (2, 1) moves the pattern's phase off the destination's corner, so tiling
        // wraps mid-tile.
        SetBrushOrgEx(dc, 2, 1, nullptr);
        if (clipped) {
            HRGN region = clip_list();
            // The DC takes its own copy of the region, as SelectClipRgn does in Windows, so the
            // handle can be deleted at once.
            SelectClipRgn(dc, region);
            DeleteObject(region);
        }
    }
    ~DrawState() {
        SelectObject(dc, previous);
        // Null removes the clip, leaving the DC as draw_with made it.
        SelectClipRgn(dc, nullptr);
    }
    HDC dc;
    HGDIOBJ previous;
};

const Format FORMATS[] = {Format::Rgb32, Format::Rgb555, Format::Rgb565};

// A rectangle list in one block, as ExtCreateRegion takes it.
std::vector<uint8_t> region_data(const std::vector<RECT>& rects) {
    // One block: the header, then nCount rectangles right after it with no gap.
    std::vector<uint8_t> block(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
    RGNDATAHEADER header = {};
    header.dwSize = sizeof(RGNDATAHEADER);
    header.iType = RDH_RECTANGLES;
    header.nCount = (DWORD)rects.size();
    memcpy(block.data(), &header, sizeof(header));
    // For an empty list rects.data() may be null, and memcpy must not be given a null pointer even
    // with a zero length.
    if (!rects.empty()) {
        memcpy(block.data() + sizeof(header), rects.data(), rects.size() * sizeof(RECT));
    }
    return block;
}

TEST(GdiSpans, RectangleListRegionClipsAsTheCombinedRectangles) {
    // The clip list's rectangles, one of them given corners first the wrong way round, and an empty one.
    std::vector<uint8_t> block =
        region_data({RECT{9, 20, 1, 1}, RECT{12, 3, 21, 8}, RECT{5, 5, 5, 9}, RECT{14, 10, 36, 22}});
    HBRUSH brush = CreateSolidBrush(0x00123456);
    auto fill_through = [&](HRGN region) {
        return draw_with(true, Format::Rgb32, false, [&](HDC dc) {
            SelectObject(dc, brush);
            SelectClipRgn(dc, region);
            // PATINVERT over the whole destination changes every pixel the clip lets through, so
            // any difference in coverage shows as differing bytes.
            PatBlt(dc, 0, 0, 37, 23, PATINVERT);
            SelectClipRgn(dc, nullptr);
        });
    };
    // Its rectangles, one given right-to-left and bottom-to-top and one with no width, must clip
    // exactly like the union clip_list builds.
    HRGN from_list = ExtCreateRegion(nullptr, (DWORD)block.size(), (const RGNDATA*)block.data());
    ASSERT_NE(from_list, nullptr);
    HRGN combined = clip_list();
    EXPECT_EQ(fill_through(from_list), fill_through(combined));
    DeleteObject(from_list);
    DeleteObject(combined);
    DeleteObject(brush);

    // Blocks shorter than their count says, of another type or with a transform are refused.
    RGNDATA* header = (RGNDATA*)block.data();
    // One byte short of the header plus four rectangles.
    EXPECT_EQ(ExtCreateRegion(nullptr, (DWORD)block.size() - 1, header), nullptr);
    // A type other than RDH_RECTANGLES.
    header->rdh.iType = 2;
    EXPECT_EQ(ExtCreateRegion(nullptr, (DWORD)block.size(), header), nullptr);
    header->rdh.iType = RDH_RECTANGLES;
    // Any non-null pointer counts as a transform here; the block itself serves as one.
    EXPECT_EQ(ExtCreateRegion((const XFORM*)header, (DWORD)block.size(), header), nullptr);
    // A header with a count of zero is still a region, just an empty one.
    std::vector<uint8_t> empty = region_data({});
    HRGN nothing = ExtCreateRegion(nullptr, (DWORD)empty.size(), (const RGNDATA*)empty.data());
    ASSERT_NE(nothing, nullptr);
    Dib dest(Format::Rgb32, 4, 4);
    dest.fill(1);
    const std::vector<uint8_t> before = dest.contents();
    SelectClipRgn(dest.dc, nothing);
    // WHITENESS would set every byte of the 4x4 destination, so unchanged contents show the empty
    // region clipped it all away.
    PatBlt(dest.dc, 0, 0, 4, 4, WHITENESS);
    EXPECT_EQ(dest.contents(), before) << "an empty list clips everything away";
    DeleteObject(nothing);
}

TEST(GdiSpans, EveryTernaryCodeWithEitherBrushOnBothPixelSizes) {
    for (Format format : FORMATS) {
        Dib source(format, 29, 31);
        source.fill(0x5EED);
        // A 3x2 tile: neither size divides the destination's, so pattern rows and columns wrap at
        // odd places.
        Dib tile(Format::Rgb32, 3, 2);
        tile.fill(0x711E);
        HBRUSH solid = CreateSolidBrush(0x00C0FFEE);
        HBRUSH pattern = CreatePatternBrush(tile.bitmap);
        for (uint32_t code = 0; code < 256; code++) {
            for (HBRUSH brush : {solid, pattern}) {
                // The code sits in bits 16 to 23, where a ternary raster operation keeps the index
                // of its boolean function; the low word stays zero.
                const DWORD rop = code << 16;
                expect_same_both_ways(format, "code " + std::to_string(code), [&](HDC dc) {
                    // Odd codes draw through the clip list and even codes without it, so the
                    // clipped and unclipped paths each see half of the codes.
                    DrawState state(dc, brush, code % 2 == 1);
                    // Odd offsets at source and destination keep their rows out of step.
                    BitBlt(dc, 3, 2, 31, 19, source.dc, 1, 5, rop);
                });
            }
        }
        // Deleted only after every code for this format has drawn with them.
        DeleteObject(solid);
        DeleteObject(pattern);
    }
}

TEST(GdiSpans, FillsMasksOverlapsScalingAndOtherSources) {
    for (Format format : FORMATS) {
        // Bottom-up, so its rows are read in the other order from the top-down destination pass.
        Dib source(format, 29, 31, true);
        source.fill(0x5EED);
        Dib wide(Format::Rgb32, 29, 31);  // a source of another layout on the 16-bit destinations
        wide.fill(0xFACE);
        // Every third source pixel holds the colour key.
        const uint32_t key_value = format == Format::Rgb32 ? 0x00123456u
                                   : format == Format::Rgb555
                                       ? (0x12u >> 3) << 10 | (0x34u >> 3) << 5 | 0x56u >> 3
                                       : (0x12u >> 3) << 11 | (0x34u >> 2) << 5 | 0x56u >> 3;
        // The key in each 16-bit layout keeps the top bits of each component: 0x12, 0x34, 0x56
        // give 2 << 10 | 6 << 5 | 10 = 0x08CA at 5-5-5 and 2 << 11 | 13 << 5 | 10 = 0x11AA at
        // 5-6-5.
        const size_t pixel_bytes = format == Format::Rgb32 ? 4 : 2;
        // Steps through the whole buffer, row padding included, so the keyed columns move from row
        // to row; memcpy takes the value's first pixel_bytes bytes, its low bits on a
        // little-endian host.
        for (size_t i = 0; i + pixel_bytes <= source.bytes; i += 3 * pixel_bytes) {
            memcpy(source.bits + i, &key_value, pixel_bytes);
        }
        // A monochrome mask from a one-bit DIB.
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[2];
        } info = {};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = 33;
        info.header.biHeight = -21;
        info.header.biPlanes = 1;
        info.header.biBitCount = 1;
        // Entry 1 is white; entry 0 stays black from the zero initialisation.
        info.colors[1] = RGBQUAD{0xFF, 0xFF, 0xFF, 0};
        uint8_t* mask_bits = nullptr;
        HBITMAP mask = CreateDIBSection(nullptr, (const BITMAPINFO*)&info, DIB_RGB_COLORS, (void**)&mask_bits,
                                        nullptr, 0);
        ASSERT_NE(mask, nullptr);
        // A 33-pixel one-bit row takes (33 + 31) / 32 * 4 = 8 bytes, so 8 * 21 = 168 bytes is the
        // whole mask, padding included.
        for (size_t i = 0; i < 8 * 21; i++) {
            // An irregular bit pattern, so runs of set and clear mask bits come in many lengths.
            mask_bits[i] = (uint8_t)(0x9E * i + (i >> 3));
        }
        HBRUSH solid = CreateSolidBrush(0x00336699);
        struct Case {
            const char* name;
            std::function<void(HDC)> draw;
        };
        const Case cases[] = {
            {"pattern copy, clipped",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 // Starts left of the 37x23 destination and reaches past it, so the destination's
                 // own edges cut the draw as well as the clip.
                 PatBlt(dc, -2, 1, 40, 30, PATCOPY);
             }},
            {"pattern invert",
             [&](HDC dc) {
                 DrawState state(dc, solid, false);
                 PatBlt(dc, 5, 3, 17, 9, PATINVERT);
             }},
            {"masked, two codes",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 // MAKEROP4 puts the second code in the top byte and keeps the first, so set mask
                 // bits take the first code and clear bits the second; mask origin (1, 0) keeps
                 // mask bytes out of step with destination pixels.
                 MaskBlt(dc, 1, 1, 33, 21, source.dc, 2, 3, mask, 1, 0, MAKEROP4(0x00B8074A, SRCINVERT));
             }},
            {"masked copy, destination kept",
             [&](HDC dc) {
                 DrawState state(dc, solid, false);
                 // Clear mask bits leave the destination as it was; mask origin (0, 1) starts one
                 // mask row down.
                 MaskBlt(dc, 4, 0, 27, 20, source.dc, 0, 0, mask, 0, 1, MAKEROP4(SRCCOPY, 0x00AA0029));
             }},
            {"overlapping copy, clipped",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 // Source and destination are one DC with the destination down and right of the
                 // source, so a copy done in forward order would read pixels it had already
                 // overwritten.
                 BitBlt(dc, 3, 4, 30, 17, dc, 1, 1, SRCCOPY);
             }},
            {"overlapping ternary",
             [&](HDC dc) {
                 DrawState state(dc, solid, false);
                 // The opposite overlap: the destination lies up and left of the source.
                 BitBlt(dc, 1, 1, 33, 20, dc, 3, 2, 0x00B8074A);
             }},
            {"copy from another layout",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 // The 32-bit source must be converted into each destination layout before it is
                 // ORed in.
                 BitBlt(dc, 0, 0, 37, 23, wide.dc, 1, 1, SRCPAINT);
             }},
            {"scaled copy, nearest, clipped",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 SetStretchBltMode(dc, COLORONCOLOR);
                 // Enlarges 11x7 source pixels to 35x19, so source pixels repeat an uneven number
                 // of times.
                 StretchBlt(dc, 1, 2, 35, 19, source.dc, 2, 3, 11, 7, SRCCOPY);
             }},
            {"scaled copy, interpolated",
             [&](HDC dc) {
                 DrawState state(dc, solid, false);
                 SetStretchBltMode(dc, HALFTONE);
                 // Widens 13 columns to 37 while shrinking 27 rows to 21.
                 StretchBlt(dc, 0, 1, 37, 21, source.dc, 1, 1, 13, 27, SRCCOPY);
             }},
            {"scaled ternary",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 SetStretchBltMode(dc, COLORONCOLOR);
                 // Scales 9x8 to 33x19 under a ternary code rather than a copy.
                 StretchBlt(dc, 2, 2, 33, 19, source.dc, 0, 0, 9, 8, 0x00E20746);
             }},
            {"transparent",
             [&](HDC dc) {
                 DrawState state(dc, solid, true);
                 // Built from the same components as key_value above.
                 const COLORREF key = RGB(0x12, 0x34, 0x56);
                 // The first copy is one to one; the second stretches 11x6 source pixels over
                 // 37x17.
                 TransparentBlt(dc, 1, 1, 29, 21, source.dc, 0, 0, 29, 21, key);
                 TransparentBlt(dc, 0, 3, 37, 17, source.dc, 3, 2, 11, 6, key);
             }},
        };
        for (const Case& c : cases) {
            expect_same_both_ways(format, c.name, c.draw);
        }
        DeleteObject(mask);
        DeleteObject(solid);
    }
}

TEST(GdiSpans, AlphaBlendWithAndWithoutPerPixelAlpha) {
    // One 32-bit source for every destination format; its random fourth bytes give pixels
    // differing alpha.
    Dib source(Format::Rgb32, 29, 31);
    source.fill(0xA1FA);
    for (Format format : FORMATS) {
        for (BYTE constant : {BYTE(255), BYTE(128), BYTE(1)}) {
            // Without AC_SRC_ALPHA only the constant weights the source; with it, each source
            // pixel's own alpha counts as well.
            for (BYTE per_pixel : {BYTE(0), BYTE(AC_SRC_ALPHA)}) {
                const BLENDFUNCTION blend = {AC_SRC_OVER, 0, constant, per_pixel};
                const std::string name =
                    "alpha " + std::to_string(constant) + (per_pixel ? " per pixel" : "");
                expect_same_both_ways(format, name, [&](HDC dc) {
                    // The brush only satisfies DrawState; the clip list is what matters here.
                    DrawState state(dc, (HBRUSH)GetStockObject(BLACK_BRUSH), true);
                    // Maps a 25x24 source block onto 33x21, widening one way and shrinking the
                    // other.
                    AlphaBlend(dc, 2, 1, 33, 21, source.dc, 1, 2, 33 - 8, 21 + 3, blend);
                    // Starts three pixels left of the destination, so the span is cut at its left
                    // edge.
                    AlphaBlend(dc, -3, 4, 29, 17, source.dc, 0, 5, 29, 17, blend);
                });
            }
        }
    }
}

}  // namespace

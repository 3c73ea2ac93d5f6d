// BitBlt raster operations and conversions, AlphaBlend, FillRect and FrameRect, against per-pixel
// expectations.
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// A memory DC with a top-down DIB selected.
struct Surface {
    // Builds a memory DC with a DIB section selected, so tests can draw through `dc` and read or
    // write pixels directly through `bytes`. A negative `biHeight` makes the bitmap top-down, so
    // row 0 is the first row in memory.
    Surface(LONG width, LONG height, WORD bits = 32, DWORD compression = BI_RGB, const DWORD* table = nullptr)
        : width(width), height(height) {
        // The header is followed by room for three DWORD colour masks, which `BI_BITFIELDS`
        // bitmaps read right after the header; `= {}` zeroes them when no table is given.
        struct {
            BITMAPINFOHEADER header;
            DWORD extra[3];
        } info = {};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = width;
        info.header.biHeight = -height;
        info.header.biPlanes = 1;
        info.header.biBitCount = bits;
        info.header.biCompression = compression;
        // When given, `table` must point to at least three DWORDs, since exactly `sizeof(extra)`
        // (12 bytes) is copied.
        if (table) {
            memcpy(info.extra, table, sizeof(info.extra));
        }
        dc = CreateCompatibleDC(nullptr);
        // `bytes` receives the address of the pixel memory, which the tests use to read and write
        // pixels without going through GDI.
        bitmap = CreateDIBSection(dc, (const BITMAPINFO*)&info, DIB_RGB_COLORS, (void**)&bytes, nullptr, 0);
        // The DC's original bitmap is kept so the destructor can put it back. An object still
        // selected into a DC is not deleted.
        previous = SelectObject(dc, bitmap);
    }
    // Order matters: deselect the DIB first, then delete it, then delete the DC.
    ~Surface() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Only valid for 32-bit surfaces: it indexes DWORDs and assumes rows of exactly `width`
    // pixels, which holds because 32-bit rows are already DWORD-aligned. The 16-bit surfaces below
    // cast `bytes` themselves.
    uint32_t& at(int x, int y) { return ((uint32_t*)bytes)[y * width + x]; }
    void fill(const std::function<uint32_t(int, int)>& value) {
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                at(x, y) = value(x, y);
            }
        }
    }

    LONG width, height;
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    uint8_t* bytes = nullptr;
};

// The product wraps modulo 2^32, spreading set bits over all four bytes so each raster operation
// is checked on every bit. For example, (0,0) gives 0x12345678 and (1,0) gives 0x2468ACF0. Some
// pixels repeat: (3,0) and (0,1) both use factor 4.
uint32_t source_pattern(int x, int y) {
    return 0x12345678u * (uint32_t)(x + 3 * y + 1);
}
// Uses a different multiplier and weighting from `source_pattern`, so source and destination bits
// differ at most pixels.
uint32_t dest_pattern(int x, int y) {
    return 0x9E3779B9u * (uint32_t)(7 * x + y + 5);
}

TEST(GdiDraw, BitBltAppliesEachRasterOperationToEveryBit) {
    // A COLORREF stores red in its low byte, while a 32-bit `BI_RGB` pixel stores red in its third
    // byte. That is why `p` has the red and blue bytes swapped relative to `brush_color`.
    const uint32_t brush_color = 0x00C0FFEE;  // COLORREF: blue C0, green FF, red EE
    const uint32_t p = 0xEEFFC0;              // as a pixel value, alpha 0
    struct Case {
        const char* name;
        DWORD rop;
        std::function<uint32_t(uint32_t, uint32_t)> expected;  // (source, destination)
    };
    // Each case pairs a raster operation with the bitwise formula it must apply to the whole
    // 32-bit pixel, alpha byte included. The last case passes a raw code whose third byte, 0xE2,
    // selects the pattern where source bits are set and the destination elsewhere.
    const Case cases[] = {
        {"SRCCOPY", SRCCOPY, [](uint32_t s, uint32_t) { return s; }},
        {"SRCAND", SRCAND, [](uint32_t s, uint32_t d) { return s & d; }},
        {"SRCINVERT", SRCINVERT, [](uint32_t s, uint32_t d) { return s ^ d; }},
        {"SRCPAINT", SRCPAINT, [](uint32_t s, uint32_t d) { return s | d; }},
        {"SRCERASE", SRCERASE, [](uint32_t s, uint32_t d) { return s & ~d; }},
        {"NOTSRCCOPY", NOTSRCCOPY, [](uint32_t s, uint32_t) { return ~s; }},
        {"MERGEPAINT", MERGEPAINT, [](uint32_t s, uint32_t d) { return ~s | d; }},
        {"DSTINVERT", DSTINVERT, [](uint32_t, uint32_t d) { return ~d; }},
        {"BLACKNESS", BLACKNESS, [](uint32_t, uint32_t) { return 0u; }},
        {"WHITENESS", WHITENESS, [](uint32_t, uint32_t) { return 0xFFFFFFFFu; }},
        {"PATCOPY", PATCOPY, [=](uint32_t, uint32_t) { return p; }},
        {"PATINVERT", PATINVERT, [=](uint32_t, uint32_t d) { return p ^ d; }},
        {"MERGECOPY", MERGECOPY, [=](uint32_t s, uint32_t) { return p & s; }},
        {"PATPAINT", PATPAINT, [=](uint32_t s, uint32_t d) { return p | ~s | d; }},
        {"0xE2 (S ? P : D)", 0x00E20746, [=](uint32_t s, uint32_t d) { return (s & p) | (~s & d); }},
    };
    Surface src(5, 4), dest(5, 4);
    src.fill(source_pattern);
    // Pattern operations take their pattern from the brush selected into the destination DC, so
    // the brush goes into `dest.dc`, not `src.dc`.
    HBRUSH brush = CreateSolidBrush(brush_color);
    HGDIOBJ old_brush = SelectObject(dest.dc, brush);
    for (const Case& c : cases) {
        // The destination is refilled for every case, so each operation starts from the same
        // pixels.
        dest.fill(dest_pattern);
        // A 3x2 block at destination (1,1) reads from source (0,1). Destination (x,y) therefore
        // maps to source (x-1,y): for example, destination (3,2) takes source (2,2).
        ASSERT_TRUE(BitBlt(dest.dc, 1, 1, 3, 2, src.dc, 0, 1, c.rop)) << c.name;
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 5; x++) {
                // Pixels outside the block must keep `dest_pattern`, which catches writes past the
                // rectangle.
                bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
                uint32_t want =
                    inside ? c.expected(source_pattern(x - 1, y), dest_pattern(x, y)) : dest_pattern(x, y);
                ASSERT_EQ(dest.at(x, y), want) << c.name << " at " << x << "," << y;
            }
        }
    }
    SelectObject(dest.dc, old_brush);
    DeleteObject(brush);
}

// Every case is expected to succeed even when nothing is copied. Only destination pixels that are
// inside the rectangle and whose mapped source pixel lies inside the 3x3 source may change. For
// example, in case {0,0,4,4,2,2} destination (0,0) takes source (2,2), giving 0x116, while
// destination (1,0) maps past the source and stays 7.
TEST(GdiDraw, BitBltReadsOnlySourcePixelsThatExist) {
    Surface src(3, 3), dest(4, 4);
    src.fill([](int x, int y) { return 0x100u + (uint32_t)(x + 10 * y); });
    struct Case {
        int x, y, width, height, src_x, src_y;
    };
    // The cases cover clipping on every side, source offsets past the bitmap, a zero width, a
    // negative width (where the expectation below leaves everything at 7) and an origin at
    // INT32_MAX.
    const Case cases[] = {{-2, -2, 10, 10, 0, 0}, {2, 2, 5, 5, 0, 0},        {0, 0, 4, 4, -1, -1},
                          {0, 0, 4, 4, 2, 2},     {0, 0, 4, 4, 100, 0},      {1, 1, 0, 3, 0, 0},
                          {1, 1, -3, 3, 0, 0},    {INT32_MAX, 0, 4, 4, 0, 0}};
    for (const Case& c : cases) {
        dest.fill([](int, int) { return 7u; });
        ASSERT_TRUE(BitBlt(dest.dc, c.x, c.y, c.width, c.height, src.dc, c.src_x, c.src_y, SRCCOPY));
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 4; x++) {
                int sx = x - c.x + c.src_x, sy = y - c.y + c.src_y;
                // The differences are taken in 64 bits, so offsets near the int limits cannot
                // overflow the comparisons. The source position is then checked against the 3x3
                // bitmap.
                bool inside = (int64_t)x - c.x >= 0 && (int64_t)x - c.x < c.width && (int64_t)y - c.y >= 0 &&
                              (int64_t)y - c.y < c.height && sx >= 0 && sx < 3 && sy >= 0 && sy < 3;
                ASSERT_EQ(dest.at(x, y), inside ? 0x100u + (uint32_t)(sx + 10 * sy) : 7u)
                    << "case x " << c.x << " src " << c.src_x << " at " << x << "," << y;
            }
        }
    }
}

// Source and destination overlap by four of five rows. A copy running in the wrong direction would
// reread rows it has already overwritten, so every row is checked against the values from before
// the blit.
TEST(GdiDraw, BitBltWithinOneBitmapScrollsWithoutSmearing) {
    for (int shift : {1, -1}) {
        for (DWORD rop : {SRCCOPY, SRCINVERT}) {
            Surface s(3, 5);
            s.fill([](int x, int y) { return (uint32_t)(10 * y + x); });
            // For shift 1, rows 0–3 move to rows 1–4. For shift -1, rows 1–4 move to rows 0–3.
            ASSERT_TRUE(BitBlt(s.dc, 0, shift > 0 ? 1 : 0, 3, 4, s.dc, 0, shift > 0 ? 0 : 1, rop));
            for (int y = 0; y < 5; y++) {
                int from = y - shift;
                bool moved = from >= 0 && from < 5;
                uint32_t old_value = (uint32_t)(10 * y + 1);
                // Row `y` takes the original value of row `y - shift`, XORed with its own original
                // value for `SRCINVERT`. For example, with shift 1, row 3 expects 21 for `SRCCOPY`
                // and 21 ^ 31 for `SRCINVERT`. Rows with no source row keep their value.
                uint32_t want = !moved           ? old_value
                                : rop == SRCCOPY ? (uint32_t)(10 * from + 1)
                                                 : (uint32_t)(10 * from + 1) ^ old_value;
                EXPECT_EQ(s.at(1, y), want) << "shift " << shift << " rop " << rop << " row " << y;
            }
        }
    }
}

TEST(GdiDraw, MonochromeConversionsUseTheDcColours) {
    // A device-dependent monochrome bitmap: 1 becomes the destination's background colour, 0 its text colour.
    HDC mono_dc = CreateCompatibleDC(nullptr);
    // The fresh memory DC still holds its default monochrome bitmap, so the compatible bitmap it
    // creates is monochrome too.
    HBITMAP mono = CreateCompatibleBitmap(mono_dc, 2, 1);
    HGDIOBJ previous = SelectObject(mono_dc, mono);
    Surface colour(2, 1);
    colour.at(0, 0) = 0x00FF00;  // the source DC's background colour: becomes 1
    colour.at(1, 0) = 0x0000FF;
    // RGB(0, 0xFF, 0) has the same bytes as the pixel 0x00FF00, because green sits in the middle
    // in both layouts. Pixel 0 therefore matches the background and becomes a 1 bit, and pixel 1
    // becomes 0.
    SetBkColor(colour.dc, RGB(0, 0xFF, 0));
    ASSERT_TRUE(BitBlt(mono_dc, 0, 0, 2, 1, colour.dc, 0, 0, SRCCOPY));

    Surface back(2, 1);
    SetBkColor(back.dc, RGB(1, 2, 3));
    SetTextColor(back.dc, RGB(4, 5, 6));
    ASSERT_TRUE(BitBlt(back.dc, 0, 0, 2, 1, mono_dc, 0, 0, SRCCOPY));
    // The 1 bit maps to `back`'s background RGB(1,2,3), which as a pixel is 0x010203, and the 0
    // bit maps to its text colour.
    EXPECT_EQ(back.at(0, 0), 0x010203u);
    EXPECT_EQ(back.at(1, 0), 0x040506u);
    SelectObject(mono_dc, previous);
    DeleteObject(mono);
    DeleteDC(mono_dc);
}

TEST(GdiDraw, SixteenBitDestinationsConvertAndKeepRopsInTheirOwnBits) {
    const DWORD masks565[3] = {0xF800, 0x07E0, 0x001F};
    // A 5-6-5 destination, so each 32-bit source pixel has to be narrowed on the way in.
    Surface dest(2, 1, 16, BI_BITFIELDS, masks565);
    Surface src(2, 1);
    src.at(0, 0) = 0xFF8040;
    src.at(1, 0) = 0xFFFFFF;
    ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 2, 1, src.dc, 0, 0, SRCCOPY));
    // `Surface::at` assumes 32-bit pixels, so the 16-bit words are read directly.
    uint16_t* words = (uint16_t*)dest.bytes;
    // 0xFF8040 is narrowed by dropping low bits: red 0xFF>>3 = 0x1F, green 0x80>>2 = 0x20, blue
    // 0x40>>3 = 0x08.
    EXPECT_EQ(words[0], (0x1F << 11) | (0x20 << 5) | 0x08);
    EXPECT_EQ(words[1], 0xFFFF);
    // `DSTINVERT` reads no source, so a null source DC is accepted. It flips all 16 bits, turning
    // the white 0xFFFF into 0.
    ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 2, 1, nullptr, 0, 0, DSTINVERT));
    EXPECT_EQ(words[1], 0x0000) << "no source needed, none given";
}

TEST(GdiDraw, AlphaBlendFollowsTheBlendFormula) {
    // Divides by 255 rounding to nearest: for example, 12192 gives 48.
    auto div255 = [](int v) { return (v + 127) / 255; };
    struct Case {
        const char* name;
        BYTE constant;
        BYTE format;
        uint32_t src;
    };
    // The source pixels are premultiplied, so no colour byte exceeds the alpha byte. The formula
    // is applied to all four bytes, alpha included.
    const Case cases[] = {
        {"premultiplied, half", 255, AC_SRC_ALPHA, 0x80402000},
        {"premultiplied, opaque", 255, AC_SRC_ALPHA, 0xFF123456},
        {"premultiplied, clear", 255, AC_SRC_ALPHA, 0x00000000},
        {"premultiplied with constant", 128, AC_SRC_ALPHA, 0xC0604020},
        {"constant only", 64, 0, 0x00FF8000},
    };
    const uint32_t d = 0x40C0A060;
    for (const Case& c : cases) {
        Surface src(1, 1), dest(1, 1);
        src.at(0, 0) = c.src;
        dest.at(0, 0) = d;
        ASSERT_TRUE(
            AlphaBlend(dest.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, {AC_SRC_OVER, 0, c.constant, c.format}))
            << c.name;
        uint32_t got = dest.at(0, 0);
        // With per-pixel alpha, the effective source alpha is alpha·C/255, and each byte becomes
        // s·C/255 + d·(255−sa)/255. For the "half" case, byte 0 is 0 + div255(96·127) = 48, and
        // the alpha byte is 128 + 32 = 160. With constant alpha only, each byte is (s·C +
        // d·(255−C))/255. A difference of 1 is tolerated for rounding.
        for (int shift = 0; shift < 32; shift += 8) {
            int s = (int)(c.src >> shift & 0xFF), dc = (int)(d >> shift & 0xFF);
            int want;
            if (c.format == AC_SRC_ALPHA) {
                int sa = div255((int)(c.src >> 24) * c.constant);
                want = div255(s * c.constant) + div255(dc * (255 - sa));
            } else {
                want = div255(s * c.constant + dc * (255 - c.constant));
            }
            EXPECT_NEAR((int)(got >> shift & 0xFF), want, 1) << c.name << " byte " << shift / 8;
        }
    }
}

TEST(GdiDraw, AlphaBlendStretchesAndRefusesWhatWindowsRefuses) {
    Surface src(2, 2), dest(4, 4);
    src.fill([](int x, int y) { return 0xFF000000u | (uint32_t)(x + 2 * y + 1); });
    BLENDFUNCTION over = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // A 2x2 source stretched to 4x4 covers a 2x2 block per source pixel, so destination (2,1)
    // takes source (1,0), value 2, and (3,3) takes source (1,1), value 4. The alpha is 0xFF, so
    // the result equals the source.
    ASSERT_TRUE(AlphaBlend(dest.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, over));
    EXPECT_EQ(dest.at(0, 0), 0xFF000001u);
    EXPECT_EQ(dest.at(1, 1), 0xFF000001u);
    EXPECT_EQ(dest.at(2, 1), 0xFF000002u);
    EXPECT_EQ(dest.at(3, 3), 0xFF000004u);

    const DWORD masks565[3] = {0xF800, 0x07E0, 0x001F};
    Surface rgb16(2, 2, 16, BI_BITFIELDS, masks565);
    // Source x 1 plus width 2 reaches column 3 of a 2-wide bitmap, so the call is refused rather
    // than clipped.
    EXPECT_FALSE(AlphaBlend(dest.dc, 0, 0, 2, 2, src.dc, 1, 0, 2, 2, over)) << "source outside its bitmap";
    EXPECT_FALSE(AlphaBlend(dest.dc, 0, 0, 2, 2, src.dc, -1, 0, 2, 2, over));
    EXPECT_FALSE(AlphaBlend(dest.dc, 0, 0, -2, 2, src.dc, 0, 0, 2, 2, over)) << "no mirroring";
    EXPECT_FALSE(AlphaBlend(dest.dc, 0, 0, 2, 2, rgb16.dc, 0, 0, 2, 2, over))
        << "per-pixel alpha needs 32 bits";
    // Destination (0,0)-(2,2) and source (1,1)-(2,2) share pixel (1,1) of the same bitmap. The
    // next call uses disjoint 1x1 areas and copies the opaque pixel 4 onto (0,0).
    EXPECT_FALSE(AlphaBlend(src.dc, 0, 0, 2, 2, src.dc, 1, 1, 1, 1, over)) << "overlap within one bitmap";
    EXPECT_TRUE(AlphaBlend(src.dc, 0, 0, 1, 1, src.dc, 1, 1, 1, 1, over));
    EXPECT_EQ(src.at(0, 0), 0xFF000004u);
    // With format 0 only the constant alpha is used, so a 16-bit source is accepted.
    EXPECT_TRUE(AlphaBlend(dest.dc, 0, 0, 2, 2, rgb16.dc, 0, 0, 2, 2, {AC_SRC_OVER, 0, 128, 0}));
    // Unlike an out-of-range source rectangle, a destination rectangle reaching past the surface
    // is accepted.
    EXPECT_TRUE(AlphaBlend(dest.dc, -3, -3, 8, 8, src.dc, 0, 0, 2, 2, over)) << "clipped to the destination";
}

TEST(GdiDraw, FillRectAndFrameRectPaintInsideTheRectangle) {
    Surface s(6, 5);
    HBRUSH brush = CreateSolidBrush(RGB(0xFF, 0, 0));
    // The right and bottom edges are exclusive, so the frame covers columns 1–4 and rows 1–3. The
    // brush colour RGB(0xFF,0,0) is the pixel 0xFF0000.
    RECT rect = {1, 1, 5, 4};
    ASSERT_TRUE(FrameRect(s.dc, &rect, brush));
    const char* frame[] = {"......", ".####.", ".#..#.", ".####.", "......"};
    for (int y = 0; y < 5; y++) {
        for (int x = 0; x < 6; x++) {
            EXPECT_EQ(s.at(x, y), frame[y][x] == '#' ? 0xFF0000u : 0u) << x << "," << y;
        }
    }
    // A rectangle reaching far past both sides is clipped to the surface, and row 2 is filled
    // across its full width.
    RECT big = {-5, 2, 100, 3};
    ASSERT_TRUE(FillRect(s.dc, &big, brush));
    for (int x = 0; x < 6; x++) {
        EXPECT_EQ(s.at(x, 2), 0xFF0000u);
    }
    s.fill([](int, int) { return 0u; });
    // A zero-width rectangle and one with its corners swapped are accepted but draw nothing. The
    // checks below confirm that, along with `NULL_BRUSH` painting nothing.
    RECT empty = {3, 3, 3, 5}, inverted = {4, 4, 2, 2};
    EXPECT_TRUE(FillRect(s.dc, &empty, brush));
    EXPECT_TRUE(FrameRect(s.dc, &inverted, brush));
    EXPECT_TRUE(FillRect(s.dc, &rect, (HBRUSH)GetStockObject(NULL_BRUSH)));
    for (int y = 0; y < 5; y++) {
        for (int x = 0; x < 6; x++) {
            EXPECT_EQ(s.at(x, y), 0u);
        }
    }
    // A null brush handle is refused, unlike the stock null brush.
    EXPECT_FALSE(FillRect(s.dc, &rect, nullptr));
    DeleteObject(brush);
}

// ---- the ternary codes, brushes, clip regions, scaled, masked and keyed blits, pens and paths ----

// Bit k of a ternary code is the result for pattern bit, source bit, destination bit = the bits of k.
uint32_t ternary(uint32_t code, uint32_t p, uint32_t s, uint32_t d) {
    // Bit k of `code` is chosen for each bit position, using pattern·4 + source·2 + destination·1
    // as k. For example, code 0xE2 with p=1, s=1, d=0 gives k=6, and bit 6 of 0xE2 is 1, which is
    // p. With s=0 and d=1, k=1 gives 1, which is d.
    uint32_t out = 0;
    for (int bit = 0; bit < 32; bit++) {
        uint32_t k = (p >> bit & 1) << 2 | (s >> bit & 1) << 1 | (d >> bit & 1);
        out |= (code >> k & 1) << bit;
    }
    return out;
}

// Rows of characters as pixels: '.' is 0, any other character its value from the table.
void expect_image(Surface& s, const std::vector<const char*>& rows, const std::map<char, uint32_t>& values) {
    for (int y = 0; y < s.height; y++) {
        for (int x = 0; x < s.width; x++) {
            // `rows` needs at least `height` strings of at least `width` characters. `values.at`
            // throws `std::out_of_range` for a character missing from the table.
            char c = rows[(size_t)y][x];
            uint32_t want = c == '.' ? 0u : values.at(c);
            EXPECT_EQ(s.at(x, y), want) << "at " << x << "," << y;
        }
    }
}

TEST(GdiTernary, EveryCodeOverPatternSourceAndDestination) {
    Surface src(4, 2), dest(4, 2), pattern(2, 1);
    // The 2x1 pattern alternates by column, so pattern bits vary across both pixels and bytes.
    pattern.fill([](int x, int) { return x ? 0x00F0F00Fu : 0x000FF0F0u; });
    HBRUSH brush = CreatePatternBrush(pattern.bitmap);
    ASSERT_NE(brush, nullptr);
    HGDIOBJ old_brush = SelectObject(dest.dc, brush);
    src.fill(source_pattern);
    for (uint32_t code = 0; code < 256; code++) {
        dest.fill(dest_pattern);
        // The code goes in bits 16–23 and the low word stays zero, so the expected result depends
        // on the code alone.
        DWORD rop = code << 16;
        // A code depends on the source when some bit with S=1 (k = 2, 3, 6, 7) differs from the
        // bit two below it with S=0. `code >> 2 ^ code` compares those pairs, and the mask 0x33
        // keeps bits 0, 1, 4 and 5. For example, `SRCCOPY` 0xCC gives 0x33 and `PATCOPY` 0xF0
        // gives 0.
        bool uses_source = ((code >> 2 ^ code) & 0x33) != 0;
        if (uses_source) {
            ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 4, 2, src.dc, 0, 0, rop));
            // `PatBlt` has no source, so it must refuse any code that needs one.
            EXPECT_FALSE(PatBlt(dest.dc, 0, 0, 4, 2, rop)) << std::hex << code;
        } else {
            ASSERT_TRUE(PatBlt(dest.dc, 0, 0, 4, 2, rop));
        }
        for (int y = 0; y < 2; y++) {
            for (int x = 0; x < 4; x++) {
                // The 32-bit pattern pixel keeps its fourth byte: it is a copy of the bitmap's.
                uint32_t p = x % 2 ? 0x00F0F00Fu : 0x000FF0F0u;
                // Passing 0 as the source for source-free codes is harmless, because those codes
                // give the same bit either way.
                uint32_t want = ternary(code, p, uses_source ? source_pattern(x, y) : 0, dest_pattern(x, y));
                ASSERT_EQ(dest.at(x, y), want) << std::hex << "code " << code << " at " << x << "," << y;
            }
        }
    }
    SelectObject(dest.dc, old_brush);
    DeleteObject(brush);
}

TEST(GdiBrush, PatternRepeatsFromTheBrushOriginAndMonochromeTakesDcColours) {
    Surface pattern(3, 2), dest(6, 3);
    pattern.fill([](int x, int y) { return 1u + (uint32_t)x + 3u * (uint32_t)y; });
    HBRUSH brush = CreatePatternBrush(pattern.bitmap);
    // The brush was created before this refill, and the expectation below still shows the old
    // values.
    pattern.fill([](int, int) { return 0xEEu; });  // the brush keeps its own copy
    SelectObject(dest.dc, brush);
    POINT previous = {9, 9};
    // The default origin is (0,0), which `previous` reports; the 9 placed there beforehand shows
    // it was actually written.
    ASSERT_TRUE(SetBrushOrgEx(dest.dc, 1, -1, &previous));
    EXPECT_EQ(previous.x, 0);
    // With origin (1,-1), destination (x,y) shows pattern ((x−1) mod 3, (y+1) mod 2). For example,
    // (0,0) shows pattern (2,1), whose value is 1 + 2 + 3 = 6.
    ASSERT_TRUE(PatBlt(dest.dc, 0, 0, 6, 3, PATCOPY));
    // Pattern pixel (0, 0) is at (1, -1): row 0 of the canvas is pattern row 1.
    expect_image(dest, {"645645", "312312", "645645"},
                 {{'1', 1}, {'2', 2}, {'3', 3}, {'4', 4}, {'5', 5}, {'6', 6}});
    // The brush is deselected before deletion so the DC never holds a deleted object.
    SelectObject(dest.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(brush);

    // A monochrome pattern: 0 bits in the text colour, 1 bits in the background colour.
    HDC mono_dc = CreateCompatibleDC(nullptr);
    HBITMAP mono = CreateCompatibleBitmap(mono_dc, 2, 1);
    HGDIOBJ old = SelectObject(mono_dc, mono);
    // Only pixel 1 is set to a 1 bit. The expectations assume pixel 0 starts as 0.
    PatBlt(mono_dc, 1, 0, 1, 1, WHITENESS);
    // The DC's original bitmap is restored before the monochrome bitmap is handed to
    // `CreatePatternBrush`.
    SelectObject(mono_dc, old);
    brush = CreatePatternBrush(mono);
    SelectObject(dest.dc, brush);
    SetBrushOrgEx(dest.dc, 0, 0, nullptr);
    SetTextColor(dest.dc, RGB(0x11, 0x22, 0x33));
    SetBkColor(dest.dc, RGB(0xAA, 0xBB, 0xCC));
    PatBlt(dest.dc, 0, 0, 4, 1, PATCOPY);
    // With a period of 2, pixels 0 and 2 come from the 0 bit and take the text colour, and pixel 1
    // takes the background colour.
    EXPECT_EQ(dest.at(0, 0), 0x112233u);
    EXPECT_EQ(dest.at(1, 0), 0xAABBCCu);
    EXPECT_EQ(dest.at(2, 0), 0x112233u);
    SelectObject(dest.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(brush);
    DeleteObject(mono);
    DeleteDC(mono_dc);
}

TEST(GdiRegion, CombinedRegionsClipEveryDrawingCall) {
    HRGN a = CreateRectRgn(0, 0, 4, 3);
    // Region `a` covers x 0–3, y 0–2, and `b` covers x 2–5, y 2–3, overlapping only at
    // (2,2)–(3,2).
    HRGN b = CreateRectRgn(6, 4, 2, 2);  // corners ordered: (2, 2)-(6, 4)
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    const struct {
        int mode;
        int type;
        std::vector<const char*> image;
    } cases[] = {
        {RGN_OR, COMPLEXREGION, {"####..", "####..", "######", "..####", "......"}},
        {RGN_AND, SIMPLEREGION, {"......", "......", "..##..", "......", "......"}},
        {RGN_XOR, COMPLEXREGION, {"####..", "####..", "##..##", "..####", "......"}},
        {RGN_DIFF, COMPLEXREGION, {"####..", "####..", "##....", "......", "......"}},
        {RGN_COPY, SIMPLEREGION, {"####..", "####..", "####..", "......", "......"}},
    };
    Surface dest(6, 5);
    for (const auto& c : cases) {
        // `CombineRgn` returns the kind of region it built. Only AND and COPY give a single
        // rectangle.
        ASSERT_EQ(CombineRgn(out, a, b, c.mode), c.type) << c.mode;
        ASSERT_NE(SelectClipRgn(dest.dc, out), RGN_ERROR);
        dest.fill([](int, int) { return 0u; });
        // `WHITENESS` sets every bit, so filled pixels read 0xFFFFFFFF and the rest stay 0 from
        // the refill above.
        PatBlt(dest.dc, 0, 0, 6, 5, WHITENESS);
        expect_image(dest, c.image, {{'#', 0xFFFFFFFF}});
    }
    // The DC keeps its own copy; NULL removes the clip.
    CombineRgn(out, a, b, RGN_AND);
    SelectClipRgn(dest.dc, out);
    // The region is deleted while still in use as the clip; the blit below shows the clip still
    // applies.
    DeleteObject(out);
    dest.fill([](int, int) { return 0u; });
    Surface src(6, 5);
    src.fill([](int, int) { return 0x123456u; });
    BitBlt(dest.dc, 0, 0, 6, 5, src.dc, 0, 0, SRCCOPY);
    EXPECT_EQ(dest.at(2, 2), 0x123456u);
    EXPECT_EQ(dest.at(1, 2), 0u);
    // A null second region is refused for `RGN_OR`, which needs two sources.
    EXPECT_EQ(CombineRgn(a, a, nullptr, RGN_OR), RGN_ERROR);
    // Removing the clip reports `SIMPLEREGION`, and `BLACKNESS` then reaches (2,2) again.
    EXPECT_EQ(SelectClipRgn(dest.dc, nullptr), SIMPLEREGION);
    PatBlt(dest.dc, 0, 0, 6, 5, BLACKNESS);
    EXPECT_EQ(dest.at(2, 2), 0u);
    DeleteObject(a);
    DeleteObject(b);
}

TEST(GdiStretch, ModesPickOrInterpolateAndNegativeSizesAreRefused) {
    Surface src(2, 1), dest(4, 2);
    src.fill([](int x, int) { return x ? 0x00FFFFFFu : 0x00000000u; });
    // The mode starts as `BLACKONWHITE`, which the call returns as the previous mode.
    // `COLORONCOLOR` doubles each pixel: columns 0–1 come from source 0 and columns 2–3 from
    // source 1.
    ASSERT_EQ(SetStretchBltMode(dest.dc, COLORONCOLOR), BLACKONWHITE);
    ASSERT_TRUE(StretchBlt(dest.dc, 0, 0, 4, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
    for (int x = 0; x < 4; x++) {
        // Only the colour bytes are compared, leaving the alpha byte out of the check.
        EXPECT_EQ(dest.at(x, 0) & 0xFFFFFF, x < 2 ? 0u : 0xFFFFFFu) << x;
        EXPECT_EQ(dest.at(x, 1), dest.at(x, 0)) << x;
    }
    // Halftone: the pixels next to the edge between black and white are in between.
    ASSERT_EQ(SetStretchBltMode(dest.dc, HALFTONE), COLORONCOLOR);
    ASSERT_TRUE(StretchBlt(dest.dc, 0, 0, 4, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
    // Only the blue byte is compared, because all colour bytes in the black-and-white source are
    // equal.
    uint32_t left = dest.at(1, 0) & 0xFF, right = dest.at(2, 0) & 0xFF;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, right);
    EXPECT_LT(right, 0xFFu);
    // A shrink with a raster operation: every other source pixel (as the software canvas samples), inverted.
    Surface wide(4, 1), one(2, 1);
    wide.fill([](int x, int) { return 0x10u * (uint32_t)(x + 1); });
    SetStretchBltMode(one.dc, COLORONCOLOR);
    // Halving four columns picks source columns 0 and 2 (0x10 and 0x30), and `NOTSRCCOPY` inverts
    // all 32 bits.
    ASSERT_TRUE(StretchBlt(one.dc, 0, 0, 2, 1, wide.dc, 0, 0, 4, 1, NOTSRCCOPY));
    EXPECT_EQ(one.at(0, 0), ~0x10u);
    EXPECT_EQ(one.at(1, 0), ~0x30u);
    // A negative destination width, which would mirror, is refused.
    EXPECT_FALSE(StretchBlt(dest.dc, 4, 0, -4, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
    // 9 is outside the known modes, so the call fails and returns 0.
    EXPECT_EQ(SetStretchBltMode(dest.dc, 9), 0);
}

TEST(GdiMask, ForegroundWhereTheMaskIsSetBackgroundElsewhere) {
    Surface src(5, 3), dest(5, 3);
    src.fill([](int x, int y) { return 0x100u + (uint32_t)(x + 10 * y); });
    HDC mask_dc = CreateCompatibleDC(nullptr);
    // Like the other monochrome bitmaps here, it comes from a fresh memory DC, whose default
    // bitmap is monochrome.
    HBITMAP mask = CreateCompatibleBitmap(mask_dc, 3, 2);  // monochrome, all 0
    HGDIOBJ old = SelectObject(mask_dc, mask);
    PatBlt(mask_dc, 0, 0, 1, 1, WHITENESS);
    PatBlt(mask_dc, 2, 1, 1, 1, WHITENESS);
    SelectObject(mask_dc, old);
    dest.fill([](int, int) { return 7u; });
    // The mask's corner lies at dest (1, 1): its set bits (0, 0) and (2, 1) fall on dest (1, 1) and (3, 2).
    ASSERT_TRUE(MaskBlt(dest.dc, 1, 1, 3, 2, src.dc, 0, 0, mask, 0, 0, MAKEROP4(SRCCOPY, 0x00AA0029)));
    expect_image(dest, {"77777", "7a777", "777b7"}, {{'7', 7}, {'a', 0x100}, {'b', 0x10C}});
    // Past the mask's edge the background code applies.
    dest.fill([](int, int) { return 7u; });
    // With mask origin (2,1), destination (0,0) meets the set bit, while columns 1–4 meet mask
    // columns 3–6. Those lie past the 3-wide mask, so they take `BLACKNESS`.
    ASSERT_TRUE(MaskBlt(dest.dc, 0, 0, 5, 1, src.dc, 0, 0, mask, 2, 1, MAKEROP4(SRCCOPY, BLACKNESS)));
    expect_image(dest, {"a....", "77777", "77777"}, {{'7', 7}, {'a', 0x100}});
    // The background code applies where the bits are clear.
    dest.fill([](int, int) { return 7u; });
    // Roles are swapped: the set bit keeps the destination (7), and the clear bit at mask (1,0)
    // blacks out destination (1,0).
    ASSERT_TRUE(MaskBlt(dest.dc, 0, 0, 2, 1, src.dc, 0, 0, mask, 0, 0, MAKEROP4(0x00AA0029, BLACKNESS)));
    EXPECT_EQ(dest.at(0, 0), 7u);
    EXPECT_EQ(dest.at(1, 0), 0u);
    // A colour bitmap is no mask.
    EXPECT_FALSE(MaskBlt(dest.dc, 0, 0, 2, 1, src.dc, 0, 0, src.bitmap, 0, 0, SRCCOPY));
    DeleteObject(mask);
    DeleteDC(mask_dc);
}

TEST(GdiTransparent, SkipsTheKeyColourWhenCopyingAndStretching) {
    Surface src(2, 2), dest(4, 2);
    src.fill([](int x, int y) { return (x + y) % 2 ? 0x00123456u : 0x00ABCDEFu; });
    dest.fill([](int, int) { return 5u; });
    // The COLORREF RGB(0x12,0x34,0x56) corresponds to the pixel 0x123456, one of the checker's two
    // colours. Each source column is doubled, and the key pixels leave the 5s in place.
    ASSERT_TRUE(TransparentBlt(dest.dc, 0, 0, 4, 2, src.dc, 0, 0, 2, 2, RGB(0x12, 0x34, 0x56)));
    expect_image(dest, {"ab55", "55ab"}, {{'a', 0xABCDEF}, {'b', 0xABCDEF}, {'5', 5}});
    // On 16-bit pixels the key is compared in that format.
    const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    Surface src16(2, 1, 16, BI_BITFIELDS, masks), dest32(2, 1);
    ((uint16_t*)src16.bytes)[0] = 0xF800;  // red
    ((uint16_t*)src16.bytes)[1] = 0x001F;  // blue
    // Red 0xF800 matches the key once compared in 5-6-5 form and is skipped. The destination there
    // stays 0, as a new DIB section starts zeroed.
    ASSERT_TRUE(TransparentBlt(dest32.dc, 0, 0, 2, 1, src16.dc, 0, 0, 2, 1, RGB(0xFF, 0, 0)));
    EXPECT_EQ(dest32.at(0, 0), 0u);
    // The 5-bit blue 0x1F widens to a full 0xFF.
    EXPECT_EQ(dest32.at(1, 0), 0xFFu);
}

TEST(GdiPen, LinesLeaveOutTheEndPointAndFollowStyleWidthAndMix) {
    Surface dest(8, 5);
    // Renders a row as '#' for any nonzero pixel, so the expectations ignore colour.
    auto row = [&](int y) {
        std::string out;
        for (int x = 0; x < dest.width; x++) {
            out += dest.at(x, y) ? '#' : '.';
        }
        return out;
    };
    const struct {
        const char* name;
        HPEN pen;
        int y;
        const char* expected;
    } cases[] = {
        {"solid", CreatePen(PS_SOLID, 1, RGB(255, 255, 255)), 2, "#######."},
        {"null", CreatePen(PS_NULL, 1, RGB(255, 255, 255)), 2, "........"},
        {"user style 2 on 1 off", nullptr, 2, "##.##.##"},
    };
    LOGBRUSH white = {BS_SOLID, RGB(255, 255, 255), 0};
    DWORD style[] = {2, 1};
    for (const auto& c : cases) {
        dest.fill([](int, int) { return 0u; });
        // The styled case has no pen in the table, so it is made here with a two-entry user style.
        HPEN pen = c.pen ? c.pen : ExtCreatePen(PS_COSMETIC | PS_USERSTYLE, 1, &white, 2, style);
        ASSERT_NE(pen, nullptr) << c.name;
        HGDIOBJ old = SelectObject(dest.dc, pen);
        MoveToEx(dest.dc, 0, c.y, nullptr);
        ASSERT_TRUE(LineTo(dest.dc, 7 + (c.pen ? 0 : 1), c.y));
        EXPECT_EQ(row(c.y), c.expected) << c.name;
        SelectObject(dest.dc, old);
        // Also deletes the pens created in the case table, after deselecting them.
        DeleteObject(pen);
    }
    // A width of 3 draws a square of side 3 round each pixel.
    dest.fill([](int, int) { return 0u; });
    // The line covers x 2–4 (x 5 is the end point), and width 3 widens each pixel by one on every
    // side, giving x 1–5 and y 1–3.
    HPEN wide = CreatePen(PS_SOLID, 3, RGB(255, 255, 255));
    HGDIOBJ old = SelectObject(dest.dc, wide);
    MoveToEx(dest.dc, 2, 2, nullptr);
    LineTo(dest.dc, 5, 2);
    EXPECT_EQ(row(0), "........");
    EXPECT_EQ(row(1), ".#####..");
    EXPECT_EQ(row(2), ".#####..");
    EXPECT_EQ(row(3), ".#####..");
    SelectObject(dest.dc, old);
    DeleteObject(wide);
    // Mixes: XOR twice restores, NOT inverts whatever the pen, NOP leaves all.
    dest.fill([](int x, int) { return 0x10u * (uint32_t)x; });
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(0x0F, 0, 0));
    SelectObject(dest.dc, pen);
    // `R2_COPYPEN` is the default mode, which the call returns. The pen colour RGB(0x0F,0,0) is
    // the pixel 0x0F0000.
    EXPECT_EQ(SetROP2(dest.dc, R2_XORPEN), R2_COPYPEN);
    MoveToEx(dest.dc, 0, 0, nullptr);
    LineTo(dest.dc, 4, 0);
    EXPECT_EQ(dest.at(1, 0), 0x10u ^ 0x0F0000u);
    MoveToEx(dest.dc, 0, 0, nullptr);
    LineTo(dest.dc, 4, 0);
    EXPECT_EQ(dest.at(1, 0), 0x10u);
    SetROP2(dest.dc, R2_NOT);
    MoveToEx(dest.dc, 0, 0, nullptr);
    LineTo(dest.dc, 2, 0);
    EXPECT_EQ(dest.at(1, 0), ~0x10u);
    SetROP2(dest.dc, R2_NOP);
    MoveToEx(dest.dc, 0, 0, nullptr);
    LineTo(dest.dc, 4, 0);
    EXPECT_EQ(dest.at(3, 0), 0x30u);
    // 17 lies past the valid mix modes, so the call returns 0.
    EXPECT_EQ(SetROP2(dest.dc, 17), 0);
    SelectObject(dest.dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
    // A user style with no entries is refused, and so is a cosmetic pen wider than 1.
    EXPECT_EQ(ExtCreatePen(PS_COSMETIC | PS_USERSTYLE, 1, &white, 0, style), nullptr);
    EXPECT_EQ(ExtCreatePen(PS_COSMETIC | PS_SOLID, 2, &white, 0, nullptr), nullptr);
}

// A line walked step by step from its start, the end point left out, with a user style of the given dash and
// gap lengths whose position carries over from line to line: the pixels it sets within width x height.
struct WalkedLines {
    WalkedLines(int width, int height, int dash, int gap)
        : width(width), height(height), dash(dash), gap(gap), pixels(size_t(width) * height, 0) {}
    // Uses Bresenham's error-term walk, with `dy` kept negative.
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        int64_t step_x = x0 < x1 ? 1 : -1, step_y = y0 < y1 ? 1 : -1;
        int64_t error = dx + dy;
        // The loop stops on arriving at the end point, so the end point is never set.
        while (x0 != x1 || y0 != y1) {
            // `position` advances on every step, including steps off the surface, and persists
            // across calls, so the style phase carries from line to line. With dash 3 and gap 2,
            // steps 0–2 are on, 3–4 off, and 5 on again.
            const bool on = position++ % (dash + gap) < uint64_t(dash);
            if (on && x0 >= 0 && y0 >= 0 && x0 < width && y0 < height) {
                pixels[size_t(y0 * width + x0)] = 0xFFFFFF;
            }
            // A doubled error at or above `dy` moves in x, and at or below `dx` moves in y; both
            // can happen in one diagonal step. For example, from (0,0) to (2,1) with error 1, the
            // first step moves to (1,1), the next reaches (2,1) and stops, so (0,0) and (1,1) are
            // set.
            int64_t twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                x0 += step_x;
            }
            if (twice <= dx) {
                error += dx;
                y0 += step_y;
            }
        }
    }
    int width, height;
    // Stored unsigned, so the modulo in `line` works on the unsigned running `position`.
    uint64_t dash, gap;
    uint64_t position = 0;
    std::vector<uint32_t> pixels;
};

// Lines that start or end far off the surface set the pixels the whole walk sets there, with the style's
// phase where the whole walk has it: every line between points of a grid around a small surface, each
// followed by a second line of the same stroked figure.
TEST(GdiPen, LinesPastTheSurfaceLeaveThePixelsOfTheWholeWalk) {
    Surface dest(12, 9);
    const LOGBRUSH white = {BS_SOLID, RGB(255, 255, 255), 0};
    const DWORD style[] = {3, 2};
    HPEN pen = ExtCreatePen(PS_COSMETIC | PS_USERSTYLE, 1, &white, 2, style);
    SelectObject(dest.dc, pen);
    // Starts mostly just outside the surface, where the walk begins part of the way along; every end around
    // it.
    const std::vector<int> starts = {-40, -7, -6, -5, -4, -3, -2, 0, 5, 12, 13, 14, 15, 16, 17, 57};
    std::vector<int> ends;
    for (int v = -7; v <= 19; v++) {
        ends.push_back(v);
    }
    size_t compared = 0;
    for (int x0 : starts) {
        for (int y0 : starts) {
            for (int x1 : ends) {
                for (int y1 : ends) {
                    dest.fill([](int, int) { return 0u; });
                    // A fresh walker per figure restarts the style phase, as a new path's stroke
                    // does.
                    WalkedLines walked(dest.width, dest.height, 3, 2);
                    walked.line(x0, y0, x1, y1);
                    // The second segment goes back to (y0,x0), the start with its coordinates
                    // swapped, matching the second `LineTo` below.
                    walked.line(x1, y1, y0, x0);
                    BeginPath(dest.dc);
                    MoveToEx(dest.dc, x0, y0, nullptr);
                    LineTo(dest.dc, x1, y1);
                    LineTo(dest.dc, y0, x0);
                    EndPath(dest.dc);
                    StrokePath(dest.dc);
                    // The whole buffer is compared, so any stray pixel anywhere fails the case. A
                    // white pen writes 0xFFFFFF, matching the walker.
                    const std::vector<uint32_t> drawn((uint32_t*)dest.bytes,
                                                      (uint32_t*)dest.bytes + dest.width * dest.height);
                    ASSERT_EQ(walked.pixels, drawn) << "(" << x0 << "," << y0 << ") to (" << x1 << "," << y1
                                                    << ") and back to (" << y0 << "," << x0 << ")";
                    compared++;
                }
            }
        }
    }
    // Checks that all 16·16·27·27 = 186,624 figures were compared.
    EXPECT_EQ(starts.size() * starts.size() * ends.size() * ends.size(), compared);
    SelectObject(dest.dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
}

TEST(GdiPath, StrokedFiguresCurvesAndRefusals) {
    Surface dest(8, 6);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
    SelectObject(dest.dc, pen);
    // A closed figure: all four sides, every corner drawn.
    ASSERT_TRUE(BeginPath(dest.dc));
    MoveToEx(dest.dc, 1, 1, nullptr);
    LineTo(dest.dc, 6, 1);
    LineTo(dest.dc, 6, 4);
    LineTo(dest.dc, 1, 4);
    // Closing adds the side back to (1,1). Each side leaves out its end point, which the next side
    // starts on, so all four corners appear.
    ASSERT_TRUE(CloseFigure(dest.dc));
    EXPECT_EQ(dest.at(1, 1), 0u);  // nothing is drawn while the path is recorded
    ASSERT_TRUE(EndPath(dest.dc));
    ASSERT_TRUE(StrokePath(dest.dc));
    expect_image(dest, {"........", ".######.", ".#....#.", ".#....#.", ".######.", "........"},
                 {{'#', 0xFFFFFF}});
    // The path is gone once stroked; stroking needs an ended path.
    EXPECT_FALSE(StrokePath(dest.dc));
    BeginPath(dest.dc);
    EXPECT_FALSE(StrokePath(dest.dc));
    // A curve whose control points lie on its line is that line.
    dest.fill([](int, int) { return 0u; });
    MoveToEx(dest.dc, 0, 3, nullptr);
    POINT curve[] = {{2, 3}, {5, 3}, {7, 3}};
    ASSERT_TRUE(PolyBezierTo(dest.dc, curve, 3));
    // A count that is not a multiple of three is refused.
    EXPECT_FALSE(PolyBezierTo(dest.dc, curve, 2));
    ASSERT_TRUE(EndPath(dest.dc));
    ASSERT_TRUE(StrokePath(dest.dc));
    // All control points lie on y 3, so the curve is the segment from x 0 to x 7 with its end
    // point left out.
    expect_image(dest, {"........", "........", "........", "#######.", "........", "........"},
                 {{'#', 0xFFFFFF}});
    // A bent curve stays within its control polygon and reaches its end point's neighbour.
    dest.fill([](int, int) { return 0u; });
    BeginPath(dest.dc);
    MoveToEx(dest.dc, 0, 5, nullptr);
    POINT bent[] = {{0, 0}, {7, 0}, {7, 5}};
    PolyBezierTo(dest.dc, bent, 3);
    EndPath(dest.dc);
    StrokePath(dest.dc);
    // The start is drawn and the end point left out, but the curve arrives from above, so (7,4) is
    // set. It bows toward y 0, so (3,5) on the bottom row stays clear.
    EXPECT_EQ(dest.at(0, 5), 0xFFFFFFu);
    EXPECT_EQ(dest.at(7, 5), 0u);
    EXPECT_EQ(dest.at(7, 4), 0xFFFFFFu);
    EXPECT_EQ(dest.at(3, 5), 0u);
    SelectObject(dest.dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
}

TEST(GdiAlpha, AlphaBlendKeepsToTheClip) {
    Surface src(4, 1), dest(4, 1);
    src.fill([](int, int) { return 0xFFFFFFFFu; });
    HRGN region = CreateRectRgn(1, 0, 3, 1);
    SelectClipRgn(dest.dc, region);
    // The DC keeps its own copy of the region, so the clip outlives this handle.
    DeleteObject(region);
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 0xFF, AC_SRC_ALPHA};
    // The blend is fully opaque, so pixels inside the clip become the source's white and alpha,
    // while columns 0 and 3, outside it, keep their 0.
    ASSERT_TRUE(AlphaBlend(dest.dc, 0, 0, 4, 1, src.dc, 0, 0, 4, 1, blend));
    EXPECT_EQ(dest.at(0, 0), 0u);
    EXPECT_EQ(dest.at(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(dest.at(2, 0), 0xFFFFFFFFu);
    EXPECT_EQ(dest.at(3, 0), 0u);
}

}  // namespace

// PNG and BMP conversions of device-independent bitmaps: round trips keep every pixel, and malformed or
// oversized input is refused before anything is allocated for it.
#include "gdi/image_codec.h"

#include "winapi/image_codec.h"
#include "winapi/winbase.h"

#include "winapi/testing/png_samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace winapi_internal;

namespace {

using test_support::kPngRgba2x2;

// More PNG files from the same encoder, one per colour type the decoder must expand: 8-bit palette 3x1
// (indices 2, 0, 1), 16-bit grey 2x1 (0x1234, 0xFFFF), and RGB headers that claim 40000x40000 (past the
// dimension limit) and 20000x20000 (within it, but past the pixel limit).
const uint8_t kPngPalette3x1[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x08, 0x03, 0x00, 0x00, 0x00, 0x2c,
    0x3e, 0xe4, 0x86, 0x00, 0x00, 0x00, 0x09, 0x50, 0x4c, 0x54, 0x45, 0x0a, 0x14, 0x1e, 0x28,
    0x32, 0x3c, 0x46, 0x50, 0x5a, 0x16, 0xac, 0x84, 0x74, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44,
    0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x62, 0x60, 0x04, 0x00, 0x00, 0x0b, 0x00, 0x04, 0x54,
    0x95, 0xce, 0x8c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const uint8_t kPngGray16[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                              0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                              0x10, 0x00, 0x00, 0x00, 0x00, 0x81, 0xd9, 0xfc, 0x15, 0x00, 0x00, 0x00,
                              0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x10, 0x32, 0xf9, 0xff,
                              0x1f, 0x00, 0x03, 0xe6, 0x02, 0x45, 0x2e, 0x42, 0x96, 0x75, 0x00, 0x00,
                              0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const uint8_t kPngHuge[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x9c, 0x40, 0x00, 0x00, 0x9c, 0x40, 0x08, 0x02, 0x00, 0x00, 0x00, 0xde, 0x6e, 0x99, 0x52, 0x00,
    0x00, 0x00, 0x09, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x5e,
    0xff, 0x7d, 0xf9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// 8000x8000 RGB announced (within the pixel cap) with a few bytes of data.
const uint8_t kPngTooShortForItsSize[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x1f, 0x40, 0x00, 0x00, 0x1f, 0x40, 0x08, 0x02, 0x00, 0x00, 0x00, 0x89, 0x93, 0x3a, 0xa3, 0x00,
    0x00, 0x00, 0x09, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x5e,
    0xff, 0x7d, 0xf9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const uint8_t kPngPastPixelCap[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x4e, 0x20, 0x00, 0x00, 0x4e, 0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x6c, 0x12, 0xd1, 0x6e, 0x00,
    0x00, 0x00, 0x09, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x5e,
    0xff, 0x7d, 0xf9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Writes value little-endian, as DIB and BMP headers store it.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        v[at + i] = (uint8_t)(value >> (8 * i));
    }
}

uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    // The top byte is widened to uint32_t before its shift, so a byte of 0x80 or more is not
    // shifted into an int's sign bit.
    return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | ((uint32_t)v[at + 3] << 24);
}

// The header fields make_dib writes; compression 3 is BI_BITFIELDS, and header_size 40 is the
// plain info header while 124 is the V5 header.
struct DibShape {
    int32_t width;
    int32_t height;  // negative: top-down
    uint16_t bits;
    uint32_t compression;
    uint32_t header_size;
};

// The colour of pixel (x, y), y counted from the top: distinct everywhere, so a flipped or shifted row shows.
uint32_t colour_at(int x, int y) {
    // Components stay under 256 for the small sizes used: (1, 2) gives red 47, green 103 and blue
    // 72, so 0x2F6748.
    return ((uint32_t)(x * 40 + 7) << 16) | ((uint32_t)(y * 50 + 3) << 8) | (uint32_t)(x * 13 + y * 29 + 1);
}

std::vector<uint8_t> make_dib(const DibShape& shape, bool alpha = false) {
    // The three 4-byte masks follow a 40-byte header as 12 extra bytes; a 124-byte header holds
    // them in its own fields at the same offsets.
    uint32_t masks = shape.compression == 3 && shape.header_size == 40 ? 12 : 0;
    uint32_t height = shape.height < 0 ? -shape.height : shape.height;
    // Rows are padded to 4 bytes: 5 pixels at 24 bits take (120 + 31) / 32 * 4 = 16 bytes, one of
    // them padding.
    uint32_t stride = (shape.width * shape.bits + 31) / 32 * 4;
    // The vector starts zeroed, so every header field not written below is 0, no colour table
    // included.
    std::vector<uint8_t> dib(shape.header_size + masks + stride * height, 0);
    put32(dib, 0, shape.header_size);
    put32(dib, 4, (uint32_t)shape.width);
    put32(dib, 8, (uint32_t)shape.height);
    // biPlanes at 12 and biBitCount at 14 are 16-bit fields; the zeroed high bytes complete them.
    dib[12] = 1;
    dib[14] = (uint8_t)shape.bits;
    put32(dib, 16, shape.compression);
    if (shape.compression == 3) {
        // Offsets 40, 44 and 48 hold the red, green and blue masks in either header size; these
        // masks describe plain BGRX.
        put32(dib, 40, 0x00FF0000);
        put32(dib, 44, 0x0000FF00);
        put32(dib, 48, 0x000000FF);
    }
    uint8_t* rows = dib.data() + shape.header_size + masks;
    for (uint32_t y = 0; y < height; y++) {
        // Picture row y goes to memory row y when top-down and to height - 1 - y when bottom-up,
        // so both orientations hold the same picture.
        uint8_t* row = rows + (shape.height < 0 ? y : height - 1 - y) * stride;
        for (int x = 0; x < shape.width; x++) {
            uint32_t c = colour_at(x, (int)y);
            uint8_t* p = row + x * (shape.bits / 8);
            // Stored blue, green, red, the order DIB pixels use.
            p[0] = (uint8_t)c;
            p[1] = (uint8_t)(c >> 8);
            p[2] = (uint8_t)(c >> 16);
            if (shape.bits == 32) {
                // Without alpha the fourth byte is 0; with it, x * 60 + y truncated to a byte.
                p[3] = alpha ? (uint8_t)(x * 60 + y) : 0;
            }
        }
    }
    return dib;
}

// Pixels of a decoded 32-bit bottom-up BI_RGB bitmap as 0xAARRGGBB, top row first.
std::vector<uint32_t> decoded_pixels(const std::vector<uint8_t>& dib) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
    EXPECT_GE(dib.size(), 40u);
    EXPECT_EQ(get32(dib, 0), 40u);
    EXPECT_EQ(dib[14], 32);
    EXPECT_EQ(get32(dib, 16), 0u);
    int32_t width = (int32_t)get32(dib, 4), height = (int32_t)get32(dib, 8);
    EXPECT_GT(height, 0);
    // Exactly header plus width * height * 4: 32-bit rows need no padding, and no colour table or
    // masks may sit between header and rows.
    EXPECT_EQ(dib.size(), 40u + (size_t)width * height * 4);
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            // Memory row height - 1 - y holds picture row y in a bottom-up bitmap, so the list
            // comes out top row first.
            pixels.push_back(get32(dib, 40 + ((height - 1 - y) * width + x) * 4));
        }
    }
    return pixels;
}

TEST(ImageCodecTest, PngOfEveryColourTypeBecomesBottomUpBgra) {
    struct Case {
        const char* name;
        const uint8_t* png;
        size_t size;
        int32_t width, height;
        std::vector<uint32_t> pixels;
    } cases[] = {
        {"rgba", kPngRgba2x2, sizeof(kPngRgba2x2), 2, 2, {0xFFFF0000, 0x8000FF00, 0x000000FF, 0xFFFFFFFF}},
        {"palette", kPngPalette3x1, sizeof(kPngPalette3x1), 3, 1, {0xFF46505A, 0xFF0A141E, 0xFF28323C}},
        {"grey 16-bit", kPngGray16, sizeof(kPngGray16), 2, 1, {0xFF121212, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dib;
        // Every colour type decodes to the same 32-bit bottom-up form; per the expected values,
        // types without alpha come out with alpha 0xFF, and a 16-bit sample keeps its high byte,
        // so 0x1234 becomes 0x12.
        ASSERT_TRUE(image_png_to_dib(c.png, c.size, &dib));
        EXPECT_EQ((int32_t)get32(dib, 4), c.width);
        EXPECT_EQ((int32_t)get32(dib, 8), c.height);
        EXPECT_EQ(decoded_pixels(dib), c.pixels);
    }
}

TEST(ImageCodecTest, DibSurvivesPngRoundTrip) {
    struct Case {
        const char* name;
        DibShape shape;
        bool alpha;
    } cases[] = {
        {"24-bit bottom-up, padded rows", {5, 3, 24, 0, 40}, false},
        {"24-bit top-down", {3, -4, 24, 0, 40}, false},
        {"32-bit BGRX bottom-up", {4, 2, 32, 0, 40}, false},
        {"32-bit with alpha, top-down", {3, -2, 32, 0, 40}, true},
        {"32-bit bit fields after a 40-byte header", {2, 3, 32, 3, 40}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoding and decoding back always yields a 32-bit bottom-up bitmap, whatever the input
        // layout.
        std::vector<uint8_t> dib = make_dib(c.shape, c.alpha), png, back;
        ASSERT_TRUE(image_dib_to_png(dib.data(), dib.size(), &png));
        ASSERT_TRUE(image_png_to_dib(png.data(), png.size(), &back));
        int32_t height = c.shape.height < 0 ? -c.shape.height : c.shape.height;
        std::vector<uint32_t> expected;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < c.shape.width; x++) {
                // Bitmaps built without alpha have zero fourth bytes yet come back opaque; with
                // alpha, pixel (2, 1) expects 2 * 60 + 1 = 121.
                uint32_t a = c.alpha ? (uint8_t)(x * 60 + y) : 0xFF;
                expected.push_back(a << 24 | colour_at(x, y));
            }
        }
        EXPECT_EQ(decoded_pixels(back), expected);
    }
}

TEST(ImageCodecTest, DibSurvivesBmpRoundTripAndFileHeaderIsRight) {
    for (DibShape shape :
         {DibShape{5, 3, 24, 0, 40}, DibShape{3, -2, 32, 3, 40}, DibShape{2, 2, 32, 3, 124}}) {
        std::vector<uint8_t> dib = make_dib(shape), bmp, back;
        // A 124-byte header has room for an alpha mask at offset 52, after the three colour masks.
        if (shape.header_size == 124) {
            put32(dib, 52, 0xFF000000);  // alpha mask of the V5 header
        }
        ASSERT_TRUE(image_dib_to_bmp(dib.data(), dib.size(), &bmp));
        // The BMP is the DIB with only the 14-byte file header in front.
        ASSERT_EQ(bmp.size(), dib.size() + 14);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        // The file size at offset 2 counts the file header too.
        EXPECT_EQ(get32(bmp, 2), bmp.size());
        uint32_t masks = shape.compression == 3 && shape.header_size == 40 ? 12 : 0;
        // The rows offset at 10 is 54 for the 24-bit shape, 14 + 40 + 12 = 66 when masks follow a
        // 40-byte header, and 138 for the V5 header.
        EXPECT_EQ(get32(bmp, 10), 14 + shape.header_size + masks);
        ASSERT_TRUE(image_bmp_to_dib(bmp.data(), bmp.size(), &back));
        // Back from the file, the DIB must match the original byte for byte, header and masks
        // included.
        EXPECT_EQ(back, dib);
    }
}

TEST(ImageCodecTest, BmpWithGapBeforeRowsIsPacked) {
    std::vector<uint8_t> dib = make_dib({3, 2, 24, 0, 40}), bmp, back;
    ASSERT_TRUE(image_dib_to_bmp(dib.data(), dib.size(), &bmp));
    // Offset 54 is 14 + 40, the first row byte; the rows offset and file size are then updated so
    // only the gap is new.
    bmp.insert(bmp.begin() + 54, 10, 0xEE);  // ten bytes between the header and the rows
    put32(bmp, 10, 64);
    put32(bmp, 2, (uint32_t)bmp.size());
    ASSERT_TRUE(image_bmp_to_dib(bmp.data(), bmp.size(), &back));
    // The decoder must drop the gap, putting the rows right after the header.
    EXPECT_EQ(back, dib);
}

TEST(ImageCodecTest, MalformedBitmapsAreRefused) {
    struct Case {
        const char* name;
        size_t at;  // field to overwrite (SIZE_MAX: none)
        uint32_t value;
        long resize;  // bytes to add to (or drop from) the end
    } cases[] = {
        {"header size 39", 0, 39, 0},
        {"header size beyond the block", 0, 124, 0},
        {"width 0", 4, 0, 0},
        {"negative width", 4, (uint32_t)-4, 0},
        {"height 0", 8, 0, 0},
        {"height INT32_MIN", 8, 0x80000000u, 0},
        {"width 2^31-1: the stride overflows 32 bits", 4, 0x7FFFFFFF, 0},
        {"width past the dimension limit", 4, 40000, 0},
        {"2 planes", 12, 0x00180002, 0},
        {"8 bits per pixel", 12, 0x00080001, 0},
        {"16 bits per pixel", 12, 0x00100001, 0},
        {"run-length compression", 16, 1, 0},
        {"bit fields at 24 bits", 16, 3, 0},
        {"colour table of 300", 32, 300, 0},
        {"colour table past the rows", 32, 4, 0},
        {"one row byte missing", SIZE_MAX, 0, -1},
        {"header only", SIZE_MAX, 0, -(long)(4 * 4 * 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is 4x4 at 24 bits: 12-byte rows, 40 + 48 = 88 bytes, which each case breaks one
        // way.
        std::vector<uint8_t> dib = make_dib({4, 4, 24, 0, 40}), out;
        if (c.at != SIZE_MAX) {
            // One 32-bit write may cover two fields: at offset 12, 0x00180002 sets planes to 2 and
            // keeps the bit count at 24.
            put32(dib, c.at, c.value);
        }
        // A negative resize wraps in size_t arithmetic and still lands on the smaller size.
        dib.resize(dib.size() + c.resize);
        // Both encoders must refuse every case.
        EXPECT_FALSE(image_dib_to_png(dib.data(), dib.size(), &out));
        EXPECT_FALSE(image_dib_to_bmp(dib.data(), dib.size(), &out));
    }
    std::vector<uint8_t> masks = make_dib({2, 2, 32, 3, 40}), out;
    // Changes only the red mask.
    put32(masks, 40, 0x0000F800);  // 5-6-5 style masks are not plain BGRX
    EXPECT_FALSE(image_dib_to_png(masks.data(), masks.size(), &out));
    // 20 bytes cannot hold even a 40-byte header.
    std::vector<uint8_t> too_short(20, 0);
    EXPECT_FALSE(image_dib_to_png(too_short.data(), too_short.size(), &out));
}

TEST(ImageCodecTest, MalformedBmpFilesAreRefused) {
    // A 3x2 24-bit DIB has 12-byte rows, so the good file is 14 + 40 + 24 = 78 bytes.
    std::vector<uint8_t> dib = make_dib({3, 2, 24, 0, 40}), good;
    ASSERT_TRUE(image_dib_to_bmp(dib.data(), dib.size(), &good));
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        size_t keep;  // bytes kept from the start
    } cases[] = {
        {"wrong signature", 0, 0x4D43, SIZE_MAX},
        {"rows offset inside the file header", 10, 4, SIZE_MAX},
        {"rows offset inside the info header", 10, 30, SIZE_MAX},
        {"rows offset past the end", 10, 0xFFFFFFF0u, SIZE_MAX},
        {"rows cut short", SIZE_MAX, 0, 60},
        {"file header only", SIZE_MAX, 0, 14},
        {"truncated file header", SIZE_MAX, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bmp = good, out;
        // The signature is two bytes, so it is written alone; put32 would also overwrite the file
        // size after it.
        if (c.at == 0) {
            bmp[0] = (uint8_t)c.value;
            bmp[1] = (uint8_t)(c.value >> 8);
        } else if (c.at != SIZE_MAX) {
            put32(bmp, c.at, c.value);
        }
        // SIZE_MAX keeps the whole file; 60 leaves 6 of the 24 row bytes, and 9 cuts inside the
        // 14-byte file header.
        bmp.resize(std::min(c.keep, bmp.size()));
        EXPECT_FALSE(image_bmp_to_dib(bmp.data(), bmp.size(), &out));
    }
}

TEST(ImageCodecTest, MalformedPngsAreRefused) {
    std::vector<uint8_t> truncated(kPngRgba2x2, kPngRgba2x2 + sizeof(kPngRgba2x2) - 20);
    std::vector<uint8_t> bad_crc(kPngRgba2x2, kPngRgba2x2 + sizeof(kPngRgba2x2));
    // 8 signature bytes, a 4-byte length, the 4-byte type and 13 header bytes put the checksum's
    // first byte at 29.
    bad_crc[29] ^= 0xFF;  // the IHDR checksum
    std::vector<uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
    struct Case {
        const char* name;
        const uint8_t* data;
        size_t size;
    } cases[] = {
        {"truncated in the data", truncated.data(), truncated.size()},
        {"header checksum wrong", bad_crc.data(), bad_crc.size()},
        {"dimensions past the limit", kPngHuge, sizeof(kPngHuge)},
        {"pixels past the limit", kPngPastPixelCap, sizeof(kPngPastPixelCap)},
        {"far too little data for its size", kPngTooShortForItsSize, sizeof(kPngTooShortForItsSize)},
        {"not a PNG", not_png.data(), not_png.size()},
        {"signature only", kPngRgba2x2, 8},
        {"empty", kPngRgba2x2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        EXPECT_FALSE(image_png_to_dib(c.data, c.size, &out));
    }
}

TEST(ImageCodecTest, DecodeToDibGivesAMoveableGlobalBlock) {
    HGLOBAL block = image_codec_decode_to_dib(kPngRgba2x2, sizeof(kPngRgba2x2), IMAGE_CODEC_PNG);
    ASSERT_NE(block, nullptr);
    // 40 header bytes plus 2x2 pixels of 4 bytes each.
    ASSERT_EQ(GlobalSize(block), 40u + 16u);
    const uint8_t* bytes = (const uint8_t*)GlobalLock(block);
    ASSERT_NE(bytes, nullptr);
    // For a fixed block the handle is the pointer itself, so a locked pointer unlike the handle
    // shows the block is moveable.
    EXPECT_NE((const void*)bytes, (const void*)block);
    // Offset 40 starts the first stored row, the picture's bottom row, whose first pixel in the
    // rgba sample is blue with alpha 0.
    EXPECT_EQ(get32(std::vector<uint8_t>(bytes, bytes + 56), 40), 0x000000FFu);  // bottom row first: blue
    GlobalUnlock(block);
    // GlobalFree returns null once it has freed the block.
    EXPECT_EQ(GlobalFree(block), nullptr);

    // The data must match the format asked for: PNG bytes under the BMP code give null, as does an
    // unknown code.
    EXPECT_EQ(image_codec_decode_to_dib(kPngRgba2x2, sizeof(kPngRgba2x2), IMAGE_CODEC_BMP), nullptr);
    EXPECT_EQ(image_codec_decode_to_dib(kPngRgba2x2, sizeof(kPngRgba2x2), 99), nullptr);
}

}  // namespace

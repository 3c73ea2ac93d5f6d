// Image fetch: every image type decoded to known pixels through the real decoders (streams made by the
// codecs' test encoders), the caches kept in step, and server sizes that do not fit refused.
#include "canvas/canvas_base.h"
#include "canvas/canvas_utils.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/testing/jpeg_test_support.h"
#include "codecs/testing/lz_encoder.h"
#include "codecs/testing/quic_encoder.h"
#include "canvas/testing/image_map.h"
#include "runtime/exception.h"

namespace {

// Takes the first vector by value, so the caller's copy is left untouched, and appends the second
// to it; used to join a codec header and its encoded body into one stream.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- caches ----

// Keeps one reference per entry and a log of the calls.
struct TestImageCache : SpiceImageCache, canvas_test::ImageMap {
    // Names of the table's callbacks in the order the canvas called them; tests compare the whole
    // list, so an extra, missing or reordered cache call makes them fail.
    std::vector<std::string> calls;
    bool give_up = false;  // get throws, as a wait for another channel's image that is given up

    // The C base's ops point at the shared static table; each callback gets this object back from
    // the SpiceImageCache pointer it receives, through self.
    TestImageCache() { ops = &table; }
    // Hides ImageMap::find so both get callbacks honour give_up; otherwise it hands back a
    // reference for the caller to release, or null when the id was never stored.
    pixman_image_t* find(uint64_t id) {
        if (give_up) {
            throw Exception("wait for image given up");
        }
        return ImageMap::find(id);
    }
    static TestImageCache* self(SpiceImageCache* cache) { return static_cast<TestImageCache*>(cache); }
    static const SpiceImageCacheOps table;
};

// Positional initialiser, so each lambda sits in the field whose name its log string gives: put,
// get, put_lossy, replace_lossy, get_lossless. All three store callbacks go through store, so a
// later one replaces what an earlier one kept under the same id; only the log tells them apart.
const SpiceImageCacheOps TestImageCache::table = {
    [](SpiceImageCache* c, uint64_t id, pixman_image_t* image) {
        self(c)->calls.push_back("put");
        self(c)->store(id, image);
    },
    [](SpiceImageCache* c, uint64_t id) {
        self(c)->calls.push_back("get");
        return self(c)->find(id);
    },
    [](SpiceImageCache* c, uint64_t id, pixman_image_t* image) {
        self(c)->calls.push_back("put_lossy");
        self(c)->store(id, image);
    },
    [](SpiceImageCache* c, uint64_t id, pixman_image_t* image) {
        self(c)->calls.push_back("replace_lossy");
        self(c)->store(id, image);
    },
    [](SpiceImageCache* c, uint64_t id) {
        self(c)->calls.push_back("get_lossless");
        return self(c)->find(id);
    },
};

// Palette cache that records pointers without owning them and counts puts and releases, so tests
// can check that the canvas stores a palette and gives back each one it takes.
struct TestPaletteCache : SpicePaletteCache {
    // Keyed by the palette's unique field; a second put with the same unique overwrites the first
    // pointer.
    std::map<uint64_t, SpicePalette*> palettes;  // not owned
    int puts = 0;
    int releases = 0;

    TestPaletteCache() { ops = &table; }
    static TestPaletteCache* self(SpicePaletteCache* cache) { return static_cast<TestPaletteCache*>(cache); }
    static SpicePaletteCacheOps table;
};

// Positional: put, get, release. Get returns null for an id never put, and release only counts,
// since nothing here is owned or freed.
SpicePaletteCacheOps TestPaletteCache::table = {
    [](SpicePaletteCache* c, SpicePalette* palette) {
        self(c)->puts++;
        self(c)->palettes[palette->unique] = palette;
    },
    [](SpicePaletteCache* c, uint64_t id) -> SpicePalette* {
        auto it = self(c)->palettes.find(id);
        return it == self(c)->palettes.end() ? nullptr : it->second;
    },
    [](SpicePaletteCache* c, SpicePalette*) { self(c)->releases++; },
};

// Owns the colour entries; palette.ents points into ents' buffer, so the SpicePalette is usable
// only while this object lives and keeps its vector unchanged.
struct TestPalette {
    std::vector<uint32_t> ents;
    SpicePalette palette{};
    TestPalette(uint64_t unique, std::vector<uint32_t> colours) : ents(std::move(colours)) {
        palette.unique = unique;
        // The entry count is cut to 16 bits to fit num_ents; the tests use at most three entries.
        palette.num_ents = uint16_t(ents.size());
        palette.ents = ents.data();
    }
};

// ---- GLZ output images as the client canvas makes them ----

class GlzSurfaceImage : public GlzDecodedImage {
public:
    // A GLZ window record that also holds a reference to the pixman image its data points into, so
    // the pixels stay alive for as long as the window keeps the record.
    GlzSurfaceImage(uint64_t id, uint64_t head, pixman_image_t* image, uint8_t* data, uint32_t pixels)
        : GlzDecodedImage(id, head, data, pixels, 4), _image(image) {}
    // Dropping the record releases the window's reference; the fetch keeps its own.
    ~GlzSurfaceImage() override { pixman_image_unref(_image); }

private:
    pixman_image_t* _image;
};

// Makes GLZ output images and counts how often the decoder asked for one, which is how the visit
// test tells that a GLZ image was decoded.
struct TestGlzHandler : GlzDecodeHandler {
    int calls = 0;
    GlzDecodedImage* alloc_image(void* usr_data, uint64_t id, uint64_t head, LzImageType type, int width,
                                 int height, int gross_pixels, int, bool top_down) override {
        calls++;
        // An RGBA stream gets a surface with alpha, every other type an x8r8g8b8 one; the surface
        // comes from the same helper the canvas uses for LZ output.
        pixman_image_t* image =
            lz_output_surface_create(static_cast<LzDecodeUsrData*>(usr_data),
                                     type == LZ_IMAGE_TYPE_RGBA ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, width,
                                     height, gross_pixels, top_down);
        uint8_t* data = reinterpret_cast<uint8_t*>(pixman_image_get_data(image));
        int stride = pixman_image_get_stride(image);
        // With a negative stride row 0 sits at the highest address, so stepping back height - 1
        // rows yields the lowest address and the decoder can write forward through memory. For
        // example, height 3 and stride -8 move data back by 16 bytes.
        if (stride < 0) {
            data += int64_t(stride) * (height - 1);
        }
        // The window's reference; the one in the output record is the fetch's.
        return new GlzSurfaceImage(id, head, pixman_image_ref(image), data, uint32_t(gross_pixels));
    }
};

// Turns decoder errors into exceptions so a damaged GLZ stream unwinds out of the decode and the
// fetch can end in a null image; warnings and info are dropped.
struct ThrowingGlzDebug : GlzDecoderDebug {
    void error(const std::string& str) override { throw Exception(str); }
    void warn(const std::string&) override {}
    void info(const std::string&) override {}
};

// Counts header reads, so a test can tell whether a fetch decoded at all.
struct CountingJpeg : SpiceJpegDecoder {
    // The wrapped real decoder; begins counts header reads and is never reset.
    JpegDecoder real;
    int begins = 0;
    CountingJpeg() { ops = &table; }
    static CountingJpeg* self(SpiceJpegDecoder* d) { return static_cast<CountingJpeg*>(d); }
    static const SpiceJpegDecoderOps table;
};

// Positional: begin counts the call and forwards it, decode forwards unchanged, so decoding
// behaves as with the real decoder alone.
const SpiceJpegDecoderOps CountingJpeg::table = {
    [](SpiceJpegDecoder* d, const uint8_t* data, uint32_t size, int* w, int* h) {
        self(d)->begins++;
        return self(d)->real.begin(data, size, w, h);
    },
    [](SpiceJpegDecoder* d, uint8_t* dest, int stride, int format) {
        return self(d)->real.decode(dest, stride, format);
    },
};

// ---- the canvas ----

class TestCanvas {
public:
    // The SpiceCanvas is calloc'd so every field starts zeroed, then set up as a 16 x 16 canvas of
    // the given format, wired to this object's caches and decoders; the test fails at once if init
    // does not return 1.
    explicit TestCanvas(uint32_t format = SPICE_SURFACE_FMT_32_xRGB)
        : canvas(static_cast<SpiceCanvas*>(calloc(1, sizeof(SpiceCanvas)))) {
        EXPECT_EQ(
            canvas_state_init(canvas, &ops, 16, 16, format, &cache, &palettes, nullptr, &glz, &jpeg, &zlib),
            1);
    }
    // The body runs before the members are destroyed, so the canvas state is freed while the
    // caches and decoders it points to still exist.
    ~TestCanvas() {
        canvas_state_free(canvas);
        free(canvas);
    }
    CanvasBase* base() { return &canvas->base; }

    // Zero-filled, so every canvas op is null until a test sets one, as the read_bits test does.
    SpiceCanvasOps ops{};
    TestImageCache cache;
    TestPaletteCache palettes;
    CountingJpeg jpeg;
    ZlibDecoder zlib;
    ThrowingGlzDebug glz_debug;
    // Members are built in declaration order: the debug sink before the window, and both with the
    // handler before the decoder that takes references to all three. Moving these lines would hand
    // the constructors unbuilt objects.
    GlzDecoderWindow glz_window{glz_debug};
    TestGlzHandler glz_handler;
    GlzDecoder glz{glz_window, glz_handler, glz_debug};
    // Filled by the initialiser list but declared last, so it is set only after every member that
    // canvas_state_init receives has been built.
    SpiceCanvas* canvas;
};

// ---- images ----

struct TestImage {
    // Every descriptor gets id 7, which the cache tests read back as canvas.cache.images[7].
    SpiceImage image{};
    SpiceChunks* chunks = nullptr;
    // Owns the bytes; each chunk's data pointer points into one of these vectors, which is why
    // copying is deleted.
    std::vector<std::vector<uint8_t>> parts;

    // The data in one chunk, or cut into two at split.
    TestImage(uint8_t type, uint32_t width, uint32_t height, const std::vector<uint8_t>& data,
              size_t split = 0) {
        image.descriptor.id = 7;
        image.descriptor.type = type;
        image.descriptor.width = width;
        image.descriptor.height = height;
        // A split of 0, or one at or past the end, keeps the data in a single chunk; e.g. 12 bytes
        // split at 5 become chunks of 5 and 7 bytes.
        if (split && split < data.size()) {
            parts.emplace_back(data.begin(), data.begin() + long(split));
            parts.emplace_back(data.begin() + long(split), data.end());
        } else {
            parts.push_back(data);
        }
        // data_size is summed over the chunks, so it always equals the full length whether the
        // data is split or not.
        chunks = spice_chunks_new(uint32_t(parts.size()));
        chunks->num_chunks = uint32_t(parts.size());
        for (size_t i = 0; i < parts.size(); i++) {
            chunks->chunk[i].data = parts[i].data();
            chunks->chunk[i].len = uint32_t(parts[i].size());
            chunks->data_size += uint32_t(parts[i].size());
        }
        // Each type is pointed at its chunks through its own union member; every type without a
        // case of its own, including QUIC, LZ_RGB, GLZ_RGB and JPEG here, is filled through the
        // quic member.
        switch (type) {
            case SPICE_IMAGE_TYPE_BITMAP:
                image.u.bitmap.x = width;
                image.u.bitmap.y = height;
                image.u.bitmap.data = chunks;
                break;
            case SPICE_IMAGE_TYPE_LZ_PLT:
                image.u.lz_plt.data_size = chunks->data_size;
                image.u.lz_plt.data = chunks;
                break;
            case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB:
                image.u.zlib_glz.data_size = chunks->data_size;
                image.u.zlib_glz.data = chunks;
                break;
            case SPICE_IMAGE_TYPE_JPEG_ALPHA:
                image.u.jpeg_alpha.data_size = chunks->data_size;
                image.u.jpeg_alpha.data = chunks;
                break;
            default:
                image.u.quic.data_size = chunks->data_size;
                image.u.quic.data = chunks;
                break;
        }
    }
    // Only the chunk list is destroyed here; the bytes it pointed to belong to parts.
    ~TestImage() { spice_chunks_destroy(chunks); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    SpiceImage* get() { return &image; }
};

// Returns a heap object for the caller to own, usually in a unique_ptr; the data goes in one
// chunk, and by default rows are top-down with no palette.
TestImage* bitmap(uint8_t format, uint32_t width, uint32_t height, uint32_t stride, std::vector<uint8_t> data,
                  uint8_t flags = SPICE_BITMAP_FLAGS_TOP_DOWN, SpicePalette* palette = nullptr) {
    TestImage* image = new TestImage(SPICE_IMAGE_TYPE_BITMAP, width, height, data);
    image->image.u.bitmap.format = format;
    image->image.u.bitmap.flags = flags;
    image->image.u.bitmap.stride = stride;
    image->image.u.bitmap.palette = palette;
    return image;
}

// An Image owns exactly one reference and drops it on reset or destruction, so each fetched image
// must be a reference the test may release.
struct ImageDeleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using Image = std::unique_ptr<pixman_image_t, ImageDeleter>;

// The row offset is taken in 64 bits so a negative stride or a large y x stride product cannot
// overflow int; x then indexes 32-bit words within the row.
uint32_t pixel32(pixman_image_t* image, int x, int y) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(pixman_image_get_data(image)) +
                         int64_t(y) * pixman_image_get_stride(image);
    return reinterpret_cast<const uint32_t*>(row)[x];
}

uint16_t pixel16(pixman_image_t* image, int x, int y) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(pixman_image_get_data(image)) +
                         int64_t(y) * pixman_image_get_stride(image);
    return reinterpret_cast<const uint16_t*>(row)[x];
}

// Byte at column x of row y, the row found as y x stride bytes from the data pointer.
uint8_t pixel8(pixman_image_t* image, int x, int y) {
    return reinterpret_cast<const uint8_t*>(
        pixman_image_get_data(image))[int64_t(y) * pixman_image_get_stride(image) + x];
}

// An a1 pixel in pixman's order: the leftmost pixel in the least significant bit.
int bit(pixman_image_t* image, int x, int y) {
    // For example x = 9 reads bit 1 of byte 1 in the row.
    return (pixel8(image, x / 8, y) >> (x % 8)) & 1;
}

// Row-major list of every pixel, read as raw 32-bit words including any alpha or pad byte.
std::vector<uint32_t> pixels32(pixman_image_t* image) {
    std::vector<uint32_t> out;
    for (int y = 0; y < pixman_image_get_height(image); y++) {
        for (int x = 0; x < pixman_image_get_width(image); x++) {
            out.push_back(pixel32(image, x, y));
        }
    }
    return out;
}

// ---- bitmaps ----

TEST(CanvasImageBitmap, DecodesEveryFormatToItsPixels) {
    // Three entries under unique 5; the 8, 4 and 1-bit cases index into it, and every case passes
    // it even when the format takes no palette.
    TestPalette palette(5, {0x112233, 0x445566, 0x778899});
    struct Case {
        const char* name;
        uint8_t format;
        uint8_t flags;
        uint32_t width;
        uint32_t stride;
        std::vector<uint8_t> data;  // two rows
        // Passed as canvas_get_image's last argument; only the x1r5g5b5 case sets it, and it is
        // the one case whose expected pixels stay 16-bit.
        int keep;
        pixman_format_code_t want_format;
        std::vector<uint32_t> want;  // row by row
    };
    // Every case has two rows. Bytes are stored blue, green, red, so 32-bit bytes 1, 2, 3, 0 read
    // as 0x030201; bottom-up data swaps the two rows; the 16-bit value 0x7c00, stored 0x00 then
    // 0x7c, is full red and widens to 0xff0000.
    const uint8_t td = SPICE_BITMAP_FLAGS_TOP_DOWN;
    // Palette worked examples: 8-bit index 200 is past the 3 entries and yields entry 0, 0x112233.
    // 1-bit big-endian row 0x80 has its top bit for the leftmost pixel, giving entries 1 then 0.
    // 4-bit 0x12 gives indices 1 and 2, and 0x01 gives 0 and 1.
    const Case cases[] = {
        {"32-bit top-down",
         SPICE_BITMAP_FMT_32BIT,
         td,
         2,
         8,
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0},
         0,
         PIXMAN_x8r8g8b8,
         {0x030201, 0x060504, 0x090807, 0x0c0b0a}},
        {"32-bit bottom-up: the first stored row is the bottom one",
         SPICE_BITMAP_FMT_32BIT,
         0,
         1,
         4,
         {1, 2, 3, 0, 4, 5, 6, 0},
         0,
         PIXMAN_x8r8g8b8,
         {0x060504, 0x030201}},
        {"24-bit, stride padded",
         SPICE_BITMAP_FMT_24BIT,
         td,
         1,
         4,
         {1, 2, 3, 99, 4, 5, 6, 99},
         0,
         PIXMAN_x8r8g8b8,
         {0x030201, 0x060504}},
        {"16-bit widened on a 32-bit canvas",
         SPICE_BITMAP_FMT_16BIT,
         td,
         1,
         4,
         {0x00, 0x7c, 0, 0, 0x1f, 0x00, 0, 0},
         0,
         PIXMAN_x8r8g8b8,
         {0xff0000, 0x0000ff}},
        {"16-bit kept as x1r5g5b5",
         SPICE_BITMAP_FMT_16BIT,
         td,
         1,
         2,
         {0x00, 0x7c, 0x1f, 0x00},
         1,
         PIXMAN_x1r5g5b5,
         {0x7c00, 0x001f}},
        {"8-bit palette; an index past the palette takes entry 0",
         SPICE_BITMAP_FMT_8BIT,
         td,
         2,
         2,
         {1, 2, 3, 200},
         0,
         PIXMAN_x8r8g8b8,
         {0x445566, 0x778899, 0x112233, 0x112233}},
        {"1-bit big-endian palette",
         SPICE_BITMAP_FMT_1BIT_BE,
         td,
         2,
         1,
         {0x80, 0x40},
         0,
         PIXMAN_x8r8g8b8,
         {0x445566, 0x112233, 0x112233, 0x445566}},
        {"4-bit big-endian palette",
         SPICE_BITMAP_FMT_4BIT_BE,
         td,
         2,
         1,
         {0x12, 0x01},
         0,
         PIXMAN_x8r8g8b8,
         {0x445566, 0x778899, 0x112233, 0x445566}},
        {"RGBA on a 32-bit canvas keeps its alpha",
         SPICE_BITMAP_FMT_RGBA,
         td,
         1,
         4,
         {1, 2, 3, 0x80, 4, 5, 6, 0xff},
         0,
         PIXMAN_a8r8g8b8,
         {0x80030201, 0xff060504}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCanvas canvas;
        std::unique_ptr<TestImage> image(
            bitmap(c.format, c.width, 2, c.stride, c.data, c.flags, &palette.palette));
        // The Image takes over the reference the fetch returned.
        Image got(canvas_get_image(canvas.base(), image->get(), c.keep));
        ASSERT_TRUE(got);
        pixman_format_code_t format;
        // The check fails when the result's pixman format is one the helper does not know.
        ASSERT_TRUE(spice_pixman_image_get_format(got.get(), &format));
        EXPECT_EQ(format, c.want_format);
        std::vector<uint32_t> values;
        for (int y = 0; y < 2; y++) {
            for (uint32_t x = 0; x < c.width; x++) {
                // The pad byte of x8r8g8b8 is left to the conversion.
                values.push_back(format == PIXMAN_x1r5g5b5   ? pixel16(got.get(), int(x), y)
                                 : format == PIXMAN_x8r8g8b8 ? pixel32(got.get(), int(x), y) & 0xffffff
                                                             : pixel32(got.get(), int(x), y));
            }
        }
        // Expected and read values are compared row by row, so a swapped row order or a wrong
        // channel order both show up.
        EXPECT_EQ(values, c.want);
    }
}

TEST(CanvasImageBitmap, BitmapInSeveralChunksIsJoined) {
    TestCanvas canvas;
    std::vector<uint8_t> data = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    // The split at byte 5 falls inside the second pixel, so the joined rows are right only if the
    // chunks are copied in order without a gap.
    TestImage image(SPICE_IMAGE_TYPE_BITMAP, 3, 1, data, 5);
    image.image.u.bitmap.format = SPICE_BITMAP_FMT_32BIT;
    image.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN;
    // Stride 12 is exactly three 4-byte pixels in the single row.
    image.image.u.bitmap.stride = 12;
    Image got(canvas_get_image(canvas.base(), image.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0x030201, 0x060504, 0x090807}));
}

TEST(CanvasImageBitmap, RefusesWhatDoesNotFitOrCannotBeDecoded) {
    struct Case {
        const char* name;
        uint8_t format;
        uint32_t width;
        uint32_t height;
        uint32_t stride;
        size_t bytes;
        bool palette;
    };
    // Worked sizes: a 4-pixel 32-bit row needs 16 bytes, more than stride 12; 16 x 4 rows is 64
    // bytes, past 63; 0x00200000 x 0x1000 is 2^33, past 32 bits; 0x10000 x 0x10000 pixels is 2^32
    // although each 1-bit row fits in stride 0x2000.
    const Case cases[] = {
        {"stride shorter than a row", SPICE_BITMAP_FMT_32BIT, 4, 2, 12, 64, false},
        {"stride x height past the data", SPICE_BITMAP_FMT_32BIT, 4, 4, 16, 63, false},
        {"stride x height past 32 bits", SPICE_BITMAP_FMT_8BIT_A, 16, 0x1000, 0x00200000, 64, false},
        {"zero width", SPICE_BITMAP_FMT_32BIT, 0, 2, 4, 64, false},
        {"width x height over the cap", SPICE_BITMAP_FMT_1BIT_LE, 0x10000, 0x10000, 0x2000, 64, true},
        {"unknown format", 11, 2, 2, 8, 64, false},
        {"palette format without a palette", SPICE_BITMAP_FMT_8BIT, 2, 2, 2, 64, false},
    };
    TestPalette palette(1, {0xffffff});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCanvas canvas;
        std::unique_ptr<TestImage> image(
            bitmap(c.format, c.width, c.height, c.stride, std::vector<uint8_t>(c.bytes, 0x55),
                   SPICE_BITMAP_FLAGS_TOP_DOWN, c.palette ? &palette.palette : nullptr));
        // Asking for caching also checks that a refused image never reaches the cache.
        image->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
        EXPECT_EQ(canvas_get_image(canvas.base(), image->get(), 0), nullptr);
        EXPECT_EQ(canvas.cache.images.size(), 0u);
    }
}

TEST(CanvasImageBitmap, PalettesGoToAndComeFromThePaletteCache) {
    TestCanvas canvas;
    // Unique 42 is the id the second image later asks the palette cache for.
    TestPalette palette(42, {0x0000ff, 0x00ff00});
    std::unique_ptr<TestImage> first(bitmap(SPICE_BITMAP_FMT_8BIT, 2, 1, 2, {0, 1},
                                            SPICE_BITMAP_FLAGS_TOP_DOWN | SPICE_BITMAP_FLAGS_PAL_CACHE_ME,
                                            &palette.palette));
    // PAL_CACHE_ME makes the fetch put this palette into the cache once.
    Image a(canvas_get_image(canvas.base(), first->get(), 0));
    EXPECT_EQ(canvas.palettes.puts, 1);

    // No palette pointer is passed, so PAL_FROM_CACHE must get the colours from the cache by
    // palette_id.
    std::unique_ptr<TestImage> second(
        bitmap(SPICE_BITMAP_FMT_8BIT, 2, 1, 2, {1, 0},
               SPICE_BITMAP_FLAGS_TOP_DOWN | SPICE_BITMAP_FLAGS_PAL_FROM_CACHE));
    second->image.u.bitmap.palette_id = 42;
    Image b(canvas_get_image(canvas.base(), second->get(), 0));
    ASSERT_TRUE(b);
    // Indices 1 and 0 select green then blue from the cached palette.
    EXPECT_EQ(pixels32(b.get()), std::vector<uint32_t>({0x00ff00, 0x0000ff}));
    // The palette taken from the cache is handed back once after the decode.
    EXPECT_EQ(canvas.palettes.releases, 1);

    // A palette the cache does not hold fails the image.
    second->image.u.bitmap.palette_id = 43;
    // The palette cache returns null for id 43, so the image fails.
    EXPECT_EQ(canvas_get_image(canvas.base(), second->get(), 0), nullptr);
}

// ---- QUIC ----

std::vector<uint8_t> quic_stream(QuicImageType type, unsigned width, unsigned height) {
    // Each channel is masked to 5 bits so the values survive the 16-bit stream type unchanged;
    // alpha is 0x40 plus x.
    QuicTestImage picture(type, width, height);
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            // Fields go red, green, blue, alpha, as the expected pixels show: at (2, 1) red 11,
            // green 9 and blue 3 give 0x0b0903, and alpha 0x42.
            picture.at(x, y) = {uint8_t((x * 5 + 1) & 31), uint8_t((y * 7 + 2) & 31), uint8_t((x + y) & 31),
                                uint8_t(0x40 + x)};
        }
    }
    return quic_test_encode(picture);
}

TEST(CanvasImageQuic, DecodesRgb32AndRgbaAcrossChunks) {
    TestCanvas canvas;
    // The split at byte 24 leaves two chunks, checked next, so the QUIC decode has to read across
    // the chunk boundary.
    TestImage rgb(SPICE_IMAGE_TYPE_QUIC, 3, 2, quic_stream(QUIC_IMAGE_TYPE_RGB32, 3, 2), 24);
    ASSERT_EQ(rgb.chunks->num_chunks, 2u);
    Image got(canvas_get_image(canvas.base(), rgb.get(), 0));
    ASSERT_TRUE(got);
    // At (0, 0) red 1, green 2, blue 0 give 0x010200.
    EXPECT_EQ(pixel32(got.get(), 0, 0), 0x010200u);
    EXPECT_EQ(pixel32(got.get(), 2, 1), 0x0b0903u);

    TestImage rgba(SPICE_IMAGE_TYPE_QUIC, 3, 2, quic_stream(QUIC_IMAGE_TYPE_RGBA, 3, 2));
    // The last argument is 1 here, and the RGBA image comes back with alpha in the top byte.
    got.reset(canvas_get_image(canvas.base(), rgba.get(), 1));
    ASSERT_TRUE(got);
    pixman_format_code_t format;
    ASSERT_TRUE(spice_pixman_image_get_format(got.get(), &format));
    EXPECT_EQ(format, PIXMAN_a8r8g8b8);
    EXPECT_EQ(pixel32(got.get(), 2, 1), 0x420b0903u);
}

TEST(CanvasImageQuic, Rgb16IsDecodedStraightTo32BitsUnlessItGoesToTheCache) {
    TestCanvas canvas;
    // Without caching, an RGB16 stream comes back directly in the 32-bit canvas format.
    TestImage plain(SPICE_IMAGE_TYPE_QUIC, 2, 1, quic_stream(QUIC_IMAGE_TYPE_RGB16, 2, 1));
    Image got(canvas_get_image(canvas.base(), plain.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_x8r8g8b8);
    const uint32_t first = pixel32(got.get(), 0, 0);

    TestImage cached(SPICE_IMAGE_TYPE_QUIC, 2, 1, quic_stream(QUIC_IMAGE_TYPE_RGB16, 2, 1));
    // With CACHE_ME the cache receives the 16-bit decode while the caller still gets the canvas
    // format.
    cached.image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    got.reset(canvas_get_image(canvas.base(), cached.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(canvas.cache.calls, std::vector<std::string>({"put"}));
    ASSERT_EQ(canvas.cache.images.count(7), 1u);
    EXPECT_EQ(pixman_image_get_format(canvas.cache.images[7]), PIXMAN_x1r5g5b5);
    // The first pixel's red 1 and green 2 in 5-5-5 layout give (1 << 10) | (2 << 5).
    EXPECT_EQ(pixel16(canvas.cache.images[7], 0, 0), (1 << 10) | (2 << 5));
    // The caller still gets the canvas format, the same pixels.
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_x8r8g8b8);
    // Only the colour bytes are compared, since the pad byte of x8r8g8b8 is not defined.
    EXPECT_EQ(pixel32(got.get(), 0, 0) & 0xffffff, first & 0xffffff);
}

TEST(CanvasImageQuic, FailsCorruptOrMismatchedStreams) {
    TestCanvas canvas;
    std::vector<uint8_t> stream = quic_stream(QUIC_IMAGE_TYPE_RGB32, 4, 4);
    // A 4 x 4 stream under a descriptor saying 4 x 5 must be refused.
    TestImage wrong_size(SPICE_IMAGE_TYPE_QUIC, 4, 5, stream);
    EXPECT_EQ(canvas_get_image(canvas.base(), wrong_size.get(), 0), nullptr);

    // Only the first 24 bytes of the stream are kept.
    TestImage truncated(SPICE_IMAGE_TYPE_QUIC, 4, 4,
                        std::vector<uint8_t>(stream.begin(), stream.begin() + 24));
    EXPECT_EQ(canvas_get_image(canvas.base(), truncated.get(), 0), nullptr);

    // The decoder is usable again after a failure.
    TestImage good(SPICE_IMAGE_TYPE_QUIC, 4, 4, stream);
    // The same canvas decodes a good stream after the two failures.
    Image got(canvas_get_image(canvas.base(), good.get(), 0));
    EXPECT_TRUE(got);
}

// ---- LZ ----

std::vector<uint8_t> lz_rgb32(uint32_t width, uint32_t height, const std::vector<uint32_t>& pixels,
                              uint32_t top_down = 1) {
    // Each pixel becomes three one-byte units, low byte first, which is blue, green, red for the
    // 0x00RRGGBB values the tests use.
    std::vector<uint8_t> units;
    for (uint32_t p : pixels) {
        units.push_back(uint8_t(p));
        units.push_back(uint8_t(p >> 8));
        units.push_back(uint8_t(p >> 16));
    }
    // The header's stride is width x 4, the size of a 32-bit output row.
    return cat(lz_header(LZ_IMAGE_TYPE_RGB32, width, height, width * 4, top_down), lz_encode_units(units, 3));
}

TEST(CanvasImageLz, DecodesRgbTopDownAndBottomUp) {
    TestCanvas canvas;
    const std::vector<uint32_t> rows = {0x010203, 0x040506, 0x070809, 0x0a0b0c};
    TestImage top(SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, lz_rgb32(2, 2, rows, 1));
    Image got(canvas_get_image(canvas.base(), top.get(), 0));
    ASSERT_TRUE(got);
    // Top-down data reads back in the order it was given.
    EXPECT_EQ(pixels32(got.get()), rows);

    TestImage bottom(SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, lz_rgb32(2, 2, rows, 0));
    got.reset(canvas_get_image(canvas.base(), bottom.get(), 0));
    ASSERT_TRUE(got);
    // Bottom-up data has its two rows swapped: the first stored row ends up as the bottom one.
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0x070809, 0x0a0b0c, 0x010203, 0x040506}));
}

TEST(CanvasImageLz, A8RowsNarrowerThanTheStrideAreSpreadToIt) {
    TestCanvas canvas;
    // Nine one-byte alpha units make a 3 x 3 image whose header stride is 3.
    std::vector<uint8_t> units = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    TestImage image(SPICE_IMAGE_TYPE_LZ_RGB, 3, 3,
                    cat(lz_header(LZ_IMAGE_TYPE_A8, 3, 3, 3, 1), lz_encode_units(units, 1)));
    Image got(canvas_get_image(canvas.base(), image.get(), 1));
    ASSERT_TRUE(got);
    // pixman strides are multiples of 4 bytes, so the decoded 3-byte rows have to be moved onto
    // 4-byte rows; reading every pixel checks that none shifted.
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_a8);
    EXPECT_EQ(pixman_image_get_stride(got.get()), 4);
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 3; x++) {
            EXPECT_EQ(pixel8(got.get(), x, y), units[size_t(y) * 3 + x]) << x << "," << y;
        }
    }
}

TEST(CanvasImageLz, PaletteIsWidenedOn555CanvasesAndRefusedOn565) {
    // 5-5-5 entries: pure red and pure blue.
    TestPalette palette(9, {0x7c00, 0x001f});
    // Builds a two-pixel 8-bit palette image with indices 0 and 1, pointing at the shared 5-5-5
    // palette.
    auto plt_image = [&](uint8_t flags) {
        auto image = std::make_unique<TestImage>(
            SPICE_IMAGE_TYPE_LZ_PLT, 2, 1,
            cat(lz_header(LZ_IMAGE_TYPE_PLT8, 2, 1, 2, 1), lz_encode_units({0, 1}, 1)));
        image->image.u.lz_plt.flags = flags;
        image->image.u.lz_plt.palette = &palette.palette;
        return image;
    };

    // On a 5-5-5 canvas the entries are widened: 0x7c00 becomes full red 0xff0000 and 0x001f full
    // blue 0x0000ff.
    TestCanvas c555(SPICE_SURFACE_FMT_16_555);
    auto image = plt_image(0);
    Image got(canvas_get_image(c555.base(), image->get(), 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0xff0000, 0x0000ff}));

    // On a 32-bit canvas the entries are taken as they are.
    TestCanvas c32;
    // The same image is fetched again from a 32-bit canvas; its entries stay as raw numbers.
    got.reset(canvas_get_image(c32.base(), image->get(), 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0x007c00, 0x00001f}));

    TestCanvas c565(SPICE_SURFACE_FMT_16_565);
    // A 5-6-5 canvas refuses a 5-5-5 palette image.
    EXPECT_EQ(canvas_get_image(c565.base(), image->get(), 1), nullptr);

    // Without any palette the image fails too.
    image->image.u.lz_plt.palette = nullptr;
    // A palette image with no palette pointer fails.
    EXPECT_EQ(canvas_get_image(c32.base(), image->get(), 1), nullptr);
}

TEST(CanvasImageLz, FailsMismatchesAndDamagedStreams) {
    TestCanvas canvas;
    const std::vector<uint32_t> pixels = {1, 2, 3, 4};
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t width;
        uint32_t height;
        std::vector<uint8_t> stream;
    };
    // A good 2 x 2 stream; the cases below each change one thing about it.
    std::vector<uint8_t> good = lz_rgb32(2, 2, pixels);
    // The bad-magic case zeroes the first four bytes and keeps the rest; the last case sends an
    // alpha-only stream as an RGB image.
    const Case cases[] = {
        {"descriptor width differs", SPICE_IMAGE_TYPE_LZ_RGB, 3, 2, good},
        {"descriptor height differs", SPICE_IMAGE_TYPE_LZ_RGB, 2, 1, good},
        {"body cut short", SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, std::vector<uint8_t>(good.begin(), good.end() - 2)},
        {"bad magic", SPICE_IMAGE_TYPE_LZ_RGB, 2, 2,
         cat({0, 0, 0, 0}, std::vector<uint8_t>(good.begin() + 4, good.end()))},
        {"alpha-only stream", SPICE_IMAGE_TYPE_LZ_RGB, 2, 2,
         cat(lz_header(LZ_IMAGE_TYPE_XXXA, 2, 2, 8, 1), lz_encode_units({1, 2, 3, 4}, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage image(c.type, c.width, c.height, c.stream);
        EXPECT_EQ(canvas_get_image(canvas.base(), image.get(), 0), nullptr);
    }
    // Two chunks are not an LZ image.
    TestImage split(SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, good, 10);
    // The split at 10 makes two chunks, which the LZ path refuses.
    EXPECT_EQ(canvas_get_image(canvas.base(), split.get(), 0), nullptr);

    // The same canvas still decodes the good stream after every failure above.
    TestImage image(SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, good);
    Image got(canvas_get_image(canvas.base(), image.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), pixels);
}

// ---- GLZ and zlib-wrapped GLZ ----

std::vector<uint8_t> glz_rgb32(uint64_t id, const std::vector<uint32_t>& pixels) {
    // Pixels are packed low byte first, as for LZ, into one row as wide as the list, under the
    // image id given.
    std::vector<uint8_t> units;
    for (uint32_t p : pixels) {
        units.push_back(uint8_t(p));
        units.push_back(uint8_t(p >> 8));
        units.push_back(uint8_t(p >> 16));
    }
    return cat(
        glz_header(LZ_IMAGE_TYPE_RGB32, true, uint32_t(pixels.size()), 1, uint32_t(pixels.size()) * 4, id, 0),
        glz_encode_units(units, 3, 0));
}

std::vector<uint8_t> deflate(const std::vector<uint8_t>& data) {
    // compressBound gives the worst-case output size; the buffer is then cut to what compress
    // wrote.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), uLong(data.size())), Z_OK);
    out.resize(size);
    return out;
}

TEST(CanvasImageGlz, DecodesPlainAndZlibWrappedImages) {
    TestCanvas canvas;
    // A plain GLZ image with id 0 decodes to the given pixels.
    TestImage glz(SPICE_IMAGE_TYPE_GLZ_RGB, 3, 1, glz_rgb32(0, {0x102030, 0x405060, 0x708090}));
    Image got(canvas_get_image(canvas.base(), glz.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0x102030, 0x405060, 0x708090}));

    // The zlib-wrapped image gets id 1, so it is a separate entry in the same canvas's window.
    std::vector<uint8_t> stream = glz_rgb32(1, {0xabcdef, 0x123456});
    TestImage wrapped(SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 2, 1, deflate(stream));
    // The size the wrapped stream must inflate to, here the exact length of the GLZ stream.
    wrapped.image.u.zlib_glz.glz_data_size = uint32_t(stream.size());
    got.reset(canvas_get_image(canvas.base(), wrapped.get(), 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0xabcdef, 0x123456}));
}

TEST(CanvasImageGlz, VisitDecodesSoThatTheWindowAdvances) {
    TestCanvas canvas;
    // A plain image with no cache flag, which the JPEG visit test shows is not decoded.
    TestImage glz(SPICE_IMAGE_TYPE_GLZ_RGB, 1, 1, glz_rgb32(0, {0x010101}));
    canvas_visit_image(canvas.base(), glz.get());
    // One output image was asked for, so the visit decoded the GLZ stream.
    EXPECT_EQ(canvas.glz_handler.calls, 1);
}

TEST(CanvasImageGlz, FailuresYieldNoImage) {
    TestCanvas canvas;
    // Two pixels under id 0; cutting three bytes off the end leaves the body short.
    std::vector<uint8_t> stream = glz_rgb32(0, {1, 2});
    // A decoder exception (a bad magic is only warned about; a cut body throws).
    TestImage cut(SPICE_IMAGE_TYPE_GLZ_RGB, 2, 1, std::vector<uint8_t>(stream.begin(), stream.end() - 3));
    EXPECT_EQ(canvas_get_image(canvas.base(), cut.get(), 0), nullptr);

    // Each case below feeds this compressed stream with a wrong announced inflated size.
    std::vector<uint8_t> packed = deflate(stream);
    struct Case {
        const char* name;
        uint32_t glz_size;
    };
    // zlib cannot expand more than about 1032 to 1, so a size of 1100 times the compressed length
    // cannot be met; the others are the largest 32-bit value, one byte more than the stream
    // inflates to, and zero.
    const Case cases[] = {
        {"inflated size past what zlib can give", uint32_t(packed.size() * 1100)},
        {"inflated size of 4 GiB", 0xffffffffu},
        {"inflated size larger than the stream inflates to", uint32_t(stream.size() + 1)},
        {"zero inflated size", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage wrapped(SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 2, 1, packed);
        wrapped.image.u.zlib_glz.glz_data_size = c.glz_size;
        EXPECT_EQ(canvas_get_image(canvas.base(), wrapped.get(), 0), nullptr);
    }

    // Without a GLZ decoder the image cannot be had.
    canvas.base()->glz_data.decoder = nullptr;
    // With the decoder pointer cleared on the canvas, a GLZ image is refused.
    TestImage glz(SPICE_IMAGE_TYPE_GLZ_RGB, 2, 1, glz_rgb32(1, {1, 2}));
    EXPECT_EQ(canvas_get_image(canvas.base(), glz.get(), 0), nullptr);
}

// A zlib-wrapped GLZ image that fails to inflate still ends in the session's GLZ window, so the next image,
// which copies a pixel from it, does not wait for it: it fails, unless all of the failed image's pixels had
// inflated. When not even the header inflated, the id is unknown and the wait ends at the window's give-up
// time.
TEST(CanvasImageGlz, AnImageThatFailsToInflateIsNotWaitedForByTheNext) {
    const std::vector<uint8_t> stream = glz_rgb32(0, {0x010203, 0x040506});
    const std::vector<uint8_t> packed = deflate(stream);
    std::vector<uint8_t> bad_check = packed;
    // Flipping a bit in the last byte spoils zlib's trailing check value while every pixel still
    // inflates.
    bad_check.at(packed.size() - 1) ^= 1;
    std::vector<uint8_t> bad_start = packed;
    // Flipping a bit of the first byte breaks the zlib header, so nothing inflates and the GLZ id
    // is never read.
    bad_start[0] ^= 0x10;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t glz_size;
        bool id_known;  // else only the give-up time ends the wait
        bool next_decodes;
    };
    const Case cases[] = {
        {"stream cut inside the image", std::vector<uint8_t>(packed.begin(), packed.end() - 8),
         uint32_t(stream.size()), true, false},
        {"stream longer than announced", packed, uint32_t(stream.size() - 1), true, false},
        {"stream check value wrong after all pixels", bad_check, uint32_t(stream.size()), true, true},
        {"stream header broken: id unknown", bad_start, uint32_t(stream.size()), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestCanvas canvas;
        if (!c.id_known) {
            // The window's give-up time is set short only here, where the failed image's id is
            // unknown, so the wait for it ends.
            canvas.glz_window.set_give_up_time(100);
        }
        // Each case has a fresh canvas, so the next image sees only what this one left in the
        // window.
        TestImage wrapped(SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 2, 1, c.data);
        wrapped.image.u.zlib_glz.glz_data_size = c.glz_size;
        EXPECT_EQ(canvas_get_image(canvas.base(), wrapped.get(), 0), nullptr);

        // Image 1 copies image 0's first pixel.
        TestImage next(SPICE_IMAGE_TYPE_GLZ_RGB, 1, 1,
                       cat(glz_header(LZ_IMAGE_TYPE_RGB32, true, 1, 1, 4, 1, 1), {0x20, 0x00, 0x01}));
        // The fetch runs on its own thread so a wait that never ends can be caught rather than
        // hanging the test.
        auto fetched = std::async(std::launch::async, [&] {
            Image got(canvas_get_image(canvas.base(), next.get(), 0));
            return got.get() != nullptr;
        });
        // Five seconds is the limit; past it the wait is counted as a failure.
        if (fetched.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the next image waits for the failed one";
            // Aborting the window ends the blocked wait, so fetched.get below can return and the
            // loop can go on.
            canvas.glz_window.set_abort();
        }
        // Only the case whose pixels all inflated lets the next image copy its pixel.
        EXPECT_EQ(fetched.get(), c.next_decodes);
    }
}

// Failed checks on server data name the check as the log has always written it.
TEST(CanvasImageFetch, FailedChecksLogTheirConditionText) {
    struct Case {
        uint8_t type;
        size_t split;
        bool drop_decoders;
        const char* condition;
    };
    const Case cases[] = {
        {SPICE_IMAGE_TYPE_GLZ_RGB, 0, true, "canvas->glz_data.decoder != NULL"},
        {SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 0, true, "canvas->zlib != NULL"},
        {SPICE_IMAGE_TYPE_LZ_RGB, 2, false, "image->u.lz_rgb.data->num_chunks == 1"},
        {SPICE_IMAGE_TYPE_LZ_PLT, 2, false, "image->u.lz_plt.data->num_chunks == 1"},
        {SPICE_IMAGE_TYPE_GLZ_RGB, 2, false, "image->u.lz_rgb.data->num_chunks == 1"},
        {SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 2, false, "image->u.zlib_glz.data->num_chunks == 1"},
        {SPICE_IMAGE_TYPE_JPEG, 2, false, "image->u.jpeg.data->num_chunks == 1"},
        {SPICE_IMAGE_TYPE_JPEG_ALPHA, 2, false, "image->u.jpeg_alpha.data->num_chunks == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        TestCanvas canvas;
        // Clearing both decoders makes the GLZ and zlib cases fail on their decoder checks instead
        // of on their data.
        if (c.drop_decoders) {
            canvas.base()->glz_data.decoder = nullptr;
            canvas.base()->zlib = nullptr;
        }
        // Eight zero bytes, split in two when c.split is 2, which trips the single-chunk checks.
        TestImage image(c.type, 2, 1, std::vector<uint8_t>(8, 0), c.split);
        // stderr is captured around the fetch so the logged condition text can be searched.
        testing::internal::CaptureStderr();
        EXPECT_EQ(canvas_get_image(canvas.base(), image.get(), 0), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        // The log line must hold the condition text exactly as given, wrapped in "condition `" and
        // "' failed".
        EXPECT_NE(log.find(std::string("condition `") + c.condition + "' failed"), std::string::npos) << log;
    }
}

// ---- JPEG ----

std::vector<uint8_t> flat_jpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < width * height; i++) {
        // Every pixel gets the same three colour bytes.
        rgb.insert(rgb.end(), {r, g, b});
    }
    return jpeg_encode(rgb.data(), width, height);
}

void expect_near_rgb(uint32_t pixel, uint32_t want) {
    for (int shift = 0; shift < 24; shift += 8) {
        // Each colour byte may differ by 3 at most, since JPEG is lossy.
        EXPECT_NEAR(int((pixel >> shift) & 0xff), int((want >> shift) & 0xff), 3) << std::hex << pixel;
    }
}

// 200, 100, 50 is 0xc86432.
TEST(CanvasImageJpeg, DecodesAndCachesAsLossy) {
    TestCanvas canvas;
    TestImage jpeg(SPICE_IMAGE_TYPE_JPEG, 8, 8, flat_jpeg(8, 8, 200, 100, 50));
    jpeg.image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    Image got(canvas_get_image(canvas.base(), jpeg.get(), 0));
    ASSERT_TRUE(got);
    expect_near_rgb(pixel32(got.get(), 7, 7), 0xc86432);
    // A JPEG is stored with put_lossy, not put.
    EXPECT_EQ(canvas.cache.calls, std::vector<std::string>({"put_lossy"}));

    // A lossy image cannot replace a cache entry: nothing comes back and the cache keeps what it had.
    pixman_image_t* before = canvas.cache.images[7];
    // The same id is asked to replace; the fetch returns nothing and the log still holds only the
    // first call.
    jpeg.image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME;
    EXPECT_EQ(canvas_get_image(canvas.base(), jpeg.get(), 0), nullptr);
    EXPECT_EQ(canvas.cache.calls, std::vector<std::string>({"put_lossy"}));
    EXPECT_EQ(canvas.cache.images[7], before);

    // An 8 x 8 JPEG under a descriptor saying 8 x 9 is refused.
    TestImage wrong(SPICE_IMAGE_TYPE_JPEG, 8, 9, flat_jpeg(8, 8, 0, 0, 0));
    EXPECT_EQ(canvas_get_image(canvas.base(), wrong.get(), 0), nullptr);
}

// The image data is a flat JPEG followed by an LZ alpha plane; jpeg_size reports where the JPEG
// part ends.
std::vector<uint8_t> jpeg_alpha_data(int width, int height, uint32_t top_down,
                                     const std::vector<uint8_t>& alpha, uint32_t* jpeg_size) {
    std::vector<uint8_t> jpeg = flat_jpeg(width, height, 10, 20, 30);
    *jpeg_size = uint32_t(jpeg.size());
    // The alpha plane's header carries its own row order, which the image flags have to match.
    return cat(jpeg, cat(lz_header(LZ_IMAGE_TYPE_XXXA, uint32_t(width), uint32_t(height), uint32_t(width) * 4,
                                   top_down),
                         lz_encode_units(alpha, 1)));
}

TEST(CanvasImageJpeg, AlphaPlaneGoesIntoTheFourthByte) {
    TestCanvas canvas;
    // Both row orders are tried, with the image flags set to match the alpha header each time.
    for (uint32_t top_down : {0u, 1u}) {
        SCOPED_TRACE(top_down);
        uint32_t jpeg_size;
        TestImage image(SPICE_IMAGE_TYPE_JPEG_ALPHA, 2, 2,
                        jpeg_alpha_data(2, 2, top_down, {0x10, 0x20, 0x30, 0x40}, &jpeg_size));
        // The flags value is the row order itself, 1 for top-down, matching the alpha header.
        image.image.u.jpeg_alpha.flags = uint8_t(top_down);
        image.image.u.jpeg_alpha.jpeg_size = jpeg_size;
        Image got(canvas_get_image(canvas.base(), image.get(), 1));
        ASSERT_TRUE(got);
        EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_a8r8g8b8);
        // The alpha stream runs in the image's own row order.
        const uint32_t first_row_alpha = top_down ? 0x10 : 0x30;
        // Bottom-up, the stored third alpha value, 0x30, lands in the top row.
        EXPECT_EQ(pixel32(got.get(), 0, 0) >> 24, first_row_alpha);
        EXPECT_EQ(pixel32(got.get(), 1, 0) >> 24, first_row_alpha + 0x10);
        // 10, 20, 30 is 0x0a141e.
        expect_near_rgb(pixel32(got.get(), 1, 1), 0x0a141e);
    }
}

TEST(CanvasImageJpeg, AlphaImagesWhoseSizesDisagreeAreRefused) {
    TestCanvas canvas;
    uint32_t jpeg_size;
    // Both calls overwrite jpeg_size with the same value, since the JPEG part is the same.
    std::vector<uint8_t> good = jpeg_alpha_data(2, 2, 1, {1, 2, 3, 4}, &jpeg_size);
    // Three alpha units for four pixels.
    std::vector<uint8_t> wrong_alpha = jpeg_alpha_data(2, 2, 1, {1, 2, 3}, &jpeg_size);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t jpeg_size;
        uint8_t flags;
    };
    // One fault per case: a JPEG size past the data, flags disagreeing with the alpha header, an
    // alpha plane of three pixels, and data holding only the JPEG part.
    const Case cases[] = {
        {"JPEG part longer than the data", good, uint32_t(good.size() + 1), 1},
        {"row order differs from the alpha plane's", good, jpeg_size, 0},
        {"alpha plane of another pixel count", wrong_alpha, jpeg_size, 1},
        {"no alpha plane", std::vector<uint8_t>(good.begin(), good.begin() + jpeg_size), jpeg_size, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage image(SPICE_IMAGE_TYPE_JPEG_ALPHA, 2, 2, c.data);
        image.image.u.jpeg_alpha.flags = c.flags;
        image.image.u.jpeg_alpha.jpeg_size = c.jpeg_size;
        EXPECT_EQ(canvas_get_image(canvas.base(), image.get(), 1), nullptr);
    }
}

// ---- the fetch: caches, high bits, visiting, conversion ----

TEST(CanvasImageFetch, FromCacheAndCacheReplace) {
    TestCanvas canvas;
    // One pixel, bytes 1, 2, 3, stored in the cache under id 7.
    std::unique_ptr<TestImage> bits(bitmap(SPICE_BITMAP_FMT_32BIT, 1, 1, 4, {1, 2, 3, 0}));
    bits->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    Image a(canvas_get_image(canvas.base(), bits->get(), 1));
    ASSERT_TRUE(a);

    TestImage from_cache(SPICE_IMAGE_TYPE_FROM_CACHE, 1, 1, {});
    from_cache.image.descriptor.flags = SPICE_IMAGE_FLAGS_HIGH_BITS_SET;
    // HIGH_BITS_SET on a from-cache fetch does not touch the cached image's top byte.
    Image b(canvas_get_image(canvas.base(), from_cache.get(), 1));
    ASSERT_TRUE(b);
    // The very image the cache holds is returned, as a new reference.
    EXPECT_EQ(b.get(), a.get());
    // High bits leave a cached image alone.
    EXPECT_EQ(pixel32(b.get(), 0, 0), 0x030201u);

    // The lossless from-cache type uses the cache's get_lossless.
    from_cache.image.descriptor.type = SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS;
    Image c(canvas_get_image(canvas.base(), from_cache.get(), 1));
    EXPECT_EQ(c.get(), a.get());

    std::unique_ptr<TestImage> replacement(bitmap(SPICE_BITMAP_FMT_32BIT, 1, 1, 4, {4, 5, 6, 0}));
    replacement->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME;
    Image d(canvas_get_image(canvas.base(), replacement->get(), 1));
    // The full call log: the put for the first fetch, the two cache reads, and the replace, logged
    // as replace_lossy.
    EXPECT_EQ(canvas.cache.calls, std::vector<std::string>({"put", "get", "get_lossless", "replace_lossy"}));
    // The replacement's bytes 4, 5, 6 now sit under id 7.
    EXPECT_EQ(pixel32(canvas.cache.images[7], 0, 0), 0x060504u);

    // Nothing is stored under id 8, so the fetch fails.
    from_cache.image.descriptor.id = 8;
    EXPECT_EQ(canvas_get_image(canvas.base(), from_cache.get(), 1), nullptr);
    // A cache that gives up its wait fails the image, not the process.
    canvas.cache.give_up = true;
    // The cache's get throws, and the fetch turns that into a null image.
    from_cache.image.descriptor.id = 7;
    EXPECT_EQ(canvas_get_image(canvas.base(), from_cache.get(), 1), nullptr);
}

TEST(CanvasImageFetch, HighBitsSetTheTopByteOfDecodedImages) {
    TestCanvas canvas;
    std::unique_ptr<TestImage> bits(bitmap(SPICE_BITMAP_FMT_32BIT, 2, 1, 8, {1, 2, 3, 0, 4, 5, 6, 0}));
    // HIGH_BITS_SET sets the top byte of each decoded pixel to 0xff.
    bits->image.descriptor.flags = SPICE_IMAGE_FLAGS_HIGH_BITS_SET;
    Image got(canvas_get_image(canvas.base(), bits->get(), 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({0xff030201, 0xff060504}));
}

TEST(CanvasImageFetch, VisitingAPlainImageDecodesNothing) {
    TestCanvas canvas;
    // A JPEG image with no cache flag.
    TestImage jpeg(SPICE_IMAGE_TYPE_JPEG, 8, 8, flat_jpeg(8, 8, 1, 2, 3));
    canvas_visit_image(canvas.base(), jpeg.get());
    // A visit with no cache flag does not read the JPEG header.
    EXPECT_EQ(canvas.jpeg.begins, 0);

    jpeg.image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    canvas_visit_image(canvas.base(), jpeg.get());
    // With CACHE_ME the visit decodes once and stores the result as lossy.
    EXPECT_EQ(canvas.jpeg.begins, 1);
    EXPECT_EQ(canvas.cache.calls, std::vector<std::string>({"put_lossy"}));
}

TEST(CanvasImageFetch, ConvertsToTheCanvasFormat) {
    // An RGBA bitmap kept as decoded on a 16-bit canvas, converted for the caller.
    TestCanvas canvas(SPICE_SURFACE_FMT_16_555);
    // Bytes 0xff, 0, 0 are full blue, 0x0000ff.
    std::unique_ptr<TestImage> bits(bitmap(SPICE_BITMAP_FMT_32BIT, 1, 1, 4, {0xff, 0, 0, 0}));
    bits->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    Image got(canvas_get_image(canvas.base(), bits->get(), 0));
    ASSERT_TRUE(got);
    // The cache keeps the 32-bit decode, while the caller gets the canvas's 5-5-5 format.
    EXPECT_EQ(pixman_image_get_format(canvas.cache.images[7]), PIXMAN_x8r8g8b8);
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_x1r5g5b5);
    // Full blue in 5-5-5 is 0x001f.
    EXPECT_EQ(pixel16(got.get(), 0, 0), 0x001f);

    struct Case {
        uint32_t canvas_format;
        int has_alpha;
        pixman_format_code_t want;
    };
    // On 32-bit canvases the wanted format follows the alpha request alone; the 5-6-5 canvas gives
    // r5g6b5 even when alpha is asked for.
    const Case cases[] = {
        {SPICE_SURFACE_FMT_32_xRGB, 1, PIXMAN_a8r8g8b8}, {SPICE_SURFACE_FMT_32_xRGB, 0, PIXMAN_x8r8g8b8},
        {SPICE_SURFACE_FMT_32_ARGB, 0, PIXMAN_x8r8g8b8}, {SPICE_SURFACE_FMT_32_ARGB, 1, PIXMAN_a8r8g8b8},
        {SPICE_SURFACE_FMT_16_565, 1, PIXMAN_r5g6b5},
    };
    for (const Case& c : cases) {
        TestCanvas other(c.canvas_format);
        // Each case needs its own canvas, since the wanted format depends on the canvas format.
        EXPECT_EQ(canvas_wanted_format(other.base(), c.has_alpha), c.want) << c.canvas_format;
    }
}

TEST(CanvasImageFetch, UnknownTypesAndUnknownSurfacesYieldNoImage) {
    TestCanvas canvas;
    // A surface reference with no surfaces set up, plus type values the fetch does not handle.
    for (uint8_t type : {uint8_t(SPICE_IMAGE_TYPE_SURFACE), uint8_t(2), uint8_t(110), uint8_t(255)}) {
        TestImage image(type, 1, 1, {0, 0, 0, 0});
        EXPECT_EQ(canvas_get_image(canvas.base(), image.get(), 0), nullptr) << int(type);
    }
}

// ---- masks ----

TEST(CanvasImageMask, BitmapMaskBitOrderRowOrderAndInversion) {
    TestCanvas canvas;
    struct Case {
        const char* name;
        uint8_t format;
        uint8_t flags;
        int invert;
        std::vector<int> want_row0;  // 9 pixels
    };
    // Rows as sent: 0xC0 0x80 (first), 0x01 0x00 (second); stride 2.
    const Case cases[] = {
        {"big-endian, top-down",
         SPICE_BITMAP_FMT_1BIT_BE,
         SPICE_BITMAP_FLAGS_TOP_DOWN,
         0,
         {1, 1, 0, 0, 0, 0, 0, 0, 1}},
        {"little-endian, top-down",
         SPICE_BITMAP_FMT_1BIT_LE,
         SPICE_BITMAP_FLAGS_TOP_DOWN,
         0,
         {0, 0, 0, 0, 0, 0, 1, 1, 0}},
        {"big-endian, bottom-up", SPICE_BITMAP_FMT_1BIT_BE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"big-endian, inverted",
         SPICE_BITMAP_FMT_1BIT_BE,
         SPICE_BITMAP_FLAGS_TOP_DOWN,
         1,
         {0, 0, 1, 1, 1, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Width 9 with a stride of 2 bytes, so pixel 8 comes from each row's second byte.
        // Big-endian top-down: 0xc0 gives pixels 0 and 1, and 0x80 gives pixel 8. Little-endian:
        // 0xc0 gives pixels 6 and 7, and 0x80's set bit is pixel 15, past the width. Bottom-up,
        // row 0 is the stored 0x01 0x00, so pixel 7.
        std::unique_ptr<TestImage> image(bitmap(c.format, 9, 2, 2, {0xc0, 0x80, 0x01, 0x00}, c.flags));
        // The inversion case is the big-endian top-down row complemented within the 9 pixels.
        Image got(canvas_get_bitmap_mask(canvas.base(), &image->image.u.bitmap, c.invert));
        ASSERT_TRUE(got);
        std::vector<int> row0;
        for (int x = 0; x < 9; x++) {
            row0.push_back(bit(got.get(), x, 0));
        }
        EXPECT_EQ(row0, c.want_row0);
    }
    std::unique_ptr<TestImage> eight_bit(bitmap(SPICE_BITMAP_FMT_8BIT, 2, 1, 2, {0, 0}));
    // An 8-bit bitmap is no mask.
    EXPECT_EQ(canvas_get_bitmap_mask(canvas.base(), &eight_bit->image.u.bitmap, 0), nullptr);
    // Three rows of stride 2 need 6 bytes, one more than given.
    std::unique_ptr<TestImage> short_data(bitmap(SPICE_BITMAP_FMT_1BIT_BE, 9, 3, 2, {0, 0, 0, 0, 0}));
    EXPECT_EQ(canvas_get_bitmap_mask(canvas.base(), &short_data->image.u.bitmap, 0), nullptr);
}

TEST(CanvasImageMask, CachedMaskIsStoredUninvertedAndInvertedForTheDraw) {
    TestCanvas canvas;
    std::unique_ptr<TestImage> image(bitmap(SPICE_BITMAP_FMT_1BIT_LE, 2, 1, 1, {0x01}));
    image->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    // Little-endian 0x01 sets pixel 0, and the mask asks for inversion.
    SpiceQMask mask{SPICE_MASK_FLAGS_INVERS, {0, 0}, &image->image};

    Image got(canvas_get_mask(canvas.base(), &mask, nullptr));
    ASSERT_TRUE(got);
    // With no needs_invert pointer the mask arrives inverted: pixel 0 clear, pixel 1 set.
    EXPECT_EQ(bit(got.get(), 0, 0), 0);
    EXPECT_EQ(bit(got.get(), 1, 0), 1);
    ASSERT_EQ(canvas.cache.images.count(7), 1u);
    // The cache holds the bits as sent, with pixel 0 still set.
    EXPECT_EQ(bit(canvas.cache.images[7], 0, 0), 1);

    // With an invert-later flag the caller gets it as it is, told to invert.
    int needs_invert = 0;
    // Given a needs_invert pointer, the fetch sets it to 1 and returns the bits unchanged.
    got.reset(canvas_get_mask(canvas.base(), &mask, &needs_invert));
    ASSERT_TRUE(got);
    EXPECT_EQ(needs_invert, 1);
    EXPECT_EQ(bit(got.get(), 0, 0), 1);

    // From the cache; a cached image that is not a1 is no mask.
    TestImage from_cache(SPICE_IMAGE_TYPE_FROM_CACHE, 2, 1, {});
    // The mask now comes from the cache, and with flags 0 nothing asks for inversion.
    mask.bitmap = &from_cache.image;
    mask.flags = 0;
    got.reset(canvas_get_mask(canvas.base(), &mask, &needs_invert));
    ASSERT_TRUE(got);
    EXPECT_EQ(needs_invert, 0);
    // store takes its own reference before the temporary Image drops the creator's, so the cache
    // ends with the only one.
    canvas.cache.store(7, Image(surface_create(nullptr, PIXMAN_a8, 2, 1, 1)).get());
    EXPECT_EQ(canvas_get_mask(canvas.base(), &mask, nullptr), nullptr);

    // A mask with no bitmap yields no image.
    mask.bitmap = nullptr;
    EXPECT_EQ(canvas_get_mask(canvas.base(), &mask, nullptr), nullptr);
}

TEST(CanvasImageMask, A1InversComplementsAndRefusesOtherDepths) {
    Image a1(surface_create(nullptr, PIXMAN_a1, 10, 2, 1));
    // The low four bits of the first byte are pixels 0 to 3.
    reinterpret_cast<uint8_t*>(pixman_image_get_data(a1.get()))[0] = 0x0f;
    // Every pixel is complemented, so 0x0f becomes 0xf0.
    Image inverted(canvas_A1_invers(a1.get()));
    ASSERT_TRUE(inverted);
    EXPECT_EQ(pixel8(inverted.get(), 0, 0), 0xf0);
    // Pixel (9, 1) reads 0 in the source and 1 after inversion, so the complement reaches the last
    // column and row.
    EXPECT_EQ(bit(inverted.get(), 9, 1), 1);

    Image a8(surface_create(nullptr, PIXMAN_a8, 2, 2, 1));
    // Only a1 images can be inverted; an a8 one gives null.
    EXPECT_EQ(canvas_A1_invers(a8.get()), nullptr);
}

// ---- glyph strings ----

struct TestString {
    std::vector<SpiceRasterGlyph> glyphs;
    std::vector<SpiceRasterGlyph*> pointers;
    std::vector<std::vector<uint8_t>> rasters;
    SpiceString str{};

    TestString(uint16_t flags, std::vector<SpiceRasterGlyph> g, std::vector<std::vector<uint8_t>> r)
        : glyphs(std::move(g)), rasters(std::move(r)) {
        // Each glyph's data points into its raster, and str.glyphs into pointers, so the object
        // must stay in place while str is used.
        for (size_t i = 0; i < glyphs.size(); i++) {
            glyphs[i].data = rasters[i].data();
            pointers.push_back(&glyphs[i]);
        }
        // The glyph count is cut to 16 bits to fit length.
        str.length = uint16_t(glyphs.size());
        str.flags = flags;
        str.glyphs = pointers.data();
    }
};

TEST(CanvasImageStrMask, EightBitGlyphRowsRunBottomUpAndMergeByMaximum) {
    TestCanvas canvas;
    // Two overlapping glyphs: the second starts one pixel right of the first.
    TestString s(SPICE_STRING_FLAGS_RASTER_A8,
                 {{{10, 20}, {0, -2}, 2, 2, nullptr}, {{11, 20}, {0, -2}, 2, 2, nullptr}},
                 {{0x11, 0x22, 0x33, 0x44}, {0x50, 0x01, 0x02, 0x03}});
    // pos receives the top-left corner of the combined mask.
    SpicePoint pos;
    Image got(canvas_get_str_mask(canvas.base(), &s.str, 8, &pos));
    ASSERT_TRUE(got);
    // The corner is the render position plus the glyph origin: x 10 + 0, y 20 - 2 = 18.
    EXPECT_EQ(pos.x, 10);
    EXPECT_EQ(pos.y, 18);
    // The glyphs cover x 10 to 12, so the mask is 3 wide.
    EXPECT_EQ(pixman_image_get_width(got.get()), 3);
    // Top line: the second stored rows (0x33 0x44 and 0x02 0x03).
    EXPECT_EQ(pixel8(got.get(), 0, 0), 0x33);
    // Where the glyphs overlap the larger value wins: column 1 of the top line has 0x44 from the
    // first glyph against 0x02 from the second.
    EXPECT_EQ(pixel8(got.get(), 1, 0), 0x44);
    EXPECT_EQ(pixel8(got.get(), 2, 0), 0x03);
    EXPECT_EQ(pixel8(got.get(), 0, 1), 0x11);
    // In the lower line the overlap takes 0x50 from the second glyph over 0x22 from the first.
    EXPECT_EQ(pixel8(got.get(), 1, 1), 0x50);
    EXPECT_EQ(pixel8(got.get(), 2, 1), 0x01);
}

TEST(CanvasImageStrMask, OneAndFourBitGlyphs) {
    TestCanvas canvas;
    // A 1-bit glyph 9 wide starting 3 pixels in: its bits straddle bytes, its padding bits stay out.
    TestString one(SPICE_STRING_FLAGS_RASTER_A1,
                   {{{0, 0}, {0, 0}, 1, 1, nullptr}, {{3, 0}, {0, 0}, 9, 1, nullptr}},
                   {{0x80}, {0xc0, 0xff}});
    // The first glyph's 0x80 sets pixel 0. The second starts at x 3: 0xc0 sets pixels 3 and 4, and
    // the top bit of 0xff is its ninth pixel, x 11; its other seven bits are padding.
    SpicePoint pos;
    Image got(canvas_get_str_mask(canvas.base(), &one.str, 1, &pos));
    ASSERT_TRUE(got);
    // From x 0 to x 3 + 9 the mask is 12 wide.
    EXPECT_EQ(pixman_image_get_width(got.get()), 12);
    std::vector<int> bits;
    for (int x = 0; x < 12; x++) {
        bits.push_back(bit(got.get(), x, 0));
    }
    EXPECT_EQ(bits, std::vector<int>({1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1}));
    // Byte 1 holds pixels 8 to 15, least significant bit first, so pixel 11 alone gives 0x08.
    EXPECT_EQ(pixel8(got.get(), 1, 0), 0x08) << "padding bits leaked";
    EXPECT_EQ(pixel8(got.get(), 2, 0), 0x00) << "padding bits leaked";

    // One 3-pixel 4-bit row: nibbles 1, f, 8.
    TestString four(SPICE_STRING_FLAGS_RASTER_A4, {{{0, 0}, {0, 0}, 3, 1, nullptr}}, {{0x1f, 0x80}});
    got.reset(canvas_get_str_mask(canvas.base(), &four.str, 4, &pos));
    ASSERT_TRUE(got);
    // Each nibble is moved to the high half of its byte: 1 becomes 0x10, f becomes 0xf0, 8 becomes
    // 0x80.
    EXPECT_EQ(pixel8(got.get(), 0, 0), 0x10);
    EXPECT_EQ(pixel8(got.get(), 1, 0), 0xf0);
    EXPECT_EQ(pixel8(got.get(), 2, 0), 0x80);

    // A depth other than the string's own would read its rows wrongly.
    EXPECT_EQ(canvas_get_str_mask(canvas.base(), &four.str, 8, &pos), nullptr);
    TestString empty(SPICE_STRING_FLAGS_RASTER_A8, {}, {});
    // A string with no glyphs yields no mask.
    EXPECT_EQ(canvas_get_str_mask(canvas.base(), &empty.str, 8, &pos), nullptr);
    // Glyphs at the two ends of the 32-bit range would need a mask wider than 32 bits can hold.
    TestString far(SPICE_STRING_FLAGS_RASTER_A8,
                   {{{INT32_MIN, 0}, {0, 0}, 1, 1, nullptr}, {{INT32_MAX, 0}, {0, 0}, 1, 1, nullptr}},
                   {{1}, {1}});
    EXPECT_EQ(canvas_get_str_mask(canvas.base(), &far.str, 8, &pos), nullptr);
}

// ---- copies of the canvas and scaling ----

TEST(CanvasImageSelf, ReadsTheAreaThroughReadBits) {
    TestCanvas canvas(SPICE_SURFACE_FMT_32_ARGB);
    static SpiceRect seen;
    // The lambda converts to a plain function pointer only without captures, which is why seen is
    // static.
    canvas.ops.read_bits = [](SpiceCanvas*, uint8_t* dest, int stride, const SpiceRect* area) {
        // The requested rectangle is recorded for the checks below.
        seen = *area;
        // The area's last pixel.
        reinterpret_cast<uint32_t*>(dest + (area->bottom - area->top - 1) *
                                               stride)[area->right - area->left - 1] = 0x12345678;
    };
    // A 2 x 2 area at (3, 4) is read, so the rectangle must be (3, 4) to (5, 6).
    Image got(canvas_get_image_from_self(canvas.canvas, 3, 4, 2, 2, 1));
    ASSERT_TRUE(got);
    // Force opaque only checks that the alpha-less format is drawable; the copy keeps the canvas's format.
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_a8r8g8b8);
    // The pixel the callback wrote into the area's last position comes back at (1, 1).
    EXPECT_EQ(pixel32(got.get(), 1, 1), 0x12345678u);
    EXPECT_EQ(seen.left, 3);
    EXPECT_EQ(seen.top, 4);
    EXPECT_EQ(seen.right, 5);
    EXPECT_EQ(seen.bottom, 6);

    // Without force opaque the copy keeps the canvas's ARGB format as well.
    got.reset(canvas_get_image_from_self(canvas.canvas, 0, 0, 1, 1, 0));
    EXPECT_EQ(pixman_image_get_format(got.get()), PIXMAN_a8r8g8b8);
    // A zero-width area yields no image.
    EXPECT_EQ(canvas_get_image_from_self(canvas.canvas, 0, 0, 0, 1, 0), nullptr);
    // x INT32_MAX plus width 2 would go past 32 bits.
    EXPECT_EQ(canvas_get_image_from_self(canvas.canvas, INT32_MAX, 0, 2, 1, 0), nullptr);
}

TEST(CanvasImageScale, NearestDoublesEachPixelAndBadModesAreRefused) {
    Image src(surface_create(nullptr, PIXMAN_x8r8g8b8, 2, 2, 1));
    uint32_t* data = pixman_image_get_data(src.get());
    data[0] = 1;
    data[1] = 2;
    data[2] = 3;
    data[3] = 4;
    const SpiceRect area = {0, 0, 2, 2};
    Image got(canvas_scale_surface(src.get(), &area, 4, 4, SPICE_IMAGE_SCALE_MODE_NEAREST));
    ASSERT_TRUE(got);
    // Nearest scaling from 2 x 2 to 4 x 4 doubles each pixel in both directions.
    EXPECT_EQ(pixels32(got.get()), std::vector<uint32_t>({1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    // The source's transform is back to identity: a plain copy of it gives its own pixels.
    Image copy(surface_create(nullptr, PIXMAN_x8r8g8b8, 2, 2, 1));
    // A plain SRC composite of the source must copy its own pixels unscaled.
    pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, copy.get(), 0, 0, 0, 0, 0, 0, 2, 2);
    EXPECT_EQ(pixels32(copy.get()), std::vector<uint32_t>({1, 2, 3, 4}));

    // A scale mode value the function does not handle yields null.
    EXPECT_EQ(canvas_scale_surface(src.get(), &area, 4, 4, 2), nullptr);
    // A rectangle with left equal to right is empty.
    const SpiceRect empty = {1, 1, 1, 2};
    EXPECT_EQ(canvas_scale_surface(src.get(), &empty, 4, 4, SPICE_IMAGE_SCALE_MODE_NEAREST), nullptr);
    // Factors past pixman's 16.16 range, and a source position past 32 bits.
    const SpiceRect vast = {INT32_MIN, 0, INT32_MAX, 2};
    // The source spans 2^32 - 1 pixels, so its scale factor to 4 is past pixman's 16.16 range.
    EXPECT_EQ(canvas_scale_surface(src.get(), &vast, 4, 4, SPICE_IMAGE_SCALE_MODE_NEAREST), nullptr);
    const SpiceRect far = {INT32_MAX - 1, 0, INT32_MAX, 2};
    // Scaled to 4096 pixels, a source starting at INT32_MAX - 1 has a position past 32 bits.
    EXPECT_EQ(canvas_scale_surface(src.get(), &far, 4096, 4, SPICE_IMAGE_SCALE_MODE_NEAREST), nullptr);
}

}  // namespace

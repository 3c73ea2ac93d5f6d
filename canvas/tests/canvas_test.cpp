// Client canvases: construction per surface format, drawing through the SpiceCanvas, copying out, and the GLZ
// output images.
#include "canvas/canvas.h"

#include "canvas/canvas_utils.h"
#include "runtime/exception.h"
#include "runtime/threads.h"
#include "winapi/testing/sanitizers.h"
#include "winapi/testing/wait.h"
#include "sw_canvas_fixture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Each test gets its own image and palette caches, GLZ window and surface table, and every canvas
// made by make() refers to all of them.
class ClientCanvasTest : public ::testing::Test {
protected:
    void SetUp() override { sw_canvas_ops_init(); }

    // Returns a raw owning pointer that callers wrap in unique_ptr or delete. The canvas points at
    // the fixture's members, so it must be destroyed before the fixture is.
    SCanvas* make(bool onscreen, int width, int height, uint32_t format) {
        return new SCanvas(onscreen, width, height, format, &images_, &palettes_, window_, &surfaces_);
    }
    // Builds a 4x4 canvas that must fail. If construction succeeds, it is deleted and the test
    // fails. find() == 0 requires the message to start with text, not just contain it.
    void expect_throws(bool onscreen, uint32_t format, const char* text) {
        try {
            delete make(onscreen, 4, 4, format);
            ADD_FAILURE() << "format " << format << " accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()).find(text), 0u) << e.what();
        }
    }

    TestImageCache images_;
    TestPaletteCache palettes_;
    CanvasSurfaces surfaces_;
    // Declared before window_ because members are built in declaration order. window_{debug_}
    // needs a constructed debug_, so swapping these two lines would hand the window an unbuilt
    // object.
    GlzDecoderCanvasDebug debug_;
    GlzDecoderWindow window_{debug_};
};

TEST_F(ClientCanvasTest, OnScreenCanvasDrawsIntoItsPixmapAndCopiesOut) {
    std::unique_ptr<SCanvas> canvas(make(true, 8, 6, SPICE_SURFACE_FMT_32_xRGB));
    EXPECT_EQ(canvas->get_pixmap_type(), 1);
    SpiceCanvas* spice = canvas->get_internal_canvas();
    ASSERT_NE(spice, nullptr);

    // The checks below show the fill covering x 1..4 and y 1..2.
    SpiceRect box = rect(1, 1, 5, 3);
    SpiceClip clip = no_clip();
    SpiceFill fill{};
    fill.brush = solid_brush(0x00ABCDEF);
    fill.rop_descriptor = SPICE_ROPD_OP_PUT;
    spice->ops->draw_fill(spice, &box, &clip, &fill);

    RedPixmapSw screen(8, 6, RedDrawable::RGB32, true);
    pixman_region32_t region;
    // The region is x 0..2, y 0..1 plus x 4..7, y 2..5. So (1,1) and (2,1) are in both the fill
    // and the region, while (3,1) is filled but not copied. (4,2) is in both, but (5,2) and (0,0)
    // are copied yet unfilled and stay 0.
    pixman_region32_init_rect(&region, 0, 0, 3, 2);
    pixman_region32_union_rect(&region, &region, 4, 2, 4, 4);
    canvas->copy_pixels(region, screen);
    pixman_region32_fini(&region);
    // Reads the 32-bit pixel at (x, y): rows are stride bytes apart and pixels 4 bytes wide. The
    // checks mask off the top byte, which xRGB leaves unused.
    auto at = [&](int x, int y) { return *(uint32_t*)(screen.get_data() + y * screen.get_stride() + 4 * x); };
    EXPECT_EQ(at(1, 1) & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(at(2, 1) & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(at(3, 1), 0u) << "outside the region";
    EXPECT_EQ(at(4, 2) & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(at(5, 2), 0u) << "outside the fill";
    EXPECT_EQ(at(0, 0), 0u);
}

TEST_F(ClientCanvasTest, OffScreenCanvasesHaveAnImageOfTheirFormatAndNoPixmap) {
    const struct {
        uint32_t format;
        pixman_format_code_t pixman;
    } cases[] = {{SPICE_SURFACE_FMT_32_ARGB, PIXMAN_a8r8g8b8},
                 {SPICE_SURFACE_FMT_1_A, PIXMAN_a1},
                 {SPICE_SURFACE_FMT_8_A, PIXMAN_a8},
                 {SPICE_SURFACE_FMT_16_565, PIXMAN_r5g6b5}};
    // Alpha-only and 565 formats are accepted off-screen, though on-screen construction rejects
    // the first two.
    for (const auto& c : cases) {
        std::unique_ptr<SCanvas> canvas(make(false, 4, 3, c.format));
        SpiceCanvas* spice = canvas->get_internal_canvas();
        // get_image hands back a reference, which is dropped with pixman_image_unref once
        // inspected.
        pixman_image_t* image = spice->ops->get_image(spice, 0);
        EXPECT_EQ(pixman_image_get_format(image), c.pixman) << c.format;
        EXPECT_EQ(pixman_image_get_width(image), 4);
        pixman_image_unref(image);

        RedPixmapSw screen(4, 3, RedDrawable::RGB32, true);
        pixman_region32_t region;
        pixman_region32_init_rect(&region, 0, 0, 4, 3);
        canvas->copy_pixels(region, screen);  // nothing to copy from
        pixman_region32_fini(&region);
    }
}

// The first frame into a new surface takes no page faults: the surface's pixels are in memory as soon as it
// is made (a 1024x768 surface without that takes a fault per 4 KiB page written, some 768). Asked of the
// system page by page rather than counted as faults while a frame is written: a sanitizer's shadow of the
// pixels faults in as they are first written, whatever the canvas did.
TEST_F(ClientCanvasTest, NewSurfacesArePagedInBeforeTheFirstFrame) {
    if (test_support::kUnderThreadSanitizer) {
        // Its allocator clears the new pixels itself: they are in memory whatever the canvas does.
        GTEST_SKIP() << "ThreadSanitizer's allocator pages the pixels in";
    }
    // mincore needs a page-aligned start and reports one byte per page.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (bool onscreen : {true, false}) {
        std::unique_ptr<SCanvas> canvas(make(onscreen, 1024, 768, SPICE_SURFACE_FMT_32_xRGB));
        SpiceCanvas* spice = canvas->get_internal_canvas();
        pixman_image_t* image = spice->ops->get_image(spice, 0);
        const uintptr_t start = uintptr_t(pixman_image_get_data(image));
        const size_t size = size_t(pixman_image_get_stride(image)) * size_t(pixman_image_get_height(image));
        // Rounds the pixel start down to its page. For 1024x768 at 4 bytes, that is 3,145,728
        // bytes: 768 pages of 4 KiB from an aligned start, or one more when the start falls
        // mid-page.
        const uintptr_t first_page = start & ~(page - 1);
        std::vector<unsigned char> resident((start + size - first_page + page - 1) / page);
        ASSERT_EQ(0,
                  mincore(reinterpret_cast<void*>(first_page), start + size - first_page, resident.data()));
        pixman_image_unref(image);
        size_t missing = 0;
        // Bit 0 of each mincore byte is set when that page is resident.
        for (unsigned char state : resident) {
            missing += (state & 1) ? 0 : 1;
        }
        EXPECT_EQ(0u, missing) << (onscreen ? "on-screen" : "off-screen") << ": of " << resident.size()
                               << " pages";
    }
}

TEST_F(ClientCanvasTest, UnsupportedFormatsThrowAndLeaveNothingBehind) {
    expect_throws(true, SPICE_SURFACE_FMT_8_A, "Unsupported RedPixman format");
    expect_throws(true, SPICE_SURFACE_FMT_1_A, "Unsupported RedPixman format");
    // An off-screen canvas fails with a different message than the on-screen format check.
    expect_throws(false, 24, "create canvas failed");
    try {
        // Any Exception will do here; its message is not checked.
        delete make(true, -5, 4, SPICE_SURFACE_FMT_32_xRGB);
        ADD_FAILURE() << "negative width accepted";
    } catch (const Exception&) {
    }
}

TEST_F(ClientCanvasTest, CopyOfAnEmptyRegionTakesNoLock) {
    std::unique_ptr<SCanvas> canvas(make(true, 4, 4, SPICE_SURFACE_FMT_32_xRGB));
    RedPixmapSw screen(4, 4, RedDrawable::RGB32, true);
    // Holds the destination's lock on this thread. If copy_pixels took that lock for an empty
    // region, the copier would block and returned would stay false.
    Lock held(*screen.get_platform_area().lock);
    std::atomic<bool> returned{false};
    std::thread copier([&] {
        pixman_region32_t region;
        pixman_region32_init(&region);
        canvas->copy_pixels(region, screen);
        pixman_region32_fini(&region);
        returned = true;
    });
    // Polls every millisecond until the copier reports back or the wait gives up.
    test_support::wait_until(
        2000, [&] { return returned.load(); },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    EXPECT_TRUE(returned.load()) << "waited for the destination's lock";
    // Released before join: a copier blocked on the lock could otherwise never finish, and join
    // would hang.
    held.unlock();
    copier.join();
}

TEST(GlzDecodeSurfaceHandler, BottomUpImagesAreHandedOverFromTheirLowestAddress) {
    GlzDecodeSurfaceHandler handler;
    for (bool top_down : {true, false}) {
        LzDecodeUsrData out = {NULL, NULL};
        // Here width is 4 and height 2, with 8 pixels gross, so a row is 4 pixels times 4 bytes,
        // 16 bytes. Bottom-up, the decoded image's data starts one such row below the surface's
        // first row, so first_row - 16.
        GlzDecodedImage* image = handler.alloc_image(&out, 7, 3, LZ_IMAGE_TYPE_RGBA, 4, 2, 8, 4, top_down);
        ASSERT_NE(out.out_surface, nullptr);
        EXPECT_EQ(pixman_image_get_format(out.out_surface), PIXMAN_a8r8g8b8);
        uint8_t* first_row = (uint8_t*)pixman_image_get_data(out.out_surface);
        EXPECT_EQ(image->get_data(), top_down ? first_row : first_row - 16);
        EXPECT_EQ(image->get_id(), 7u);
        EXPECT_EQ(image->get_window_head_id(), 3u);
        EXPECT_EQ(image->get_size(), 8u);
        // The whole image is writable from there; the decoded image keeps it alive on its own.
        memset(image->get_data(), 0xFF, 8 * 4);
        pixman_image_unref(out.out_surface);
        delete image;
    }
    LzDecodeUsrData out = {NULL, NULL};
    // RGB24 has no alpha, so the surface is x8r8g8b8 rather than a8r8g8b8.
    GlzDecodedImage* rgb = handler.alloc_image(&out, 1, 1, LZ_IMAGE_TYPE_RGB24, 2, 2, 4, 4, true);
    EXPECT_EQ(pixman_image_get_format(out.out_surface), PIXMAN_x8r8g8b8);
    pixman_image_unref(out.out_surface);
    delete rgb;

    // Geometry that does not hold together, and images past the canvas's limits (a side over 65536 pixels,
    // more than 64 Mi pixels): a GLZ header of a few bytes must not make the client allocate gigabytes.
    const struct {
        int width, height, gross;
    } bad[] = {{4, 0, 0},
               {0, 2, 8},
               {4, 3, 8},
               {4, 2, 6},
               {65537, 1, 65537},
               {8192, 8193, 8192 * 8193},
               {20000, 15100, 20000 * 15100}};
    for (const auto& b : bad) {
        // Nothing is allocated on these paths, so out_surface is never filled in or released.
        LzDecodeUsrData none = {NULL, NULL};
        EXPECT_THROW(
            handler.alloc_image(&none, 1, 1, LZ_IMAGE_TYPE_RGB32, b.width, b.height, b.gross, 4, true),
            Exception)
            << b.width << "x" << b.height << " gross " << b.gross;
    }
}

TEST(GlzDecoderCanvasDebug, ErrorsThrowTheirMessage) {
    GlzDecoderCanvasDebug debug;
    try {
        // error() must throw, with the message at the start of what(); returning normally reaches
        // ADD_FAILURE.
        debug.error("bad magic");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).find("bad magic"), 0u);
    }
    // warn and info must return without throwing, or the test ends on an uncaught exception.
    debug.warn("only logged");
    debug.info("only logged");
}

TEST_F(ClientCanvasTest, SurfacesAnswerWithTheCanvasOfAnId) {
    std::unique_ptr<SCanvas> canvas(make(false, 2, 2, SPICE_SURFACE_FMT_32_xRGB));
    // Registers the canvas under id 5. get answers with its internal SpiceCanvas, and with null
    // for id 6, which was never registered.
    surfaces_.canvases()[5] = canvas.get();
    EXPECT_EQ(surfaces_.ops->get(&surfaces_, 5), canvas->get_internal_canvas());
    EXPECT_EQ(surfaces_.ops->get(&surfaces_, 6), nullptr);
}

}  // namespace

// Drawables and pixmaps: layout, the drawing calls with origins, and the two-lock rule.
#include "canvas/red_drawable.h"

#include "canvas/raster_types.h"
#include "runtime/exception.h"
#include "runtime/threads.h"
#include "winapi/testing/thread_switches.h"
#include "winapi/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// Pixel (x, y) of a 32-bit top-down pixmap.
uint32_t& pixel(RedPixmap& pixmap, int x, int y) {
    // Addresses memory rows: in a bottom-up pixmap, row y here is not image row y. The fixed 4
    // bytes per pixel suits only the 32-bit formats.
    return *(uint32_t*)(pixmap.get_data() + y * pixmap.get_stride() + 4 * x);
}

// Fields are left, top, right, bottom, with right and bottom exclusive as used here, so
// rect(0,0,1,1) covers one pixel.
SpiceRect rect(int left, int top, int right, int bottom) {
    return SpiceRect{left, top, right, bottom};
}

TEST(RedPixmap, LayoutFollowsTheFormat) {
    // Rows round up to whole 4-byte words. One A1 pixel takes 4 bytes, and 33 16-bit pixels (66
    // bytes) take 68.
    const struct {
        RedDrawable::Format format;
        int width;
        int stride;
    } cases[] = {{RedDrawable::A1, 1, 4},
                 {RedDrawable::RGB16_555, 33, 68},
                 {RedDrawable::RGB16_565, 1, 4},
                 {RedDrawable::RGB32, 3, 12},
                 {RedDrawable::ARGB32, 5, 20}};
    for (const auto& c : cases) {
        // The last argument false makes the pixmap bottom-up, which is_top_down then reports.
        RedPixmapSw pixmap(c.width, 2, c.format, false);
        EXPECT_EQ(pixmap.get_stride(), c.stride) << c.format;
        EXPECT_EQ(pixmap.get_format(), c.format);
        EXPECT_EQ(pixmap.get_size().cx, c.width);
        EXPECT_EQ(pixmap.get_size().cy, 2);
        EXPECT_FALSE(pixmap.is_top_down());
    }
    EXPECT_TRUE(RedPixmapGdi(2, 2, RedDrawable::RGB32).is_top_down());
    // Both a negative width and a 2^20 x 2^20 RGB32 size (2^42 bytes) must throw rather than
    // allocate.
    EXPECT_THROW(RedPixmapSw(-1, 2, RedDrawable::RGB32, true), Exception);
    EXPECT_THROW(RedPixmapSw(1 << 20, 1 << 20, RedDrawable::RGB32, true), Exception);
}

TEST(RedDrawable, SurfaceFormatsMapToDrawableFormats) {
    EXPECT_EQ(RedDrawable::format_from_surface(SPICE_SURFACE_FMT_16_555), RedDrawable::RGB16_555);
    EXPECT_EQ(RedDrawable::format_from_surface(SPICE_SURFACE_FMT_32_xRGB), RedDrawable::RGB32);
    EXPECT_EQ(RedDrawable::format_from_surface(SPICE_SURFACE_FMT_16_565), RedDrawable::RGB16_565);
    EXPECT_EQ(RedDrawable::format_from_surface(SPICE_SURFACE_FMT_32_ARGB), RedDrawable::ARGB32);
    // find returning 0 means the message starts with the checked text.
    for (uint32_t other : {0u, 1u, 8u, 24u, 97u}) {
        try {
            RedDrawable::format_from_surface(other);
            ADD_FAILURE() << other;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()).find("Unsupported RedPixman format"), 0u);
        }
    }
}

TEST(RedDrawable, FillAndFrameSwapToWindowsColoursAtTheOrigin) {
    RedPixmapSw pixmap(5, 4, RedDrawable::RGB32, true);
    // With the origin at (1,1), the rectangle at (0,0) lands on pixel (1,1).
    pixmap.set_origin(1, 1);
    pixmap.fill_rect(rect(0, 0, 1, 1), 0xFF0000);
    EXPECT_EQ(pixel(pixmap, 1, 1), 0xFF0000u) << "red";
    // The stride is 20, so pixel (1,1) starts at byte 24 = 4 * 6, and 0xFF0000 stored
    // little-endian puts 0xFF in byte 2.
    EXPECT_EQ(pixmap.get_data()[4 * 6 + 2], 0xFF) << "red byte third in memory";
    EXPECT_EQ(pixel(pixmap, 0, 0), 0u);
    pixmap.set_origin(0, 0);
    // Only the border is drawn: columns 1 to 4 and rows 0 to 2, leaving (2,1) untouched.
    pixmap.frame_rect(rect(1, 0, 5, 3), 0x0000FF);
    EXPECT_EQ(pixel(pixmap, 1, 0), 0x0000FFu);
    EXPECT_EQ(pixel(pixmap, 4, 2), 0x0000FFu);
    EXPECT_EQ(pixel(pixmap, 2, 1), 0u) << "inside the frame";
    EXPECT_EQ(pixel(pixmap, 1, 1), 0x0000FFu) << "the left edge covers the earlier fill";

    // The stride is 4 bytes, so words[0..1] are memory row 0, the image's bottom row, and
    // words[2..3] are image row 0.
    RedPixmapSw bottom_up(2, 2, RedDrawable::RGB16_565, false);
    bottom_up.fill_rect(rect(0, 0, 2, 1), 0xFFFFFF);
    uint16_t words[4];
    memcpy(words, bottom_up.get_data(), sizeof(words));
    EXPECT_EQ(words[0], 0) << "the top row is last in memory";
    EXPECT_EQ(words[2], 0xFFFF);

    // Eight A1 pixels fill one byte, first pixel in the top bit, so pixels 0 to 2 give 0xE0.
    RedPixmapSw mono(8, 1, RedDrawable::A1, true);
    mono.fill_rect(rect(0, 0, 3, 1), 0xFFFFFF);
    EXPECT_EQ(mono.get_data()[0], 0xE0);
}

TEST(RedDrawable, CopyCombineAndBlendTakeTheSourceAtItsOrigin) {
    RedPixmapSw src(4, 4, RedDrawable::ARGB32, true), dest(4, 4, RedDrawable::RGB32, true);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            // Each source pixel encodes its place as 0x10 * y + x, so 0x21 is (1,2), all with
            // alpha 0x80.
            pixel(src, x, y) = 0x80000000u | (uint32_t)(0x10 * y + x);
            pixel(dest, x, y) = 0x00F0F0F0u;
        }
    }
    src.set_origin(1, 0);
    dest.set_origin(0, 1);
    // The destination rect shifted by (0,1) covers (0,1) and (1,1). The source point (0,1) shifted
    // by (1,0) is (1,1), so 0x11 and 0x12 arrive.
    dest.copy_pixels(src, 0, 1, rect(0, 0, 2, 1));
    EXPECT_EQ(pixel(dest, 0, 1), 0x80000011u);
    EXPECT_EQ(pixel(dest, 1, 1), 0x80000012u);
    EXPECT_EQ(pixel(dest, 2, 1), 0x00F0F0F0u);

    // The destination pixel is (0,2), and the source point (0,2) plus the origin (1,0) gives
    // (1,2), which holds 0x80000021.
    dest.combine_pixels(src, 0, 2, rect(0, 1, 1, 2), RedDrawable::OP_AND);
    EXPECT_EQ(pixel(dest, 0, 2), 0x00F0F0F0u & 0x80000021u);
    dest.combine_pixels(src, 0, 2, rect(1, 1, 2, 2), RedDrawable::OP_XOR);
    EXPECT_EQ(pixel(dest, 1, 2), 0x00F0F0F0u ^ 0x80000021u);
    try {
        // Ops outside the known set throw with a message that starts with the op number.
        dest.combine_pixels(src, 0, 0, rect(0, 0, 1, 1), 3);
        ADD_FAILURE() << "op 3 accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).find("invalid op 3"), 0u);
    }

    // Premultiplied source over the destination: 0x10 + 0xF0 * (1 - 0x80/255).
    dest.blend_pixels(src, 0, 0, rect(3, 0, 4, 1));
    // The destination is (3,1), and the source is (1,0), which holds 0x80000001. Blue becomes 0x01
    // + 0xF0 * 127/255, about 0x78 plus 1, and red becomes 0 plus about 0x78.
    uint32_t blended = pixel(dest, 3, 1);
    EXPECT_NEAR((int)(blended & 0xFF), 0x01 + 0x78, 1);
    EXPECT_NEAR((int)(blended >> 16 & 0xFF), 0x78, 1);
}

TEST(RedDrawable, OppositeCopiesNeverDeadlock) {
    RedPixmapSw a(8, 8, RedDrawable::RGB32, true), b(8, 8, RedDrawable::RGB32, true);
    std::atomic<int> done{0};
    // Opposite copies would block each other for good if each took its destination lock and then
    // waited for its source.
    auto copier = [&](RedPixmap& dest, RedPixmap& src) {
        for (int i = 0; i < 300; i++) {
            dest.copy_pixels(src, 0, 0, rect(0, 0, 8, 8));
        }
        done++;
    };
    std::thread one(copier, std::ref(a), std::ref(b));
    std::thread two(copier, std::ref(b), std::ref(a));
    // Gives up after 20000 ms, so a deadlock fails the next line instead of hanging.
    test_support::wait_until(20000, [&] { return done.load() == 2; });
    ASSERT_EQ(done.load(), 2) << "deadlocked";
    one.join();
    two.join();
}

// The thread is blocked on the mutex (a pthread mutex waits in a futex on its own first word), as the
// kernel shows it.
bool waits_on(pid_t thread, Mutex& mutex) {
    // The file starts with the system call number and its first argument in hex; a futex wait's
    // first argument is the address waited on.
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string address;
    // A running thread or an unreadable file fails the extraction and gives false.
    return call >> number >> address && number == SYS_futex &&
           std::stoull(address, nullptr, 16) == reinterpret_cast<uintptr_t>(mutex.get());
}

// Polls for the condition for at most 10 s; true once it was seen to hold (it may not hold for long).
bool within_deadline(const std::function<bool()>& ready) {
    return test_support::wait_until(10000, ready,
                                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

TEST(RedDrawable, ACopyWaitingForItsSourceLetsGoOfTheDestination) {
    // Without this file the test cannot see where a thread blocks.
    if (!std::ifstream("/proc/self/syscall")) {
        GTEST_SKIP() << "the kernel does not show the threads' system calls";
    }
    RedPixmapSw src(2, 2, RedDrawable::RGB32, true), dest(2, 2, RedDrawable::RGB32, true);
    pixel(src, 0, 0) = 0x123456;
    Mutex& src_lock = *src.get_platform_area().lock;
    std::atomic<pid_t> copier_id{0};
    std::atomic<bool> copied{false};
    std::thread copier;
    {
        // While this scope holds the source lock, the copy cannot finish.
        Lock source_held(src_lock);
        copier = std::thread([&] {
            // Recorded so the kernel's view of this very thread can be read.
            copier_id = test_support::this_thread_id();
            dest.copy_pixels(src, 0, 0, rect(0, 0, 1, 1));
            copied = true;
        });
        // Waiting for the source, the copy has taken the destination first.
        EXPECT_TRUE(within_deadline([&] { return copier_id && waits_on(copier_id, src_lock); }))
            << "the copy never waited for the source";
        // Then the destination is free for others, and the copy goes on waiting for the source, not for the
        // destination it let go of.
        Lock dest_held(*dest.get_platform_area().lock, Lock::DEFER);
        // Polled because the copy may still sit between releasing the destination and blocking on
        // the source. A successful try_lock proves that nobody holds the destination.
        EXPECT_TRUE(within_deadline([&] { return dest_held.try_lock(); }))
            << "the copy kept the destination while waiting for the source";
        EXPECT_TRUE(within_deadline([&] { return waits_on(copier_id, src_lock); }))
            << "the copy waits for the destination while the source is busy";
        EXPECT_FALSE(copied.load());
    }
    // Leaving the scope released the destination lock before the source lock (reverse construction
    // order), so the copy could take both and finish.
    copier.join();
    EXPECT_TRUE(copied.load());
    // The single pixel copied carries the source's value.
    EXPECT_EQ(pixel(dest, 0, 0), 0x123456u);
}

}  // namespace

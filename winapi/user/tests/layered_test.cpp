// Layered windows: a colour-keyed picture shows only its non-key pixels, and a transparent layered window
// lets the pointer through, on a real X server.
#include <gtest/gtest.h>

#include <cstring>

#include <X11/Xlib.h>  // after gtest: its macros clash with gtest's names
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "x11/x11_connection.h"
#include "winapi/testing/x11_test_display.h"
#include "winapi/wingdi.h"
#include "winapi/winuser.h"
#include "winapi/winuser_display.h"
#include "winapi/testing/dib_section.h"

using namespace winapi_internal;

namespace {

// The key colour is yellow; the fill loops write pixels as 0x00RRGGBB, so 0x00FFFF00 is this key
// and 0x00FF0000 is red.
const COLORREF kKey = RGB(0xFF, 0xFF, 0x00);

// Each test gets a fresh display, a 1x1 layered, click-through popup and a memory DC holding a
// 20x10 picture that the test fills before calling UpdateLayeredWindow.
class LayeredWindow : public ::testing::Test {
protected:
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        display_ = test_support::fresh_x11_display();
        ASSERT_NE(display_, nullptr);
        // A background that painting would put over the picture.
        test_support::register_plain_window_class(u"layered_test_window",
                                                  static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // WS_EX_LAYERED is what UpdateLayeredWindow requires, as the refusal test shows with a
        // plain window; WS_EX_TRANSPARENT is what the empty input shape checked later depends on.
        // The 1x1 size is replaced by the size passed to UpdateLayeredWindow.
        hwnd_ = CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW, u"layered_test_window",
                                u"layered", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd_, nullptr);
        ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
        pump();

        // 20 x 10 source: the left half the key colour, the right half red.
        bitmap_ = test_support::top_down_dib(20, 10, &bits_);
        ASSERT_NE(bitmap_, nullptr);
        // The DIB is top-down, so index i is row i / 20 and column i % 20: columns 0 to 9 get the
        // key and columns 10 to 19 get red.
        for (int i = 0; i < 200; ++i) {
            bits_[i] = i % 20 < 10 ? 0x00FFFF00u : 0x00FF0000u;
        }
        source_ = CreateCompatibleDC(nullptr);
        // The DC's previous bitmap is kept so TearDown can select it back before deleting the DC
        // and the bitmap.
        old_bitmap_ = SelectObject(source_, bitmap_);
    }

    // Each release is guarded because a failed ASSERT in SetUp returns early and leaves later
    // members null.
    void TearDown() override {
        if (source_) {
            SelectObject(source_, old_bitmap_);
            DeleteDC(source_);
        }
        if (bitmap_) {
            DeleteObject(bitmap_);
        }
        if (hwnd_) {
            DestroyWindow(hwnd_);
        }
        x11_close_display();
    }

    // Each of the twenty rounds flushes requests with XSync and waits for the server to handle
    // them, then turns X events into messages and dispatches every queued one, so the window's
    // state has settled before it is checked.
    void pump() {
        MSG msg;
        for (int i = 0; i < 20; ++i) {
            XSync(display_, False);
            x11_pump_events();
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&msg);
            }
        }
    }

    // The top-level X window with this title.
    Window window_named(const char* title) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        // Only direct children of the root are searched, and if several share the title the last
        // one wins.
        XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (std::strcmp(name, title) == 0) {
                    found = children[i];
                }
                XFree(name);
            }
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

    unsigned long root_pixel(int x, int y) {
        // A 1x1 image of the root reads what is on screen at that point; a failed read yields 0,
        // and the mask drops bits above 0xRRGGBB.
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        unsigned long pixel = image ? XGetPixel(image, 0, 0) : 0;
        if (image) {
            XDestroyImage(image);
        }
        return pixel & 0xFFFFFF;
    }

    Display* display_ = nullptr;
    HWND hwnd_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    uint32_t* bits_ = nullptr;
    HDC source_ = nullptr;
    HGDIOBJ old_bitmap_ = nullptr;
};

}  // namespace

TEST_F(LayeredWindow, ColourKeyedPixelsAreLeftOutAndInputPassesThrough) {
    // Position 50,60 and size 20x10 give the rectangle 50,60 to 70,70 checked below.
    POINT position{50, 60};
    SIZE size{20, 10};
    POINT origin{0, 0};
    ASSERT_TRUE(
        UpdateLayeredWindow(hwnd_, nullptr, &position, &size, source_, &origin, kKey, nullptr, ULW_COLORKEY));
    pump();
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(hwnd_, &rect));
    EXPECT_EQ(rect.left, 50);
    EXPECT_EQ(rect.top, 60);
    EXPECT_EQ(rect.right, 70);
    EXPECT_EQ(rect.bottom, 70);

    Window x_window = window_named("layered");
    ASSERT_NE(x_window, 0u);
    int count = 0, ordering = 0;
    // With the key half left out, the bounding shape is one rectangle in window coordinates,
    // starting at column 10, 10 wide and 10 high.
    XRectangle* shown = XShapeGetRectangles(display_, x_window, ShapeBounding, &count, &ordering);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(shown[0].x, 10);
    EXPECT_EQ(shown[0].width, 10);
    EXPECT_EQ(shown[0].height, 10);
    XFree(shown);
    // A window with no input rectangles is where the pointer passes through.
    XRectangle* input = XShapeGetRectangles(display_, x_window, ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0);
    if (input) {
        XFree(input);
    }

    // Screen x 65 is window column 15, in the red half; x 55 is column 5, in the key half, so only
    // "not yellow" can be asserted there.
    EXPECT_EQ(root_pixel(65, 65), 0xFF0000u);  // the red half shows
    EXPECT_NE(root_pixel(55, 65), 0xFFFF00u);  // the key-coloured half does not

    // A picture whose shape grows shows in full, also where the window showed nothing before.
    for (int i = 0; i < 200; ++i) {
        bits_[i] = 0x00FF0000u;
    }
    // Null position and size keep the current ones; with every pixel red, the shape must now cover
    // column 5 as well.
    ASSERT_TRUE(
        UpdateLayeredWindow(hwnd_, nullptr, nullptr, nullptr, source_, &origin, kKey, nullptr, ULW_COLORKEY));
    EXPECT_EQ(root_pixel(55, 65), 0xFF0000u);

    // The pointer over the red half is not over the window: input goes to what lies below.
    ASSERT_TRUE(SetCursorPos(65, 65));
    Window root, child;
    int root_x, root_y, x, y;
    unsigned mask;
    // child is the root's child under the pointer; here it must not be the layered window.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
    EXPECT_NE(child, x_window);
}

TEST_F(LayeredWindow, RefusesWhatItCannotShow) {
    SIZE size{20, 10};
    // A zero width and a window without WS_EX_LAYERED are refused too, as is the plain window's
    // handle once it is destroyed.
    POINT outside{5, 0};  // 5 + 20 columns run past the 20-pixel source
    EXPECT_FALSE(
        UpdateLayeredWindow(hwnd_, nullptr, nullptr, &size, source_, &outside, kKey, nullptr, ULW_COLORKEY));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SIZE empty{0, 10};
    EXPECT_FALSE(
        UpdateLayeredWindow(hwnd_, nullptr, nullptr, &empty, source_, nullptr, kKey, nullptr, ULW_COLORKEY));

    HWND plain = CreateWindowExW(0, u"layered_test_window", u"plain", WS_POPUP, 0, 0, 20, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(
        UpdateLayeredWindow(plain, nullptr, nullptr, &size, source_, nullptr, kKey, nullptr, ULW_COLORKEY));
    DestroyWindow(plain);
    EXPECT_FALSE(
        UpdateLayeredWindow(plain, nullptr, nullptr, &size, source_, nullptr, kKey, nullptr, ULW_COLORKEY));
}

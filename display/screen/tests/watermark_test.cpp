// The watermark: its settings decoded, its text composed, its font size bounded, its tiling ending; drawn
// rotated into the session screen's watermark layer, and with per-pixel alpha in its own window under a
// compositing manager.
#include "display/screen/application_layers.h"
#include "display/screen/watermark.h"
#include "platform/monitor.h"
#include "display/testing/screen_pixels.h"
#include "display/testing/sized_monitor.h"
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/x11_observer.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cstring>
#include <vector>

namespace {

// Builds a settings block the way ParseSettings reads it: each number goes in little-endian, byte
// i holding bits 8i to 8i+7, at offset 0 (settings), 4 (type face), 12 (transparency) or 20
// (slope). The colour goes at 24 (at most 6 bytes) and the content at 38 (at most 150). The block
// starts value-initialized, so the outline fields stay zero and each string keeps a zero after it.
ParentBlocks::Watermark settings_block(uint32_t settings, uint32_t type_face, uint32_t tran, int32_t slope,
                                       const char* color, const char* content) {
    ParentBlocks::Watermark block{};
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            block[at + i] = uint8_t(value >> (8 * i));
        }
    };
    put(0, settings);
    put(4, type_face);
    put(12, tran);
    put(20, uint32_t(slope));
    std::memcpy(block.data() + 24, color, std::min<size_t>(std::strlen(color), 6));
    std::memcpy(block.data() + 38, content, std::min<size_t>(std::strlen(content), 150));
    return block;
}

// The box around the pixels that are not black, and their count.
struct Ink {
    // The box starts inverted, with left and top far past any pixel and right and bottom at -1, so
    // the first inked pixel sets all four. With no ink, count stays 0 and right stays -1.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
};
// Reads a row-major array of the given width: index 17 with width 5 is x 2, y 3.
Ink ink_of(const std::vector<uint32_t>& pixels, int width) {
    Ink ink;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // A pixel counts only when its red channel passes 0x40, whatever its other channels hold.
        // The tests draw red (FF0000) over black, so dark or non-red pixels stay out.
        if ((pixels[i] & 0xFF0000) > 0x400000) {
            int x = int(i % size_t(width));
            int y = int(i / size_t(width));
            ink.left = std::min(ink.left, x);
            ink.top = std::min(ink.top, y);
            ink.right = std::max(ink.right, x);
            ink.bottom = std::max(ink.bottom, y);
            ++ink.count;
        }
    }
    return ink;
}

}  // namespace

// Each row traces ParseSettings. Transparency 100 gives 100 × 2.55, just under 255 in floating
// point, so 254; 50 gives 127 and 20 gives 51. The type face is clamped into 30..150, so 10 rises
// to 30 while 200 and 255 fall to 150. Slope 30 comes back as rotation -30, and settings 0x21 turn
// tiling on.
TEST(WatermarkSettings, DecodedFromTheBlock) {
    const struct {
        const char* color;
        uint32_t tran, type_face;
        uint8_t red, green, blue, alpha;
        int size;
    } cases[] = {
        {"ff8000", 100, 10, 255, 128, 0, 254, 30},
        {"fg8000", 50, 200, 0, 128, 0, 127, 150},  // "fg" is no hexadecimal pair
        {"0A0b0C", 0, 90, 10, 11, 12, 0, 90},
        {"12", 20, 255, 0x12, 0, 0, 51, 150},  // a short colour gives 0 for the missing pairs
    };
    for (const auto& c : cases) {
        WaterMark::Decoded d =
            WaterMark::ParseSettings(settings_block(0x21, c.type_face, c.tran, 30, c.color, ""));
        EXPECT_EQ(d.red, c.red) << c.color;
        EXPECT_EQ(d.green, c.green) << c.color;
        EXPECT_EQ(d.blue, c.blue) << c.color;
        EXPECT_EQ(d.alpha, c.alpha) << c.tran;
        EXPECT_EQ(d.font_size, c.size) << c.type_face;
        EXPECT_EQ(d.rotation, -30);
        EXPECT_TRUE(d.tiled);
    }
}

// Items come in the fixed order user, ip, mac, time, then the content, which is always taken. An
// empty item is skipped, so separators never double. 0x01 selects none of the four and leaves the
// content alone. 0x13 takes user and time but not ip or mac. With every other string empty, 0x0D
// leaves only the ip.
TEST(WatermarkText, ItemsInOrderJoinedAndEmptyOnesLeftOut) {
    EXPECT_EQ(WaterMark::ComposeText(0x01, "u", "1.2.3.4", "m", "t", "A"), u"A");
    EXPECT_EQ(WaterMark::ComposeText(0x13, "u", "1.2.3.4", "m", "2024/01/02 03:04", "c"),
              u"u \n 2024/01/02 03:04 \n c");
    EXPECT_EQ(WaterMark::ComposeText(0x0D, "", "10.0.0.2", "", "", ""), u"10.0.0.2");
    // These bytes are converted through the system code page, not as UTF-8, so the expectation
    // holds only under the code page the message names.
    EXPECT_EQ(WaterMark::ComposeText(0x03, "\xd6\xd0", "", "", "", "x"), u"中 \n x") << "system code page";
}

// The scale is the smaller ratio: 800/1920 ≈ 0.417 against 600/1080 ≈ 0.556, and 0.417 × 100
// truncates to 41. A width of 320 gives about 16.7, raised to 30. A full-size window with 255
// gives 255, lowered to 150. A zero screen size returns 30 before any division.
TEST(WatermarkFont, ScaledWithTheWindowAndBounded) {
    EXPECT_EQ(WaterMark::ScaledFontSize(800, 600, 1920, 1080, 100), 41);
    EXPECT_EQ(WaterMark::ScaledFontSize(320, 240, 1920, 1080, 100), 30) << "raised to the least";
    EXPECT_EQ(WaterMark::ScaledFontSize(1920, 1080, 1920, 1080, 255), 150) << "past the largest";
    EXPECT_EQ(WaterMark::ScaledFontSize(100, 100, 0, 0, 100), 30);
}

TEST(WatermarkDrawing, TilingEndsAndCoversTheArea) {
    const int w = 200, h = 120;
    std::vector<uint32_t> pixels(size_t(w * h), 0);
    // The settings (0x21) make the drawing tiled with a slope of 30, but Draw takes its font size
    // from its own argument, so the first call draws at 150 and the second at 30.
    WaterMark::Decoded d = WaterMark::ParseSettings(settings_block(0x21, 30, 100, 30, "FF0000", ""));
    // An empty text at the largest size: no step may be zero.
    WaterMark::Draw(pixels.data(), w, h, w * 4, d, 150, u"");
    // Draw clears every pixel to zero first and an empty text inks none, so all w × h pixels stay
    // 0. This also shows that the tiling loop ended.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0u), w * h);
    WaterMark::Draw(pixels.data(), w, h, w * 4, d, 30, u"KTW");
    // Tiles in every quarter of the area.
    int quarters[4] = {};
    for (int i = 0; i < w * h; ++i) {
        // Cairo's ARGB32 keeps alpha in the top byte, so any pixel a tile touched has a nonzero
        // top byte.
        if (pixels[size_t(i)] >> 24) {
            // Quarter index 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right.
            quarters[(i % w < w / 2 ? 0 : 1) + (i / w < h / 2 ? 0 : 2)]++;
        }
    }
    for (int q : quarters) {
        EXPECT_GT(q, 0);
    }
}

class WatermarkOnScreen : public testing::Test {
protected:
    // These tests need an X server. The session block is cleared before and after each test, so a
    // graphic type or settings left by one test can't reach the next.
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        SessionBlock::clear();
    }
    void TearDown() override {
        // The watermark is a process-wide singleton, so it is destroyed after each test or it
        // would still exist in the next one.
        WaterMark::instance().Destroy();
        SessionBlock::clear();
    }
};

TEST_F(WatermarkOnScreen, LayerModeComposesTheRotatedText) {
    using namespace screen_pixels;
    FakeApplication app;
    test_support::X11Observer observer;
    // Graphic type 0 is one of the types for which UseWatermarkLayer picks the layer, unless the
    // registry value turns it off; the assert stops the test in that case.
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 0);
    ASSERT_TRUE(WaterMark::UseWatermarkLayer());
    RedScreen* screen = new RedScreen(app, 0, "watermark layer %d", WIDTH, HEIGHT);
    RecordingLayer desktop(0, true);
    // The desktop fills the whole screen with 0, so only the watermark's red passes ink_of's
    // threshold.
    desktop.paint = [&](const Box& box, RedDrawable& dest) {
        fill_part(dest, box, RECT{0, 0, WIDTH, HEIGHT}, 0);
    };
    screen->attach_layer(desktop);
    desktop.set_rect_area(RECT{0, 0, WIDTH, HEIGHT});
    WatermarkLayer layer;
    layer.attach(*screen);
    screen->show();
    Window window = observer.wait_for_window("watermark layer 0");
    ASSERT_NE(window, 0u);

    // Each call destroys the previous watermark, since Create refuses while one exists. Settings
    // 0x01 switch the watermark on, untiled, so one centred line is drawn, turned by the slope.
    // The whole screen is then invalidated and updated so the layer composes the new picture, and
    // the window's pixels are read back.
    auto composed_ink = [&](int32_t slope) {
        WaterMark& watermark = WaterMark::instance();
        watermark.Destroy();
        ParentBlocks::Watermark block = settings_block(0x01, 100, 100, slope, "FF0000", "WATERMARK TEXT");
        watermark.SaveWaterMarkSettingInfo(&block);
        EXPECT_TRUE(watermark.Create(screen->get_window().hwnd()));
        pump_messages();
        screen->invalidate_rect(RECT{0, 0, WIDTH, HEIGHT}, false);
        screen->periodic_update();
        return ink_of(window_pixels(observer.display(), window), WIDTH);
    };
    Ink flat = composed_ink(0);
    ASSERT_GT(flat.count, 100) << "the text shows over the desktop";
    // Flat, the line's box is more than twice as wide as it is tall. At 45 degrees the box of a
    // long line is close to square, so its height passes half its width.
    EXPECT_LT(flat.bottom - flat.top, (flat.right - flat.left) / 2) << "one flat line";
    Ink turned = composed_ink(45);
    ASSERT_GT(turned.count, 100);
    EXPECT_GT(turned.bottom - turned.top, (turned.right - turned.left) / 2) << "turned by 45 degrees";
    // Teardown runs in reverse of setup: the watermark, then the layer, then the desktop, then the
    // screen's reference.
    WaterMark::instance().Destroy();
    layer.detach();
    screen->detach_layer(desktop);
    screen->unref();
}

TEST_F(WatermarkOnScreen, WindowModeShowsPerPixelAlphaUnderACompositor) {
    using namespace screen_pixels;
    // A compositing manager runs for the length of the test, so the window's alpha takes effect.
    KTW_START_DESKTOP_PEER(compositor, test_support::DesktopPeer::COMPOSITOR);
    FakeApplication app;
    test_support::X11Observer observer;
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 2);  // host rendering: the watermark has its window
    // Graphic type 2 is outside 0, 1 and 3, so UseWatermarkLayer returns false and the watermark
    // gets its own window.
    ASSERT_FALSE(WaterMark::UseWatermarkLayer());
    RedScreen* screen = new RedScreen(app, 0, "watermark window %d", WIDTH, HEIGHT);
    // Transparency 50 gives an alpha of 127, so no pixel of the text can be fully opaque.
    ParentBlocks::Watermark block = settings_block(0x01, 100, 50, 30, "00FF00", "WATERMARK");
    WaterMark& watermark = WaterMark::instance();
    watermark.SaveWaterMarkSettingInfo(&block);
    ASSERT_TRUE(watermark.Create(screen->get_window().hwnd()));
    // Create makes the window without WS_VISIBLE; it shows only once its owner is shown.
    EXPECT_FALSE(IsWindowVisible(watermark.window()));
    screen->show();  // the session window shown: so is the watermark's
    pump_messages();
    ASSERT_TRUE(IsWindowVisible(watermark.window()));
    Window x_watermark = observer.wait_for_window("waterMarkWnd");
    ASSERT_NE(x_watermark, 0u);
    // The layer uses its own X connection, so its requests are synced before the observer reads on
    // a separate one.
    XSync(test_support::layer_x11_display(), False);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(observer.display(), x_watermark, &attributes));
    // Depth 32 is the visual with an alpha channel, which the window's per-pixel alpha needs.
    EXPECT_EQ(attributes.depth, 32);
    XImage* image = XGetImage(observer.display(), x_watermark, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int clear = 0, partial = 0, opaque = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // In this 32-bit image the top byte of each pixel is its alpha.
            unsigned long alpha = XGetPixel(image, x, y) >> 24;
            clear += alpha == 0;
            partial += alpha > 0 && alpha < 255;
            opaque += alpha == 255;
        }
    }
    XDestroyImage(image);
    EXPECT_GT(clear, 0);
    EXPECT_GT(partial, 100) << "the text is half transparent";
    // With alpha capped at 127 and nothing else drawn, no pixel reaches 255; the clear pixels lie
    // between and around the glyphs.
    EXPECT_EQ(opaque, 0);
    watermark.Destroy();
    screen->unref();
}

// The watermark's window under a window manager, read back from the X server: an undecorated utility window
// owned by the session window (transient for it), which takes no pointer input (an empty input shape), so a
// click on the session reaches the session, which the window manager then raises with the watermark still
// above it; moved with the session window by the window manager, it follows.
TEST_F(WatermarkOnScreen, WindowModeIsAClickThroughOverlayAboveItsOwner) {
    using namespace screen_pixels;
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    FakeApplication app;
    test_support::X11Observer observer;
    Display* x = observer.display();
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 2);  // host rendering: the watermark has its window
    RedScreen* screen = new RedScreen(app, 0, "watermark owner %d", WIDTH, HEIGHT);
    ParentBlocks::Watermark block = settings_block(0x01, 100, 50, 30, "00FF00", "WATERMARK");
    WaterMark& watermark = WaterMark::instance();
    watermark.SaveWaterMarkSettingInfo(&block);
    ASSERT_TRUE(watermark.Create(screen->get_window().hwnd()));
    screen->show();
    Window x_session = test_support::layer_x11_window(screen->get_window().hwnd());
    Window x_watermark = test_support::layer_x11_window(watermark.window());
    ASSERT_NE(x_watermark, 0u);

    // A window manager sets _NET_FRAME_EXTENTS (four cardinals) on each window it manages, so both
    // carrying it means both are managed. pump_messages lets the session side answer meanwhile.
    auto managed = [&] {
        pump_messages();
        return observer.cardinals(x_watermark, "_NET_FRAME_EXTENTS").size() == 4 &&
               observer.cardinals(x_session, "_NET_FRAME_EXTENTS").size() == 4;
    };
    ASSERT_TRUE(test_support::pump_until(10000, managed)) << "both windows managed";

    EXPECT_EQ(observer.atom_names(x_watermark, "_NET_WM_WINDOW_TYPE"),
              std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
    EXPECT_EQ(observer.cardinals(x_watermark, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}))
        << "no frame, no caption to move or close it by";
    Window owner = 0;
    // XGetTransientForHint returns nonzero only when the hint is set, and it writes the owner.
    EXPECT_TRUE(XGetTransientForHint(x, x_watermark, &owner));
    EXPECT_EQ(owner, x_session);
    int count = -1, ordering = 0;
    // An input shape of zero rectangles takes no pointer events, so the click falls through to the
    // window below.
    XRectangle* input = XShapeGetRectangles(x, x_watermark, ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0) << "the pointer goes through";
    if (input) {
        XFree(input);
    }

    // A click on the session where the watermark lies over it: the session gets it (the window manager
    // focuses it) and the watermark stays above it.
    auto client_origin = [&](Window window) {
        // Maps the window's own (0,0) to root coordinates, which gives its client area's origin on
        // screen whatever frame surrounds it.
        Window child;
        int root_x = 0, root_y = 0;
        XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
        return std::make_pair(root_x, root_y);
    };
    auto session_at = client_origin(x_session);
    // The centre of the session's client area, which the watermark window covers.
    XTestFakeMotionEvent(x, DefaultScreen(x), session_at.first + WIDTH / 2, session_at.second + HEIGHT / 2,
                         CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    auto focused = [&] {
        Window focus = 0;
        int revert;
        XGetInputFocus(x, &focus, &revert);
        return focus == x_session;
    };
    EXPECT_TRUE(test_support::pump_until(10000, focused)) << "the click reached the session window";
    auto above_owner = [&] {
        std::vector<long> stacking =
            observer.cardinals(DefaultRootWindow(x), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        auto session = std::find(stacking.begin(), stacking.end(), long(x_session));
        auto mark = std::find(stacking.begin(), stacking.end(), long(x_watermark));
        // _NET_CLIENT_LIST_STACKING runs bottom to top, so a later position is higher. Both
        // windows must be listed.
        return session != stacking.end() && mark != stacking.end() && mark > session;
    };
    EXPECT_TRUE(test_support::pump_until(10000, above_owner))
        << "bottom to top, the watermark after the session";

    // Moved by the window manager (as a person's drag does), the watermark goes along.
    observer.move_frame(x_session, session_at.first + 37, session_at.second + 23);
    // The session must have moved to a new origin, and the watermark's origin must then match it.
    EXPECT_TRUE(test_support::pump_until(10000, [&] {
        auto now = client_origin(x_session);
        return now != session_at && client_origin(x_watermark) == now;
    })) << "over the session window's client area where it went";
    watermark.Destroy();
    screen->unref();
}

// In full screen on a larger monitor the guest's screen is centred in the window; the watermark is laid out
// over the window's whole client area, so its centred text lies over the screen's middle, not its corner, and
// goes on over the black frame around the screen.
TEST_F(WatermarkOnScreen, LayerModeCentresTheTextOnTheWindowInFullScreen) {
    using namespace screen_pixels;
    FakeApplication app;
    test_support::X11Observer observer;
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 0);
    ASSERT_TRUE(WaterMark::UseWatermarkLayer());
    RedScreen* screen = new RedScreen(app, 0, "watermark full %d", WIDTH, HEIGHT);
    RecordingLayer desktop(0, true);
    desktop.paint = [&](const Box& box, RedDrawable& dest) {
        fill_part(dest, box, RECT{0, 0, WIDTH, HEIGHT}, 0);
    };
    screen->attach_layer(desktop);
    desktop.set_rect_area(RECT{0, 0, WIDTH, HEIGHT});
    WatermarkLayer layer;
    layer.attach(*screen);
    // On a monitor four times the screen each way, full screen centres the screen, so its origin
    // is at (4W − W)/2 = 3W/2 across.
    SizedMonitor monitor(4 * WIDTH, 4 * HEIGHT);
    screen->monitor = &monitor;
    screen->show_full_screen();
    ASSERT_EQ(screen->get_origin().x, 3 * WIDTH / 2);
    Window window = observer.wait_for_window("watermark full 0");
    ASSERT_NE(window, 0u);

    WaterMark& watermark = WaterMark::instance();
    ParentBlocks::Watermark block = settings_block(0x01, 100, 100, 0, "FF0000", "WATERMARK TEXT");
    watermark.SaveWaterMarkSettingInfo(&block);
    ASSERT_TRUE(watermark.Create(screen->get_window().hwnd()));
    pump_messages();
    screen->invalidate_rect(RECT{0, 0, WIDTH, HEIGHT}, false);
    screen->periodic_update();
    // The screen's pixels where the window shows them.
    XSync(test_support::layer_x11_display(), False);
    // Reads back only the part of the window where the screen shows, starting at its origin.
    XImage* image = XGetImage(observer.display(), window, screen->get_origin().x, screen->get_origin().y,
                              WIDTH, HEIGHT, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            // The top byte is masked off, so ink_of sees colour only.
            pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    Ink ink = ink_of(pixels, WIDTH);
    EXPECT_GT(ink.count, 100) << "the text shows over the screen";
    // The window's client area is 4H tall and the text is centred at 2H. The screen spans 3H/2 to
    // 5H/2, so the line crosses its middle, which is HEIGHT/2 in the screen's own coordinates.
    EXPECT_LT(ink.top, HEIGHT / 2) << "a line across the screen's middle";
    EXPECT_GT(ink.bottom, HEIGHT / 2);
    // The line goes on over the black frame left and right of the screen.
    const int frame_width = screen->get_origin().x;
    image = XGetImage(observer.display(), window, 0, screen->get_origin().y, unsigned(frame_width), HEIGHT,
                      AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    pixels.clear();
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < frame_width; x++) {
            pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    Ink frame = ink_of(pixels, frame_width);
    EXPECT_GT(frame.count, 100) << "the text shows over the frame";
    // Ink within 20 pixels of the band's right end means the line runs on up to the screen's left
    // edge.
    EXPECT_GT(frame.right, frame_width - 20) << "up to the screen's edge";
    watermark.Destroy();
    screen->exit_full_screen();
    screen->monitor = nullptr;
    layer.detach();
    screen->detach_layer(desktop);
    screen->unref();
}

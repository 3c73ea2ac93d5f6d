// The session screen while the video plug-in (the stand-in, copied beside the test) is active, against the
// same screen while it is not: the plug-in draws the window, so every layer takes the pointer wherever it is,
// a modal loop forces no repaints, a paint notice has the plug-in paint its picture again and repaints
// nothing, nor does a watermark drawn anew, full screen keeps the picture in the corner, and minimizing in
// anti-capture mode leaves the window's picture alone. What decides is whether the plug-in runs, not whether
// the session asked for it.
#include <gtest/gtest.h>

#include "codecs/mix_wrapper.h"
#include "display/screen/application_layers.h"
#include "display/screen/red_screen.h"
#include "display/testing/fake_application.h"
#include "display/testing/recording_layer.h"
#include "display/testing/sized_monitor.h"
#include "platform/session_block.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/x11_observer.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

#include <X11/Xutil.h>

namespace {

class ScreenWithVideoPlugIn : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::open_layer_display_first();  // the screen's window is an X window
    }
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        SessionBlock::clear();
        stub = LoadLibraryA("libmix.dll");
        ASSERT_NE(nullptr, stub) << "the stand-in plug-in is copied beside the test";
        restores =
            reinterpret_cast<int (*)(int)>(reinterpret_cast<void (*)()>(GetProcAddress(stub, "stub_calls")));
        ASSERT_TRUE(restores);
        screen = new RedScreen(app, 0, "video plug-in screen %d", 320, 240);
    }
    void TearDown() override {
        // A layer a failed test left attached goes first: the screen goes with the last reference.
        if (layer.screen()) {
            layer.clear_area();
            screen->detach_layer(layer);
        }
        if (screen) {
            screen->unref();
        }
        MixWrapper& mix = MixWrapper::get_instance();
        mix.uninit_mix_plugin();
        mix.set_enabled(false);
        if (stub) {
            FreeLibrary(stub);
        }
        SessionBlock::clear();
    }

    // Starts (the display channel's link took the plug-in) or stops the plug-in.
    void plug_in(bool active) {
        MixWrapper& mix = MixWrapper::get_instance();
        mix.uninit_mix_plugin();
        mix.set_enabled(active);
        if (active) {
            ASSERT_TRUE(mix.init_mix_wrapper());
        }
        ASSERT_EQ(active, mix.active());
    }
    int restore_calls() { return restores(2); }

    FakeApplication app;
    RedScreen* screen = nullptr;
    RecordingLayer layer{0, true, 0xFF0000};  // the screen's desktop, red
    HMODULE stub = nullptr;
    int (*restores)(int) = nullptr;
};

TEST_F(ScreenWithVideoPlugIn, LayersTakeThePointerEverywhereAndModalLoopsForceNoRepaints) {
    screen->attach_layer(layer);
    layer.set_rect_area(RECT{0, 0, 10, 10});
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "not active");
        ASSERT_NO_FATAL_FAILURE(plug_in(active));
        EXPECT_TRUE(layer.contains_point(5, 5));
        EXPECT_EQ(active, layer.contains_point(200, 200)) << "outside the layer's area";

        screen->enter_modal_loop();
        EXPECT_EQ(active ? 0 : 1, screen->forced_update_count());
        screen->exit_modal_loop();
        EXPECT_EQ(0, screen->forced_update_count());
    }
}

TEST_F(ScreenWithVideoPlugIn, PaintNoticeHasThePlugInPaintItsPictureAndRepaintsNothing) {
    ASSERT_NO_FATAL_FAILURE(plug_in(true));
    ASSERT_FALSE(screen->is_dirty());
    int before = restore_calls();
    screen->on_exposed_rect(RECT{0, 0, 100, 100});
    EXPECT_EQ(before + 1, restore_calls());
    EXPECT_FALSE(screen->is_dirty());
    EXPECT_FALSE(screen->is_timer_running());

    ASSERT_NO_FATAL_FAILURE(plug_in(false));
    before = restore_calls();
    screen->on_exposed_rect(RECT{0, 0, 100, 100});
    EXPECT_EQ(before, restore_calls());
    EXPECT_TRUE(screen->is_dirty()) << "without the plug-in the screen repaints the exposed part";
}

// The watermark is drawn anew whenever the window moves or is restacked: while the plug-in draws the window
// the screen repaints nothing of its own for it.
TEST_F(ScreenWithVideoPlugIn, AWatermarkDrawnAnewRepaintsNothingWhileThePlugInDraws) {
    WatermarkLayer watermark;
    watermark.attach(*screen);
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "not active");
        ASSERT_NO_FATAL_FAILURE(plug_in(active));
        screen->update();
        ASSERT_FALSE(screen->is_dirty());
        WatermarkLayer::set_watermark(nullptr, nullptr, false);
        EXPECT_EQ(!active, screen->is_dirty()) << "the screen repaints its layers for the watermark";
    }
    watermark.detach();
}

TEST_F(ScreenWithVideoPlugIn, FullScreenIsNotCentredWhileThePlugInDraws) {
    SizedMonitor monitor(1280, 1024);
    screen->monitor = &monitor;
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "not active");
        ASSERT_NO_FATAL_FAILURE(plug_in(active));
        screen->show_full_screen();
        EXPECT_EQ(active ? 0 : 480, screen->get_origin().x);
        EXPECT_EQ(active ? 0 : 392, screen->get_origin().y);
        EXPECT_EQ(!active, screen->has_frame_area());
        screen->exit_full_screen();
    }
    screen->monitor = nullptr;
}

// Minimized in anti-capture mode, the window is blacked out first unless the plug-in runs: asked for by the
// session but not taken by the server, it is blacked out; running though the session block says nothing
// of it, it is not.
TEST_F(ScreenWithVideoPlugIn, MinimizeInAntiCaptureModeBlacksOutOnlyWhatTheScreenDraws) {
    test_support::X11Observer observer;
    ASSERT_NE(observer.display(), nullptr);
    screen->attach_layer(layer);
    layer.set_rect_area(RECT{0, 0, 320, 240});
    screen->show();
    const Window window = observer.wait_for_window("video plug-in screen 0");
    ASSERT_NE(0u, window);
    auto pixel = [&] {
        XSync(test_support::layer_x11_display(), False);
        XImage* image = XGetImage(observer.display(), window, 10, 10, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            return -1L;
        }
        long value = long(XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
        return value;
    };
    SessionBlock::set_u32(SessionBlock::ANTI_SCREEN_CAPTURE, 1);
    const struct {
        const char* name;
        uint32_t asked;
        bool active;
        long shown;
    } cases[] = {{"asked for, not running", 1, false, 0x000000}, {"running", 0, true, 0xFF0000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBlock::set_u32(SessionBlock::VIDEO_PLUGIN, c.asked);
        ASSERT_NO_FATAL_FAILURE(plug_in(c.active));
        screen->invalidate_rect(RECT{0, 0, 320, 240}, false);
        screen->periodic_update();  // the update timer's tick, by hand
        ASSERT_EQ(0xFF0000, pixel());
        screen->OnSessionChangeDesk(0);
        EXPECT_EQ(c.shown, pixel());
        ShowWindow(screen->window, SW_RESTORE);
    }
}

}  // namespace

// The video plug-in with the real session window on the private X server: the stand-in plug-in gets the
// session window when it starts, repaints its picture when the window repaints, and the pointer positions
// the window passes on are those of the plug-in's decoded picture.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "codecs/mix_wrapper.h"
#include "display/testing/recording_layer.h"
#include "display/testing/session_window.h"
#include "platform/session_block.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

namespace {

// A layer over everything that keeps the pointer positions it is given.
class PositionLayer : public RecordingLayer {
public:
    PositionLayer() : RecordingLayer(3, false) {}
    void on_pointer_enter(int x, int y, unsigned int) override { positions.push_back({x, y}); }
    void on_pointer_motion(int x, int y, unsigned int) override { positions.push_back({x, y}); }
    std::vector<std::pair<int, int>> positions;
};

TEST(VideoPluginWindowX11, PluginGetsTheWindowRepaintsAndScalesPointerPositions) {
    KTW_REQUIRE_XVFB();
    ASSERT_TRUE(test_support::ensure_xvfb());
    SessionBlock::clear();
    HMODULE stub = LoadLibraryA("libmix.dll");
    ASSERT_NE(nullptr, stub) << "the stand-in plug-in is copied beside the test";
    auto block_of = reinterpret_cast<void (*)(int, void*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(stub, "stub_block")));
    auto calls =
        reinterpret_cast<int (*)(int)>(reinterpret_cast<void (*)()>(GetProcAddress(stub, "stub_calls")));
    ASSERT_TRUE(block_of && calls);

    std::unique_ptr<Application> app;
    RedScreen* screen = session_window::open_focused(app);
    ASSERT_EQ(screen->window, GetFocus());
    PositionLayer layer;
    screen->attach_layer(layer);
    layer.set_rect_area(RECT{0, 0, 4000, 4000});

    MixWrapper& mix = MixWrapper::get_instance();
    MixWrapper::WindowHooks hooks;
    hooks.session_window = RedWindow::session_window;
    mix.set_window_hooks(hooks);
    mix.set_enabled(true);
    mix.uninit_mix_plugin();
    ASSERT_TRUE(mix.init_mix_wrapper());
    ASSERT_TRUE(mix.active());
    MixPluginBlock block = {};
    block_of(0, &block);
    EXPECT_EQ(screen->window, block.window);

    // The window repaints: so does the plug-in.
    int restores = calls(2);
    InvalidateRect(screen->window, nullptr, FALSE);
    session_window::pump_for(3000, [&] { return calls(2) > restores; });
    EXPECT_GT(calls(2), restores);

    // The guest is asked for 1920 x 1080 while the window shows 320 x 240: a pointer at (160, 120) is at
    // (960, 540) of the decoded picture.
    uint32_t width = 1920, height = 1080;
    mix.set_display_size(0, 0);
    mix.update_sizes(width, height);
    mix.update_sizes(width, height);
    ASSERT_EQ(320u, mix.display_width());
    PostMessageW(screen->window, WM_MOUSEMOVE, 0, MAKELPARAM(160, 120));
    session_window::pump_for(3000, [&] { return !layer.positions.empty(); });
    ASSERT_FALSE(layer.positions.empty());
    EXPECT_EQ(std::make_pair(960, 540), layer.positions.back());

    mix.uninit_mix_plugin();
    mix.set_enabled(false);
    mix.set_window_hooks(MixWrapper::WindowHooks());
    mix.set_display_size(0, 0);
    screen->detach_layer(layer);
    app.reset();
    Application::parts() = ApplicationParts();
    FreeLibrary(stub);
    SessionBlock::clear();
}

}  // namespace

// The session screen's placement in full screen, mouse capture and activation.
#include "display/screen/red_screen.h"
#include "platform/monitor.h"
#include "display/testing/fake_application.h"
#include "display/testing/recording_layer.h"
#include "display/testing/sized_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records motion deltas and button presses as strings, so that the order of calls can be compared
// as a whole; the last argument of each call is ignored.
class RecordingMouse : public MouseHandler {
public:
    void on_mouse_motion(int32_t dx, int32_t dy, int32_t) override {
        events.push_back("motion " + std::to_string(dx) + "," + std::to_string(dy));
    }
    void on_mouse_down(int32_t button, int32_t) override {
        events.push_back("down " + std::to_string(button));
    }
    std::vector<std::string> events;
};

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override { screen = new RedScreen(app, 0, "", 1024, 768); }
    void TearDown() override { screen->unref(); }

    FakeApplication app;
    RedScreen* screen = nullptr;
};

TEST_F(PlacementTest, FullScreenCentresTheScreenOnALargerMonitor) {
    struct Case {
        int monitor_width, monitor_height;
        bool out_of_sync;
        POINT origin;
        bool frame;
    };
    // On a 1280x1024 monitor a 1024x768 screen is centred at ((1280-1024)/2, (1024-768)/2) = (128,
    // 128), which leaves a frame area around it. An equal-sized monitor gives origin 0 and no
    // frame.
    const std::vector<Case> cases = {
        {1280, 1024, false, {128, 128}, true},
        {1024, 768, false, {0, 0}, false},
        {1280, 1024, true, {0, 0}, false},  // the monitor did not take the mode: no centring
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor_width);
        SizedMonitor monitor(c.monitor_width, c.monitor_height, c.out_of_sync);
        screen->monitor = &monitor;
        screen->show_full_screen();
        EXPECT_EQ(screen->get_origin().x, c.origin.x);
        EXPECT_EQ(screen->get_origin().y, c.origin.y);
        EXPECT_EQ(screen->has_frame_area(), c.frame);
        EXPECT_EQ(screen->get_window().get_type(), RedWindow::TYPE_FULLSCREEN);
        // Leaving full screen must clear out_of_sync and the origin, so each case starts from a
        // normal window.
        screen->exit_full_screen();
        EXPECT_FALSE(screen->full_screen);
        EXPECT_FALSE(screen->out_of_sync);
        EXPECT_EQ(screen->get_origin().x, 0);
        EXPECT_EQ(screen->get_window().get_type(), RedWindow::TYPE_NORMAL);
        // Cleared because the SizedMonitor lives only for this iteration.
        screen->monitor = nullptr;
    }
}

TEST_F(PlacementTest, CapturedPointerMovesRelativeToTheAnchor) {
    RecordingMouse mouse;
    app.mouse_handler = &mouse;
    RecordingLayer layer(0, true);
    screen->attach_layer(layer);
    layer.set_rect_area(RECT{0, 0, 1024, 768});
    screen->show();
    // The pointer enters first, so the layer holds it before the capture takes it away.
    screen->on_pointer_enter(10, 10, 0);
    screen->capture_mouse();
    ASSERT_TRUE(screen->mouse_captured);
    EXPECT_EQ(screen->pointer_layer(), nullptr) << "the layer lost the pointer to the capture";

    // The anchor is the window's centre: a motion onto it sends nothing, one 5 pixels right sends (5, 0).
    screen->on_pointer_motion(512, 384, 0);
    screen->on_pointer_motion(517, 384, 0);
    screen->on_mouse_button_press(1, 1);
    EXPECT_EQ(mouse.events, (std::vector<std::string>{"motion 5,0", "down 1"}));

    // Losing the focus ends the capture and the screen's turn as the active one.
    screen->on_activate();
    EXPECT_EQ(app.active_screen, screen);
    // Deactivation releases the capture and clears the active screen. It also asks the application
    // once to release the keys held down.
    screen->on_deactivate();
    EXPECT_FALSE(screen->mouse_captured);
    EXPECT_EQ(app.active_screen, nullptr);
    EXPECT_EQ(app.unpress_calls, 1);
    screen->detach_layer(layer);
    // Restored because the RecordingMouse is destroyed when the test ends.
    app.mouse_handler = &ApplicationInterface::base_mouse_handler();
}

TEST(ScreenNameTest, TitleFormatTakesOnlyWhatIsGiven) {
    struct Case {
        const char* format;
        const char* expected;
    };
    // Only the first %s takes "42" and only the first %d takes 3; any later %s or %d and any other
    // specifier such as %n or %x stays as text, %% becomes %, and a lone trailing % is kept.
    const Case cases[] = {
        {"QELT-VMID:%s SCREEN:%d", "QELT-VMID:42 SCREEN:3"},
        {"Session %d", "Session 3"},
        {"%s%s%n%d%d%x 100%%", "42%s%n3%d%x 100%"},
        {"trailing %", "trailing %"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_screen_name(c.format, "42", 3), c.expected) << c.format;
    }
}

TEST_F(PlacementTest, HiddenWindowHasNoAnchorAndStaysFree) {
    // With the window hidden there is no centre to anchor the pointer to, so the capture is
    // refused.
    screen->hide();
    screen->capture_mouse();
    EXPECT_FALSE(screen->mouse_captured);
}

}  // namespace

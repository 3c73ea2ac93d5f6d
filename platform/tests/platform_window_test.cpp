/*
 * Exercises the platform's hidden window by sending it messages directly: activation and display
 * changes go to the event listener, render requests go to the clipboard listener, and timer
 * messages run the main loop's due timers only while a modal loop is active. The window is created
 * once for the whole process, with a ProcessLoop that is never run, and TearDown leaves any modal
 * loop and clears both listeners so that no test sees another's state.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/process_loop.h"
#include "runtime/testing/loop_helpers.h"
#include "winapi/testing/wait.h"
#include "winapi/windows.h"

namespace {

// Records each callback's name in the order the window delivered them.
class RecordingListener : public Platform::EventListener {
public:
    void on_app_activated() override { calls.push_back("activated"); }
    void on_app_deactivated() override { calls.push_back("deactivated"); }
    void on_monitors_change() override { calls.push_back("monitors"); }

    std::vector<std::string> calls;
};

class RequestRecorder : public Platform::ClipboardListener {
public:
    void on_clipboard_grab(const uint32_t* types, uint32_t count) override {}
    // Records the requested type and returns true.
    bool on_clipboard_request(uint32_t type) override {
        requests.push_back(type);
        SetEvent(Platform::clipboard_event());  // as the guest's answer would
        return true;
    }
    void on_clipboard_notify(uint32_t type, const uint8_t* data, uint32_t size) override {}
    void on_clipboard_release() override {}

    std::vector<uint32_t> requests;
};

// The platform window is made once per process, on the thread that runs the tests, as on the main thread.
class PlatformWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static guard creates the loop and the window only once, however many times the suite
        // is set up.
        if (!main_loop) {
            main_loop = new ProcessLoop(nullptr);
            // The window gets the loop's timers queue, which its timer messages run.
            Platform::create_message_wind(main_loop->get_timers_queue());
        }
    }

    // A test that entered a modal loop must not leave it active for the next one.
    void TearDown() override {
        WinPlatform::exit_modal_loop();
        Platform::set_event_listener(nullptr);
        Platform::set_clipboard_listener(nullptr);
    }

    static HWND window() { return Platform::platform_window(); }

    static ProcessLoop* main_loop;  // never run: a modal loop is what blocks it
};

ProcessLoop* PlatformWindowTest::main_loop = nullptr;

TEST_F(PlatformWindowTest, WindowAndClipboardEventExist) {
    EXPECT_TRUE(IsWindow(window()));
    EXPECT_FALSE(IsWindowVisible(window()));
    ASSERT_NE(Platform::clipboard_event(), nullptr);
    // A zero timeout only checks that the handle can be waited on, whether or not it is signalled.
    EXPECT_NE(WaitForSingleObject(Platform::clipboard_event(), 0), WAIT_FAILED);
}

TEST_F(PlatformWindowTest, ActivationAndDisplayChangesReachTheListenerSetLast) {
    RecordingListener listener;
    // Sent before a listener is set, so it must not be recorded.
    SendMessageW(window(), WM_ACTIVATEAPP, TRUE, 0);  // the default listener takes it
    Platform::set_event_listener(&listener);
    EXPECT_EQ(SendMessageW(window(), WM_ACTIVATEAPP, TRUE, 0), 0);
    SendMessageW(window(), WM_ACTIVATEAPP, FALSE, 0);
    SendMessageW(window(), WM_DISPLAYCHANGE, 32, MAKELPARAM(1024, 768));
    Platform::set_event_listener(nullptr);
    SendMessageW(window(), WM_DISPLAYCHANGE, 32, MAKELPARAM(1024, 768));
    // The display change sent after the listener was cleared must not be recorded either, leaving
    // exactly three calls.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"activated", "deactivated", "monitors"}));
}

TEST_F(PlatformWindowTest, RenderRequestsReachTheClipboardListener) {
    RequestRecorder recorder;
    Platform::set_clipboard_listener(&recorder);
    const uint32_t text = GUEST_CLIPBOARD_UTF8_TEXT;
    // Announcing UTF-8 text from the guest lets a later Unicode render request be passed on.
    ASSERT_TRUE(Platform::clipboard().on_clipboard_grab(&text, 1));
    EXPECT_EQ(SendMessageW(window(), WM_RENDERFORMAT, CF_UNICODETEXT, 0), 0);
    EXPECT_EQ(recorder.requests, std::vector<uint32_t>{GUEST_CLIPBOARD_UTF8_TEXT});
    // Drops clipboard ownership so later tests start without an owner.
    Platform::clipboard().set_clipboard_owner(CLIPBOARD_OWNER_NONE);
}

TEST_F(PlatformWindowTest, TimerMessageRunsTheMainLoopsDueTimersOnlyInsideAModalLoop) {
    int runs = 0;
    FunctionTimer* timer = new FunctionTimer([&runs](AbstractProcessLoop&) { runs++; });
    // A 1 ms timer and a 20 ms sleep make sure the timer is due when the messages arrive.
    main_loop->arm_timer(timer, 1);
    Sleep(20);

    SendMessageW(window(), WM_TIMER, 1, 0);
    // Outside a modal loop a timer message runs nothing, even with a timer due.
    EXPECT_EQ(runs, 0);

    WinPlatform::enter_modal_loop();
    SendMessageW(window(), WM_TIMER, 1, 0);
    EXPECT_EQ(runs, 1);

    // The timer is disarmed before it is released.
    main_loop->disarm_timer(timer);
    timer->unref();
}

TEST_F(PlatformWindowTest, ModalLoopTimerKeepsTheMainLoopsTimersRunningUntilTheLoopEnds) {
    int runs = 0;
    FunctionTimer* timer = new FunctionTimer([&runs](AbstractProcessLoop&) { runs++; });
    main_loop->arm_timer(timer, 20);
    WinPlatform::enter_modal_loop();
    WinPlatform::enter_modal_loop();  // already active: nothing changes

    // What a window's move or size loop does meanwhile: it pumps the thread's messages.
    EXPECT_TRUE(test_support::pump_until(2000, [&] { return runs >= 3; }));

    WinPlatform::exit_modal_loop();
    int after_exit = runs;
    test_support::pump_until(200, [] { return false; });
    // After exit_modal_loop, 200 ms of pumping must not run the timer again.
    EXPECT_EQ(runs, after_exit);

    main_loop->disarm_timer(timer);
    timer->unref();
}

}  // namespace

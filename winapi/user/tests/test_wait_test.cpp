// The tests' wait (winapi/testing/wait.h): its budget is time whatever its turns do, and on a thread with
// windows it serves the thread's messages, also a stream of them that never ends.
#include "winapi/testing/wait.h"
#include "winapi/winuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(TestWait, LooksAfterEachTurnAndGivesUpOnlyWhenTheTimeIsOut) {
    struct Case {
        const char* name;
        int true_from_look;  // the look at which done() holds first (0 never)
        int turn_ms;         // how long a turn takes
        bool expected;
        int turns_expected;  // -1: as many as the time allows
    };
    const Case cases[] = {
        {"holds at once", 1, 0, true, 0},
        {"holds after three turns", 4, 0, true, 3},
        // Turns that end at once (a message wakes each) spend no budget of their own.
        {"never holds, turns end at once", 0, 0, false, -1},
        // The look after the turn in which the time ran out still counts.
        {"holds after a turn past the time", 2, 400, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int looks = 0;
        int turns = 0;
        const Clock::time_point start = Clock::now();
        const bool result = test_support::wait_until(
            200, [&] { return ++looks == c.true_from_look; },
            [&] {
                ++turns;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.turn_ms));
            });
        EXPECT_EQ(result, c.expected);
        if (c.turns_expected >= 0) {
            EXPECT_EQ(turns, c.turns_expected);
        } else {
            EXPECT_GE(ms_since(start), 200) << "gave up after " << turns << " turns";
        }
    }
}

// A window whose procedure posts itself the next message as it handles one: messages without end.
LRESULT CALLBACK reposting_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_APP) {
        PostMessageW(hwnd, WM_APP, wparam + 1, 0);
        return 0;
    }
    if (message == WM_APP + 1) {
        return 7;  // sent from another thread
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST(TestWait, PumpServesSentMessagesAndEndsWhileMessagesKeepComing) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = reposting_proc;
    wc.lpszClassName = u"ktw_test_wait_window";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, u"ktw_test_wait_window", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);

    std::atomic<DWORD_PTR> answer{0};
    std::thread sender([&] {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(hwnd, WM_APP + 1, 0, 0, SMTO_NORMAL, 10000, &result)) {
            answer = result;
        }
    });
    EXPECT_TRUE(test_support::pump_until(10000, [&] { return answer.load() == 7; }));
    sender.join();

    PostMessageW(hwnd, WM_APP, 0, 0);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(test_support::pump_until(200, [] { return false; }));
    EXPECT_GE(ms_since(start), 200);
    DestroyWindow(hwnd);
}

}  // namespace

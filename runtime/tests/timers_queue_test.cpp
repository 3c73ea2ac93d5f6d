#include "runtime/testing/loop_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

class RecordingTimer : public Timer {
public:
    RecordingTimer(std::vector<RecordingTimer*>& record) : _record(record) {}
    void response(AbstractProcessLoop&) override { _record.push_back(this); }

private:
    std::vector<RecordingTimer*>& _record;
};

struct DueCase {
    const char* name;
    bool arm;
    uint32_t interval_ms;
    DWORD sleep_ms;
    uint32_t lowest;
    uint32_t highest;
};

TEST(TimersQueueTest, TimeToNextDueIsFiniteUnlessNothingIsArmed) {
    const DueCase cases[] = {
        {"nothing armed", false, 0, 0, INFINITE, INFINITE},
        {"due", true, 1, 20, 0, 0},
        {"pending", true, 10000, 0, 8000, 10000},
        // Expiring after the longest 32-bit time-out must not turn into an infinite wait.
        {"longest interval", true, 0xFFFFFFFFu, 0, 0xFFFF0000u, INFINITE - 1},
    };
    for (const DueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLoop loop(nullptr);
        TimersQueue& queue = loop.get_timers_queue();
        FunctionTimer* timer = new FunctionTimer([](AbstractProcessLoop&) {});
        if (c.arm) {
            queue.arm_timer(timer, c.interval_ms);
        }
        Sleep(c.sleep_ms);
        uint32_t timeout = queue.time_to_next_due();
        EXPECT_GE(timeout, c.lowest);
        EXPECT_LE(timeout, c.highest);
        queue.disarm_timer(timer);
        timer->unref();
    }
}

TEST(TimersQueueTest, ZeroIntervalRunsOncePerPass) {
    ProcessLoop loop(nullptr);
    TimersQueue& queue = loop.get_timers_queue();
    int runs = 0;
    FunctionTimer* timer = new FunctionTimer([&runs](AbstractProcessLoop&) { runs++; });
    queue.arm_timer(timer, 0);
    Sleep(5);
    queue.run_due_timers();
    EXPECT_EQ(runs, 1);
    queue.disarm_timer(timer);
    timer->unref();
}

TEST(TimersQueueTest, EqualExpirationsRunInAddressOrder) {
    ProcessLoop loop(nullptr);
    TimersQueue& queue = loop.get_timers_queue();
    std::vector<RecordingTimer*> record;
    RecordingTimer* first = new RecordingTimer(record);
    RecordingTimer* second = new RecordingTimer(record);
    if (std::less<RecordingTimer*>()(second, first)) {
        std::swap(first, second);
    }
    // Armed higher address first, within one tick of the clock, so both get the same expiration.
    ULONGLONG armed_at;
    do {
        armed_at = GetTickCount64();
        queue.arm_timer(second, 10);
        queue.arm_timer(first, 10);
    } while (GetTickCount64() != armed_at);
    Sleep(30);
    queue.run_due_timers();
    EXPECT_EQ(record, (std::vector<RecordingTimer*>{first, second}));
    queue.disarm_timer(first);
    queue.disarm_timer(second);
    first->unref();
    second->unref();
}

TEST(TimersQueueTest, OverrunningResponseSkipsMissedPeriods) {
    std::vector<ULONGLONG> starts;
    LoopThread thread;
    FunctionTimer* timer = new FunctionTimer([&starts](AbstractProcessLoop& loop) {
        starts.push_back(GetTickCount64());
        if (starts.size() == 1) {
            Sleep(250);
        }
        if (starts.size() == 3) {
            loop.do_quit(0);
        }
    });
    thread.loop.arm_timer(timer, 100);
    thread.start();
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    ASSERT_EQ(starts.size(), 3u);
    // The overdue run comes at once; the one after it a whole interval later, not in a burst.
    EXPECT_GE(starts[1] - starts[0], 250u);
    EXPECT_GE(starts[2] - starts[1], 95u);
    thread.loop.disarm_timer(timer);
    timer->unref();
}

TEST(TimersQueueTest, RearmFromResponseRestartsFromNow) {
    std::vector<ULONGLONG> starts;
    ULONGLONG rearmed_at = 0;
    LoopThread thread;
    FunctionTimer* timer = nullptr;
    timer = new FunctionTimer([&](AbstractProcessLoop& loop) {
        starts.push_back(GetTickCount64());
        if (starts.size() == 1) {
            rearmed_at = GetTickCount64();
            thread.loop.arm_timer(timer, 300);
        } else {
            loop.do_quit(0);
        }
    });
    thread.loop.arm_timer(timer, 50);
    thread.start();
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - rearmed_at, 300u);
    thread.loop.disarm_timer(timer);
    timer->unref();
}

TEST(TimersQueueTest, TimerDisarmedByItsResponseDoesNotRunAgain) {
    int runs = 0;
    LoopThread thread;
    FunctionTimer* timer = nullptr;
    timer = new FunctionTimer([&](AbstractProcessLoop&) {
        thread.loop.disarm_timer(timer);
        runs++;  // reads the response's own captures after the disarm
    });
    // The loop's queue holds the only reference left: the timer must outlive its own response.
    thread.loop.arm_timer(timer, 20);
    timer->unref();
    FunctionTimer* end = new FunctionTimer([](AbstractProcessLoop& loop) { loop.do_quit(0); });
    thread.loop.arm_timer(end, 300);
    thread.start();
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    EXPECT_EQ(runs, 1);
    thread.loop.disarm_timer(end);
    end->unref();
}

TEST(TimersQueueTest, ArmingFromAnotherThreadWakesAnIdleLoop) {
    std::promise<ULONGLONG> ran;
    std::future<ULONGLONG> ran_at = ran.get_future();
    LoopThread thread;
    thread.start();
    thread.wait_running();
    FunctionTimer* timer = new FunctionTimer([&ran](AbstractProcessLoop& loop) {
        ran.set_value(GetTickCount64());
        loop.do_quit(0);
    });
    ULONGLONG armed_at = GetTickCount64();
    thread.loop.arm_timer(timer, 33);
    ASSERT_EQ(ran_at.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_GE(ran_at.get() - armed_at, 33u);
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    thread.loop.disarm_timer(timer);
    timer->unref();
}

// Timer A's response acts on timer B, due in the same pass after A: B must not run once it is disarmed,
// re-armed for later, or disarmed and let go (deleted).
TEST(TimersQueueTest, ResponseActingOnAnotherDueTimerKeepsItFromRunningInThePass) {
    enum Action { DISARM_B, REARM_B, DROP_B };
    const struct {
        const char* name;
        Action action;
    } cases[] = {{"disarmed", DISARM_B}, {"re-armed", REARM_B}, {"deleted", DROP_B}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLoop loop(nullptr);
        TimersQueue& queue = loop.get_timers_queue();
        int b_runs = 0;
        FunctionTimer* b = new FunctionTimer([&b_runs](AbstractProcessLoop&) { b_runs++; });
        FunctionTimer* a = new FunctionTimer([&](AbstractProcessLoop&) {
            switch (c.action) {
                case DISARM_B:
                    queue.disarm_timer(b);
                    break;
                case REARM_B:
                    queue.arm_timer(b, 100000);
                    break;
                case DROP_B:
                    queue.disarm_timer(b);
                    b->unref();
                    b = nullptr;
                    break;
            }
        });
        queue.arm_timer(a, 5);
        queue.arm_timer(b, 50);
        Sleep(70);
        queue.run_due_timers();
        EXPECT_EQ(b_runs, 0);
        queue.disarm_timer(a);
        a->unref();
        if (b) {
            queue.disarm_timer(b);
            b->unref();
        }
    }
}

// A thread holding a lock that a running response waits for arms a timer of that loop: the arm must not
// wait for the response (nor the pass), or neither would ever go on.
TEST(TimersQueueTest, ArmingDoesNotWaitForAResponseUnderWay) {
    std::mutex held;
    std::unique_lock<std::mutex> holding(held);
    std::promise<void> entered;
    LoopThread thread;
    FunctionTimer* taker = nullptr;
    taker = new FunctionTimer([&](AbstractProcessLoop&) {
        thread.loop.disarm_timer(taker);
        entered.set_value();
        std::lock_guard<std::mutex> take(held);
    });
    FunctionTimer* other = new FunctionTimer([](AbstractProcessLoop&) {});
    thread.loop.arm_timer(taker, 1);
    thread.start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::future<void> armed = detached([&thread, other] {
        thread.loop.arm_timer(other, 100000);
        thread.loop.disarm_timer(other);
    });
    EXPECT_EQ(armed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Whatever happened, the response may finish now and the arm with it.
    holding.unlock();
    ASSERT_EQ(armed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    thread.loop.quit(0);
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    taker->unref();
    other->unref();
}

// The state letter /proc shows for the thread whose stat file this is ('S': asleep in a wait); 0 when it
// cannot be read.
char thread_state(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : 0;
}

// Another thread's disarm returns only once a response of that timer under way has ended: its caller may
// then free what the response uses. The response lasts until the disarming thread sleeps in the disarm
// (it waits), or until the disarm returned without waiting.
TEST(TimersQueueTest, DisarmFromAnotherThreadWaitsForTheResponseUnderWay) {
    const std::string disarming_stat =
        "/proc/" + std::filesystem::read_symlink("/proc/thread-self").string() + "/stat";
    ASSERT_NE(0, thread_state(disarming_stat));
    std::atomic<bool> disarming{false};
    std::atomic<bool> disarm_returned{false};
    std::atomic<bool> response_ended{false};
    std::promise<void> entered;
    bool first = true;  // loop thread
    LoopThread thread;
    FunctionTimer* timer = new FunctionTimer([&](AbstractProcessLoop&) {
        if (!first) {
            return;
        }
        first = false;
        entered.set_value();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!disarm_returned && !(disarming && thread_state(disarming_stat) == 'S') &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        response_ended = true;
    });
    thread.loop.arm_timer(timer, 1);
    thread.start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    disarming = true;
    thread.loop.disarm_timer(timer);
    const bool ended_before_the_return = response_ended;
    disarm_returned = true;
    EXPECT_TRUE(ended_before_the_return);
    thread.loop.quit(0);
    int exit_code;
    ASSERT_TRUE(thread.ended(&exit_code));
    timer->unref();
}

}  // namespace

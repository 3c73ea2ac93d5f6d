// Timer queues: firing, one-shot timers, and the three ways of deleting.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/testing/wait.h"
#include "winapi/sysinfoapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Shared between a test and the callbacks that run on a queue thread; the fields the callback
// writes are atomics, so the test can poll them while a call is running.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
    std::atomic<bool> fired_flag{false};
    std::atomic<ULONGLONG> first_call_at{0};
    HANDLE hold = nullptr;            // when set, each call waits for this event before it returns
    std::atomic<bool> inside{false};  // a call is running
    HANDLE timer = nullptr;           // for the callback that deletes its own timer
    HANDLE queue = nullptr;
    std::atomic<DWORD> self_delete_error{0};
};

// Records each call. The first call's time is kept, and while hold is set the call blocks until
// the event is signalled. The count goes up only after every other field is written.
void CALLBACK count_call(PVOID parameter, BOOLEAN timer_fired) {
    auto* calls = static_cast<Calls*>(parameter);
    calls->inside = true;
    calls->thread = GetCurrentThreadId();
    calls->fired_flag = timer_fired != FALSE;
    ULONGLONG none = 0;
    // The exchange succeeds only while the field is still 0, so later calls leave the first call's
    // time in place.
    calls->first_call_at.compare_exchange_strong(none, GetTickCount64());
    if (calls->hold) {
        // The wait is bounded at 10 s, so a held call returns even if no test ever releases it.
        WaitForSingleObject(calls->hold, 10000);
    }
    calls->inside = false;
    ++calls->count;  // last: a test that saw the count may end and free `calls`
}

// Polls for up to 5000 ms until the counter reaches at_least, and returns false if it never does.
bool wait_for(const std::atomic<int>& value, int at_least) {
    return test_support::wait_until(5000, [&] { return value.load() >= at_least; });
}

// Due time 0 and period 10 ms, so three calls should come well within the 5 s wait. Deleting with
// INVALID_HANDLE_VALUE waits for a running call, so no call may follow it.
TEST(TimerQueue, PeriodicTimerFiresOnTheQueueThread) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Calls calls;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, count_call, &calls, 0, 10, WT_EXECUTEDEFAULT));
    EXPECT_TRUE(wait_for(calls.count, 3));
    EXPECT_NE(calls.thread.load(), GetCurrentThreadId());
    EXPECT_TRUE(calls.fired_flag.load());
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
    // Once the waiting delete has returned, the count must stay fixed through the 50 ms that
    // follow, which is five periods.
    int after_delete = calls.count.load();
    Sleep(50);
    EXPECT_EQ(calls.count.load(), after_delete);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(TimerQueue, OneShotTimerFiresOnceAfterItsDueTime) {
    Calls calls;
    HANDLE timer = nullptr;
    ULONGLONG created_at = GetTickCount64();
    // The default queue (NULL) serves too.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, count_call, &calls, 30, 0, WT_EXECUTEONLYONCE));
    EXPECT_TRUE(wait_for(calls.count, 1));
    // For example, a timer created at tick 1000 whose first call is stamped 1031 passes with 31
    // ms.
    EXPECT_GE(calls.first_call_at.load() - created_at, 30u);
    Sleep(60);
    EXPECT_EQ(calls.count.load(), 1);
    // A null completion event does not wait; the single call has already returned by this point.
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, nullptr));

    // A one-shot flag combined with a nonzero period is expected to be refused.
    EXPECT_FALSE(CreateTimerQueueTimer(&timer, nullptr, count_call, &calls, 0, 10, WT_EXECUTEONLYONCE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A timer whose first call is running and held there until release() is called.
class HeldTimer {
public:
    // Starts a periodic timer (due 0, period 10 ms) whose calls block on an unsignalled
    // manual-reset event, then spins until the first call is inside. The timer is therefore always
    // mid-call when a test starts deleting.
    explicit HeldTimer(HANDLE queue) : queue_(queue) {
        calls.hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CreateTimerQueueTimer(&timer, queue, count_call, &calls, 0, 10, 0);
        while (!calls.inside.load()) {
            Sleep(1);
        }
    }
    // Releases before closing the event, so a call still waiting on hold is not left waiting on a
    // closed handle.
    ~HeldTimer() {
        release();
        CloseHandle(calls.hold);
    }
    // The event is manual-reset, so once it is set every later call passes without blocking; a
    // second release changes nothing.
    void release() { SetEvent(calls.hold); }

    Calls calls;
    HANDLE timer = nullptr;

private:
    HANDLE queue_;
};

// A non-waiting delete made while a call runs is expected to return FALSE with ERROR_IO_PENDING,
// yet the timer must still be cancelled.
TEST(TimerQueue, DeletingWithoutWaitingReportsARunningCallback) {
    HANDLE queue = CreateTimerQueue();
    HeldTimer held(queue);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, held.timer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    held.release();
    EXPECT_TRUE(wait_for(held.calls.count, 1));  // the running call completes
    // 50 ms covers five 10 ms periods, so a timer that was still armed would have raised the
    // count.
    Sleep(50);
    EXPECT_EQ(held.calls.count.load(), 1);  // and no other starts
    DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
}

// The delete blocks in this thread until the releaser thread sets hold after 50 ms. When it
// returns, the call has left and counted.
TEST(TimerQueue, DeletingWithInvalidHandleValueWaitsForTheRunningCallback) {
    HANDLE queue = CreateTimerQueue();
    HeldTimer held(queue);
    std::thread releaser([&] {
        Sleep(50);
        held.release();
    });
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, held.timer, INVALID_HANDLE_VALUE));
    EXPECT_FALSE(held.calls.inside.load());
    EXPECT_EQ(held.calls.count.load(), 1);
    // A joinable std::thread must be joined before it is destroyed, or the program terminates.
    releaser.join();
    DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
}

// The completion event must stay unset while a call is held (the 30 ms check) and become set once
// that call returns.
TEST(TimerQueue, CompletionEventIsSetOnceCallbacksAreDone) {
    HANDLE queue = CreateTimerQueue();
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        // The inner scope lets this HeldTimer's destructor run before the second one is created on
        // the same queue.
        HeldTimer held(queue);
        EXPECT_TRUE(DeleteTimerQueueTimer(queue, held.timer, done));
        EXPECT_EQ(WaitForSingleObject(done, 30), WAIT_TIMEOUT);
        held.release();
        EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(held.calls.count.load(), 1);
    }

    // The same for a whole queue; its timers go with it.
    HANDLE queue_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HeldTimer held(queue);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, queue_done));
    EXPECT_EQ(WaitForSingleObject(queue_done, 30), WAIT_TIMEOUT);
    held.release();
    EXPECT_EQ(WaitForSingleObject(queue_done, 5000), WAIT_OBJECT_0);
    Sleep(40);
    EXPECT_EQ(held.calls.count.load(), 1);
    // The timer went away with its queue, so deleting it on its own now fails.
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, held.timer, nullptr));
    CloseHandle(done);
    CloseHandle(queue_done);
}

// On its first call it deletes its own timer with a waiting delete. Waiting there for itself would
// never end, so the expected result is ERROR_IO_PENDING. Last error is cleared first, so a failure
// that sets no error is stored as 0.
void CALLBACK delete_own_timer(PVOID parameter, BOOLEAN) {
    auto* calls = static_cast<Calls*>(parameter);
    if (calls->count.load() == 0) {
        SetLastError(0);
        if (!DeleteTimerQueueTimer(calls->queue, calls->timer, INVALID_HANDLE_VALUE)) {
            calls->self_delete_error = GetLastError();
        }
    }
    ++calls->count;
}

// Due 20 ms, period 10 ms. After the self-delete only the first call may count, which the 50 ms
// sleep checks.
TEST(TimerQueue, CallbackDeletingItsOwnTimerDoesNotHang) {
    HANDLE queue = CreateTimerQueue();
    Calls calls;
    calls.queue = queue;
    ASSERT_TRUE(CreateTimerQueueTimer(&calls.timer, queue, delete_own_timer, &calls, 20, 10, 0));
    EXPECT_TRUE(wait_for(calls.count, 1));
    Sleep(50);
    EXPECT_EQ(calls.count.load(), 1);
    EXPECT_EQ(calls.self_delete_error.load(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(DeleteTimerQueue(queue));
}

}  // namespace

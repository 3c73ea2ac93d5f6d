// Thread message queues: posting, retrieving in order, WM_QUIT, and MsgWaitForMultipleObjectsEx.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/winuser.h"
#include "winapi/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Removes every message and returns their numbers (WM_QUIT included, which ends the list).
std::vector<UINT> drain(UINT filter_min = 0, UINT filter_max = 0) {
    // Filters of 0 and 0 take every message; any other pair takes only messages whose numbers lie
    // between the two, both ends included.
    std::vector<UINT> seen;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, filter_min, filter_max, PM_REMOVE)) {
        seen.push_back(msg.message);
        // Stops at WM_QUIT so the quit ends the list; the queue hands the quit out only once.
        if (msg.message == WM_QUIT) {
            break;
        }
    }
    return seen;
}

// A thread that owns a message queue and waits for `done` before ending.
class QueueThread {
public:
    // done_ is a manual-reset event created unsignalled, and the thread blocks on it, so its queue
    // lives until the destructor sets it.
    QueueThread() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this] {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
            // The id is published only after the PM_NOREMOVE peek, so a non-zero id means the
            // queue exists and posts to it can succeed.
            id_ = GetCurrentThreadId();
            WaitForSingleObject(done_, INFINITE);
        });
        // Blocks for at most 10000 ms until the thread has published its id.
        test_support::wait_until(10000, [this] { return id_.load() != 0; });
    }
    ~QueueThread() {
        // The event is set before the join, or the thread would wait forever; the handle is closed
        // only after the join, once nothing waits on it.
        SetEvent(done_);
        thread_.join();
        CloseHandle(done_);
    }
    DWORD id() const { return id_.load(); }

private:
    HANDLE done_;
    std::atomic<DWORD> id_{0};
    std::thread thread_;
};

// Each test runs on a new thread, so its queue starts empty and nothing posted here reaches
// another test.
TEST(MessageQueue, PostedMessagesComeInOrderWithTheirParameters) {
    std::thread([] {
        // A null window posts to the calling thread's queue, as the null hwnd read back below
        // shows.
        ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 10, -20));
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 30, 40));
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));  // left in place
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, nullptr);
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
        EXPECT_EQ(msg.wParam, 10u);
        EXPECT_EQ(msg.lParam, -20);
        EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP));
        EXPECT_EQ(msg.wParam, 30u);
        EXPECT_EQ(msg.lParam, 40);
        EXPECT_EQ(GetMessageTime(), static_cast<LONG>(msg.time));
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    }).join();
}

TEST(MessageQueue, RangeFilterSkipsOtherMessages) {
    std::thread([] {
        // The queue order is +1, +5, +9, +5. The exact filter takes both +5 messages and leaves +1
        // and +9; the +2..+20 range then takes only +9; the unfiltered drain takes the +1 that is
        // left.
        for (UINT message : {WM_USER + 1, WM_USER + 5, WM_USER + 9, WM_USER + 5}) {
            PostMessageW(nullptr, message, 0, 0);
        }
        EXPECT_EQ(drain(WM_USER + 5, WM_USER + 5), (std::vector<UINT>{WM_USER + 5, WM_USER + 5}));
        EXPECT_EQ(drain(WM_USER + 2, WM_USER + 20), (std::vector<UINT>{WM_USER + 9}));
        EXPECT_EQ(drain(), (std::vector<UINT>{WM_USER + 1}));
    }).join();
}

TEST(MessageQueue, QuitComesAfterEveryPostedMessage) {
    std::thread([] {
        // The queue holds WM_USER+1, a quit with exit code 5, then WM_USER+2; the quit is held
        // apart and comes after every posted message, whatever the posting order.
        PostMessageW(nullptr, WM_USER + 1, 0, 0);
        PostQuitMessage(5);
        PostMessageW(nullptr, WM_USER + 2, 0, 0);
        MSG msg;
        // WM_QUIT is returned whatever the filter, once no matching posted message is left.
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
        // Only WM_USER+1 remains, and it lies outside the filter, so the pending quit is reported;
        // PM_NOREMOVE leaves it in place.
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
        // GetMessageW returns 0 for WM_QUIT, and wParam carries the code given to PostQuitMessage.
        EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(msg.wParam, 5u);
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // quit is taken once
    }).join();
}

TEST(MessageQueue, PostingNeedsTheTargetsQueue) {
    std::atomic<DWORD> id{0};
    // The manual-reset event is set only after the failed post, so the thread stays alive, without
    // a queue, while the post is tried.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread plain([&] {
        id = GetCurrentThreadId();
        WaitForSingleObject(go, INFINITE);  // a wait does not create a queue
    });
    test_support::wait_until(10000, [&] { return id.load() != 0; });
    // A live thread that never made a queue is refused in the same way as a thread that does not
    // exist.
    EXPECT_FALSE(PostThreadMessageW(id.load(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    SetEvent(go);
    plain.join();
    CloseHandle(go);

    DWORD ended_id = 0;
    {
        QueueThread ended;
        ended_id = ended.id();
        // The post is accepted while the thread lives; the message is never read and goes away
        // with the queue when the thread ends at the closing brace.
        EXPECT_TRUE(PostThreadMessageW(ended_id, WM_USER, 0, 0));
    }
    EXPECT_FALSE(PostThreadMessageW(ended_id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

    // The value names no window here, so the post fails and does not fall back to a thread.
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(MessageQueue, FullQueueRefusesMorePosts) {
    QueueThread target;
    // The target never retrieves messages, so each post stays queued; the test expects exactly
    // 10000 to fit.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(PostThreadMessageW(target.id(), WM_USER, i, 0));
    }
    EXPECT_FALSE(PostThreadMessageW(target.id(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
}

TEST(MessageQueue, GetMessageWaitsForAPost) {
    std::atomic<DWORD> id{0};
    MSG msg{};
    // -2 differs from every GetMessageW result (1, 0, -1), so a receiver that never returned
    // cannot pass.
    BOOL result = -2;
    std::thread receiver([&] {
        // Creates the queue before the id is published, so the post below cannot fail for lack of
        // one.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        result = GetMessageW(&msg, nullptr, 0, 0);
    });
    test_support::wait_until(10000, [&] { return id.load() != 0; });
    // Gives the receiver time to block inside GetMessageW, so the post usually has to wake a
    // waiting thread.
    Sleep(30);
    EXPECT_TRUE(PostThreadMessageW(id.load(), WM_USER + 3, 0, 0));
    receiver.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 3));
}

TEST(MsgWait, WakesForAPostFromAnotherThreadAndNotAgainOnceSeen) {
    std::thread([] {
        // The event is auto-reset and never signalled, so index 0 never fires and any wake comes
        // from the queue.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        DWORD self = GetCurrentThreadId();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        std::thread poster([self] {
            Sleep(30);
            PostThreadMessageW(self, WM_USER + 7, 0, 0);
        });
        // With one handle, WAIT_OBJECT_0 + 1 means the queue got new input matching QS_ALLINPUT.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 5000, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 1);
        poster.join();

        // Still there, but seen: only MWMO_INPUTAVAILABLE reports it.
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        // The peek marked the message as seen, so a plain wait ignores it and times out after 50
        // ms.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 50, 0xFF, 0), WAIT_TIMEOUT);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, 0xFF, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(drain(), std::vector<UINT>{WM_USER + 7});
        CloseHandle(event);
    }).join();
}

TEST(MsgWait, PostBeforeTheWaitCountsAsNew) {
    std::thread([] {
        PostMessageW(nullptr, WM_USER, 0, 0);
        // With no handles, WAIT_OBJECT_0 means the queue; a post made before the wait still counts
        // as new input.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_POSTMESSAGE, 0), WAIT_OBJECT_0);
        // A mask without posted messages does not wake for one.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_KEY | QS_MOUSE, 0), WAIT_TIMEOUT);
        drain();
        PostQuitMessage(0);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, 0xFF, 0), WAIT_OBJECT_0);
        EXPECT_EQ(drain(), std::vector<UINT>{WM_QUIT});
    }).join();
}

TEST(MsgWait, SignalledHandleComesBeforeTheQueue) {
    std::thread([] {
        // handles[0] starts unsignalled and handles[1] signalled; both are auto-reset.
        HANDLE handles[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                             CreateEventW(nullptr, FALSE, TRUE, nullptr)};
        PostMessageW(nullptr, WM_USER, 0, 0);
        // A ready handle wins over ready input. The first call returns index 1 and, since the
        // event is auto-reset, clears it, so the second call returns WAIT_OBJECT_0 + 2, the queue.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, handles, 0, 0xFF, 0), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, handles, 0, 0xFF, 0), WAIT_OBJECT_0 + 2);
        drain();
        CloseHandle(handles[0]);
        CloseHandle(handles[1]);
    }).join();
}

// It is global so that the plain APC callback can reach it.
std::atomic<int> apcs_run{0};
void CALLBACK count_apc(ULONG_PTR) {
    ++apcs_run;
}

TEST(MsgWait, AlertableWaitRunsApcsAndLimitsHandles) {
    apcs_run = 0;  // counted from this run of the test on
    std::thread([] {
        QueueUserAPC(count_apc, GetCurrentThread(), 0);
        // A non-alertable wait leaves the APC queued and times out after 20 ms.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 20, 0xFF, 0), WAIT_TIMEOUT);
        // The alertable wait runs the queued APC and returns WAIT_IO_COMPLETION instead of waiting
        // out the 1000 ms.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 1000, 0xFF, MWMO_ALERTABLE), WAIT_IO_COMPLETION);
        EXPECT_EQ(apcs_run.load(), 1);

        HANDLE many[MAXIMUM_WAIT_OBJECTS] = {};
        // MAXIMUM_WAIT_OBJECTS handles leave no slot for the queue, so the call is expected to
        // fail.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS, many, 0, 0xFF, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }).join();
}

}  // namespace

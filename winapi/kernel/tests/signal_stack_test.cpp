// The alternate signal stacks: every thread the layer starts has one, SetThreadStackGuarantee gives one to
// any other thread, and a stack overflow on such a thread reaches the process's handler of SIGSEGV.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

const size_t kLayerStack = 64 * 1024;

// The calling thread's alternate signal stack: its size, 0 when it has none.
size_t own_signal_stack(void** where = nullptr) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) {
        return 0;
    }
    if (where) {
        *where = current.ss_sp;
    }
    return current.ss_size;
}

DWORD WINAPI note_signal_stack(LPVOID size) {
    *static_cast<size_t*>(size) = own_signal_stack();
    return 0;
}

struct TimerNote {
    size_t size = 0;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

VOID CALLBACK note_signal_stack_on_timer(PVOID note, BOOLEAN) {
    static_cast<TimerNote*>(note)->size = own_signal_stack();
    SetEvent(static_cast<TimerNote*>(note)->done);
}

TEST(SignalStacks, ThreadsOfTheLayerHaveOne) {
    size_t created = 0;
    HANDLE thread = CreateThread(nullptr, 0, note_signal_stack, &created, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_GE(created, kLayerStack);

    TimerNote timer_thread;
    HANDLE queue = CreateTimerQueue();
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, note_signal_stack_on_timer, &timer_thread, 0, 0,
                                      WT_EXECUTEDEFAULT));
    EXPECT_EQ(WaitForSingleObject(timer_thread.done, 10000), WAIT_OBJECT_0);
    DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
    CloseHandle(timer_thread.done);
    EXPECT_GE(timer_thread.size, kLayerStack);
}

TEST(SignalStacks, GuaranteeGivesAThreadOneThatGoesWithIt) {
    void* stack = nullptr;
    std::thread([&] {
        // None on a thread the layer did not start, unless another library gave it one (the sanitizers do).
        const size_t before = own_signal_stack();
        ULONG size = 0;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, before) << "0 only reads";
        EXPECT_EQ(own_signal_stack(), before);

        const ULONG larger = ULONG(before + 32 * 1024);
        size = larger;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, before) << "the size before";
        EXPECT_GE(own_signal_stack(), larger);

        size = 16 * 1024;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_GE(size, larger);
        EXPECT_GE(own_signal_stack(), larger) << "never shrinks";

        size = larger + 256 * 1024;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_GE(own_signal_stack(&stack), larger + 256 * 1024) << "grows";

        SetLastError(0);
        EXPECT_FALSE(SetThreadStackGuarantee(nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }).join();
    ASSERT_NE(stack, nullptr);
    // Given back when the thread ended: the page is no longer mapped.
    const uintptr_t page = uintptr_t(stack) & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1);
    EXPECT_NE(msync(reinterpret_cast<void*>(page), 1, MS_ASYNC), 0);
    EXPECT_EQ(errno, ENOMEM);
}

volatile int never = -1;

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth == never) {
        return 0;
    }
    return recurse(depth + 1) + frame[0];
}

DWORD WINAPI overflow(LPVOID) {
    return DWORD(recurse(0));
}

void on_segv(int) {
    _exit(42);
}

// The handler runs on the thread's alternate stack: without one the overflowed stack has no room for it, and
// the process ends by SIGSEGV instead.
TEST(SignalStacksDeathTest, AStackOverflowOnALayerThreadReachesTheHandler) {
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = on_segv;
            action.sa_flags = SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            HANDLE thread = CreateThread(nullptr, 0, overflow, nullptr, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            _exit(1);
        },
        testing::ExitedWithCode(42), "");
}

}  // namespace

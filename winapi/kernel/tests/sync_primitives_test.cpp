// Interlocked operations and critical sections.
#include "winapi/synchapi.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Increment and Decrement return the new value, while Exchange, ExchangeAdd and CompareExchange
// return the old one. CompareExchange writes only when the current value equals its third
// argument, the comparand.
TEST(Interlocked, ReturnValuesFollowWindows) {
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);       // new value
    EXPECT_EQ(InterlockedDecrement(&value), 5);       // new value
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);     // previous value
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);  // previous value
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(InterlockedDecrement(&value), 0);  // reference counts rely on this
}

// Four threads each add 100000, so any lost update would leave the count below 400000.
TEST(Interlocked, ConcurrentIncrementsAreNotLost) {
    LONG volatile count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                InterlockedIncrement(&count);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(count, 400000);
}

// Four threads times 50000 increments reach 200000 only if no two increments of the plain counter
// overlap.
TEST(CriticalSection, ExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long plain_count = 0;  // not atomic: only the section protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                EnterCriticalSection(&section);
                ++plain_count;
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(plain_count, 200000);
    DeleteCriticalSection(&section);
}

// The owner enters three times, twice by Enter and once by TryEnter, so it must leave three times
// before another thread can get in.
TEST(CriticalSection, IsRecursiveForItsOwner) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));

    // The probe runs on a fresh thread because a try from the owner would succeed recursively, and
    // it leaves at once if it entered so the section's state is unchanged.
    auto other_thread_gets_it = [&] {
        BOOL entered = FALSE;
        std::thread([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered) {
                LeaveCriticalSection(&section);
            }
        }).join();
        return entered != FALSE;
    };
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    // After two of three leaves one level is still held, so the other thread is refused.
    EXPECT_FALSE(other_thread_gets_it());
    LeaveCriticalSection(&section);
    // The third leave releases the section entirely, so now the other thread gets in.
    EXPECT_TRUE(other_thread_gets_it());
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, WaiterEntersWhenTheOwnerLeaves) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    LONG volatile entered = 0;
    std::thread waiter([&] {
        EnterCriticalSection(&section);
        InterlockedExchange(&entered, 1);
        LeaveCriticalSection(&section);
    });
    // The 50 ms give the waiter time to block in EnterCriticalSection, and entered still being 0
    // shows it cannot pass while the main thread owns the section.
    Sleep(50);
    EXPECT_EQ(entered, 0);
    LeaveCriticalSection(&section);
    waiter.join();
    EXPECT_EQ(entered, 1);
    DeleteCriticalSection(&section);
}

}  // namespace

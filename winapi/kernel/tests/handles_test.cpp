// The handle table, pseudo handles, CloseHandle, DuplicateHandle and the per-thread last error.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// Creates 100 events and keeps them open. Each value must be unique among live handles, differ
// from null, INVALID_HANDLE_VALUE and the two pseudo handles, and be at most 0x7FFFFFFF.
TEST(Handles, ValuesAreDistinctFromTheSpecialOnesAndFitIn32Bits) {
    std::set<HANDLE> seen;
    const HANDLE special[] = {nullptr, INVALID_HANDLE_VALUE, GetCurrentProcess(), GetCurrentThread()};
    for (int i = 0; i < 100; ++i) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        for (HANDLE s : special) {
            EXPECT_NE(event, s);
        }
        EXPECT_LE(reinterpret_cast<uintptr_t>(event), 0x7FFFFFFFu);
        EXPECT_TRUE(seen.insert(event).second);
    }
    for (HANDLE event : seen) {
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST(Handles, ClosingTwiceOrClosingNothingFails) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    // The second close and the SetEvent below both use a handle whose slot was freed, so both fail
    // with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Pseudo handles are never really closed.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(Handles, ObjectLivesUntilItsLastHandleCloses) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    // The duplicate is a second handle to the same object: closing the original leaves the event
    // alive, so setting and waiting through the copy still work.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(copy, event);
    CloseHandle(event);
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    CloseHandle(copy);
}

TEST(Handles, DuplicateWithCloseSourceMovesTheHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE moved = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    // DUPLICATE_CLOSE_SOURCE closes the source during the call, so closing it again fails; the
    // event was created signaled, so the moved handle's wait returns at once.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    CloseHandle(moved);
}

TEST(Handles, CurrentProcessPseudoHandleBecomesARealOne) {
    HANDLE process = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(process, GetCurrentProcess());
    EXPECT_NE(process, nullptr);
    // A 20 ms wait times out because a process handle is signaled only when its process ends.
    EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);  // this process is running

    // The real handle also names this process as a source or target.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    EXPECT_TRUE(DuplicateHandle(process, event, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // An event handle passed as the source process is refused with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(DuplicateHandle(event, event, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(copy);
    CloseHandle(event);
    EXPECT_TRUE(CloseHandle(process));
}

TEST(Handles, HandleOfAnotherTypeIsInvalid) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // ResumeThread reports failure as (DWORD)-1, not FALSE.
    EXPECT_EQ(ResumeThread(event), static_cast<DWORD>(-1));
    CloseHandle(mutex);
    CloseHandle(event);
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    // A new thread starts with last error 0, and its SetLastError does not change the main
    // thread's value.
    std::thread([&] {
        other = GetLastError();
        SetLastError(ERROR_NOT_OWNER);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace

/*
 * Tests the process heap and LocalAlloc. It covers zeroed allocation, growth that keeps old bytes
 * and zeroes new ones, in-place-only reallocation and zero-byte blocks. It also checks refusal of
 * unknown heap handles, impossible sizes and pointers the heap did not hand out.
 */
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool all_zero(const void* memory, size_t size) {
    const unsigned char* p = (const unsigned char*)memory;
    for (size_t i = 0; i < size; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(Heap, AllocatesZeroedBlocksAndKeepsTheirSize) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    char* block = (char*)HeapAlloc(heap, HEAP_ZERO_MEMORY, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, 100));
    EXPECT_EQ(HeapSize(heap, 0, block), 100u);
    memset(block, 'x', 100);

    block = (char*)HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 5000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[99], 'x') << "the old contents move with the block";
    EXPECT_TRUE(all_zero(block + 100, 4900)) << "the added bytes are zero";
    EXPECT_EQ(HeapSize(heap, 0, block), 5000u);
    // In-place-only growth from 5000 to 6000 bytes fails, but shrinking to 10 keeps the same
    // address and HeapSize then reports 10.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 6000), nullptr);
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 10), block);
    EXPECT_EQ(HeapSize(heap, 0, block), 10u);
    EXPECT_TRUE(HeapFree(heap, 0, block));
    // Freeing null succeeds, and a zero-byte request still returns a non-null block whose size is
    // 0.
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));

    void* empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, empty), 0u);
    HeapFree(heap, 0, empty);
}

TEST(Heap, RefusesForeignHeapsAndPointers) {
    HANDLE heap = GetProcessHeap();
    // 0x1234 is not a heap this layer made, so allocation fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(HeapAlloc((HANDLE)0x1234, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(HeapAlloc(heap, 0, (SIZE_T)-1), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

    alignas(16) unsigned char not_from_heap[64] = {};
    // A pointer into a stack buffer is refused by HeapFree, and HeapSize reports (SIZE_T)-1 for
    // it.
    EXPECT_FALSE(HeapFree(heap, 0, not_from_heap + 32));
    EXPECT_EQ(HeapSize(heap, 0, not_from_heap + 32), (SIZE_T)-1);
}

TEST(LocalMemory, FixedBlocksAreFreedByLocalFree) {
    char* block = (char*)LocalAlloc(LPTR, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, 64));
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 64), nullptr) << "moveable local memory is not provided";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace

// Alternate signal stacks, one mapping per thread with a guard page below it, and SetThreadStackGuarantee.
#include "kernel/signal_stack.h"

#include "winapi/processthreadsapi.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

namespace winapi_internal {
namespace {

size_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? size_t(page) : 4096;
}

// The stack this layer mapped for the calling thread, unmapped when the thread ends.
struct OwnStack {
    char* mapping = nullptr;  // guard page first, then the stack
    size_t mapped = 0;

    char* stack() const { return mapping + page_size(); }

    ~OwnStack() {
        if (!mapping) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0) {
            return;
        }
        if (current.ss_sp != stack() || (current.ss_flags & SS_DISABLE)) {
            // Another library took the slot over (and may have given this mapping back already): leaving it
            // mapped is the safe side.
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0) {
            munmap(mapping, mapped);
        }
    }
};

thread_local OwnStack own_stack;

}  // namespace

bool reserve_signal_stack(size_t size, size_t* previous) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        return false;
    }
    const size_t have = (current.ss_flags & SS_DISABLE) ? 0 : current.ss_size;
    if (previous) {
        *previous = have;
    }
    if (size == 0 || have >= size) {
        return true;
    }
    if (current.ss_flags & SS_ONSTACK) {
        return false;  // the handler running on it must keep it
    }
    const size_t page = page_size();
    long least = sysconf(_SC_MINSIGSTKSZ);
    if (least > 0 && size < size_t(least)) {
        size = size_t(least);
    }
    size = (size + page - 1) / page * page;
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    // A handler that outgrows the stack faults on the guard page instead of writing over what lies below.
    char* base = static_cast<char*>(mapping);
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(mapping, size + page);
        return false;
    }
    stack_t next{};
    next.ss_sp = base + page;
    next.ss_size = size;
    if (sigaltstack(&next, nullptr) != 0) {
        munmap(mapping, size + page);
        return false;
    }
    if (own_stack.mapping && current.ss_sp == own_stack.stack()) {
        munmap(own_stack.mapping, own_stack.mapped);  // the smaller one of ours it replaces
    }
    own_stack.mapping = base;
    own_stack.mapped = size + page;
    return true;
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI SetThreadStackGuarantee(PULONG stackSizeInBytes) {
    if (!stackSizeInBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t previous = 0;
    if (!reserve_signal_stack(*stackSizeInBytes, &previous)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const ULONG most = std::numeric_limits<ULONG>::max();
    *stackSizeInBytes = previous > most ? most : ULONG(previous);
    return TRUE;
}

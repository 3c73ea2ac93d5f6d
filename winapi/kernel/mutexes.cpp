// CreateMutexW and ReleaseMutex.
#include "kernel/mutex_object.h"

#include "kernel/thread_object.h"
#include "winapi/synchapi.h"

namespace winapi_internal {

// Made lazily under lock_ and kept once made; a failed attempt stores nothing, so the next wait
// tries again.
int MutexObject::wait_fd() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!unowned_) {
        std::unique_ptr<EventFd> made(new EventFd());
        if (!made->valid()) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return -1;
        }
        // Seeds the new descriptor with the current state: made while nobody owns the mutex, it
        // must start readable, or waiters would block until some later release sets it.
        if (owner_ == 0) {
            made->set();
        }
        unowned_ = std::move(made);
    }
    return unowned_->fd();
}

AcquireResult MutexObject::try_acquire() {
    DWORD me = current_thread_id();
    bool was_abandoned;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second acquire by the owner only counts up and adds no entry to the thread's list, so
        // the list holds each mutex once; two acquires then one release leave recursion_ at 1 and
        // the mutex still owned.
        if (owner_ == me) {
            ++recursion_;
            return AcquireResult::acquired;
        }
        if (owner_ != 0) {
            return AcquireResult::not_signalled;
        }
        owner_ = me;
        recursion_ = 1;
        if (unowned_) {
            unowned_->clear();
        }
        // The abandoned state is reported once, to the first thread that takes the mutex after
        // abandon(), and then cleared.
        was_abandoned = abandoned_;
        abandoned_ = false;
    }
    // The thread remembers what it owns so that its end can abandon it.
    current_thread()->owned_mutexes.push_back(weak_from_this());
    return was_abandoned ? AcquireResult::acquired_abandoned : AcquireResult::acquired;
}

bool MutexObject::release() {
    DWORD me = current_thread_id();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (owner_ != me) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--recursion_ > 0) {
            return true;
        }
        owner_ = 0;
        set_unowned();
    }
    // Runs after lock_ is dropped and removes the first entry of this thread's list that still
    // points at this mutex.
    auto& owned = current_thread()->owned_mutexes;
    for (auto it = owned.begin(); it != owned.end(); ++it) {
        if (it->lock().get() == this) {
            owned.erase(it);
            break;
        }
    }
    return true;
}

void MutexObject::abandon(DWORD thread_id) {
    std::lock_guard<std::mutex> guard(lock_);
    // A thread that released before it ended is no longer owner_, so nothing changes.
    if (owner_ != thread_id) {
        return;
    }
    owner_ = 0;
    recursion_ = 0;
    abandoned_ = true;
    set_unowned();
}

}  // namespace winapi_internal

using namespace winapi_internal;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
    std::shared_ptr<MutexObject> mutex;
    bool existed = false;
    if (name && name[0]) {
        auto make = [](NamedKind, bool, std::unique_ptr<NameHold> hold) -> std::shared_ptr<KernelObject> {
            return std::make_shared<MutexObject>(std::move(hold));
        };
        mutex = std::static_pointer_cast<MutexObject>(
            create_named_object(name, NamedKind::mutex, make, &existed));
    } else {
        mutex = std::make_shared<MutexObject>();
    }
    if (!mutex) {
        return nullptr;
    }
    // initialOwner applies only when this call made the object; an existing named mutex is
    // returned untaken.
    if (initialOwner && !existed) {
        mutex->try_acquire();
    }
    HANDLE handle = handle_insert(mutex);
    if (handle) {
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
    std::shared_ptr<MutexObject> mutex = handle_lookup_as<MutexObject>(handle);
    return mutex && mutex->release() ? TRUE : FALSE;
}

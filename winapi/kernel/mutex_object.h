// A Windows mutex: owned by one thread at a time, recursively, and abandoned when its owner ends.
// Named mutexes exist across processes (for "already exists"); ownership is tracked within this process.
#pragma once

#include "kernel/event_fd.h"
#include "kernel/kernel_object.h"
#include "kernel/named_objects.h"

#include <memory>
#include <mutex>

namespace winapi_internal {

class MutexObject : public KernelObject, public std::enable_shared_from_this<MutexObject> {
public:
    explicit MutexObject(std::unique_ptr<NameHold> name = nullptr) : name_(std::move(name)) {}

    bool waitable() const override { return true; }
    // Readable while nobody owns the mutex. The descriptor is made by the first wait that has to block, so
    // that a mutex that is only ever taken uncontended costs no system call; -1 when none can be made.
    int wait_fd() const override;
    // Takes ownership for the calling thread, or counts one more recursion when it already owns it.
    AcquireResult try_acquire() override;

    // False (with ERROR_NOT_OWNER set) when the calling thread does not own the mutex.
    bool release();

    // The owner thread `thread_id` ended while holding the mutex.
    void abandon(DWORD thread_id);

private:
    // Under lock_: signals waiters that the mutex is free, once a wait made the descriptor.
    void set_unowned() const {
        if (unowned_) {
            unowned_->set();
        }
    }

    mutable std::mutex lock_;
    DWORD owner_ = 0;         // thread id; guarded by lock_
    uint32_t recursion_ = 0;  // guarded by lock_
    bool abandoned_ = false;  // guarded by lock_
    // Set exactly while owner_ == 0; made and changed under lock_, kept until the mutex goes.
    mutable std::unique_ptr<EventFd> unowned_;
    std::unique_ptr<NameHold> name_;
};

}  // namespace winapi_internal

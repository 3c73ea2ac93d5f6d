// WaitForSingleObject(Ex), WaitForMultipleObjects(Ex), Sleep, SleepEx, SwitchToThread.
#include "kernel/wait.h"

#include "kernel/kernel_object.h"
#include "user/message_queue.h"
#include "kernel/thread_object.h"
#include "kernel/tick_clock.h"
#include "x11/x11_connection.h"
#include "winapi/synchapi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace winapi_internal {

DWORD wait_for_objects(DWORD count, const HANDLE* handles, DWORD milliseconds, bool alertable,
                       const QueueWait* queue) {
    // References taken up front keep every object alive through the wait, even if another thread closes a
    // handle meanwhile.
    std::vector<std::shared_ptr<KernelObject>> objects;
    std::vector<pollfd> fds;
    objects.reserve(count);
    fds.reserve(count + 2);
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<KernelObject> object = handle_lookup(handles[i]);
        if (!object) {
            return WAIT_FAILED;
        }
        if (!object->waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        for (DWORD j = 0; j < i; ++j) {
            if (handles[j] == handles[i]) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
        objects.push_back(std::move(object));
    }
    // Where each object's watch descriptor sits in fds; -1 for none.
    std::vector<int> watch_at(count, -1);
    std::shared_ptr<ThreadObject> self;
    if (alertable) {
        self = current_thread();
    }
    const bool with_x = queue && x11_is_gui_thread();
    // The descriptors are gathered before the first poll only: an object signalled at once (an uncontended
    // mutex above all) is taken without them.
    auto gather = [&]() -> bool {
        for (const std::shared_ptr<KernelObject>& object : objects) {
            const int fd = object->wait_fd();
            if (fd < 0) {
                return false;
            }
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        if (self) {
            fds.push_back(pollfd{self->apc_fd(), POLLIN, 0});
        }
        if (queue) {
            fds.push_back(pollfd{queue->queue->wake_fd(), POLLIN, 0});
            // The GUI thread's queue also fills from the X connection; Xlib may already hold events it read.
            if (with_x) {
                fds.push_back(pollfd{x11_connection_fd(), POLLIN, 0});
            }
        }
        for (DWORD i = 0; i < count; ++i) {
            const int fd = objects[i]->watch_fd();
            if (fd >= 0) {
                watch_at[i] = static_cast<int>(fds.size());
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        return true;
    };

    bool gathered = false;
    const bool forever = milliseconds == INFINITE;
    const uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(milliseconds) * 1000000u;
    bool first_pass = true;
    for (;;) {
        // What the objects watch is recorded first: at the start, since it may have reported before the wait
        // began, and then whenever poll() says it reported.
        for (DWORD i = 0; i < count; ++i) {
            if (first_pass || (watch_at[i] >= 0 && fds[static_cast<size_t>(watch_at[i])].revents)) {
                objects[i]->serve_watch();
            }
        }
        first_pass = false;
        // Every pass tries each object in index order, not only those poll() reported: a mutex is signalled
        // for the thread that owns it although its descriptor says "owned".
        for (DWORD i = 0; i < count; ++i) {
            switch (objects[i]->try_acquire()) {
                case AcquireResult::acquired:
                    return WAIT_OBJECT_0 + i;
                case AcquireResult::acquired_abandoned:
                    return WAIT_ABANDONED_0 + i;
                case AcquireResult::not_signalled:
                    break;
            }
        }
        if (self && self->run_apcs()) {
            return WAIT_IO_COMPLETION;
        }
        uint64_t wake_at = forever ? UINT64_MAX : deadline;
        if (queue) {
            if (with_x) {
                x11_pump_events();
            }
            if (queue->queue->has_new_input(queue->wake_mask, queue->available_only)) {
                return WAIT_OBJECT_0 + count;
            }
            // A window timer falling due is queue input too.
            wake_at = std::min(wake_at, queue->queue->next_timer_due());
        }

        timespec remaining{};
        uint64_t now = monotonic_ns();
        if (!forever && now >= deadline) {
            return WAIT_TIMEOUT;
        }
        if (wake_at != UINT64_MAX) {
            uint64_t left = wake_at > now ? wake_at - now : 0;
            remaining.tv_sec = static_cast<time_t>(left / 1000000000u);
            remaining.tv_nsec = static_cast<long>(left % 1000000000u);
        }
        if (!gathered) {
            if (!gather()) {
                return WAIT_FAILED;
            }
            gathered = true;
        }
        if (::ppoll(fds.data(), fds.size(), wake_at == UINT64_MAX ? nullptr : &remaining, nullptr) < 0 &&
            errno != EINTR) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
    }
}

}  // namespace winapi_internal

using namespace winapi_internal;

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return wait_for_objects(1, &handle, milliseconds, false, nullptr);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return wait_for_objects(1, &handle, milliseconds, alertable != FALSE, nullptr);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                      BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return wait_for_objects(count, handles, milliseconds, alertable != FALSE, nullptr);
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    SleepEx(milliseconds, FALSE);
}

DWORD WINAPI SleepEx(DWORD milliseconds, BOOL alertable) {
    if (alertable) {
        return wait_for_objects(0, nullptr, milliseconds, true, nullptr) == WAIT_IO_COMPLETION
                   ? WAIT_IO_COMPLETION
                   : 0;
    }
    if (milliseconds == 0) {
        ::sched_yield();
        return 0;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(milliseconds) * 1000000u;
    timespec until{static_cast<time_t>(deadline / 1000000000u), static_cast<long>(deadline % 1000000000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    return 0;
}

BOOL WINAPI SwitchToThread() {
    // sched_yield cannot tell whether another thread ran; report that one may have.
    return ::sched_yield() == 0 ? TRUE : FALSE;
}

// What a local event may watch besides its own state: descriptors of another module (WSAEventSelect's
// sockets) whose reports that module records into the event (SetEvent). The threads that wait on the event
// poll the watch's descriptor and serve its reports themselves (KernelObject::watch_fd), so a report wakes
// the waiter directly instead of a thread that would only set the event for it.
#pragma once

#include "winapi/wintypes.h"

#include <memory>

namespace winapi_internal {

class EventWatch {
public:
    virtual ~EventWatch() = default;
    // Readable while a report waits.
    virtual int fd() const = 0;
    // Records the waiting reports; any thread, never with the event's own lock held.
    virtual void serve() = 0;
    // A waiter has polled fd() at least once: from then on what the watch reports reaches a waiter.
    virtual void mark_polled() = 0;
};

// The watch of the unnamed event behind the handle, made by make() on first use; null for an unknown handle,
// another kind of object (a named event among them), or when make() gave none.
std::shared_ptr<EventWatch> event_watch(HANDLE event, std::shared_ptr<EventWatch> (*make)());

}  // namespace winapi_internal

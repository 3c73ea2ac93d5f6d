// Events: CreateEventW/A, OpenEventW, SetEvent, ResetEvent.
#include "kernel/event_fd.h"
#include "kernel/event_watch.h"
#include "kernel/kernel_object.h"
#include "kernel/named_objects.h"
#include "winapi/synchapi.h"

#include <atomic>
#include <mutex>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace winapi_internal {
namespace {

// Adds set and reset to KernelObject, so change_event can act on local and shared events through
// one lookup.
class EventObject : public KernelObject {
public:
    virtual void set() = 0;
    virtual void reset() = 0;
};

// An event of this process only: the state is a flag, mirrored in an eventfd for poll().
class LocalEvent : public EventObject {
public:
    // An initially signalled event goes through set(), so the eventfd is made readable as well.
    // The creator checks valid() before the event is handed out.
    LocalEvent(bool manual_reset, bool signalled) : manual_reset_(manual_reset) {
        if (signalled) {
            set();
        }
    }

    bool valid() const { return fd_.valid(); }
    int wait_fd() const override { return fd_.fd(); }

    // For auto-reset, the flag and the eventfd are cleared under the same lock that saw them set.
    // Of several threads racing here, only one gets acquired. A manual-reset event stays signalled
    // for all of them.
    AcquireResult try_acquire() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!signalled_) {
            return AcquireResult::not_signalled;
        }
        if (!manual_reset_) {
            signalled_ = false;
            fd_.clear();
        }
        return AcquireResult::acquired;
    }

    void set() override {
        std::lock_guard<std::mutex> guard(lock_);
        // Writes only on a change from clear to set, so the eventfd counter stays at 1 and the
        // single read in clear() empties it.
        if (!signalled_) {
            signalled_ = true;
            fd_.set();
        }
    }

    void reset() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (signalled_) {
            signalled_ = false;
            fd_.clear();
        }
    }

    // Makes the watch at most once. Later calls return the same watch whatever make they pass. If
    // make gives null, watch_ stays null and the next call tries again.
    std::shared_ptr<EventWatch> watch(std::shared_ptr<EventWatch> (*make)()) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!watch_) {
            watch_ = make();
            // The release store pairs with the acquire loads in watch_fd and serve_watch, so a
            // waiter that sees the pointer sees a fully built watch. watch_ keeps it alive as long
            // as the event lives.
            watch_seen_.store(watch_.get(), std::memory_order_release);
        }
        return watch_;
    }

    // Returns -1 while no watch exists. Otherwise it marks the watch as polled before handing out
    // its descriptor.
    int watch_fd() const override {
        EventWatch* watch = watch_seen_.load(std::memory_order_acquire);
        if (!watch) {
            return -1;
        }
        watch->mark_polled();
        return watch->fd();
    }

    void serve_watch() override {
        if (EventWatch* watch = watch_seen_.load(std::memory_order_acquire)) {
            watch->serve();
        }
    }

private:
    const bool manual_reset_;
    std::mutex lock_;
    bool signalled_ = false;                        // guarded by lock_
    EventFd fd_;                                    // readable exactly while signalled_; changed under lock_
    std::shared_ptr<EventWatch> watch_;             // made once under lock_, kept to the end
    std::atomic<EventWatch*> watch_seen_{nullptr};  // watch_ for the waiters, who take no lock for it
};

// An event shared with other processes: bytes in the name's FIFO are the signalled state. Setters add a byte
// only to an empty FIFO, and an auto-reset waiter consumes the event by reading everything in one read(),
// which the pipe hands to one reader only.
class SharedEvent : public EventObject {
public:
    SharedEvent(bool manual_reset, std::unique_ptr<NameHold> name)
        : manual_reset_(manual_reset), name_(std::move(name)) {}

    int wait_fd() const override { return name_->signal_fd(); }

    // A manual-reset event only counts the waiting bytes and leaves them in place. An auto-reset
    // event takes up to 64 bytes in one read, and a result above 0 means this caller consumed the
    // signal.
    AcquireResult try_acquire() override {
        if (manual_reset_) {
            return pending() > 0 ? AcquireResult::acquired : AcquireResult::not_signalled;
        }
        char bytes[64];
        return ::read(wait_fd(), bytes, sizeof bytes) > 0 ? AcquireResult::acquired
                                                          : AcquireResult::not_signalled;
    }

    // A byte is written only when FIONREAD reports the FIFO empty.
    void set() override {
        if (pending() == 0) {
            char byte = 1;
            // A full pipe (EAGAIN) is a signalled event already.
            while (::write(wait_fd(), &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }

    void reset() override {
        char bytes[64];
        for (;;) {
            // Drains until read returns 0 or fails with anything but EINTR. An interrupted read is
            // retried.
            ssize_t got = ::read(wait_fd(), bytes, sizeof bytes);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                break;
            }
        }
    }

private:
    // The number of bytes waiting in the FIFO, or 0 when the ioctl fails.
    int pending() const {
        int count = 0;
        return ::ioctl(wait_fd(), FIONREAD, &count) == 0 ? count : 0;
    }

    const bool manual_reset_;
    std::unique_ptr<NameHold> name_;
};

// Only the process that created the name applies the initial state. Opening an existing name never
// sets it. The kind passed in decides manual reset.
std::shared_ptr<KernelObject> make_shared_event(NamedKind kind, bool created, bool signalled,
                                                std::unique_ptr<NameHold> hold) {
    auto event = std::make_shared<SharedEvent>(kind == NamedKind::manual_event, std::move(hold));
    if (created && signalled) {
        event->set();
    }
    return event;
}

// A handle that is unknown or not an event gives null here, and the call returns FALSE.
BOOL change_event(HANDLE handle, bool set) {
    std::shared_ptr<EventObject> event = handle_lookup_as<EventObject>(handle);
    if (!event) {
        return FALSE;
    }
    if (set) {
        event->set();
    } else {
        event->reset();
    }
    return TRUE;
}

// Names of the program's A calls are ASCII; other bytes are read as UTF-8, and bytes that are not UTF-8 are
// kept as single units, so that distinct names stay distinct.
std::u16string name_from_narrow(LPCSTR name) {
    // Decodes UTF-8 by hand. For example, bytes C3 A9 have lead 0xC3, so extra = 1 and code = 3.
    // Then (3 << 6) | 0x29 = 0xE9. Leads from 0x80 to 0xBF and at or above 0xF8 stand alone.
    std::u16string wide;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p) {
        unsigned lead = *p;
        int extra = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (lead >= 0xF8) {
            extra = 0;
        }
        // The lead's payload mask shrinks with the sequence length: extra 1 gives 0x1F, extra 2
        // gives 0x0F, extra 3 gives 0x07.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        int taken = 0;
        // The terminating NUL fails the continuation test (0 & 0xC0 is not 0x80), so a truncated
        // sequence stops before reading past the end.
        while (taken < extra && (p[1 + taken] & 0xC0) == 0x80) {
            code = (code << 6) | (p[1 + taken] & 0x3F);
            ++taken;
        }
        // On a broken sequence or a value above 0x10FFFF, only the lead byte is kept as one unit.
        // The bytes after it are read again on their own.
        if (taken != extra || code > 0x10FFFF) {
            code = lead;
            taken = 0;
        }
        p += 1 + taken;
        // Code points above the BMP become a surrogate pair. For example, 0x1F600 gives 0xD83D
        // followed by 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            wide += static_cast<char16_t>(0xD800 + (code >> 10));
            wide += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            wide += static_cast<char16_t>(code);
        }
    }
    return wide;
}

}  // namespace

// Only a LocalEvent can carry a watch. Shared events and other objects give null.
std::shared_ptr<EventWatch> event_watch(HANDLE event, std::shared_ptr<EventWatch> (*make)()) {
    std::shared_ptr<KernelObject> object = handle_lookup(event);
    auto* local = dynamic_cast<LocalEvent*>(object.get());
    return local ? local->watch(make) : nullptr;
}

}  // namespace winapi_internal

using namespace winapi_internal;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name) {
    std::shared_ptr<KernelObject> event;
    bool existed = false;
    // An empty name counts as no name and makes a local event.
    if (name && name[0]) {
        NamedKind kind = manualReset ? NamedKind::manual_event : NamedKind::auto_event;
        bool signalled = initialState != FALSE;
        // The lambda captures the requested initial state. create_named_object supplies the kind
        // recorded for the name and whether this call created it.
        auto make = [signalled](NamedKind recorded, bool created, std::unique_ptr<NameHold> hold) {
            return make_shared_event(recorded, created, signalled, std::move(hold));
        };
        event = create_named_object(name, kind, make, &existed);
    } else {
        auto local = std::make_shared<LocalEvent>(manualReset != FALSE, initialState != FALSE);
        if (local->valid()) {
            event = std::move(local);
        } else {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        }
    }
    if (!event) {
        return nullptr;
    }
    // The last error is set here only when a handle came back. ERROR_ALREADY_EXISTS then tells the
    // caller the name was already in use.
    HANDLE handle = handle_insert(std::move(event));
    if (handle) {
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return handle;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    // A null name passes straight through as unnamed. An empty narrow name converts to an empty
    // wide one, which CreateEventW also treats as unnamed.
    if (!name) {
        return CreateEventW(attributes, manualReset, initialState, nullptr);
    }
    std::u16string wide = name_from_narrow(name);
    return CreateEventW(attributes, manualReset, initialState, wide.c_str());
}

HANDLE WINAPI OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    if (!name || !name[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The event is built from the recorded kind, so the kind requested below does not decide
    // whether an existing event resets manually.
    auto make = [](NamedKind recorded, bool created, std::unique_ptr<NameHold> hold) {
        return make_shared_event(recorded, created, false, std::move(hold));
    };
    std::shared_ptr<KernelObject> event = open_named_object(name, NamedKind::auto_event, make);
    return event ? handle_insert(std::move(event)) : nullptr;
}

// SetEvent and ResetEvent share change_event, so both fail the same way on a handle that is not an
// event.
BOOL WINAPI SetEvent(HANDLE event) {
    return change_event(event, true);
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return change_event(event, false);
}

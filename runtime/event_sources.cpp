/*
 * Waits for the event loop on Windows. Each EventSource is stored with a wait handle in two
 * parallel vectors that are kept at the same index, and wait_events blocks on all the handles plus
 * the thread's message queue. A signalled handle runs its source's action, after which tunnelled
 * sources are drained of their pending bytes. Queue wake-ups dispatch window messages until
 * WM_QUIT ends the loop. Each socket gets its own auto-reset event through WSAEventSelect, and
 * removing the socket puts it back in blocking mode.
 */
#include "runtime/event_sources.h"

#include "runtime/exception.h"
#include "runtime/log.h"

#include <algorithm>

namespace {

// Keys, mouse moves and buttons, posted messages, timers, paint, sent messages and hot keys.
const DWORD kWakeMask = QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
                        QS_SENDMESSAGE | QS_HOTKEY;

}  // namespace

// Only a non-null handle is closed, so a failed create leaves nothing to release.
Handle_p::~Handle_p() {
    if (_handle) {
        CloseHandle(_handle);
    }
}

// An auto-reset, initially unsignalled event: a wait that sees it signalled also resets it, so
// each trigger wakes the loop once.
Trigger_p::Trigger_p() : Handle_p(CreateEventW(NULL, FALSE, FALSE, NULL)) {
    if (!_handle) {
        THROW("create event failed");
    }
}

void EventSources::Trigger::trigger() {
    if (!SetEvent(_handle)) {
        THROW("set event failed");
    }
}

void EventSources::Trigger::reset() {
    if (!ResetEvent(_handle)) {
        THROW("set event failed");
    }
}

void EventSources_p::add_event(EventSource* source, HANDLE handle) {
    _events.push_back(source);
    _handles.push_back(handle);
}

// The index comes from the event vector before either erase, so the handle at the same position is
// erased with it. An unknown source throws, so removing a source twice throws.
void EventSources_p::remove_event(EventSource* source) {
    auto it = std::find(_events.begin(), _events.end(), source);
    if (it == _events.end()) {
        THROW("event not found");
    }
    _handles.erase(_handles.begin() + (it - _events.begin()));
    _events.erase(it);
}

bool EventSources_p::process_system_events() {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            LOG_INFO("recv msg WM_QUIT");
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

void EventSources::add_trigger(Trigger& trigger) {
    add_event(&trigger, trigger.get_handle());
}

void EventSources::remove_trigger(Trigger& trigger) {
    remove_event(&trigger);
}

void EventSources::add_handle(Handle& handle) {
    add_event(&handle, handle.get_handle());
}

void EventSources::remove_handle(Handle& handle) {
    remove_event(&handle);
}

void EventSources::add_socket(Socket& socket) {
    // Also auto-reset. WSAEventSelect puts the socket into non-blocking mode, which remove_socket
    // undoes.
    HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!event) {
        THROW("create event failed");
    }
    if (WSAEventSelect(socket.get_socket(), event, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR) {
        CloseHandle(event);
        THROW("event select failed");
    }
    socket._reading = true;
    add_event(&socket, event);
}

void EventSources::set_socket_reading(Socket& socket, bool reading) {
    if (socket._reading == reading) {
        return;
    }
    auto it = std::find(_events.begin(), _events.end(), &socket);
    if (it == _events.end()) {
        THROW("socket not found");
    }
    // Example: with reading false only FD_WRITE | FD_CLOSE is selected, so incoming data no longer
    // signals the event while writes and closes still do; the same event handle is reused.
    const LONG events = (reading ? FD_READ : 0) | FD_WRITE | FD_CLOSE;
    if (WSAEventSelect(socket.get_socket(), _handles[it - _events.begin()], events) == SOCKET_ERROR) {
        THROW("event select failed");
    }
    socket._reading = reading;
}

void EventSources::remove_socket(Socket& socket) {
    auto it = std::find(_events.begin(), _events.end(), &socket);
    if (it == _events.end()) {
        THROW("socket not found");
    }
    // The entry goes whatever the socket calls report: its owner is about to destroy the source, and a
    // failure must not leave the loop serving a dead object.
    size_t index = it - _events.begin();
    HANDLE event = _handles[index];
    _events.erase(it);
    _handles.erase(_handles.begin() + index);

    // The selection is cancelled first because blocking mode cannot be set while events are
    // selected, so blocking mode is tried only after a successful cancel.
    bool selected = WSAEventSelect(socket.get_socket(), NULL, 0) != SOCKET_ERROR;
    u_long non_blocking = 0;
    bool blocking = selected && ioctlsocket(socket.get_socket(), FIONBIO, &non_blocking) != SOCKET_ERROR;
    // The event is closed before either throw, so a failure does not leave it open.
    CloseHandle(event);
    if (!selected) {
        THROW("event select failed");
    }
    if (!blocking) {
        THROW("set blocking mode failed");
    }
}

bool EventSources::wait_events(uint32_t timeout_ms) {
    DWORD count = static_cast<DWORD>(_handles.size());
    // With flags 0, the queue wakes the wait only for messages that arrived since the queue was
    // last checked, which is why process_system_events empties the whole queue each time.
    DWORD wait_res = MsgWaitForMultipleObjectsEx(count, _handles.data(), timeout_ms, kWakeMask, 0);
    if (wait_res == WAIT_TIMEOUT) {
        return true;
    }
    if (wait_res == WAIT_FAILED) {
        THROW("MsgWaitForMultipleObjectsEx failed %d", static_cast<int>(GetLastError()));
    }
    // The index one past the handles stands for the message queue; false is returned only when
    // WM_QUIT was found.
    if (wait_res == WAIT_OBJECT_0 + count) {
        return process_system_events();
    }
    if (wait_res < WAIT_OBJECT_0 + count) {
        // When several handles are signalled the lowest index is reported, so one action runs per
        // call and the others are seen on later waits.
        _events[wait_res - WAIT_OBJECT_0]->action();
        drain_tunnelled();
        return true;
    }
    THROW("invalid event id:%d", static_cast<int>(wait_res));
}

void EventSources::drain_tunnelled() {
    // The count is fixed first so that sources added during the pass are not visited, and the size
    // check stops the loop when sources have been removed.
    size_t count = _events.size();
    for (size_t i = 0; i < count && i < _events.size(); i++) {
        EventSource* source = _events[i];
        if (!source->is_tunnelled()) {
            continue;
        }
        uint64_t pending = source->tunnel_pending_bytes();
        // Example: 300 bytes pending and 100 left after a call keeps the loop going with 100; if
        // the next call also leaves 100, the loop stops for lack of progress.
        while (pending > 0) {
            source->on_event();
            // on_event may have removed the source (its connection ended); it may be gone.
            if (i >= _events.size() || _events[i] != source) {
                break;
            }
            uint64_t left = source->tunnel_pending_bytes();
            // A call that read nothing would spin here forever.
            if (left >= pending) {
                break;
            }
            pending = left;
        }
    }
}

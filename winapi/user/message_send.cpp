// Posting and sending messages to windows, running sent messages on the receiving thread, window timers.
#include "user/message_queue.h"
#include "kernel/tick_clock.h"
#include "user/window_internal.h"
#include "user/window_remote.h"
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>

namespace winapi_internal {
namespace {

// Where a sender waits for the receiving thread's answer.
struct Reply {
    // Shared by the sender and the done callback; the shared_ptr capture keeps it alive even after
    // a sender has timed out and returned.
    std::mutex lock;
    bool done = false;       // guarded by lock
    bool delivered = false;  // guarded by lock
    LRESULT result = 0;      // guarded by lock
    EventFd signal;
};

// Only window messages from other threads count; tasks do not raise it.
thread_local int serving_sent = 0;  // depth of messages from other threads being run now (InSendMessage)

std::shared_ptr<SentMessage> make_sent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                       const std::shared_ptr<Reply>& reply) {
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wparam = wparam;
    sent->lparam = lparam;
    // The fields are written and signal set under lock, so a sender that sees done also sees the
    // result.
    sent->done = [reply](bool delivered, LRESULT result) {
        std::lock_guard<std::mutex> guard(reply->lock);
        reply->done = true;
        reply->delivered = delivered;
        reply->result = result;
        reply->signal.set();
    };
    return sent;
}

// Queues the message on the owner thread and waits for it. False with the last error set when it did not run.
bool send_across_threads(const std::shared_ptr<WindowRecord>& window, std::shared_ptr<SentMessage> sent,
                         const std::shared_ptr<Reply>& reply, UINT flags, uint64_t deadline,
                         LRESULT* result) {
    // A receiver counted as hung is refused before anything is queued.
    if ((flags & SMTO_ABORTIFHUNG) && window->queue->hung()) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    // The sender's own queue is created here, so it can serve incoming sends while it waits.
    // send() fails once the receiving thread has ended.
    if (!current_queue() || !window->queue->send(std::move(sent))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(reply->lock);
            if (reply->done) {
                if (!reply->delivered) {
                    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                    return false;
                }
                *result = reply->result;
                return true;
            }
        }
        // Without SMTO_BLOCK, messages sent to this thread are run while it waits, so two threads
        // sending to each other do not deadlock.
        if (!wait_serving(reply->signal.fd(), !(flags & SMTO_BLOCK), deadline)) {
            std::lock_guard<std::mutex> guard(reply->lock);
            // A reply may have arrived just at the deadline, so done is checked again. On a
            // timeout the message stays queued and may still run later.
            if (!reply->done) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
    }
}

bool send_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                  LRESULT* result) {
    *result = 0;
    // A handle that is not local goes to remote_send; values wider than 32 bits and HWND_BROADCAST
    // are refused.
    if (hwnd && !is_local_window(hwnd)) {
        if (reinterpret_cast<uintptr_t>(hwnd) > UINT32_MAX || hwnd == HWND_BROADCAST) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        return remote_send(hwnd, message, wparam, lparam, flags, timeout_ms, result);
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // A send to a window of the calling thread calls the procedure directly, with no queue.
    if (window->thread_id == GetCurrentThreadId()) {
        *result = call_window_procedure(hwnd, message, wparam, lparam);
        return true;
    }
    auto reply = std::make_shared<Reply>();
    if (!reply->signal.valid()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::shared_ptr<SentMessage> sent = make_sent(hwnd, message, wparam, lparam, reply);
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // A zero cbData with a null lpData is accepted; the copy is then empty and lpData stays
        // null.
        if (!copy || (copy->cbData && !copy->lpData)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
        sent->data.assign(bytes, bytes + copy->cbData);
        sent->copy = COPYDATASTRUCT{copy->dwData, copy->cbData, copy->cbData ? sent->data.data() : nullptr};
        sent->lparam = reinterpret_cast<LPARAM>(&sent->copy);
    }
    // Example: 1500 ms becomes now + 1,500,000,000 ns; INFINITE becomes UINT64_MAX, meaning no
    // deadline.
    uint64_t deadline =
        timeout_ms == INFINITE ? UINT64_MAX : monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
    return send_across_threads(window, std::move(sent), reply, flags, deadline, result);
}

}  // namespace

// True when fd becomes readable; false when the deadline passes or poll fails with anything but
// EINTR.
bool wait_serving(int fd, bool serve, uint64_t deadline_ns) {
    std::shared_ptr<MessageQueue> own = current_queue();
    for (;;) {
        if (serve && own && own->has_sent()) {
            own->run_sent();
        }
        // poll ignores a negative descriptor, so without serve only fd is watched.
        pollfd fds[2] = {{fd, POLLIN, 0}, {serve && own ? own->wake_fd() : -1, POLLIN, 0}};
        int wait_ms = -1;
        if (deadline_ns != UINT64_MAX) {
            uint64_t now = monotonic_ns();
            if (now >= deadline_ns) {
                return false;
            }
            // Rounded up to whole milliseconds and capped so it fits an int: 1.5 ms left gives
            // (1,500,000 + 999,999) / 1,000,000 = 2.
            wait_ms = static_cast<int>(std::min<uint64_t>((deadline_ns - now + 999999) / 1000000, 1000000));
        }
        int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && fds[0].revents) {
            return true;
        }
    }
}

// Tasks run without any window check. A window message whose window no longer belongs to this
// thread fails with delivered false.
void run_sent_message(SentMessage& sent) {
    if (sent.task) {
        sent.task();
        if (sent.done) {
            sent.done(true, 0);
        }
        return;
    }
    std::shared_ptr<WindowRecord> window = window_of_current_thread(sent.hwnd);
    if (!window) {
        if (sent.done) {
            sent.done(false, 0);
        }
        return;
    }
    ++serving_sent;
    LRESULT result = call_window_procedure(sent.hwnd, sent.message, sent.wparam, sent.lparam);
    --serving_sent;
    if (sent.done) {
        sent.done(true, result);
    }
}

// The procedure is read under window_lock, but the lock is not held while the procedure runs.
LRESULT call_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        return 0;
    }
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(window_lock());
        proc = window->proc;
    }
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// Runs work on the window's owner thread as a sent task and returns its value, or 0 if the task
// could not be sent. The result lives in a shared_ptr because the task can still run after a
// failed wait has returned.
LRESULT run_on_owner(const std::shared_ptr<WindowRecord>& window, std::function<LRESULT()> work) {
    if (window->thread_id == GetCurrentThreadId()) {
        return work();
    }
    auto reply = std::make_shared<Reply>();
    std::shared_ptr<SentMessage> sent = make_sent(window->hwnd, WM_NULL, 0, 0, reply);
    auto result = std::make_shared<LRESULT>(0);
    sent->task = [work, result] { *result = work(); };
    LRESULT ignored;
    if (!reply->signal.valid() ||
        !send_across_threads(window, std::move(sent), reply, 0, UINT64_MAX, &ignored)) {
        return 0;
    }
    return *result;
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_COPYDATA needs its data kept alive until it is handled, so it can only be sent.
    if (message == WM_COPYDATA) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    MSG msg{hwnd, message, wParam, lParam, GetTickCount(), POINT{0, 0}};
    // A null hwnd posts a thread message to the caller's own queue.
    if (!hwnd) {
        std::shared_ptr<MessageQueue> queue = current_queue();
        return queue && queue->post(msg) ? TRUE : FALSE;
    }
    if (hwnd == HWND_BROADCAST) {
        // Each top-level window gets a copy; a full queue is skipped and the call still succeeds.
        for (auto& window : top_level_windows()) {
            msg.hwnd = window->hwnd;
            window->queue->post(msg);
        }
        return TRUE;
    }
    if (!is_local_window(hwnd)) {
        if (reinterpret_cast<uintptr_t>(hwnd) > UINT32_MAX) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        return remote_post(hwnd, message, wParam, lParam) ? TRUE : FALSE;
    }
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return window->queue->post(msg) ? TRUE : FALSE;
}

LRESULT WINAPI SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result;
    // send_message sets result to 0 first, so a failed send returns 0.
    send_message(hwnd, message, wParam, lParam, SMTO_NORMAL, INFINITE, &result);
    return result;
}

LRESULT WINAPI SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                   UINT timeout, DWORD_PTR* result) {
    LRESULT value;
    bool ok = send_message(hwnd, message, wParam, lParam, flags, timeout, &value);
    if (result) {
        *result = ok ? static_cast<DWORD_PTR>(value) : 0;
    }
    return ok ? TRUE : FALSE;
}

BOOL WINAPI InSendMessage() {
    return serving_sent > 0 ? TRUE : FALSE;
}

UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    // Thread timers take their ids from one counter shared by every thread, and the id passed in
    // is ignored.
    static std::atomic<UINT_PTR> next_thread_timer{0x7FF0};
    std::shared_ptr<MessageQueue> queue;
    if (hwnd) {
        std::shared_ptr<WindowRecord> window = find_window(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Only the owner thread may set a window's timer.
        if (window->thread_id != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        queue = window->queue;
    } else {
        queue = current_queue();
        if (!queue) {
            return 0;
        }
        id = next_thread_timer++;
    }
    // The interval is clamped between USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM.
    elapse = std::max<UINT>(elapse, USER_TIMER_MINIMUM);
    elapse = std::min<UINT>(elapse, USER_TIMER_MAXIMUM);
    queue->set_timer(hwnd, id, elapse, proc);
    return hwnd ? (id ? id : 1) : id;
}

BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<MessageQueue> queue;
    // There is no owner check here: any thread may kill a window's timer. A thread timer is looked
    // up only in the caller's own queue.
    if (hwnd) {
        std::shared_ptr<WindowRecord> window = find_window(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = window->queue;
    } else {
        queue = current_queue();
    }
    return queue && queue->kill_timer(hwnd, id) ? TRUE : FALSE;
}

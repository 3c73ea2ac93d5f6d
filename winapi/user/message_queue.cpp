// Thread message queues: posting, sent-message lists, timers and paint, retrieving, dispatching, and
// MsgWaitForMultipleObjectsEx.
#include "user/dialog_internal.h"
#include "user/message_queue.h"

#include "kernel/thread_object.h"
#include "kernel/tick_clock.h"
#include "kernel/wait.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"

#include <algorithm>
#include <unordered_map>

namespace winapi_internal {
namespace {

constexpr DWORD posted_bits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
// A filtered look at the queue keeps QS_ALLPOSTMESSAGE but drops QS_POSTMESSAGE, so both bits are
// always set together when a message is posted.
constexpr uint64_t hung_after_ns = 5000000000u;
// A filter value of -1 as hwnd: only messages with a null hwnd pass, and take() then returns no
// WM_PAINT or WM_TIMER.
const HWND thread_messages_only = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// Maps thread ids to queues so that other threads can find a queue by id, as PostThreadMessageW
// does.
struct QueueRegistry {
    std::mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;  // by thread id; guarded by lock
};

QueueRegistry& registry() {
    // A function-local static is initialized once, even when several threads call this at the same
    // time.
    static QueueRegistry* instance = new QueueRegistry;  // never destroyed: detached threads may outlive main
    return *instance;
}

// Both bounds zero means no filter; otherwise the range includes both bounds, so min=max=5 passes
// only message 5, and min greater than max passes nothing.
bool in_range(UINT message, UINT filter_min, UINT filter_max) {
    return (filter_min == 0 && filter_max == 0) || (message >= filter_min && message <= filter_max);
}

// A null hwnd accepts any message, -1 accepts only thread messages, and any other handle accepts
// only that exact window's messages.
bool passes(const MSG& msg, HWND hwnd, UINT filter_min, UINT filter_max) {
    if (hwnd == thread_messages_only ? msg.hwnd != nullptr : hwnd && msg.hwnd != hwnd) {
        return false;
    }
    return in_range(msg.message, filter_min, filter_max);
}

// Gives the QS input bit that a posted message adds to the change bits: keys, mouse moves, and
// every other mouse message up to WM_MOUSELAST counted as a button; 0 for anything else.
DWORD input_bits(UINT message) {
    if (message >= WM_KEYFIRST && message <= WM_KEYLAST) {
        return QS_KEY;
    }
    if (message == WM_MOUSEMOVE) {
        return QS_MOUSEMOVE;
    }
    if (message > WM_MOUSEMOVE && message <= WM_MOUSELAST) {
        return QS_MOUSEBUTTON;
    }
    return 0;
}

MSG make_msg(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The time is stamped from GetTickCount and the point is left at zero.
    return MSG{hwnd, message, wparam, lparam, GetTickCount(), POINT{0, 0}};
}

// Per thread, these record the last message removed by GetMessageW or PeekMessageW with PM_REMOVE.
thread_local LONG last_message_time = 0;
thread_local LPARAM last_extra_info = 0;

}  // namespace

bool MessageQueue::post(const MSG& msg, LPARAM extra_info) {
    std::lock_guard<std::mutex> guard(lock_);
    // Mouse moves coalesce: with [A, MOVE(h1)] queued, a new MOVE(h1) overwrites the last entry,
    // while a MOVE(h2) is appended. An overwrite keeps the old note's timestamp, so hung() still
    // counts from the earlier move, and it is never refused by the quota.
    if (msg.message == WM_MOUSEMOVE && !posted_.empty() && posted_.back().message == WM_MOUSEMOVE &&
        posted_.back().hwnd == msg.hwnd) {
        posted_.back() = msg;
        posted_notes_.back().extra_info = extra_info;
    } else {
        // The quota is checked only when an entry is added.
        if (posted_.size() >= max_posted) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        posted_.push_back(msg);
        posted_notes_.push_back(PostedNote{monotonic_ns(), extra_info});
    }
    // Bits are set and wake_ is signalled while lock_ is held, so has_new_input, which clears
    // wake_ under the same lock, cannot miss this change.
    change_bits_ |= posted_bits | input_bits(msg.message);
    wake_.set();
    return true;
}

bool MessageQueue::post_first(const std::vector<MSG>& messages) {
    std::lock_guard<std::mutex> guard(lock_);
    // All or nothing: the whole batch is refused if it would go past max_posted.
    if (posted_.size() + messages.size() > max_posted) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    // They take the place of the oldest, so that a queue left unread still counts from its oldest message.
    const uint64_t stamp = posted_notes_.empty() ? monotonic_ns() : posted_notes_.front().ns;
    // Pushing from the back of the batch keeps its order: [c1, c2] becomes [c1, c2, older
    // messages...].
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        posted_.push_front(*it);
        posted_notes_.push_front(PostedNote{stamp, 0});
        change_bits_ |= posted_bits | input_bits(it->message);
    }
    // An empty batch changes nothing, so the owner is not woken.
    if (!messages.empty()) {
        wake_.set();
    }
    return true;
}

// The quit request is a flag, not an entry; a second call only replaces the exit code. The posted
// bits wake waiters that watch for posted messages.
void MessageQueue::post_quit(int exit_code) {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
    quit_code_ = exit_code;
    change_bits_ |= posted_bits;
    wake_.set();
}

bool MessageQueue::send(std::shared_ptr<SentMessage> sent) {
    std::lock_guard<std::mutex> guard(lock_);
    // closed_ is checked under the same lock that close() takes, so a message is either failed by
    // close() or refused here and never left unanswered.
    if (closed_) {
        return false;
    }
    // queued_ns is what hung() measures.
    sent->queued_ns = monotonic_ns();
    sent_.push_back(std::move(sent));
    change_bits_ |= QS_SENDMESSAGE;
    wake_.set();
    return true;
}

void MessageQueue::defer(const void* key, uint64_t when, std::function<void()> task) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it =
        std::find_if(deferred_.begin(), deferred_.end(), [&](const Deferred& d) { return d.key == key; });
    // With the same key, the task and time are replaced. A task that is already due has been moved
    // to sent_ and is no longer found here.
    if (it != deferred_.end()) {
        *it = Deferred{key, when, std::move(task)};
    } else {
        deferred_.push_back(Deferred{key, when, std::move(task)});
    }
    // The owner's wait takes its timeout from next_timer_due(), so it must wake to see the new
    // time.
    wake_.set();
}

// Caller holds lock_. Due tasks become SentMessage entries with no done callback; i is advanced
// only when nothing was erased, so the next entry is not skipped.
void MessageQueue::release_deferred_locked(uint64_t now) {
    for (size_t i = 0; i < deferred_.size();) {
        if (deferred_[i].when <= now) {
            auto sent = std::make_shared<SentMessage>();
            sent->task = std::move(deferred_[i].task);
            sent->queued_ns = now;
            sent_.push_back(std::move(sent));
            change_bits_ |= QS_SENDMESSAGE;
            deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

bool MessageQueue::run_sent() {
    bool ran = false;
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard<std::mutex> guard(lock_);
            release_deferred_locked(monotonic_ns());
            if (sent_.empty()) {
                return ran;
            }
            // One message is taken at a time and run after lock_ is released, so a procedure can
            // post or send to this same queue; the loop also picks up messages that arrive while
            // one is running.
            sent = std::move(sent_.front());
            sent_.pop_front();
        }
        run_sent_message(*sent);
        ran = true;
    }
}

bool MessageQueue::hung() const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t oldest = UINT64_MAX;
    if (!sent_.empty()) {
        // The front of each deque is its oldest entry, because post_first gives its entries the
        // stamp of the old front. Example: one message posted 6 s ago and never read gives 6e9 >
        // 5e9, so hung; an empty queue is never hung.
        oldest = sent_.front()->queued_ns;
    }
    if (!posted_notes_.empty()) {
        oldest = std::min(oldest, posted_notes_.front().ns);
    }
    return oldest != UINT64_MAX && monotonic_ns() - oldest > hung_after_ns;
}

bool MessageQueue::take(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT flags,
                        LPARAM* extra_info) {
    std::lock_guard<std::mutex> guard(lock_);
    if (extra_info) {
        *extra_info = 0;
    }
    // Looking at the queue marks its content as seen; only an unfiltered look clears QS_ALLPOSTMESSAGE.
    bool unfiltered = !hwnd && filter_min == 0 && filter_max == 0;
    // Example: bits QS_POSTMESSAGE|QS_ALLPOSTMESSAGE|QS_TIMER with a filtered look leave only
    // QS_ALLPOSTMESSAGE.
    change_bits_ &= unfiltered ? 0 : QS_ALLPOSTMESSAGE;
    // A message sent since the owner last served its sends is not seen by looking at posted messages: it
    // stays new, or the owner's next wait would sleep with it queued.
    if (!sent_.empty()) {
        change_bits_ |= QS_SENDMESSAGE;
    }

    // The high word of the flags holds the PM_QS_* kinds, which are QS bits shifted left by 16; 0
    // selects every kind.
    DWORD kinds = flags >> 16;
    if (kinds == 0 || (kinds & (posted_bits | QS_INPUT))) {
        // Oldest first: the first message that passes the filter is returned.
        for (size_t i = 0; i < posted_.size(); ++i) {
            if (passes(posted_[i], hwnd, filter_min, filter_max)) {
                *msg = posted_[i];
                if (extra_info) {
                    *extra_info = posted_notes_[i].extra_info;
                }
                if (flags & PM_REMOVE) {
                    // posted_ and posted_notes_ are erased at the same index so that each note
                    // stays paired with its message.
                    posted_.erase(posted_.begin() + static_cast<std::ptrdiff_t>(i));
                    posted_notes_.erase(posted_notes_.begin() + static_cast<std::ptrdiff_t>(i));
                }
                return true;
            }
        }
    }
    // WM_QUIT is not a queued entry: it comes when no posted message is left to return, whatever the filter.
    if (quit_) {
        *msg = make_msg(nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0);
        // A peek without PM_REMOVE leaves the quit request, so the next retrieval gets it again.
        if (flags & PM_REMOVE) {
            quit_ = false;
        }
        return true;
    }
    if (hwnd == thread_messages_only) {
        return false;
    }
    // WM_PAINT is synthesized from paint_ and never removed here: it comes back until validate()
    // drops the window's entry.
    if ((kinds == 0 || (kinds & QS_PAINT)) && in_range(WM_PAINT, filter_min, filter_max)) {
        for (const Paint& paint : paint_) {
            if (!hwnd || paint.hwnd == hwnd) {
                *msg = make_msg(paint.hwnd, WM_PAINT, 0, 0);
                return true;
            }
        }
    }
    if ((kinds == 0 || (kinds & QS_TIMER)) && in_range(WM_TIMER, filter_min, filter_max)) {
        uint64_t now = monotonic_ns();
        for (Timer& timer : timers_) {
            // Without PM_REMOVE, due_ns is left as it is, so the same timer is returned again.
            if (timer.due_ns <= now && (!hwnd || timer.hwnd == hwnd)) {
                *msg = make_msg(timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc));
                if (flags & PM_REMOVE) {
                    // Expirations missed meanwhile merge into this one.
                    timer.due_ns = now + timer.interval_ns;
                    // Example: with a 100 ms interval due at 1000 ms and taken at 1350 ms, the
                    // next due time is 1450 ms, and clearing reported lets that expiry set
                    // QS_TIMER again.
                    timer.reported = false;
                }
                return true;
            }
        }
    }
    return false;
}

void MessageQueue::set_timer(HWND hwnd, UINT_PTR id, UINT interval_ms, TIMERPROC proc) {
    // Widening before multiplying keeps a large millisecond count from overflowing 32 bits: 250 ms
    // becomes 250,000,000 ns.
    uint64_t interval = static_cast<uint64_t>(interval_ms) * 1000000u;
    std::lock_guard<std::mutex> guard(lock_);
    // A replaced timer starts counting again from now, with reported cleared.
    Timer fresh{hwnd, id, interval, monotonic_ns() + interval, proc, false};
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it != timers_.end()) {
        *it = fresh;
    } else {
        timers_.push_back(fresh);
    }
    // A waiting owner recomputes its wake-up time.
    wake_.set();
}

// No wake is needed: a waiter that wakes too early only finds nothing.
bool MessageQueue::kill_timer(HWND hwnd, UINT_PTR id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == timers_.end()) {
        return false;
    }
    timers_.erase(it);
    return true;
}

uint64_t MessageQueue::next_timer_due() const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t soonest = UINT64_MAX;
    for (const Timer& timer : timers_) {
        // A timer already reported is skipped; otherwise its due time, which is in the past, would
        // keep turning the owner's wait into a busy loop until take() removes it.
        if (!timer.reported) {
            soonest = std::min(soonest, timer.due_ns);
        }
    }
    for (const Deferred& deferred : deferred_) {
        soonest = std::min(soonest, deferred.when);
    }
    return soonest;
}

void MessageQueue::invalidate(HWND hwnd, const RECT& rect, bool erase) {
    // An empty or inverted rectangle adds nothing.
    if (rect.left >= rect.right || rect.top >= rect.bottom) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (Paint& paint : paint_) {
        if (paint.hwnd == hwnd) {
            // The regions are merged as a bounding box: (0,0,10,10) plus (20,5,30,15) gives
            // (0,0,30,15). Only a new entry sets QS_PAINT and wakes the owner.
            paint.rect.left = std::min(paint.rect.left, rect.left);
            paint.rect.top = std::min(paint.rect.top, rect.top);
            paint.rect.right = std::max(paint.rect.right, rect.right);
            paint.rect.bottom = std::max(paint.rect.bottom, rect.bottom);
            paint.erase = paint.erase || erase;
            return;
        }
    }
    paint_.push_back(Paint{hwnd, rect, erase});
    change_bits_ |= QS_PAINT;
    wake_.set();
}

void MessageQueue::validate(HWND hwnd, const RECT* rect) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(paint_.begin(), paint_.end(), [&](const Paint& p) { return p.hwnd == hwnd; });
    if (it == paint_.end()) {
        return;
    }
    // The region is one rectangle: validating part of it leaves it whole unless the part covers it.
    if (!rect || (rect->left <= it->rect.left && rect->top <= it->rect.top && rect->right >= it->rect.right &&
                  rect->bottom >= it->rect.bottom)) {
        // Example: with the region (0,0,30,15), validating (0,0,10,10) changes nothing, and
        // validating (0,0,40,20) removes it. No change bit is touched.
        paint_.erase(it);
    }
}

bool MessageQueue::update_rect(HWND hwnd, RECT* rect, bool* erase, bool take_erase) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Paint& paint : paint_) {
        if (paint.hwnd == hwnd) {
            if (rect) {
                *rect = paint.rect;
            }
            if (erase) {
                *erase = paint.erase;
            }
            // take_erase clears the erase flag after it has been read, so only the first caller
            // sees it set.
            if (take_erase) {
                paint.erase = false;
            }
            return true;
        }
    }
    return false;
}

void MessageQueue::forget_window(HWND hwnd) {
    std::vector<std::shared_ptr<SentMessage>> failed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Going backwards keeps the indices still to be visited valid after each erase.
        for (size_t i = posted_.size(); i-- > 0;) {
            if (posted_[i].hwnd == hwnd) {
                posted_.erase(posted_.begin() + static_cast<std::ptrdiff_t>(i));
                posted_notes_.erase(posted_notes_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        timers_.erase(
            std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
            timers_.end());
        paint_.erase(
            std::remove_if(paint_.begin(), paint_.end(), [&](const Paint& p) { return p.hwnd == hwnd; }),
            paint_.end());
        for (size_t i = sent_.size(); i-- > 0;) {
            // Deferred tasks stay even when their hwnd matches; only window messages fail.
            if (sent_[i]->hwnd == hwnd && !sent_[i]->task) {
                failed.push_back(std::move(sent_[i]));
                sent_.erase(sent_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Senders are told only after lock_ is released, so their callbacks do not run while the queue
    // is locked.
    for (auto& sent : failed) {
        if (sent->done) {
            sent->done(false, 0);
        }
    }
}

void MessageQueue::close() {
    std::deque<std::shared_ptr<SentMessage>> failed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        // The swap empties sent_ while lock_ is held; together with closed_, this makes every
        // later send() fail instead of queueing.
        failed.swap(sent_);
        deferred_.clear();
        posted_.clear();
        posted_notes_.clear();
        timers_.clear();
        paint_.clear();
    }
    for (auto& sent : failed) {
        if (sent->done) {
            sent->done(false, 0);
        }
    }
}

void MessageQueue::note_due_timers_locked(uint64_t now) {
    for (Timer& timer : timers_) {
        // Each expiry sets QS_TIMER only once; reported is cleared again only when take() removes
        // the timer message.
        if (!timer.reported && timer.due_ns <= now) {
            timer.reported = true;
            change_bits_ |= QS_TIMER;
        }
    }
}

bool MessageQueue::has_new_input(DWORD wake_mask, bool available_only) {
    std::lock_guard<std::mutex> guard(lock_);
    // wake_ is cleared before the bits are read, under lock_. Any change made after this sets
    // wake_ again, so the next poll does not sleep through it.
    wake_.clear();
    uint64_t now = monotonic_ns();
    note_due_timers_locked(now);
    release_deferred_locked(now);
    // available_only asks about what the queue holds now, through status_locked(). Otherwise it
    // asks about change bits not yet cleared by take().
    return ((available_only ? status_locked() : change_bits_) & wake_mask) != 0;
}

bool MessageQueue::has_sent() {
    std::lock_guard<std::mutex> guard(lock_);
    // Only wake_ is cleared; change_bits_ are left so the thread's next message wait still sees
    // them.
    wake_.clear();
    release_deferred_locked(monotonic_ns());
    return !sent_.empty();
}

// Built from the queue's content alone: due timers count whether or not they were reported, and a
// pending quit counts as posted.
DWORD MessageQueue::status_locked() const {
    DWORD status = 0;
    for (const MSG& msg : posted_) {
        status |= posted_bits | input_bits(msg.message);
    }
    if (quit_) {
        status |= posted_bits;
    }
    if (!sent_.empty()) {
        status |= QS_SENDMESSAGE;
    }
    if (!paint_.empty()) {
        status |= QS_PAINT;
    }
    uint64_t now = monotonic_ns();
    for (const Timer& timer : timers_) {
        if (timer.due_ns <= now) {
            status |= QS_TIMER;
        }
    }
    return status;
}

std::shared_ptr<MessageQueue> current_queue() {
    std::shared_ptr<ThreadObject> self = current_thread();
    // Created on first use; a thread that has ended gets no queue and ERROR_INVALID_THREAD_ID.
    if (!self->message_queue && !self->ended()) {
        auto queue = std::make_shared<MessageQueue>(self->id());
        // valid() is false when the wake descriptor could not be made.
        if (!queue->valid()) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        QueueRegistry& reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        reg.queues[self->id()] = queue;
        self->message_queue = std::move(queue);
    }
    if (!self->message_queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
    }
    return self->message_queue;
}

// The returned shared_ptr keeps the queue alive while the caller uses it, even if the thread ends
// meanwhile.
std::shared_ptr<MessageQueue> find_queue(DWORD thread_id) {
    QueueRegistry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.queues.find(thread_id);
    return it == reg.queues.end() ? nullptr : it->second;
}

void end_thread_queue(ThreadObject& thread) {
    if (!thread.message_queue) {
        return;
    }
    QueueRegistry& reg = registry();
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        auto it = reg.queues.find(thread.id());
        // The entry is erased only when it still points at this queue, so another queue registered
        // under the same id is left in place.
        if (it != reg.queues.end() && it->second == thread.message_queue) {
            reg.queues.erase(it);
        }
    }
    // Order: unregister first so no new finds succeed, then drop the thread's windows, then
    // close() to fail the remaining senders.
    forget_thread_windows(thread.id());
    thread.message_queue->close();
    thread.message_queue.reset();
}

}  // namespace winapi_internal

using namespace winapi_internal;

namespace {

// Sent messages first, and on the GUI thread whatever the X server sent, before the queue is looked at.
void serve_before_retrieval(MessageQueue& queue) {
    // X events are turned into queue input before the queue is read.
    if (x11_is_gui_thread()) {
        x11_pump_events();
    }
    queue.run_sent();
}

void note_retrieved(const MSG& msg, LPARAM extra_info) {
    // Read back by GetMessageTime and GetMessageExtraInfo.
    last_message_time = static_cast<LONG>(msg.time);
    last_extra_info = extra_info;
    note_retrieved_key(msg);
}

}  // namespace

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only threads that already have a queue can receive; the message has a null hwnd.
    std::shared_ptr<MessageQueue> queue = find_queue(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return queue->post(make_msg(nullptr, message, wParam, lParam)) ? TRUE : FALSE;
}

void WINAPI PostQuitMessage(int exitCode) {
    // A thread without a queue gets one here.
    if (std::shared_ptr<MessageQueue> queue = current_queue()) {
        queue->post_quit(exitCode);
    }
}

BOOL WINAPI PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    std::shared_ptr<MessageQueue> queue = current_queue();
    if (!msg || !queue) {
        return FALSE;
    }
    // Sent messages are run before every peek, even one that finds no posted message.
    serve_before_retrieval(*queue);
    LPARAM extra_info = 0;
    if (!queue->take(msg, hwnd, filterMin, filterMax, removeFlags, &extra_info)) {
        return FALSE;
    }
    // Only a removing peek updates the last message time and extra info.
    if (removeFlags & PM_REMOVE) {
        note_retrieved(*msg, extra_info);
    }
    return TRUE;
}

BOOL WINAPI GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    std::shared_ptr<MessageQueue> queue = current_queue();
    // The BOOL is used as three values: -1 on error, 0 for WM_QUIT, 1 otherwise.
    if (!msg || !queue) {
        if (!msg) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return -1;
    }
    // The -1 filter for thread messages is not a window, so it is exempt from the IsWindow check.
    if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) && !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // Waits only for input that has arrived since the last look, so messages that do not pass the
    // filter do not wake this loop again after take() has seen them.
    QueueWait arrival{queue.get(), QS_ALLINPUT, false};
    LPARAM extra_info = 0;
    for (;;) {
        serve_before_retrieval(*queue);
        if (queue->take(msg, hwnd, filterMin, filterMax, PM_REMOVE, &extra_info)) {
            break;
        }
        // With INFINITE, only WAIT_FAILED ends the loop.
        if (wait_for_objects(0, nullptr, INFINITE, false, &arrival) == WAIT_FAILED) {
            return -1;
        }
    }
    note_retrieved(*msg, extra_info);
    return msg->message == WM_QUIT ? 0 : 1;
}

BOOL WINAPI WaitMessage() {
    std::shared_ptr<MessageQueue> queue = current_queue();
    if (!queue) {
        return FALSE;
    }
    QueueWait arrival{queue.get(), QS_ALLINPUT, false};
    // Returns on new input of any kind, including input already queued but not yet seen.
    return wait_for_objects(0, nullptr, INFINITE, false, &arrival) == WAIT_FAILED ? FALSE : TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
    if (!msg) {
        return 0;
    }
    // A timer that has a TIMERPROC in lParam calls it directly, with GetTickCount as the time, and
    // never reaches the window procedure.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    // Thread messages (hwnd NULL) have no window procedure to go to.
    if (!msg->hwnd) {
        return 0;
    }
    // Only windows owned by the calling thread are dispatched.
    if (!window_of_current_thread(msg->hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if ((msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST) || msg->message == WM_MOUSELEAVE ||
        (msg->message >= WM_NCMOUSEMOVE && msg->message <= WM_NCLBUTTONDBLCLK)) {
        // Mouse messages, client and non-client, are also passed to tooltip_relay before the
        // window procedure.
        tooltip_relay(*msg);
    }
    return call_window_procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LONG WINAPI GetMessageTime() {
    return last_message_time;
}

LPARAM WINAPI GetMessageExtraInfo() {
    return last_extra_info;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                         DWORD wakeMask, DWORD flags) {
    // One wait slot is kept for the queue: with MAXIMUM_WAIT_OBJECTS at 64, at most 63 handles are
    // allowed.
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (flags & MWMO_WAITALL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::shared_ptr<MessageQueue> queue = current_queue();
    if (!queue) {
        return WAIT_FAILED;
    }
    // MWMO_INPUTAVAILABLE makes the wait count input already in the queue, not only input that is
    // new.
    QueueWait input{queue.get(), wakeMask, (flags & MWMO_INPUTAVAILABLE) != 0};
    return wait_for_objects(count, handles, milliseconds, (flags & MWMO_ALERTABLE) != 0, &input);
}

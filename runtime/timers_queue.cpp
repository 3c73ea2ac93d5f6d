#include "runtime/timers_queue.h"

#include <algorithm>
#include <functional>

bool TimersQueue::Earlier::operator()(const Timer* a, const Timer* b) const {
    if (a->_expiration != b->_expiration) {
        return a->_expiration < b->_expiration;
    }
    return std::less<const Timer*>()(a, b);
}

TimersQueue::TimersQueue(AbstractProcessLoop& owner) : _owner(owner) {}

TimersQueue::~TimersQueue() {
    for (Timer* timer : _armed_timers) {
        timer->_armed = false;
        timer->unref();
    }
}

bool TimersQueue::take_out(Timer* timer) {
    if (!timer->_armed) {
        return false;
    }
    _armed_timers.erase(timer);
    timer->_armed = false;
    return true;
}

void TimersQueue::arm_timer(Timer* timer, uint32_t interval_ms) {
    Lock lock(_mutex);
    // An armed timer keeps the set's reference it has.
    if (!take_out(timer)) {
        timer->ref();
    }
    // An interval of 0 would put the timer back as due in the same pass, forever.
    timer->_interval = std::max<uint32_t>(interval_ms, 1);
    timer->_expiration = GetTickCount64();
    timer->advance_expiration();
    timer->_armed = true;
    _armed_timers.insert(timer);
}

void TimersQueue::disarm_timer(Timer* timer) {
    int references = 0;  // dropped once the lock is let go
    {
        Lock lock(_mutex);
        if (take_out(timer)) {
            references++;  // the set's
        }
        if (timer->_running && timer->_running_thread != GetCurrentThreadId()) {
            // The response holds a reference of its own until its end; this one keeps the timer for the look
            // after the wake-up.
            timer->ref();
            references++;
            _response_ended.wait(lock, [timer] { return timer->_running == 0; });
        }
    }
    // Without the lock: the last reference's destructor may take other locks or arm timers.
    while (references-- > 0) {
        timer->unref();
    }
}

uint32_t TimersQueue::time_to_next_due() {
    Lock lock(_mutex);
    if (_armed_timers.empty()) {
        return INFINITE;
    }
    uint64_t now = GetTickCount64();
    uint64_t expiration = (*_armed_timers.begin())->_expiration;
    if (expiration <= now) {
        return 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(expiration - now, INFINITE - 1));
}

void TimersQueue::run_due_timers() {
    const uint64_t now = GetTickCount64();
    const DWORD thread = GetCurrentThreadId();
    for (;;) {
        Timer* timer;
        {
            Lock lock(_mutex);
            if (_armed_timers.empty()) {
                return;
            }
            timer = *_armed_timers.begin();
            if (now < timer->_expiration) {
                return;
            }
            _armed_timers.erase(_armed_timers.begin());
            timer->reschedule(now);
            _armed_timers.insert(timer);
            // Kept alive through a response that disarms its own timer, or another thread's disarm.
            timer->ref();
            timer->_running++;
            timer->_running_thread = thread;
        }
        // Also when the response throws: the exception leaves the loop, the count and reference must not.
        struct Running {
            TimersQueue& queue;
            Timer* timer;
            ~Running() {
                {
                    Lock lock(queue._mutex);
                    if (--timer->_running == 0) {
                        queue._response_ended.notify_all();
                    }
                }
                timer->unref();
            }
        } running{*this, timer};
        timer->response(_owner);
    }
}

// The armed timers of one loop, soonest first.
#pragma once

#include "runtime/threads.h"
#include "runtime/timer.h"

#include <cstdint>
#include <set>

class TimersQueue {
public:
    explicit TimersQueue(AbstractProcessLoop& owner);
    // Disarms every timer still armed.
    ~TimersQueue();

    TimersQueue(const TimersQueue&) = delete;
    TimersQueue& operator=(const TimersQueue&) = delete;

    // Any thread. Arming an armed timer restarts it from now. A timer is armed on at most one queue. Neither
    // waits for the responses of a pass under way: the lock guards the set only, so a thread may arm a timer
    // while it holds a lock that a response takes.
    void arm_timer(Timer* timer, uint32_t interval_ms);
    // The timer does not run again. Called on another thread than the one running the responses, it returns
    // only once a response of this timer under way has ended, so that what the caller frees after it is no
    // longer in use (the thread running the response, or the response itself, does not wait for itself).
    void disarm_timer(Timer* timer);

    // Milliseconds until the soonest timer is due: INFINITE when none is armed, 0 when one is due, otherwise
    // a finite time-out below INFINITE.
    uint32_t time_to_next_due();

    // Loop thread (or the main loop's stand-in while a window's modal loop blocks it, on the same thread).
    // Runs each timer due at the pass's start once, soonest first; the lock is let go while a response
    // runs, and the next timer is taken from the set afterwards, so a timer that a response disarmed does
    // not run and one it re-armed waits its new interval.
    void run_due_timers();

private:
    struct Earlier {
        bool operator()(const Timer* a, const Timer* b) const;
    };

    // _mutex held. Removes the timer from the set; true when it was armed (the caller then owns the set's
    // reference).
    bool take_out(Timer* timer);

    std::set<Timer*, Earlier> _armed_timers;  // guarded by _mutex, each holding one reference
    RecurciveMutex _mutex;
    Condition _response_ended;  // with _mutex: a timer's response count went down to 0
    AbstractProcessLoop& _owner;
};

// Waiting in a test for what another thread, another process or the X server does. Every wait is bounded by
// time from a steady clock, never by a count of turns: a turn may end early (a message or an event wakes it,
// a look that nudges the peer wakes the next turn at once), and on a loaded machine a counted budget shrinks
// to a fraction of what it meant. The time is only the way out: the wait ends as soon as done() holds.
#pragma once

#include "winapi/winuser.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

// The turn of a wait for another thread or process: a short sleep.
inline void sleep_turn() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Serves the calling thread's messages (sent ones included), keys translated into characters first when
// asked, as the program's own loops do: waits at most 10 ms for one to come, then serves what came for at
// most 10 ms more, so that messages without end (a hook that keeps making keys) still end the turn.
inline void serve_messages(bool translate) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    MSG msg;
    while (std::chrono::steady_clock::now() < end && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (translate) {
            TranslateMessage(&msg);
        }
        DispatchMessageW(&msg);
    }
}

// The turns of a wait on a thread that owns windows.
inline void pump_turn() {
    serve_messages(false);
}
inline void translating_pump_turn() {
    serve_messages(true);
}

// Looks at done() first and after each turn until it holds or timeout_ms have passed since the call; done()'s
// last value (looked at once more after the turn in which the time ran out).
template <typename Done, typename Turn>
bool wait_until(uint32_t timeout_ms, Done&& done, Turn&& turn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        turn();
    }
    return true;
}

template <typename Done>
bool wait_until(uint32_t timeout_ms, Done&& done) {
    return wait_until(timeout_ms, done, sleep_turn);
}

// The same on a thread that owns windows, its messages served meanwhile.
template <typename Done>
bool pump_until(uint32_t timeout_ms, Done&& done) {
    return wait_until(timeout_ms, done, pump_turn);
}

// For an action a wait repeats now and then while it looks at every turn (a click the window manager may not
// have been ready for): true at the first call, then at the first call once period_ms have passed since the
// last true.
class OncePerPeriod {
public:
    explicit OncePerPeriod(uint32_t period_ms) : period_(period_ms) {}
    bool operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (started_ && now - last_ < period_) {
            return false;
        }
        started_ = true;
        last_ = now;
        return true;
    }

private:
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point last_;
    bool started_ = false;
};

}  // namespace test_support

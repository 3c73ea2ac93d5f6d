#pragma once

// The pace of a log line about something that may change very often, or happen again and again very fast (a
// link's quality, a peer that starts its stream anew in a loop): the line goes at its level only when the
// state it reports differs from that of the last such line, and no sooner than a period after that line;
// every other time the caller logs at the debug level, if at all. Zeroed, it has logged nothing yet, so it
// may live in a record made with calloc.
#include <cstdint>

struct LogPace {
    bool logged;
    uint32_t state;  // of the last line
    uint64_t at_ms;  // when it went

    // Whether the line about `new_state` goes now (now_ms of a steady clock); remembered when it does. One
    // caller at a time.
    bool due(uint32_t new_state, uint64_t now_ms, uint64_t period_ms) {
        if (logged && (new_state == state || now_ms - at_ms < period_ms)) {
            return false;
        }
        logged = true;
        state = new_state;
        at_ms = now_ms;
        return true;
    }
};

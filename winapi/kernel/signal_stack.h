// The alternate signal stack of a thread: what a fatal signal's handler runs on, so that a thread whose own
// stack overflowed still reaches the process's crash filter. Every thread this layer starts gets one
// before its first instruction of the caller's code; other threads ask for one with SetThreadStackGuarantee.
#pragma once

#include <cstddef>
#include <thread>
#include <utility>

namespace winapi_internal {

// What the layer's own threads get: room for the crash filter's record (a stack walk, a line of the module
// list) with a margin.
constexpr size_t DEFAULT_SIGNAL_STACK = 64 * 1024;

// Gives the calling thread an alternate signal stack of at least size bytes, keeping one that is already as
// large (another library's or an earlier call's); previous receives the size it had (0: none). Size 0 only
// reads it. False when no stack could be made or the thread runs on its alternate stack just now. The
// stack is given back when the thread ends.
bool reserve_signal_stack(size_t size, size_t* previous = nullptr);

// A std::thread whose function runs with the default alternate signal stack: the layer's own threads, and
// the program's std::threads too (its other threads take SetThreadStackGuarantee).
template <typename Function>
std::thread start_layer_thread(Function&& function) {
    return std::thread([function = std::forward<Function>(function)]() mutable {
        reserve_signal_stack(DEFAULT_SIGNAL_STACK);
        function();
    });
}

}  // namespace winapi_internal

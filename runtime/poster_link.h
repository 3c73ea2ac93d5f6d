// An object that posts events referring to itself to another thread's loop hands each event a shared link to
// itself and cuts the link when it goes: an event that runs after the cut does nothing, and the cut waits for
// a response already running. The lock is recursive, so a response that ends its own target does not block.
#pragma once

#include <memory>

#include "runtime/threads.h"

template <class T>
class PosterLink {
public:
    explicit PosterLink(T& target) : _target(&target) {}
    PosterLink(const PosterLink&) = delete;
    PosterLink& operator=(const PosterLink&) = delete;

    static std::shared_ptr<PosterLink> make(T& target) { return std::make_shared<PosterLink>(target); }

    // Runs f(target) unless the link was cut.
    template <class F>
    void run(F&& f) {
        Lock lock(_lock);
        if (_target) {
            f(*_target);
        }
    }

    void cut() {
        Lock lock(_lock);
        _target = nullptr;
    }

private:
    RecurciveMutex _lock;
    T* _target;
};

#pragma once

#include <cstdint>
#include <functional>
#include <pthread.h>
#include <thread>
#include <utility>

class Mutex {
public:
    enum { NORMAL = 0, RECURSIVE = 1 };

    explicit Mutex(int type = Mutex::NORMAL);
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    pthread_mutex_t* get() { return &_mutex; }

private:
    pthread_mutex_t _mutex;
};

// A mutex its holder may take again; released after as many unlocks as locks.
class RecurciveMutex : public Mutex {
public:
    RecurciveMutex() : Mutex(Mutex::RECURSIVE) {}
};

// Scoped holder of a Mutex. is_locked() is true exactly while this Lock holds the mutex.
class Lock {
public:
    enum Defer { DEFER };

    explicit Lock(Mutex& mutex);  // blocks until the mutex is held
    Lock(Mutex& mutex, Defer);    // starts without the mutex
    ~Lock();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock();
    void unlock();
    bool try_lock();
    // Waits at most 10 ms for the mutex; on time-out is_locked() stays false and nothing is thrown.
    void timed_lock();
    bool is_locked() const { return _locked; }

private:
    friend class Condition;

    bool _locked;
    Mutex& _mutex;
};

class Condition {
public:
    Condition();
    ~Condition();

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // The Lock must hold the mutex guarding the state this condition signals. Wake-ups may be spurious:
    // callers re-test their predicate in a loop.
    void wait(Lock& lock);
    // Waits at most the given time, measured on the monotonic clock. False when the time ran out.
    bool timed_wait(Lock& lock, uint64_t nanoseconds);
    // Waits until ready() holds (tested with the lock held, before the first wait too).
    void wait(Lock& lock, const std::function<bool()>& ready);
    // Waits until ready() holds or the given time has run out in all, on the monotonic clock; ready()'s
    // value at the end.
    bool wait_for(Lock& lock, uint64_t nanoseconds, const std::function<bool()>& ready);
    void notify_one();
    void notify_all();

private:
    pthread_cond_t _condition;
};

// Gives the calling thread the stack the crash filter runs on when the thread's own stack has overflowed
// (SetThreadStackGuarantee). Every thread of the program has it: Thread gives it to the threads it starts,
// and the Windows layer to its own (CreateThread, timer queues) and to every std::thread started with
// winapi_internal::start_layer_thread (winapi/kernel/signal_stack.h).
void reserve_crash_stack();

class Thread {
public:
    typedef void* (*start_proc_t)(void*);

    // The thread starts at once, with the crash filter's stack.
    Thread(start_proc_t start, void* arg);
    // A thread never joined is detached here, so its resources are not lost.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void join();

private:
    struct Start {
        start_proc_t start;
        void* arg;
    };
    static void* run(void* start);

    pthread_t _thread;
    bool _joinable;
};

// Holds the locks of two drawables for a copy from src into dest. Takes dest, then src by try-lock or
// a 10 ms timed lock; when both fail it releases dest, waits for src holding nothing and tries dest, and
// when dest is busy then, releases src and starts again from dest. It never blocks on one lock beyond
// the 10 ms while holding the other, so copies in opposite directions cannot deadlock, and while the
// source stays busy the destination is free for others. A copy within one drawable (the same mutex
// twice) takes it once.
class LockPair {
public:
    LockPair(Mutex& dest, Mutex& src);

    LockPair(const LockPair&) = delete;
    LockPair& operator=(const LockPair&) = delete;

private:
    Lock _dest;
    Lock _src;
};

// Where a measurement puts a server and the client on a loaded machine: both on the same cores, or each on
// a core of its own, with a spinning thread on every core used so that each wake-up has to wait for the
// scheduler as on a busy machine. Threads and processes take the mask of the thread that creates them, so a
// side is placed by pinning the creating thread (PinnedScope) while it starts that side.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cpu_placement {

struct Placement {
    std::string name;
    std::vector<int> server;  // cores of the server's side
    std::vector<int> client;  // cores of the client's side
    std::vector<int> busy;    // one spinning thread on each
};

inline std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set)) {
                cores.push_back(cpu);
            }
        }
    }
    return cores;
}

// "shared": both sides on the first two allowed cores; "separate": the server on the first, the client on the
// second. Empty when fewer than two cores are allowed.
inline std::vector<Placement> busy_placements() {
    std::vector<int> cores = allowed_cores();
    if (cores.size() < 2) {
        return {};
    }
    std::vector<int> two = {cores[0], cores[1]};
    return {{"shared busy cores", two, two, two}, {"separate busy cores", {cores[0]}, {cores[1]}, two}};
}

inline bool pin_thread(pthread_t thread, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cores) {
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// The calling thread on the cores for the scope; its earlier mask again at the end.
class PinnedScope {
public:
    explicit PinnedScope(const std::vector<int>& cores) {
        CPU_ZERO(&_before);
        _saved = pthread_getaffinity_np(pthread_self(), sizeof _before, &_before) == 0;
        pin_thread(pthread_self(), cores);
    }
    ~PinnedScope() {
        if (_saved) {
            pthread_setaffinity_np(pthread_self(), sizeof _before, &_before);
        }
    }
    PinnedScope(const PinnedScope&) = delete;
    PinnedScope& operator=(const PinnedScope&) = delete;

private:
    cpu_set_t _before;
    bool _saved = false;
};

const char kBusyName[] = "ktw-busy";

// A spinning thread on each core until the object goes.
class BusyCores {
public:
    explicit BusyCores(const std::vector<int>& cores) {
        for (int cpu : cores) {
            _threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), kBusyName);
                while (!_stop.load(std::memory_order_relaxed)) {
                }
            });
            pin_thread(_threads.back().native_handle(), {cpu});
        }
    }
    ~BusyCores() {
        _stop = true;
        for (std::thread& thread : _threads) {
            thread.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

// The times the process's threads gave up their core to wait (voluntary context switches), over all its
// threads but the spinning ones and the one given (a benchmark's own thread); 0 when it cannot be read.
inline uint64_t thread_switches(pid_t pid, pid_t except = 0) {
    namespace fs = std::filesystem;
    uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && it != end; it.increment(error)) {
        if (except != 0 && it->path().filename() == std::to_string(except)) {
            continue;
        }
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (name == kBusyName) {
            continue;
        }
        std::ifstream status(it->path() / "status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, key.size(), key) == 0) {
                total += std::stoull(line.substr(key.size()));
            }
        }
    }
    return total;
}

}  // namespace cpu_placement

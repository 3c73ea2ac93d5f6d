// Where a measurement puts a server and the client on a loaded machine: both on the same cores, or each on
// a core of its own, with a spinning process on every core used so that each wake-up has to wait for the
// scheduler as on a busy machine. Threads and processes take the mask of the thread that creates them, so a
// side is placed by pinning the creating thread (PinnedScope) while it starts that side.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include <string>
#include <vector>

namespace cpu_placement {

struct Placement {
    std::string name;
    std::vector<int> server;  // cores of the server's side
    std::vector<int> client;  // cores of the client's side
    std::vector<int> busy;    // one spinning process on each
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

// Both sides left where the machine puts them, no cores kept busy.
inline Placement unplaced() {
    return {"as the machine gives", {}, {}, {}};
}

inline bool pin_thread(pthread_t thread, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cores) {
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// The calling thread on the cores for the scope; its earlier mask again at the end. No cores: the thread
// stays where it is.
class PinnedScope {
public:
    explicit PinnedScope(const std::vector<int>& cores) {
        CPU_ZERO(&_before);
        if (cores.empty()) {
            return;
        }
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

// A spinning process on each core until the object goes, in the measuring process's session. Where the
// kernel groups a session's threads and shares a core between the groups first (autogroups), a spinner in a
// session of its own would take as large a share of its core as the whole test suite beside it, and starve
// every test that runs at the same time (under the sanitizer a session started beside it may take tens of
// seconds to get going). In the measuring session it weighs on the client it starts as one process among the
// suite's; a server in a session of its own (QEMU daemonized) meets it less, so the figures measured beside
// it favour the server somewhat.
class BusyCores {
public:
    explicit BusyCores(const std::vector<int>& cores) {
        const pid_t parent = getpid();
        for (int cpu : cores) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pid_t child = fork();
            if (child == 0) {
                // Only calls a forked child of a threaded process may make. It goes with the thread that made
                // the object, should that end without the destructor.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) {
                    _exit(0);
                }
                sched_setaffinity(0, sizeof one, &one);
                prctl(PR_SET_NAME, kBusyName);
                volatile unsigned spins = 0;  // a loop with an effect, which no compiler may drop
                for (;;) {
                    spins = spins + 1;
                }
            }
            if (child > 0) {
                sched_setaffinity(child, sizeof one, &one);  // on its core once the constructor returns
                _children.push_back(child);
            }
        }
    }
    ~BusyCores() {
        for (pid_t child : _children) {
            kill(child, SIGKILL);
        }
        for (pid_t child : _children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> _children;
};

}  // namespace cpu_placement

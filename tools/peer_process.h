// A peer program of a test (a server, an X server, a window manager, the program under test) started as a
// child that goes with the test however the test ends: the kernel kills it when the thread that started it
// ends, so a test that fails, or that the suite's time-out kills (SIGKILL: no destructor runs), leaves no
// peer behind. Start a peer from a thread that lives as long as the peer should (the test's own thread), and
// keep it a child: a peer that daemonizes itself leaves this hold.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace peer_process {

struct Options {
    // Variables set for the child only, over the test's environment (a later one over an earlier one).
    std::vector<std::pair<std::string, std::string>> environment;
    // Descriptors that become the child's standard input, output and error; -1 leaves the test's.
    int input = -1;
    int output = -1;
    int error = -1;
    // In a session of its own. Where the kernel shares the processor among sessions first (autogroups), a
    // program there takes a whole session's share instead of a part of the test suite's.
    bool own_session = false;
};

// Waits until the child said it asked to be killed with the starting thread, or ended (the pipe's end), 30 s
// at most: a wait on a peer has its deadline, generous for a loaded machine.
inline void wait_asked(int asked) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{asked, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::max<int64_t>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled > 0) {
            char said;
            while (::read(asked, &said, 1) < 0 && errno == EINTR) {
            }
        }
        return;
    }
}

// Starts the program argv[0] (a path, or a name looked up along PATH) with the arguments. The child's
// process id, or -1 when there is none; a program that cannot be run ends the child with 127.
inline pid_t start(const std::vector<std::string>& argv, const Options& options = {}) {
    if (argv.empty()) {
        return -1;
    }
    // Everything the child needs is made before the fork: a child of a threaded process may only make calls
    // that take no lock until it runs the program.
    std::vector<std::string> variables;
    for (char** variable = environ; variable && *variable; ++variable) {
        variables.push_back(*variable);
    }
    for (const auto& variable : options.environment) {
        const std::string prefix = variable.first + "=";
        std::vector<std::string> kept;
        for (std::string& existing : variables) {
            if (existing.compare(0, prefix.size(), prefix) != 0) {
                kept.push_back(std::move(existing));
            }
        }
        kept.push_back(prefix + variable.second);
        variables = std::move(kept);
    }
    std::vector<char*> environment;
    for (std::string& variable : variables) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);

    // The child tells through the pipe that it asked to be killed with the starting thread; the thread waits
    // for that, so that it cannot end before.
    int asked[2];
    if (::pipe2(asked, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(asked[1]);
        if (pid > 0) {
            wait_asked(asked[0]);
        }
        ::close(asked[0]);
        return pid < 0 ? -1 : pid;
    }
    // The child: killed when the starting thread ends. The whole process may have been killed before this
    // line: the child then has another parent, and ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);
    }
    const char said = 1;
    if (::write(asked[1], &said, 1) != 1) {
        ::_exit(127);
    }
    if (options.own_session) {
        ::setsid();
    }
    const int streams[] = {options.input, options.output, options.error};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
            ::_exit(127);
        }
    }
    ::execvpe(arguments[0], arguments.data(), environment.data());
    ::_exit(127);
}

// Whether the child has ended: reaped then, with its wait status in *status when asked.
inline bool ended(pid_t pid, int* status = nullptr) {
    int got = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &got, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid && status) {
        *status = got;
    }
    return reaped == pid || (reaped < 0 && errno == ECHILD);
}

// Waits up to timeout_ms for the child to end (reaped then); false while it still runs.
inline bool wait_ended(pid_t pid, uint32_t timeout_ms, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended(pid, status)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends the child: asks it with SIGTERM, then kills it when it has not ended within grace_ms; reaped either
// way.
inline void stop(pid_t pid, uint32_t grace_ms) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    if (!wait_ended(pid, grace_ms)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace peer_process

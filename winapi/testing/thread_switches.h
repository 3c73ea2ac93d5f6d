// How often threads gave up their core to wait (voluntary context switches), read from /proc: the measure of
// thread hand-overs in the tests and benchmarks of the layer and of the program.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>

namespace test_support {

inline pid_t this_thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Over all threads of the process but those given; 0 when it cannot be read.
inline uint64_t thread_switches(pid_t pid, std::initializer_list<pid_t> except = {}) {
    namespace fs = std::filesystem;
    uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && it != end; it.increment(error)) {
        const std::string id = it->path().filename();
        if (std::any_of(except.begin(), except.end(),
                        [&](pid_t thread) { return thread != 0 && id == std::to_string(thread); })) {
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

}  // namespace test_support

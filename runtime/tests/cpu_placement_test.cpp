#include "runtime/testing/cpu_placement.h"
#include "winapi/testing/wait.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) {
        children.push_back(child);
    }
    return children;
}

bool alive(pid_t pid) {
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip;
    stat >> skip >> skip >> state;  // pid, (comm), state; a zombie has ended
    return stat && state != "Z";
}

std::string process_name(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

bool wait_gone(pid_t pid) {
    return test_support::wait_until(10000, [pid] { return !alive(pid); });
}

// The load of a measurement runs in the measuring process's session (a session of its own would weigh as
// much as all the tests beside it), on the core it was given, and never outlives its object.
TEST(BusyCores, SpinsInTheMeasuringSessionOnTheirCoresAndEndsWithTheObject) {
    std::vector<int> cores = cpu_placement::allowed_cores();
    ASSERT_FALSE(cores.empty());
    cores.resize(std::min<size_t>(cores.size(), 2));
    const std::vector<pid_t> before = children_of(getpid());
    std::vector<pid_t> spinners;
    {
        cpu_placement::BusyCores busy(cores);
        for (pid_t child : children_of(getpid())) {
            if (std::find(before.begin(), before.end(), child) == before.end()) {
                spinners.push_back(child);
            }
        }
        ASSERT_EQ(spinners.size(), cores.size());
        for (pid_t spinner : spinners) {
            // The name is the last thing the child sets itself.
            test_support::wait_until(10000,
                                     [&] { return process_name(spinner) == cpu_placement::kBusyName; });
            EXPECT_EQ(process_name(spinner), cpu_placement::kBusyName);
            EXPECT_EQ(getsid(spinner), getsid(0));
            cpu_set_t set;
            CPU_ZERO(&set);
            ASSERT_EQ(sched_getaffinity(spinner, sizeof set, &set), 0);
            EXPECT_EQ(CPU_COUNT(&set), 1);
        }
    }
    for (pid_t spinner : spinners) {
        EXPECT_EQ(kill(spinner, 0), -1) << "spinner " << spinner << " outlived its object";
    }

    // A measuring process that ends without its destructor (a failed assertion that exits, a crash) takes
    // its spinners with it.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t measuring = fork();
    ASSERT_GE(measuring, 0);
    if (measuring == 0) {
        new cpu_placement::BusyCores({cores[0]});
        char byte = 1;
        // Ends once the test has seen its spinner.
        _exit(write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::vector<pid_t> orphans = children_of(measuring);
    EXPECT_EQ(orphans.size(), 1u);
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    close(ready[0]);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(measuring, &status, 0), measuring);
    for (pid_t orphan : orphans) {
        EXPECT_TRUE(wait_gone(orphan)) << "spinner " << orphan << " outlived its process";
    }
}

}  // namespace

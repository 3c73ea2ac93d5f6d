// A test's peers go with the test however it ends: a test process killed outright (SIGKILL, as the suite's
// time-out kills it, so that no destructor runs) leaves no peer running, neither a program it started nor
// QEMU.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "peer_process.h"
#include "qemu_peer.h"

namespace {

// Whether a process of this id runs (one that ended and waits to be reaped does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z' &&
           text[name_end + 2] != 'X';
}

// Until the process no longer runs, 20 s at most; false when it still does.
bool gone_within(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct PeerCase {
    const char* name;
    bool needs_qemu;
    // Starts the peer in the test process and gives its process id (-1 when it did not start).
    std::function<pid_t()> start;
};

TEST(PeerProcess, APeerGoesWithTheTestProcessWhenThatIsKilled) {
    const PeerCase cases[] = {
        {"a program", false,
         [] {
             return peer_process::start({"sleep", "600"});
         }},
        // Paused, as the USB tests start it: it has nothing of its own to end it.
        {"QEMU", true,
         [] {
             auto* qemu = new qemu_peer::Qemu;  // never stopped: the process is killed
             return qemu->start("disable-ticketing=on", "", true) ? pid_t(qemu->pid()) : pid_t(-1);
         }},
    };
    for (const PeerCase& peer_case : cases) {
        SCOPED_TRACE(peer_case.name);
        if (peer_case.needs_qemu && !qemu_peer::installed()) {
            if (std::getenv("CI")) {
                ADD_FAILURE() << "qemu-system-x86_64 is not installed (tools/deps.sh installs it)";
            }
            continue;
        }
        char folder[] = "/tmp/ktw_peer_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        int report[2];
        ASSERT_EQ(0, pipe(report));
        const pid_t test_process = fork();
        ASSERT_LE(0, test_process);
        if (test_process == 0) {
            // The test process: starts the peer (QEMU's files in the folder), says its id, and waits to be
            // killed.
            close(report[0]);
            setenv("TMPDIR", folder, 1);
            const pid_t peer = peer_case.start();
            if (write(report[1], &peer, sizeof peer) != sizeof peer) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(report[1]);
        pid_t peer = -1;
        pollfd ready{report[0], POLLIN, 0};
        const bool reported =
            poll(&ready, 1, 120000) == 1 && read(report[0], &peer, sizeof peer) == sizeof peer;
        close(report[0]);
        kill(test_process, SIGKILL);
        waitpid(test_process, nullptr, 0);
        EXPECT_TRUE(reported && peer > 0) << "the peer did not start";
        if (reported && peer > 0) {
            EXPECT_TRUE(gone_within(peer)) << "the peer " << peer << " outlived the killed test process";
            if (running(peer)) {
                kill(peer, SIGKILL);  // not left behind by this test either
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace

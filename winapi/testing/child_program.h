// A helper program of the tests run as a second process, its standard output piped back to the test.
#pragma once

#include "winapi/testing/wait.h"

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

// Killed and reaped when the object goes, whatever the test's outcome.
class ChildProgram {
public:
    // program: the file name of a program built next to the test programs. own_session: started in a
    // session of its own. Where the kernel shares the processor among sessions first (autogroups), a program
    // in the test suite's session shares that session's part with every test of the suite, while a server or
    // a job in a session of its own takes a whole session's part: on a loaded machine a program started over
    // and over, or held to one core, then waits seconds for the processor.
    ChildProgram(const std::string& program, std::vector<std::string> args, bool own_session = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::string path = std::string(KTW_TEST_BINARY_DIR) + "/" + program;
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (own_session) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        }
        if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProgram() {
        stop();
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the next output line into line (without its '\n'); false when the line did not end within 10 s or
    // before the output closed (line then holds what came).
    bool read_line(std::string& line) {
        line.clear();
        char c;
        pollfd ready{out_, POLLIN, 0};
        while (::poll(&ready, 1, 10000) == 1 && ::read(out_, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line += c;
        }
        return false;
    }

    // The exit status, waiting at most 5 s; -1 when it did not end.
    int wait_exit() {
        int code = -1;
        wait_until(5000, [&] {
            int status;
            if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) {
                return pid_ <= 0;
            }
            pid_ = -1;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        });
        return code;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace test_support

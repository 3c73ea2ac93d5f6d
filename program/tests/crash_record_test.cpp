// The crash record of the real KTWSession program when a thread other than the main one faults for real: a
// plug-in of the tests (loaded by a debug session from the plug-in folder the test names as ProgramFiles)
// faults on the thread that opens its channels, the main channel's worker, when the guest asks for one of
// them. The record lands in the temporary folder and the process ends with the fault's signal, also when
// the thread's stack ran out, when the program counter or the stack pointer lead nowhere, when standard
// error blocks, and when a second thread faults while the record is held up. The user's core-file limit is 0
// throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "program/testing/session_process.h"

namespace {

namespace fs = std::filesystem;
using session_process::Session;
typedef std::vector<uint8_t> Bytes;

const uint32_t kDvcType = 15;
const uint32_t kSessionDeadlineMs = 60000;

Bytes create_pdu(uint8_t id, const std::string& name) {
    Bytes pdu(name.size() + 3, 0);
    pdu[0] = 0x10;
    pdu[1] = id;
    std::copy(name.begin(), name.end(), pdu.begin() + 2);
    return pdu;
}

class CrashRecordTest : public testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("ktw_crash_test_" + std::to_string(getpid()));
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        fs::create_directories(temp);
        unsetenv("DISPLAY");
        // No core files for the user, though the hard limit would allow them.
        ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &saved_core));
        rlimit none = saved_core;
        none.rlim_cur = 0;
        ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &none));
    }
    void TearDown() override {
        setrlimit(RLIMIT_CORE, &saved_core);
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // A debug session with the faulting plug-in, connected to the server, whose plug-in serves channels. Its
    // standard error goes to a file, or to the descriptor given.
    std::unique_ptr<Session> start(fake_agent::MainServer& server, int stderr_descriptor = -1) {
        Session::Options options;
        options.environment = {{"ProgramFiles", CRASH_PLUGIN_ROOT},
                               {"TMPDIR", temp.string()},
                               {"KTW_TEST_SECOND_FAULT", (home / "second_fault").string()}};
        options.capture_stderr = stderr_descriptor < 0;
        options.stderr_descriptor = stderr_descriptor;
        auto session = std::make_unique<Session>(home.string(), server.port(), options);
        if (!server.accept_main_of_retrying_session()) {
            ADD_FAILURE() << "the session never connected";
            return session;
        }
        server.send_init();
        const size_t before = server.count_agent_messages(kDvcType);
        server.send_agent_message(kDvcType, create_pdu(1, "READY"));
        EXPECT_TRUE(server.wait_agent_message(kDvcType, nullptr, before + 1, kSessionDeadlineMs))
            << "the plug-in never served its channel\n"
            << session->stderr_text();
        return session;
    }

    std::string record_of(pid_t pid) {
        return session_process::file_text((temp / ("ktwsession_" + std::to_string(pid) + ".dmp")).string());
    }

    fs::path home;
    fs::path temp = fs::temp_directory_path() / ("ktw_crash_test_" + std::to_string(getpid())) / "temp";
    rlimit saved_core{};
};

// The frames of the record's stack section, one a line: "MODULE(+0xOFFSET) [0xADDRESS]" or "[0xADDRESS]".
std::vector<std::string> frames_of(const std::string& record) {
    std::vector<std::string> frames;
    const size_t stack = record.find("\nstack:\n");
    if (stack == std::string::npos) {
        return frames;
    }
    std::istringstream lines(record.substr(stack + 8));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[0x", 0) == 0 || line.find("(+0x") != std::string::npos) {
            frames.push_back(line);
        }
    }
    return frames;
}

// The function addr2line names for a frame "MODULE(+0xOFFSET) ...", as README tells a person to find it.
std::string function_of(const std::string& frame) {
    const size_t open = frame.find("(+0x");
    const size_t close = frame.find(')', open);
    if (open == std::string::npos || close == std::string::npos) {
        return "";
    }
    const std::string command = "addr2line -f -C -e '" + frame.substr(0, open) + "' " +
                                frame.substr(open + 2, close - open - 2) + " 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    if (!output) {
        return "";
    }
    char line[512] = {};
    const bool read = fgets(line, sizeof(line), output) != nullptr;
    pclose(output);
    return read ? std::string(line) : "";
}

// A fault on the worker leaves the whole record, with the thread's frames from where it was: the faulting
// instruction first, then its callers. Also after a stack overflow (on the thread's own handler stack), a
// call through a wild pointer (the program counter at 0x10: the callers come from the stack), and with the
// stack pointer on an unmapped page (nothing there to read, and the unwinder faults on it): the process ends
// with the first fault's signal each time.
TEST_F(CrashRecordTest, AWorkerThreadsFaultLeavesItsRecordAndEndsTheProcessWithItsSignal) {
    struct Case {
        const char* channel;
        int signal;
        const char* signal_line;
        const char* first;    // the faulting instruction's function (addr2line's, or the one after '|'), or
                              // its whole frame
        const char* later;    // a later frame of the plug-in is in this function ("": none need be)
        bool program_called;  // a later frame is the program's, which called the plug-in
    };
    const std::vector<Case> cases = {
        {"FAULT_WRITE", SIGSEGV, "signal: 11 (SIGSEGV)", "bad_write|create", "", true},  // inlined or not
        {"FAULT_RECURSION", SIGSEGV, "signal: 11 (SIGSEGV)", "recurse", "recurse", false},
        {"FAULT_WILD_PC", SIGSEGV, "signal: 11 (SIGSEGV)", "[0x10]", "create", true},
#if defined(__x86_64__)
        {"FAULT_IN_HANDLER", SIGILL, "signal: 4 (SIGILL)", "ktw_test_broken_stack_fault", "", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        fake_agent::MainServer server;
        std::unique_ptr<Session> session = start(server);
        const pid_t pid = session->pid();
        server.send_agent_message(kDvcType, create_pdu(2, c.channel));
        ASSERT_EQ(128 + c.signal, session->wait_exit(kSessionDeadlineMs)) << session->stderr_text();

        const std::string record = record_of(pid);
        EXPECT_NE(std::string::npos, record.find(c.signal_line)) << record;
        const size_t thread = record.find("\nthread: ");
        ASSERT_NE(std::string::npos, thread) << record;
        EXPECT_NE(std::to_string(pid), record.substr(thread + 9, record.find('\n', thread + 9) - thread - 9))
            << "the fault was on a thread other than the main thread";
        const size_t modules = record.find("\nmodules:\n");
        ASSERT_NE(std::string::npos, modules) << record;
        EXPECT_NE(std::string::npos, record.find("KTWSession", modules)) << record;
        EXPECT_NE(std::string::npos, record.find("libktwmmr.so", modules)) << record;
        const std::vector<std::string> frames = frames_of(record);
        ASSERT_FALSE(frames.empty()) << "no frame: " << record;
        if (c.first[0] == '[') {
            EXPECT_EQ(c.first, frames[0]) << record;
        } else {
            EXPECT_NE(std::string::npos, frames[0].find("libktwmmr.so(+0x")) << record;
            const std::string function = function_of(frames[0]);
            const std::string first = c.first;
            const size_t bar = first.find('|');
            EXPECT_TRUE(
                function.find(first.substr(0, bar)) != std::string::npos ||
                (bar != std::string::npos && function.find(first.substr(bar + 1)) != std::string::npos))
                << frames[0] << ": " << function;
        }
        auto later = [&](const char* module, const char* function) {
            return std::any_of(frames.begin() + 1, frames.end(), [&](const std::string& frame) {
                return frame.find(module) != std::string::npos &&
                       (!*function || function_of(frame).find(function) != std::string::npos);
            });
        };
        if (*c.later) {
            EXPECT_TRUE(later("libktwmmr.so(+0x", c.later)) << "no frame of " << c.later << ": " << record;
        }
        if (c.program_called) {
            EXPECT_TRUE(later("/KTWSession(+0x", "")) << "no frame of the program: " << record;
        }
        EXPECT_NE(std::string::npos, session->log().find("ktwsession crash, so make dump file..."));
    }
}

// Standard error is a pipe that nobody reads, and full, when a thread faults: the record is written all the
// same, and the process ends with the fault's signal.
TEST_F(CrashRecordTest, AFaultWithStandardErrorAFullPipeLeavesItsRecord) {
    int pipe_ends[2];
    ASSERT_EQ(0, pipe2(pipe_ends, O_CLOEXEC));
    fake_agent::MainServer server;
    std::unique_ptr<Session> session = start(server, pipe_ends[1]);
    const pid_t pid = session->pid();
    // The plug-in's thread that faults on the word, started before the pipe is full (the program traces the
    // channel's opening there).
    const size_t before = server.count_agent_messages(kDvcType);
    server.send_agent_message(kDvcType, create_pdu(2, "FAULT_LATER"));
    ASSERT_TRUE(server.wait_agent_message(kDvcType, nullptr, before + 1, kSessionDeadlineMs));
    // Filled through an open file description of its own that does not block: the program's stays blocking.
    const int filler =
        open(("/proc/self/fd/" + std::to_string(pipe_ends[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, filler);
    const std::vector<char> block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    while (write(filler, block.data(), 1) > 0) {
    }
    close(filler);

    const auto told = std::chrono::steady_clock::now();
    std::ofstream(home / "second_fault").put('\n');
    EXPECT_EQ(128 + SIGSEGV, session->wait_exit(kSessionDeadlineMs));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told)
            .count();
    const std::string record = record_of(pid);
    EXPECT_NE(std::string::npos, record.find("signal: 11 (SIGSEGV)"))
        << "no record; the end came " << took << " ms after the fault";
    const std::vector<std::string> frames = frames_of(record);
    ASSERT_FALSE(frames.empty()) << record;
    EXPECT_NE(std::string::npos, frames[0].find("libktwmmr.so(+0x")) << record;
    EXPECT_NE(std::string::npos, session->log().find("ktwsession crash, so make dump file..."));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

#if defined(__x86_64__)
// The record cannot be written (its file is a pipe nobody reads: opening it waits), and meanwhile a second
// thread faults: the process still ends, with the first fault's signal.
TEST_F(CrashRecordTest, ASecondFaultWhileTheRecordIsHeldUpEndsTheProcessWithTheFirstSignal) {
    fake_agent::MainServer server;
    std::unique_ptr<Session> session = start(server);
    const fs::path record = temp / ("ktwsession_" + std::to_string(session->pid()) + ".dmp");
    ASSERT_EQ(0, mkfifo(record.c_str(), 0600));
    server.send_agent_message(kDvcType, create_pdu(2, "FAULT_TWICE"));
    ASSERT_TRUE(session->wait_log("ktwsession crash, so make dump file...", kSessionDeadlineMs))
        << session->stderr_text();
    std::ofstream(home / "second_fault").put('\n');
    EXPECT_EQ(128 + SIGILL, session->wait_exit(kSessionDeadlineMs)) << session->stderr_text();
    EXPECT_NE(std::string::npos, session->log().find("my_exception_filter: signal 11 on thread "))
        << "the second fault came while the record was held up:\n"
        << session->log();
}
#endif

}  // namespace

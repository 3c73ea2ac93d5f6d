// The crash record of the real KTWSession program when a thread other than the main one faults for real: a
// plug-in of the tests (loaded by a debug session from the plug-in folder the test names as ProgramFiles)
// faults on the thread that opens its channels, the main channel's worker, when the guest asks for one of
// them. The record lands in the temporary folder and the process ends with the fault's signal, also when
// the thread's stack ran out, when the handler's own stack walk faults, and when a second thread faults
// while the record is held up. The user's core-file limit is 0 throughout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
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

    // A debug session with the faulting plug-in, connected to the server, whose plug-in serves channels.
    std::unique_ptr<Session> start(fake_agent::MainServer& server) {
        Session::Options options;
        options.environment = {{"ProgramFiles", CRASH_PLUGIN_ROOT},
                               {"TMPDIR", temp.string()},
                               {"KTW_TEST_SECOND_FAULT", (home / "second_fault").string()}};
        options.capture_stderr = true;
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

// A fault on the worker leaves the whole record; a stack overflow there too, on the thread's own handler
// stack. When the handler's stack walk faults in turn, the process still ends with the first fault's signal
// and the record holds everything before the stack.
TEST_F(CrashRecordTest, AWorkerThreadsFaultLeavesItsRecordAndEndsTheProcessWithItsSignal) {
    struct Case {
        const char* channel;
        int signal;
        const char* signal_line;
        bool stack_walked;
    };
    const std::vector<Case> cases = {
        {"FAULT_WRITE", SIGSEGV, "signal: 11 (SIGSEGV)", true},
        {"FAULT_RECURSION", SIGSEGV, "signal: 11 (SIGSEGV)", true},
#if defined(__x86_64__)
        {"FAULT_IN_HANDLER", SIGILL, "signal: 4 (SIGILL)", false},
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
        const size_t stack = record.find("\nstack:\n");
        ASSERT_NE(std::string::npos, modules) << record;
        ASSERT_NE(std::string::npos, stack) << record;
        EXPECT_NE(std::string::npos, record.find("KTWSession", modules)) << record;
        EXPECT_NE(std::string::npos, record.find("libktwmmr.so", modules)) << record;
        if (c.stack_walked) {
            EXPECT_NE(std::string::npos, record.find("libktwmmr.so", stack))
                << "the plug-in's frames: " << record;
        } else {
            EXPECT_EQ(stack + 8, record.size()) << record;
        }
        EXPECT_NE(std::string::npos, session->log().find("ktwsession crash, so make dump file..."));
    }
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

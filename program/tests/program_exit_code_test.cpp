// The exit codes of the real KTWSession program: a second instance, the remote "base" commands, a start
// command that does not parse, a refused port, a wrong password and a server that goes away mid-session
// (QEMU's SPICE server on 127.0.0.1, stopped by its process id), and the dialog layer living and going with a
// session. Every child is waited for with a deadline
// and killed by its pid when it overruns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "program/testing/session_process.h"
#include "program/win_main.h"
#include "qemu_peer.h"
#include "transport/testing/fake_spice_server.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/test_files.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

namespace {

namespace fs = std::filesystem;

const int kTimedOut = -1;

using session_process::file_text;

class Child {
public:
    // With error_file, the child's standard error goes to that file.
    explicit Child(const std::vector<std::string>& args, const std::string& error_file = "") {
        peer_process::Options streams;
        if (!error_file.empty()) {
            streams.error = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (streams.error < 0) {
                return;
            }
        }
        std::vector<std::string> argv = {KTWSESSION_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        _pid = peer_process::start(argv, streams);
        if (streams.error >= 0) {
            close(streams.error);
        }
    }
    ~Child() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return _pid; }
    bool running() {
        int status = 0;
        return _pid > 0 && waitpid(_pid, &status, WNOHANG) == 0;
    }

    // The exit code, or kTimedOut (the child is then killed).
    int wait(uint32_t timeout_ms) {
        int code = kTimedOut;
        test_support::wait_until(timeout_ms, [&] {
            int status = 0;
            if (_pid <= 0 || waitpid(_pid, &status, WNOHANG) != _pid) {
                return _pid <= 0;
            }
            _pid = 0;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        });
        return code;
    }

private:
    pid_t _pid = 0;
};

int run(const std::vector<std::string>& args, uint32_t timeout_ms = 30000) {
    return Child(args).wait(timeout_ms);
}

class ProgramTest : public testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("ktw_program_test_" + std::to_string(getpid()));
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Windows and named objects of this test and its children only: others' sessions stay out of sight.
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        unsetenv("DISPLAY");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    std::string debug_port(int port) { return "debug ip 127.0.0.1 port " + std::to_string(port) + " vmid 1"; }
    std::vector<std::string> words(const std::string& line) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find(' ', start);
            out.push_back(line.substr(start, end - start));
            start = end == std::string::npos ? line.size() : end + 1;
        }
        return out;
    }

    // Waits until a session window of the program exists; false after timeout_ms.
    bool session_window_within(uint32_t timeout_ms) {
        return test_support::wait_until(timeout_ms,
                                        [] { return FindWindowW(u"redc_wclass", nullptr) != nullptr; });
    }

    fs::path home;
};

TEST_F(ProgramTest, ExitCodesWithoutAServer) {
    struct Case {
        const char* line;
        int code;
    };
    const qemu_peer::RefusedPort refused;
    ASSERT_NE(0, refused.port());
    const std::string refused_line = debug_port(refused.port());
    const Case cases[] = {
        {"base nonsense", 1},
        {"base close", 1},  // no running session
        {"BASE RESTORE", 1},
        {"debug ip 127.0.0.1 port 5900", 0},  // no VM id: the start command fails, the session quits
        {"debug ip 127.0.0.1 port 99999 vmid 1", 0},
        {refused_line.c_str(), 3},  // the connection cannot be made
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.code, run(words(c.line)));
    }
}

// A session whose server refuses it and that finds no parent window logs the search's own error (none, 0),
// not the one the refused connect left behind.
TEST_F(ProgramTest, MissingParentWindowIsLoggedWithTheSearchsOwnError) {
    const qemu_peer::RefusedPort refused;
    EXPECT_EQ(3, run(words(debug_port(refused.port()))));
    const std::string log = file_text((home / "data" / "ktwsession" / "ktwlog.log").string());
    EXPECT_NE(std::string::npos, log.find("find appclient hwnd failed 0 {")) << log;
}

TEST_F(ProgramTest, SecondInstanceEndsWithOne) {
    // The single-instance mutex held, as a running session holds it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, KTW_INSTANCE_MUTEX);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(1, run({"0", "1"}));
    // A debug session takes no mutex: it runs (and ends on its refused port).
    const qemu_peer::RefusedPort refused;
    EXPECT_EQ(3, run(words(debug_port(refused.port()))));
    CloseHandle(mutex);
}

// A refused connection's failure names its source file from the top of the tree, on standard error and in
// the log file, whichever folder the program was built in (not the build's path of the tree before it).
TEST_F(ProgramTest, FailuresNameTheirSourceFileFromTheTopOfTheTree) {
    const fs::path errors = home / "stderr.txt";
    const qemu_peer::RefusedPort refused;
    ASSERT_EQ(3, Child(words(debug_port(refused.port())), errors.string()).wait(30000));
    const std::string stderr_text = file_text(errors);
    const std::string log = file_text(home / "data" / "ktwsession" / "ktwlog.log");
    EXPECT_NE(std::string::npos, stderr_text.find("Spice-Warning **: transport/connection/red_peer.cpp:"))
        << stderr_text;
    EXPECT_NE(std::string::npos, stderr_text.find("{exception transport/connection/red_peer.cpp:"))
        << stderr_text;
    EXPECT_NE(std::string::npos, log.find("{exception transport/connection/red_peer.cpp:")) << log;
    for (const std::string* text : {&stderr_text, &log}) {
        for (size_t at = text->find("transport/connection/red_peer.cpp"); at != std::string::npos;
             at = text->find("transport/connection/red_peer.cpp", at + 1)) {
            EXPECT_TRUE(at == 0 || (*text)[at - 1] == ' ') << text->substr(at > 80 ? at - 80 : 0, 120);
        }
    }
}

TEST_F(ProgramTest, LogLevelVariableSetsTheLogThreshold) {
    const fs::path log = home / "data" / "ktwsession" / "ktwlog.log";
    auto debug_lines = [&] {
        std::ifstream in(log);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            count += line.find("[DEBUG]") != std::string::npos;
        }
        return count;
    };
    const qemu_peer::RefusedPort refused_port;
    const std::vector<std::string> refused = words(debug_port(refused_port.port()));

    unsetenv("KTWSESSION_LOG_LEVEL");
    EXPECT_EQ(3, run(refused));
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(0, debug_lines());  // the default threshold is INFO

    setenv("KTWSESSION_LOG_LEVEL", "0", 1);
    EXPECT_EQ(3, run(refused));
    unsetenv("KTWSESSION_LOG_LEVEL");
    EXPECT_GT(debug_lines(), 0);
}

// The dialog layer is set up at start-up from the files compiled into the program (the working folder stays
// empty), its time pulse runs, and it goes cleanly with the session. The server is a listener on 127.0.0.1
// that never answers, so the session stays in its link until it is closed.
TEST_F(ProgramTest, DialogLayerIsSetUpPulsedAndTornDownWithTheSession) {
    fake_spice::Server listener;  // takes the connection and never answers
    ASSERT_NE(0, listener.port());
    const fs::path work = home / "work";
    fs::create_directories(work);
    const fs::path old_folder = fs::current_path();
    fs::current_path(work);
    const fs::path log = home / "data" / "ktwsession" / "ktwlog.log";

    Child session(words(debug_port(listener.port())));
    EXPECT_TRUE(test_support::wait_until(30000, [&] {
        return file_text(log).find("GUI time pulse running") != std::string::npos;
    })) << file_text(log);
    EXPECT_EQ(0, run({"base", "close"}));
    EXPECT_EQ(0, session.wait(20000));
    fs::current_path(old_folder);

    EXPECT_NE(std::string::npos, file_text(log).find("GUI::GUI"));
    const std::string cegui = file_text(home / "data" / "ktwsession" / "cegui.log");
    EXPECT_NE(std::string::npos, cegui.find("TaharezLook")) << cegui;
    EXPECT_EQ(std::string::npos, cegui.find("Exception")) << cegui;
    EXPECT_TRUE(fs::is_empty(work));
}

// A library named without a folder (the camera library, "libusbredir2.dll", which every session loads as it
// ends) is never taken from the folder the session was started from or from a PATH folder, where anyone may
// have left one: the one planted there never runs. The plug-in folder and the system's library path are
// searched, so a load would have shown.
TEST_F(ProgramTest, BareLibraryNamesAreNeverTakenFromTheStartingFolderOrPath) {
    const fs::path marker = home / "loads.txt";
    const fs::path work = home / "work";
    const fs::path bin = home / "bin";
    const fs::path programs = home / "programs";
    const fs::path plugins = programs / "Voranth" / "VDI" / "RemoteAppClient";
    const fs::path lib = home / "lib";
    for (const fs::path& folder : {work, bin, plugins, lib}) {
        fs::create_directories(folder);
    }
    fs::copy_file(PLANTED_LIBRARY, work / "libusbredir2.so");
    fs::copy_file(PLANTED_LIBRARY, bin / "libusbredir2.so");
    const char* old_path = getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    const char* old_library_path = getenv("LD_LIBRARY_PATH");
    const std::string saved_library_path = old_library_path ? old_library_path : "";
    const fs::path old_folder = fs::current_path();
    setenv("KTW_PLANTED_MARKER", marker.c_str(), 1);
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    setenv("ProgramFiles", programs.c_str(), 1);
    fs::current_path(work);
    const qemu_peer::RefusedPort refused_port;
    const std::vector<std::string> refused = words(debug_port(refused_port.port()));

    EXPECT_EQ(3, run(refused));
    EXPECT_FALSE(fs::exists(marker)) << file_text(marker);

    fs::copy_file(PLANTED_LIBRARY, plugins / "libusbredir2.so");
    EXPECT_EQ(3, run(refused));
    unsetenv("ProgramFiles");
    fs::copy_file(PLANTED_LIBRARY, lib / "libusbredir2.so");
    setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    EXPECT_EQ(3, run(refused));

    if (old_library_path) {
        setenv("LD_LIBRARY_PATH", saved_library_path.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
    fs::current_path(old_folder);
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("KTW_PLANTED_MARKER");
    EXPECT_EQ((plugins / "libusbredir2.so").string() + "\n" + (lib / "libusbredir2.so").string() + "\n",
              file_text(marker));
}

// A fatal signal leaves its record in the temporary folder: the signal, who sent it (here the test: a signal
// sent has no faulting address), the loaded modules and the faulting thread's stack. The user's core-file
// limit is left as it was (here none), so no core file appears in the working folder. The server is a
// listener that never answers; the crash comes once the session connected.
TEST_F(ProgramTest, CrashWritesItsRecordInTheTemporaryFolderAndNoCoreFile) {
    fake_spice::Server listener;  // takes the connection and never answers
    ASSERT_NE(0, listener.port());
    const fs::path work = home / "work";
    const fs::path temp = home / "temp";
    fs::create_directories(work);
    fs::create_directories(temp);
    // No core files for the user, though the hard limit would allow them.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &saved));
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &none));
    const fs::path old_folder = fs::current_path();
    fs::current_path(work);
    test_support::ScopedEnv temp_folder("TMPDIR", temp.string());

    int code = kTimedOut;
    pid_t pid = 0;
    {
        Child session(words(debug_port(listener.port())));
        pid = session.pid();
        const auto connection = listener.accept(30000);  // held open: the session waits in its link
        EXPECT_TRUE(connection) << "the session never connected";
        ASSERT_EQ(0, kill(pid, SIGSEGV));
        code = session.wait(30000);
    }
    fs::current_path(old_folder);
    setrlimit(RLIMIT_CORE, &saved);

    EXPECT_EQ(128 + SIGSEGV, code);
    EXPECT_TRUE(fs::is_empty(work)) << "a core file was written in the working folder";
    const std::string record = file_text(temp / ("ktwsession_" + std::to_string(pid) + ".dmp"));
    EXPECT_NE(std::string::npos, record.find("signal: 11 (SIGSEGV)")) << record;
    EXPECT_NE(std::string::npos, record.find("\nsender: process " + std::to_string(getpid()) + ", user " +
                                             std::to_string(getuid())))
        << record;
    EXPECT_EQ(std::string::npos, record.find("\naddress: ")) << record;
    const size_t stack = record.find("\nstack:\n");
    const size_t modules = record.find("\nmodules:\n");
    ASSERT_NE(std::string::npos, stack) << record;
    ASSERT_NE(std::string::npos, modules) << record;
    EXPECT_LT(modules, stack) << "the stack walk, the one step that may fault again, comes last";
    EXPECT_LT(stack + 8, record.size()) << "the stack has frames";
    EXPECT_NE(std::string::npos, record.substr(modules, stack - modules).find("KTWSession"))
        << "the program is among the modules";
    EXPECT_NE(std::string::npos, record.substr(modules, stack - modules).find("libc"))
        << record.substr(modules);
    EXPECT_NE(std::string::npos, file_text(home / "data" / "ktwsession" / "ktwlog.log")
                                     .find("ktwsession crash, so make dump file..."));
}

// Two sessions on two X displays (debug sessions, which take no single-instance mutex): a window is found
// only within the caller's display, so "base WORD" reaches the session of its own display and no other.
TEST_F(ProgramTest, BaseCommandReachesOnlyTheSessionOfItsOwnDisplay) {
    KTW_REQUIRE_PROGRAM("Xvfb");
    // X servers of the test's own beside the shared one.
    test_support::XvfbProcess displays[2];
    for (test_support::XvfbProcess& server : displays) {
        ASSERT_TRUE(server.start("800x600x24", 60)) << "Xvfb did not come up: " << server.error();
    }
    // A server that takes the connection and never answers: each session waits in its link.
    fake_spice::Server listener;  // takes the connection and never answers
    ASSERT_NE(0, listener.port());
    const std::vector<std::string> line = words(debug_port(listener.port()));

    setenv("DISPLAY", displays[0].display().c_str(), 1);
    Child first(line);
    setenv("DISPLAY", displays[1].display().c_str(), 1);
    Child second(line);
    Child* sessions[2] = {&first, &second};
    // Seen from each display, the session window found is that display's own.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(displays[i].display());
        setenv("DISPLAY", displays[i].display().c_str(), 1);
        DWORD owner = 0;
        test_support::wait_until(20000, [&] {
            owner = 0;
            if (HWND window = FindWindowW(u"redc_wclass", nullptr)) {
                GetWindowThreadProcessId(window, &owner);
            }
            return owner == DWORD(sessions[i]->pid());
        });
        EXPECT_EQ(DWORD(sessions[i]->pid()), owner) << "the window of the other display's session was found";
    }
    // "base close" on the second display ends the second session only, then the first on its own display.
    setenv("DISPLAY", displays[1].display().c_str(), 1);
    EXPECT_EQ(0, run({"base", "close"}));
    EXPECT_EQ(0, second.wait(20000));
    EXPECT_TRUE(first.running()) << "closed from another display";
    setenv("DISPLAY", displays[0].display().c_str(), 1);
    EXPECT_EQ(0, run({"base", "close"}));
    EXPECT_EQ(0, first.wait(20000));
    unsetenv("DISPLAY");
}

class ProgramQemuTest : public ProgramTest {
protected:
    void SetUp() override {
        KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
        ProgramTest::SetUp();
    }
    qemu_peer::Qemu qemu;
};

TEST_F(ProgramQemuTest, BaseCloseEndsARunningSessionWithZero) {
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    Child session(words(debug_port(qemu.port)));
    ASSERT_TRUE(session_window_within(20000));
    EXPECT_EQ(0, run({"base", "close"}));
    EXPECT_EQ(0, session.wait(20000));
}

TEST_F(ProgramQemuTest, ServerKilledMidSessionEndsWithTheChannelsCode) {
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    Child session(words(debug_port(qemu.port)));
    ASSERT_TRUE(session_window_within(20000));
    Sleep(500);
    qemu.stop();
    int code = session.wait(20000);
    EXPECT_NE(kTimedOut, code);
    EXPECT_NE(0, code);
    EXPECT_LT(code, 128) << "the program died of a signal";
}

TEST_F(ProgramQemuTest, WrongPasswordEndsWithThree) {
    ASSERT_TRUE(qemu.start("password=secret")) << qemu.output();
    EXPECT_EQ(3, run(words(debug_port(qemu.port))));
}

// The parent client's side end to end, with the test parent as its own process: the session announces its
// window (0x502), takes the session block and the policy blocks, acknowledges (0x545, 6), connects to the
// server from the block, and tells the parent (0x607) when the server goes away.
TEST_F(ProgramQemuTest, ParentProtocolFromAnnouncementToServerLoss) {
    KTW_REQUIRE_XVFB();
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    std::string command = std::string(TEST_PARENT_PATH) + " --index 4 --port " + std::to_string(qemu.port) +
                          " --until ended --deadline 20000";
    FILE* parent = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, parent);
    std::vector<std::string> lines;
    auto read_line = [&](std::string& line) {
        char buffer[512];
        if (!fgets(buffer, sizeof(buffer), parent)) {
            return false;
        }
        line = buffer;
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
        return true;
    };
    std::string line;
    ASSERT_TRUE(read_line(line));
    ASSERT_EQ(0u, line.rfind("ready ", 0)) << line;
    Child session({"4", "1"});
    bool acknowledged = false;
    while (read_line(line)) {
        if (line == "ack 4 6" && !acknowledged) {
            acknowledged = true;
            Sleep(1000);  // the session connects to the server the block names
            qemu.stop();
        }
        if (line.rfind("ended", 0) == 0 || line == "timeout") {
            break;
        }
    }
    int parent_code = pclose(parent);
    std::string seen;
    for (const std::string& l : lines) {
        seen += l + "\n";
    }
    EXPECT_TRUE(acknowledged) << seen;
    EXPECT_EQ("ended 4 0", lines.back()) << seen;
    EXPECT_EQ(0, WEXITSTATUS(parent_code)) << seen;
    int code = session.wait(20000);
    EXPECT_NE(kTimedOut, code);
    EXPECT_NE(0, code);
    EXPECT_LT(code, 128) << "the program died of a signal";
}

}  // namespace

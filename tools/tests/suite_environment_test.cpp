// A test program takes none of the program's variables, and none of its folders, from whoever runs the suite:
// every test starts with folders of its own process and without a registry folder, log level, display or
// plug-in folder the caller set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_process.h"

namespace {

namespace fs = std::filesystem;

// README's variables of the program, and the folders a test program must not share with its caller.
const char* const kProgramsVariables[] = {
    "KTWSESSION_LOG_LEVEL",
    "SPICE_DEBUG_LEVEL",
    "SPICE_ABORT_LEVEL",
    "KTW_REGISTRY_DIR",
    "KTW_DEBUG_OUTPUT",
    "CHECKDIFF",
    "DIFFBP",
    "KTW_TEST_CHECKDIFF_PLANT",
    "KTW_TEST_PC_IN_ONE",
    "KTW_X11_NO_SHM",
    "KTW_RESOURCE_DIR",
    "KTW_WAVE_OUT_DEVICE",
    "KTW_WAVE_IN_DEVICE",
    "KTW_USB_LIBRARY",
    "ProgramFiles",
    "SystemDrive",
    "VORANTH_USB_DEBUG",
    "DISPLAY",
    "KTW_MIX_REPORT",
    "KTW_TEST_HOLD_STREAMS_TIMER",
};
const char* const kFolders[] = {"TMPDIR",         "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// What this test sees holds whatever the caller's environment: run on its own it checks the suite's run, and
// the next test runs it again under a caller with every variable set.
TEST(SuiteEnvironment, TestsSeeNoneOfTheProgramsVariablesAndFoldersOfTheirOwn) {
    for (const char* name : kProgramsVariables) {
        EXPECT_EQ(nullptr, std::getenv(name)) << name << " came from the caller";
    }
    // Every folder below one folder of this process's own, "ktw-XXXXXX".
    const char* temp = std::getenv("TMPDIR");
    ASSERT_NE(nullptr, temp);
    const fs::path own = fs::path(temp).parent_path();
    EXPECT_EQ(0u, own.filename().string().rfind("ktw-", 0)) << own;
    for (const char* name : kFolders) {
        const char* value = std::getenv(name);
        ASSERT_NE(nullptr, value) << name;
        EXPECT_EQ(own, fs::path(value).parent_path()) << name << "=" << value;
        EXPECT_TRUE(fs::is_directory(value)) << name << "=" << value;
        EXPECT_EQ(0, access(value, W_OK)) << name << "=" << value;
    }
}

// The test above in a test program started with every one of those variables set and the caller's folders
// named: it passes, and the program leaves nothing in the caller's folders (its own folder, made in the
// caller's temporary folder, goes when it ends).
TEST(SuiteEnvironment, TheCallersVariablesAndFoldersReachNoTest) {
    char caller[] = "/tmp/ktw_caller_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(caller));
    const fs::path folder = caller;
    peer_process::Options options;
    for (const char* name : kProgramsVariables) {
        options.environment.emplace_back(name, (folder / "odd").string());
    }
    for (const char* name : kFolders) {
        fs::create_directories(folder / name);
        options.environment.emplace_back(name, (folder / name).string());
    }
    options.environment.emplace_back("KTW_SUITE_PROCESS", "");  // started as by a person, not by a test
    const std::string output = (folder / "output.txt").string();
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_LE(0, out);
    options.output = out;
    options.error = out;
    const pid_t child = peer_process::start(
        {"/proc/self/exe",
         "--gtest_filter=SuiteEnvironment.TestsSeeNoneOfTheProgramsVariablesAndFoldersOfTheirOwn"},
        options);
    close(out);
    ASSERT_LT(0, child);
    int status = 0;
    const bool ended = peer_process::wait_ended(child, 60000, &status);
    if (!ended) {
        peer_process::stop(child, 0);
    }
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
    for (const char* name : kFolders) {
        EXPECT_TRUE(fs::is_empty(folder / name)) << name << " was written";
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Until the folder holds nothing, or holds something, 30 s at most: whether it came to that.
bool wait_folder(const fs::path& folder, bool empty) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::error_code error;
        if (fs::is_empty(folder, error) == empty && !error) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A test program killed, as the suite's time-out kills one (SIGKILL, to it and to every process below it:
// nothing of it runs any more), leaves no folder behind either.
TEST(SuiteEnvironment, AProgramKilledLeavesNoFolderBehind) {
    char caller[] = "/tmp/ktw_caller_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(caller));
    const fs::path folder = caller;
    peer_process::Options options;
    options.environment.emplace_back("TMPDIR", folder.string());
    options.environment.emplace_back("KTW_SUITE_PROCESS", "");  // started as by a person, not by a test
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, null);
    options.output = null;
    options.error = null;
    // A test run again and again until it is killed, once its folder is there.
    const pid_t child = peer_process::start(
        {"/proc/self/exe", "--gtest_repeat=-1",
         "--gtest_filter=SuiteEnvironment.TestsSeeNoneOfTheProgramsVariablesAndFoldersOfTheirOwn"},
        options);
    close(null);
    ASSERT_LT(0, child);
    const bool made = wait_folder(folder, false);
    kill(child, SIGKILL);
    EXPECT_TRUE(peer_process::wait_ended(child, 30000));
    EXPECT_TRUE(made) << "the program made no folder";
    EXPECT_TRUE(wait_folder(folder, true)) << "its folder is left behind";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

/*
 * Checks Platform's system services on this host: the per-user app data folder, the process id,
 * thread priorities, the ICMP ping probe, the Direct3D query and console output. PlatformTest
 * points HOME and the XDG data and config folders at a fresh folder before each test and removes
 * it afterwards, so the folder tests never touch the real user's files. The ping tests start
 * Winsock 2.2 per test and clean it up after.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "runtime/exception.h"
#include "winapi/windows.h"
#include "winapi/winsock2.h"

namespace {

namespace fs = std::filesystem;

// Points every per-user folder of the process at a fresh temporary home.
class PlatformTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and remove_all clears anything a
        // crashed earlier run left.
        _home = fs::temp_directory_path() / ("ktw_platform_test_" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(_home);
        fs::create_directories(_home);
        setenv("HOME", _home.c_str(), 1);
        setenv("XDG_DATA_HOME", (_home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (_home / "config").c_str(), 1);
    }

    void TearDown() override { fs::remove_all(_home); }

    fs::path _home;
};

TEST_F(PlatformTest, AppDataFolderIsCreatedOnceAndFoundAfterwards) {
    std::string folder = Platform::app_data_folder("ktwsession");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::path(folder).filename(), "ktwsession");
    // rfind at position 0 is a prefix test: the folder must lie under the temporary home.
    EXPECT_EQ(folder.rfind(_home.string(), 0), 0u) << folder;
    EXPECT_EQ(Platform::app_data_folder("ktwsession"), folder);
}

// The parent "missing" does not exist, so creation is expected to fail with exactly this message,
// with nothing appended, and error code 1.
TEST_F(PlatformTest, AppDataFolderThatCannotBeCreatedThrowsWithoutPosition) {
    try {
        Platform::app_data_folder("missing/ktwsession");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "create user app data dir failed");
        EXPECT_EQ(e.get_error_code(), 1);
    }
}

TEST_F(PlatformTest, AppDataFolderThatCannotBeFoundThrowsWithoutPosition) {
    std::ofstream(_home / "file") << "not a folder";
    // XDG_DATA_HOME below a regular file cannot exist, so the lookup itself is expected to fail.
    setenv("XDG_DATA_HOME", (_home / "file" / "data").c_str(), 1);
    try {
        Platform::app_data_folder("ktwsession");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "get user app data dir failed");
        EXPECT_EQ(e.get_error_code(), 1);
    }
}

TEST(PlatformProcessTest, ProcessIdIsTheSystemsOne) {
    EXPECT_EQ(Platform::get_process_id(), uint64_t(GetCurrentProcessId()));
    // The process's, not the thread's: on the first thread the two numbers are the same, on another they
    // differ.
    uint64_t on_other_thread = 0;
    std::thread([&] { on_other_thread = Platform::get_process_id(); }).join();
    EXPECT_EQ(on_other_thread, uint64_t(GetCurrentProcessId()));
}

TEST(PlatformThreadPriorityTest, PrioritiesMapToTheSystemsLevelsAndOthersThrow) {
    // A fresh thread takes the priority changes, so the test runner's own thread keeps its
    // priority.
    std::thread([] {
        // Priorities 1 to 7 in order: 1 gives 15, 4 gives 0 and 7 gives -15.
        const int expected[] = {15, 2, 1, 0, -1, -2, -15};
        for (int priority = 1; priority <= 7; priority++) {
            Platform::set_thread_priority(priority);
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), expected[priority - 1]) << priority;
        }
        for (int priority : {0, 8}) {
            try {
                Platform::set_thread_priority(priority);
                ADD_FAILURE() << "no exception for " << priority;
            } catch (const Exception& e) {
                EXPECT_THAT(e.what(), testing::StartsWith("invalid priority " + std::to_string(priority)));
            }
        }
        // The last accepted value was 7, giving -15, and neither 0 nor 8 is expected to change it.
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), -15) << "a refused value changes nothing";
    }).join();
}

class PlatformPingTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

TEST_F(PlatformPingTest, FailuresReportTheFailureRoundTrip) {
    double round_trip = 0;
    EXPECT_FALSE(Platform::get_icmp_ping("no-such-host.invalid", &round_trip));
    // A failed probe is expected to report 100000 as the round trip.
    EXPECT_EQ(round_trip, 100000);
    round_trip = 0;
    EXPECT_FALSE(Platform::get_icmp_ping(nullptr, &round_trip));
    EXPECT_EQ(round_trip, 100000);
    // A null output pointer makes the call fail even for loopback.
    EXPECT_FALSE(Platform::get_icmp_ping("127.0.0.1", nullptr));
}

TEST_F(PlatformPingTest, LoopbackAnswersWithinASecondWhereEchoIsAllowed) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        double round_trip = 0;
        bool answered = Platform::get_icmp_ping(host, &round_trip);
        // Without permission for ping or raw sockets the probe cannot run, so the test is skipped
        // instead of failed.
        if (!answered && GetLastError() == ERROR_ACCESS_DENIED) {
            GTEST_SKIP()
                << "this user may open neither ping sockets (net.ipv4.ping_group_range) nor raw ones";
        }
        EXPECT_TRUE(answered) << host;
        // Loopback answers in well under a millisecond, which the probe reports as a random fraction.
        EXPECT_GE(round_trip, 0) << host;
        EXPECT_LT(round_trip, 1000) << host;
    }
}

TEST(PlatformServicesTest, NoDirect3DDevice) {
    EXPECT_FALSE(Platform::is_d3d9_hw_tnl());
}

TEST(PlatformServicesTest, ConsoleOutputReachesStandardOutput) {
    testing::internal::CaptureStdout();
    Platform::console_printf("probe %d %s\n", 7, "done");
    // Flushing before the capture ends makes sure the buffered text reaches the captured output.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "probe 7 done\n");
}

}  // namespace

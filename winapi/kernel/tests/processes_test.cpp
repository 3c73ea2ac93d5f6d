// Processes: the suspended start, the command line's program, the current folder, process handles that
// signal at exit, opening another process by id and terminating it; and PathAppendW.
#include "winapi/processthreadsapi.h"
#include "winapi/shlwapi.h"
#include "winapi/synchapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Copies each char into one UTF-16 unit, so only ASCII text, such as these temporary paths, keeps
// its meaning.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class Processes : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent runs of the test binary apart, and
        // remove_all clears a folder left behind by an earlier run with the same id.
        folder_ = fs::temp_directory_path() / ("ktw_processes_" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "with blank");
        // A program in a folder whose name holds a blank, started from an unquoted command line.
        fs::copy_file("/usr/bin/touch", folder_ / "with blank" / "toucher");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // No application name is passed, so the program comes from the command line alone, and
    // &command[0] gives the writable buffer CreateProcessW takes. An empty current path is passed
    // as null, so the child keeps the caller's folder.
    bool start(const std::string& line, DWORD flags, const fs::path& current, PROCESS_INFORMATION* info) {
        std::u16string command = wide(line);
        std::u16string folder = wide(current.string());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        return CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, flags, nullptr,
                              current.empty() ? nullptr : folder.c_str(), &startup, info) != FALSE;
    }

    fs::path folder_;
};

TEST_F(Processes, SuspendedProgramRunsOnlyOnceResumedInItsCurrentFolder) {
    PROCESS_INFORMATION info{};
    std::string program = (folder_ / "with blank" / "toucher").string();
    // The program path holds a blank and is not quoted, yet the line must still resolve to toucher
    // with "made" as its argument. Because "made" is relative, it is created in folder_, the
    // current folder given here.
    ASSERT_TRUE(start(program + " made", CREATE_SUSPENDED, folder_, &info));
    EXPECT_NE(info.dwProcessId, 0u);

    // While the process is suspended, its handle stays unsignalled for the whole 200 ms and no
    // file appears.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 200), WAIT_TIMEOUT);
    EXPECT_FALSE(fs::exists(folder_ / "made")) << "a suspended program must not run";

    // ResumeThread returns the previous suspend count: 1 from CREATE_SUSPENDED, then 0 once the
    // thread has run and ended.
    EXPECT_EQ(ResumeThread(info.hThread), 1u);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(fs::exists(folder_ / "made")) << "the argument is a path in the current folder";
    EXPECT_EQ(ResumeThread(info.hThread), 0u);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0) << "stays signalled";
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST_F(Processes, OpenedProcessSignalsWhenTerminated) {
    PROCESS_INFORMATION info{};
    // Thirty seconds far outlasts the test, so the process is still running when it is opened, and
    // only TerminateProcess ends it.
    ASSERT_TRUE(start("/bin/sleep 30", 0, fs::path(), &info));
    // A second handle to the same process, opened by id with SYNCHRONIZE only, which is all that
    // waiting needs.
    HANDLE opened = OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WaitForSingleObject(opened, 100), WAIT_TIMEOUT);

    EXPECT_TRUE(TerminateProcess(info.hProcess, 0));
    // One termination signals both the opened handle and the handle from creation.
    EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(opened);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST_F(Processes, MissingProgramOrFolderOrProcessFails) {
    PROCESS_INFORMATION info{};
    // A missing path, a directory and a missing current folder each make creation fail, and the
    // first and third must also set their own error.
    EXPECT_FALSE(start((folder_ / "none").string(), 0, fs::path(), &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(start((folder_ / "with blank").string(), 0, fs::path(), &info)) << "a folder is no program";
    EXPECT_FALSE(start("/bin/true", 0, folder_ / "missing", &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

    // Id 0 and a large id the test expects no process to hold both give a null handle, but only
    // the second call's error is checked.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Together the cases show that leading backslashes of the second part are dropped and exactly one
// separator is inserted. An empty base gives the second part without its backslash, an empty
// second part leaves the base as it was, and forward slashes in the base are kept.
TEST(PathAppend, JoinsWithOneBackslashAndRefusesOverlongResults) {
    const struct {
        const char16_t* path;
        const char16_t* more;
        const char16_t* joined;
    } cases[] = {
        {u"C:\\dir", u"\\prog.exe", u"C:\\dir\\prog.exe"},
        {u"C:\\dir\\", u"prog.exe", u"C:\\dir\\prog.exe"},
        {u"/opt/bar", u"\\\\prog.exe", u"/opt/bar\\prog.exe"},
        {u"", u"\\prog.exe", u"prog.exe"},
        {u"C:\\dir", u"", u"C:\\dir"},
    };
    for (const auto& c : cases) {
        WCHAR path[MAX_PATH] = {};
        // Copies at most MAX_PATH - 1 units into the zeroed buffer, so the terminator always fits.
        std::u16string(c.path).copy(path, MAX_PATH - 1);
        EXPECT_TRUE(PathAppendW(path, c.more));
        EXPECT_EQ(std::u16string(path), c.joined);
    }
    WCHAR path[MAX_PATH] = {};
    // 251 units plus one backslash plus the 8 of "prog.exe" make 260, and the terminator brings it
    // to 261, more than MAX_PATH's 260. So the append fails and leaves the buffer unchanged.
    std::u16string(251, u'a').copy(path, MAX_PATH - 1);
    EXPECT_FALSE(PathAppendW(path, u"\\prog.exe"));
    EXPECT_EQ(std::u16string(path), std::u16string(251, u'a'));
}

}  // namespace

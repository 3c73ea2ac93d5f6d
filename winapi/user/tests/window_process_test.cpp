// Windows of another process: finding them, posting, sending (with copied data and re-entrance), time-outs
// against a hung process, and what may not cross.
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "winapi/winuser.h"

#include "x11/x11_connection.h"
#include "winapi/testing/child_program.h"
#include "winapi/testing/test_files.h"
#include "winapi/testing/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A socket under `path` that nobody listens on, as a process that is gone leaves it; false when it could not
// be made. With `listening`, one that listens, published as a process does (bound aside, then renamed);
// its descriptor stays open in *fd.
bool make_window_socket(const std::string& path, bool listening, int* fd = nullptr) {
    const std::string bound = listening ? path + ".new" : path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (bound.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool made = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                (!listening || (::listen(s, 4) == 0 && ::rename(bound.c_str(), path.c_str()) == 0));
    if (made && fd) {
        *fd = s;
    } else if (s >= 0) {
        ::close(s);
    }
    return made;
}

// Where the next connection refused by the socket under this name finds, before the refusal reaches the
// caller, a fresh listening socket in that socket's place: a new process with the same id published its own
// in between.
std::string replace_on_refusal;
int replacement = -1;

}  // namespace

// Takes the place of the C library's connect for this program, to put the replacement in place.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    int result = static_cast<int>(::syscall(SYS_connect, fd, address, length));
    if (result < 0 && errno == ECONNREFUSED && !replace_on_refusal.empty() && address->sa_family == AF_UNIX &&
        replace_on_refusal == reinterpret_cast<const sockaddr_un*>(address)->sun_path) {
        const int refusal = errno;
        make_window_socket(replace_on_refusal, true, &replacement);
        replace_on_refusal.clear();
        errno = refusal;
    }
    return result;
}

namespace {

// The helper program, its window's handle read from its first output line.
class Helper : public test_support::ChildProgram {
public:
    Helper(const char* mode, const char* class_name, const char* title)
        : ChildProgram("winapi_window_helper", {mode, class_name, title},
                       std::string(mode) == "serve-one-core") {
        std::string line;
        read_line(line);
        hwnd_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoul(line.c_str(), nullptr, 10)));
    }

    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

struct Received {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::string data;
};
std::vector<Received> received;

LRESULT CALLBACK test_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        received.push_back(Received{message, wparam, static_cast<LPARAM>(copy->dwData),
                                    std::string(static_cast<const char*>(copy->lpData), copy->cbData)});
        return 0x1234;
    }
    if (message == WM_USER + 3 || message == WM_USER + 5) {
        received.push_back(Received{message, wparam, lparam, {}});
        return 50;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The windows of the test program's own runtime folder (each test program gets one before it starts), so
// parallel runs (and a real session on this machine) never see each other's windows. The folder is not
// changed here: the program's windows listen in the folder of the first window it made, which may be an
// earlier test's, and a helper told another would find none of them. The helpers and this process are on no
// X display, one desktop: the layer's display an earlier test left open (a message box's) is closed first,
// or this process would be on that display's desktop and find none of the helpers' windows.
class WindowProcess : public ::testing::Test {
protected:
    // What fails here fails each test in SetUp: a failure in a suite's set-up would only skip them.
    static void SetUpTestSuite() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || runtime[0] != '/') {
            return;
        }
        folder_ = runtime;
        no_display_ = std::make_unique<test_support::ScopedEnv>("DISPLAY", std::nullopt);
        winapi_internal::x11_close_display();
        WNDCLASSW wc{};
        wc.lpfnWndProc = test_proc;
        wc.lpszClassName = u"ktw_process_test";
        RegisterClassW(&wc);
        own_ = CreateWindowExW(0, u"ktw_process_test", u"tester", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                               nullptr, nullptr, nullptr);
    }
    // The tests after the suite in the same process have the display again (opened anew on first use), and
    // the class's name is free.
    static void TearDownTestSuite() {
        if (own_) {
            DestroyWindow(own_);
            own_ = nullptr;
        }
        UnregisterClassW(u"ktw_process_test", nullptr);
        no_display_.reset();
        winapi_internal::x11_close_display();
        folder_.clear();
    }
    void SetUp() override {
        ASSERT_FALSE(folder_.empty()) << "the test program has no runtime folder";
        ASSERT_NE(own_, nullptr) << "the test's own window could not be made";
        received.clear();
    }

    // Runs this thread's messages until `count` arrived or 5 s passed.
    static void pump_until(size_t count) {
        test_support::pump_until(5000, [count] { return received.size() >= count; });
    }

    static std::string folder_;
    static HWND own_;
    static std::unique_ptr<test_support::ScopedEnv> no_display_;
};

std::string WindowProcess::folder_;
HWND WindowProcess::own_;
std::unique_ptr<test_support::ScopedEnv> WindowProcess::no_display_;

TEST_F(WindowProcess, FindsAnotherProcessWindowByClassAndTitle) {
    Helper helper("serve", "Redc_WClass", "Session Parent");
    ASSERT_NE(helper.hwnd(), nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(helper.hwnd()), 0xFFFFFFFFu);
    EXPECT_EQ(FindWindowW(u"redc_wclass", nullptr), helper.hwnd());
    EXPECT_EQ(FindWindowW(u"REDC_WCLASS", u"session parent"), helper.hwnd());
    EXPECT_EQ(FindWindowA(nullptr, "Session Parent"), helper.hwnd());
    EXPECT_EQ(FindWindowW(u"redc_wclass", u"Session"), nullptr);  // the title must match whole
    EXPECT_EQ(FindWindowW(u"ktw_process_test", nullptr), own_);

    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(helper.hwnd(), &pid), 0u);
    EXPECT_EQ(pid, static_cast<DWORD>(helper.pid()));
    EXPECT_TRUE(IsWindow(helper.hwnd()));

    std::vector<HWND> listed;
    EnumWindows(
        [](HWND hwnd, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&listed));
    EXPECT_NE(std::find(listed.begin(), listed.end(), helper.hwnd()), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), own_), listed.end());

    // Closed by a posted WM_CLOSE, the window is gone for everyone.
    EXPECT_TRUE(PostMessageW(helper.hwnd(), WM_CLOSE, 0, 0));
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_FALSE(IsWindow(helper.hwnd()));
    EXPECT_EQ(FindWindowW(u"redc_wclass", nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(helper.hwnd(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Another process looking for windows while this one's window socket is being set up (bound, not yet
// listening) must not take it for the stale socket of a process that is gone: once the window exists, it is
// found and reached.
TEST_F(WindowProcess, AProcessLookedForWhileItsSocketIsSetUpIsFoundOnceItsWindowExists) {
    std::atomic<bool> started{false};
    std::thread looking([&] {
        while (!started) {
            FindWindowW(u"ktw_slow_class", nullptr);
            Sleep(5);
        }
    });
    Helper helper("serve-slow-listen", "ktw_slow_class", "slow");
    started = true;
    looking.join();
    ASSERT_NE(helper.hwnd(), nullptr);
    EXPECT_EQ(FindWindowW(u"ktw_slow_class", nullptr), helper.hwnd());
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutW(helper.hwnd(), WM_USER + 1, 2, 3, SMTO_NORMAL, 5000, &result));
    EXPECT_EQ(result, 5u);
    EXPECT_TRUE(PostMessageW(helper.hwnd(), WM_CLOSE, 0, 0));
    EXPECT_EQ(helper.wait_exit(), 0);
}

// The socket of a process that is gone is removed by whoever it refuses. But when a new process with that id
// has published its own socket under the name between the refusal and the removal, only the old one may go:
// the new process stays reachable.
TEST_F(WindowProcess, OnlyTheSocketThatRefusedIsRemovedAsStale) {
    const std::string path = folder_ + "/ktwsession/windows/4194000";
    auto reachable = [&] {
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        return connected;
    };
    ASSERT_TRUE(make_window_socket(path, false));
    EXPECT_EQ(FindWindowW(u"ktw_nobody", nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the stale socket is removed";

    ASSERT_TRUE(make_window_socket(path, false));
    replace_on_refusal = path;
    EXPECT_EQ(FindWindowW(u"ktw_nobody", nullptr), nullptr);
    ASSERT_TRUE(replace_on_refusal.empty()) << "the old socket was never tried";
    EXPECT_TRUE(reachable()) << "the new process's socket was removed";
    ::close(replacement);
    ::unlink(path.c_str());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/ktwsession/windows")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{std::to_string(GetCurrentProcessId())})
        << "nothing set aside stays";
}

// A posted message that ends the receiving process is still reported delivered: the receiver answers the
// post before it goes.
TEST_F(WindowProcess, PostThatEndsTheReceiverIsReportedDelivered) {
    for (int round = 0; round < 50; ++round) {
        // On one core the helper's window thread tends to run, and end the process, before the thread that
        // queued the message has answered. Each round starts the helper anew, in a session of its own: in the
        // suite's session, beside servers and jobs in sessions of their own, a loaded machine gave the 50
        // starts so small a share that the test ran past the suite's time limit.
        Helper helper("serve-one-core", "helper_class", "helper");
        ASSERT_NE(helper.hwnd(), nullptr);
        EXPECT_TRUE(PostMessageW(helper.hwnd(), WM_USER + 6, 0, 0))
            << "round " << round << ", error " << GetLastError();
        EXPECT_EQ(helper.wait_exit(), 0);
    }
}

TEST_F(WindowProcess, SentMessagesAndCopiedDataReturnTheReceiversResult) {
    Helper helper("serve", "helper_class", "helper");
    ASSERT_NE(helper.hwnd(), nullptr);
    EXPECT_EQ(SendMessageW(helper.hwnd(), WM_USER + 1, 40, 2), 42);
    EXPECT_EQ(SendMessageW(helper.hwnd(), WM_USER + 1, 0, -7), -7);

    // Large blocks cross in chunks; the receiver sees every byte.
    std::vector<unsigned char> block(200000);
    LRESULT sum = 0x201;
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
        sum += block[i];
    }
    COPYDATASTRUCT copy{0x201, static_cast<DWORD>(block.size()), block.data()};
    DWORD_PTR result = 0;
    ASSERT_TRUE(SendMessageTimeoutW(helper.hwnd(), WM_COPYDATA, reinterpret_cast<WPARAM>(own_),
                                    reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 5000, &result));
    EXPECT_EQ(static_cast<LRESULT>(result), sum);
    COPYDATASTRUCT empty{9, 0, nullptr};
    EXPECT_EQ(SendMessageW(helper.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 9);
}

TEST_F(WindowProcess, TheOtherProcessSendsBackToUs) {
    Helper helper("serve", "helper_class", "helper");
    ASSERT_NE(helper.hwnd(), nullptr);
    // Posted: the helper then sends WM_COPYDATA here and posts the outcome.
    ASSERT_TRUE(PostMessageW(helper.hwnd(), WM_USER + 2, reinterpret_cast<WPARAM>(own_), 0));
    pump_until(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(received[0].wparam, reinterpret_cast<WPARAM>(helper.hwnd()));
    EXPECT_EQ(received[0].lparam, 0x777);
    EXPECT_EQ(received[0].data, "pong");
    EXPECT_EQ(received[1].message, static_cast<UINT>(WM_USER + 3));
    EXPECT_EQ(received[1].wparam, 0x1234u);
    EXPECT_EQ(received[1].lparam, TRUE);

    // Sent: while this thread waits for the answer it serves the helper's send back to it.
    received.clear();
    EXPECT_EQ(SendMessageW(helper.hwnd(), WM_USER + 4, reinterpret_cast<WPARAM>(own_), 0), 51);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, static_cast<UINT>(WM_USER + 5));
}

// A process whose listener answers late (two seconds, as a starved one on a loaded machine) still has its
// window found: the search waits for it as long as for any answer, well past a second.
TEST_F(WindowProcess, AWindowOfAProcessThatAnswersLateIsFound) {
    Helper helper("serve-slow-answer", "late_class", "late");
    ASSERT_NE(helper.hwnd(), nullptr);
    std::atomic<bool> searched{false};
    HWND found = nullptr;
    std::thread search([&] {
        found = FindWindowW(u"late_class", u"late");
        searched = true;
    });
    // Past a second, the search is still waiting for the answer.
    test_support::wait_until(1500, [&] { return searched.load(); });
    EXPECT_FALSE(searched.load()) << "the search gave up before the answer";
    search.join();
    EXPECT_EQ(found, helper.hwnd());
}

// A search asks every other process at once and reads the answers as they come: processes that each answer
// late (two seconds) hold it up about as long as one of them does, and every window is found. Asked one after
// the other, they would take six seconds, past the search's bound of five.
TEST_F(WindowProcess, LateAnswerersHoldASearchUpOnceAltogether) {
    Helper first("serve-slow-answer", "late_class", "first");
    Helper second("serve-slow-answer", "late_class", "second");
    Helper third("serve-slow-answer", "late_class", "third");
    ASSERT_NE(first.hwnd(), nullptr);
    ASSERT_NE(second.hwnd(), nullptr);
    ASSERT_NE(third.hwnd(), nullptr);
    std::vector<HWND> listed;
    const auto start = std::chrono::steady_clock::now();
    EnumWindows(
        [](HWND hwnd, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&listed));
    const auto took = std::chrono::steady_clock::now() - start;
    for (HWND late : {first.hwnd(), second.hwnd(), third.hwnd()}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), late), listed.end());
    }
    EXPECT_LT(took, std::chrono::milliseconds(4500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A stopped process answers nothing until it is continued: searches skip it at once and find the windows of
// the others; once it is continued, its window is found again.
TEST_F(WindowProcess, AStoppedProcessHoldsUpNoSearch) {
    Helper stopped("serve", "stopped_class", "stopped");
    Helper other("serve", "other_class", "other");
    ASSERT_NE(stopped.hwnd(), nullptr);
    ASSERT_NE(other.hwnd(), nullptr);
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    // The stop has taken effect once the system shows it.
    const std::string stat_path = "/proc/" + std::to_string(stopped.pid()) + "/stat";
    auto shown_stopped = [&] {
        std::ifstream stat(stat_path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name_end = text.rfind(')');
        return name_end != std::string::npos && text.compare(name_end, 3, ") T") == 0;
    };
    ASSERT_TRUE(test_support::wait_until(5000, shown_stopped));

    // A search that waited for the stopped process would take the request time-out (5 s).
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FindWindowW(u"other_class", u"other"), other.hwnd());
        EXPECT_EQ(FindWindowA(nullptr, "no such window"), nullptr);
        EXPECT_EQ(FindWindowW(u"stopped_class", nullptr), nullptr);
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
            << "a search waited for the stopped process";
    }

    ASSERT_EQ(::kill(stopped.pid(), SIGCONT), 0);
    HWND found = nullptr;
    test_support::wait_until(5000,
                             [&] { return (found = FindWindowW(u"stopped_class", nullptr)) != nullptr; });
    EXPECT_EQ(found, stopped.hwnd());
}

TEST_F(WindowProcess, AHungProcessTimesOutTheSender) {
    Helper helper("hang", "hung_class", "hung");
    ASSERT_NE(helper.hwnd(), nullptr);
    EXPECT_TRUE(IsWindow(helper.hwnd()));  // its listener still answers
    char text[] = "failure text";
    COPYDATASTRUCT copy{0x545, sizeof text, text};
    DWORD start = GetTickCount();
    DWORD_PTR result = 5;
    EXPECT_FALSE(
        SendMessageTimeoutW(helper.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), 0, 300, &result));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(result, 0u);
    EXPECT_GE(GetTickCount() - start, 250u);
    EXPECT_LT(GetTickCount() - start, 3000u);
    // Posting does not wait for the receiver.
    EXPECT_TRUE(PostMessageW(helper.hwnd(), WM_USER + 9, 0, 0));

    // A process that died leaves nothing to wait for.
    helper.stop();
    start = GetTickCount();
    EXPECT_FALSE(SendMessageTimeoutW(helper.hwnd(), WM_USER, 0, 0, 0, 5000, &result));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_LT(GetTickCount() - start, 3000u);
}

TEST_F(WindowProcess, MessagesWithPointersOtherThanCopyDataDoNotCross) {
    Helper helper("serve", "helper_class", "helper");
    ASSERT_NE(helper.hwnd(), nullptr);
    // WM_SETTEXT's lParam would be a pointer into this process: refused instead of handed over.
    EXPECT_EQ(SendMessageW(helper.hwnd(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(PostMessageW(helper.hwnd(), WM_TIMER, 1, 0x1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    COPYDATASTRUCT copy{1, 0, nullptr};
    EXPECT_FALSE(PostMessageW(helper.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
    // A window handle naming this process's id space but no window of the helper is refused by it.
    HWND bogus = reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(helper.hwnd()) ^ 0x3FF);
    EXPECT_FALSE(PostMessageW(bogus, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace

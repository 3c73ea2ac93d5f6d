// A second process for the cross-process window message tests.
//   window_helper serve CLASS TITLE   make a top-level window, report its handle, run a message loop
//   window_helper hang CLASS TITLE    make the window, report, and never look at its messages
//   window_helper serve-one-core CLASS TITLE   serve, with every thread of the process on one core
//   window_helper serve-slow-listen CLASS TITLE   serve, each socket taking half a second to start listening
//   window_helper serve-slow-answer CLASS TITLE   serve, each answer to another process two seconds late
//                                                 (the process keeps running meanwhile, as a starved one)
// The report is one line on standard output: the window handle as a number (0 when creation failed).
// The window answers:
//   WM_USER+1 (sent)      wParam + lParam
//   WM_COPYDATA (sent)    dwData + the sum of the data bytes
//   WM_USER+2 (posted)    sends WM_COPYDATA {0x777, "pong"} to the window in wParam, then posts WM_USER+3 to
//   it
//                         with wParam = that send's result and lParam = whether it succeeded
//   WM_USER+4 (sent)      sends WM_USER+5 to the window in wParam while the caller waits; returns its result
//   + 1 WM_CLOSE              destroys the window and ends the program
//   WM_USER+6 (posted)    ends the program at once (exit), while the poster may still wait for its answer
// The helper dies with its parent, so a failed test never leaves it behind.
#include "winapi/synchapi.h"
#include "winapi/winuser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool slow_listen = false;
bool slow_answer = false;

std::u16string wide(const char* text) {
    std::u16string out;
    for (; *text; ++text) {
        out += static_cast<char16_t>(static_cast<unsigned char>(*text));
    }
    return out;
}

LRESULT CALLBACK helper_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_USER + 1:
            return static_cast<LRESULT>(wparam) + lparam;
        case WM_COPYDATA: {
            auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            LRESULT sum = static_cast<LRESULT>(copy->dwData);
            for (DWORD i = 0; i < copy->cbData; ++i) {
                sum += static_cast<const unsigned char*>(copy->lpData)[i];
            }
            return sum;
        }
        case WM_USER + 2: {
            HWND target = reinterpret_cast<HWND>(wparam);
            char data[] = "pong";
            COPYDATASTRUCT copy{0x777, 4, data};
            DWORD_PTR result = 0;
            BOOL ok = SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd),
                                          reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 5000, &result);
            PostMessageW(target, WM_USER + 3, result, ok);
            return 0;
        }
        case WM_USER + 4:
            return SendMessageW(reinterpret_cast<HWND>(wparam), WM_USER + 5, 0, 0) + 1;
        case WM_USER + 6:
            std::exit(0);
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

}  // namespace

// Takes the place of the C library's listen for this program: in the slow mode the time between a socket's
// bind and its listen is long enough for another process to look for this one's windows meanwhile.
extern "C" int listen(int fd, int backlog) noexcept {
    if (slow_listen) {
        ::usleep(500 * 1000);
    }
    return static_cast<int>(::syscall(SYS_listen, fd, backlog));
}

// Takes the place of the C library's send for this program: in the slow-answer mode the head of every
// answer (a record that starts with the layer's magic number) goes out two seconds late.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    const uint32_t answer_magic = 0x4B57534D;
    uint32_t head = 0;
    if (slow_answer && size >= sizeof head) {
        std::memcpy(&head, data, sizeof head);
        if (head == answer_magic) {
            ::usleep(2000 * 1000);
        }
    }
    return static_cast<ssize_t>(::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0));
}

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1 || argc != 4) {
        return 2;
    }
    std::string command = argv[1];
    slow_listen = command == "serve-slow-listen";
    slow_answer = command == "serve-slow-answer";
    if (command == "serve-one-core") {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::u16string class_name = wide(argv[2]);
    std::u16string title = wide(argv[3]);
    WNDCLASSW wc{};
    wc.lpfnWndProc = helper_proc;
    wc.lpszClassName = class_name.c_str();
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, nullptr, nullptr);
    std::printf("%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
    std::fflush(stdout);
    if (!hwnd) {
        return 1;
    }
    if (command == "hang") {
        for (;;) {
            ::pause();
        }
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    return 0;
}

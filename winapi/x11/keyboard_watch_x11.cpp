// The keyboard watch process and the GUI thread's side of it (keyboard_watch_x11.h).
//
// The watch is the program started again from /proc/self/exe as
//     ktw-keyboard-watch --ktw-keyboard-watch DESCRIPTOR SESSION-PID
// with its socket to the session at DESCRIPTOR. Nothing else makes a process the watch: the words must be
// exactly these, the descriptor a socket of that kind, and the session its parent. The watch ends when the
// session's end of the socket closes (the session ended, or let the watch go), and when its X connection
// breaks. The session reaps every watch it started, on a thread of its own that waits for it.
#include "x11/keyboard_watch_x11.h"
#include "x11/keyboard_watch_main.h"

#include "kernel/signal_stack.h"
#include "kernel/tick_clock.h"
#include "winapi/winuser.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace winapi_internal {

struct KeyboardWatch::Message {
    uint32_t hold;  // 1: the grab on `grab` holds while `owner` has the focus; 0: no grab to watch
    uint32_t unused;
    uint64_t owner;
    uint64_t grab;
};

namespace {

const char* const watch_name = "ktw-keyboard-watch";
const char* const watch_word = "--ktw-keyboard-watch";
// Where the watch finds its socket.
constexpr int watch_descriptor = 3;
// How long the GUI thread has to let go itself once the focus went elsewhere.
constexpr int watch_patience_ms = 400;

// Set once the program's main has handed its words to KtwKeyboardWatchMain: only then does starting the
// program again make a watch.
std::atomic<bool> entry_taken{false};

// A decimal number of digits only (no sign, space or other character) in [least, most].
bool parse_number(const char* text, long long least, long long most, long long* value) {
    if (!text || !*text) {
        return false;
    }
    long long number = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + (*c - '0');
        if (number > most) {
            return false;
        }
    }
    if (number < least) {
        return false;
    }
    *value = number;
    return true;
}

// Whether the words are the watch's: its socket and the session's process id.
bool watch_words(int argc, char** argv, int* session, pid_t* session_pid) {
    long long descriptor = 0;
    long long pid = 0;
    if (argc != 4 || !argv || !argv[1] || strcmp(argv[1], watch_word) != 0 ||
        !parse_number(argv[2], 3, INT_MAX, &descriptor) || !parse_number(argv[3], 2, INT_MAX, &pid)) {
        return false;
    }
    struct stat status {};
    int type = 0;
    socklen_t length = sizeof(type);
    if (fstat(int(descriptor), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        getsockopt(int(descriptor), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        return false;
    }
    *session = int(descriptor);
    *session_pid = pid_t(pid);
    return true;
}

// ---- The watch process ----

int ignore_watch_error(Display*, XErrorEvent*) {
    return 0;
}

// The X server went away: so did every grab.
int end_watch(Display*) {
    _exit(0);
}

void run_keyboard_watch(int session, pid_t session_pid) {
    if (getppid() != session_pid) {
        return;  // the session that started it is gone already
    }
    // Only the socket stays: the session's X connection among the others, whose grabs must end with it.
    if (session > 3) {
        close_range(3, unsigned(session - 1), 0);
    }
    closefrom(session + 1);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    XSetErrorHandler(ignore_watch_error);
    XSetIOErrorHandler(end_watch);
    Window owner = 0;
    Window grab = 0;
    bool counting = false;
    uint64_t deadline = 0;
    auto focused = [&] {
        Window focus = 0;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        return focus == owner || focus == grab;
    };
    auto look = [&] {
        if (!owner || focused()) {
            counting = false;
        } else if (!counting) {
            counting = true;
            deadline = monotonic_ns() + uint64_t(watch_patience_ms) * 1000000;
        }
    };
    for (;;) {
        pollfd ends[2] = {{session, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        int timeout = -1;
        if (counting) {
            const uint64_t now = monotonic_ns();
            timeout = now >= deadline ? 0 : int((deadline - now) / 1000000) + 1;
        }
        if (XPending(display) == 0 && poll(ends, 2, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (ends[0].revents) {
            KeyboardWatch::Message message{};
            ssize_t got = recv(session, &message, sizeof(message), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                break;  // the session is gone, or let the watch go
            }
            if (got == static_cast<ssize_t>(sizeof(message))) {
                const Window next = message.hold ? Window(message.owner) : 0;
                if (owner && owner != next) {
                    XSelectInput(display, owner, NoEventMask);
                }
                if (next && next != owner) {
                    XSelectInput(display, next, FocusChangeMask | StructureNotifyMask);
                }
                owner = next;
                grab = message.hold ? Window(message.grab) : 0;
                counting = false;
                look();
            }
        }
        bool changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            changed = changed || event.xany.window == owner;
        }
        if (changed) {
            look();
        }
        if (counting && monotonic_ns() >= deadline) {
            counting = false;
            if (owner && !focused()) {
                // Its grab ends with it; the session maps it again when it takes the keyboard again.
                XUnmapWindow(display, grab);
                XSync(display, False);
            }
        }
    }
    XCloseDisplay(display);
}

}  // namespace

// ---- The session's side ----

void KeyboardWatch::hold(Display* display, Window owner, Window grab) {
    tell(display, Message{1, 0, owner, grab});
}

void KeyboardWatch::drop(Display* display) {
    if (socket_ >= 0) {
        tell(display, Message{0, 0, 0, 0});
    }
}

void KeyboardWatch::tell(Display* display, const Message& message) {
    for (int tries = 0; tries < 2; ++tries) {
        if (socket_ < 0 && !start(display)) {
            return;
        }
        if (send(socket_, &message, sizeof(message), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN) {
            return;
        }
        close(socket_);  // the watch ended (its reaper has it): another one
        socket_ = -1;
    }
}

bool KeyboardWatch::start(Display* display) {
    if (!entry_taken.load()) {
        return false;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // Kept above the watch's own descriptor, so that the copy to it is a real one.
    int child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    close(ends[1]);
    std::vector<std::string> words;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (strncmp(*entry, "DISPLAY=", 8) != 0) {
            words.push_back(*entry);
        }
    }
    words.push_back(std::string("DISPLAY=") + DisplayString(display));
    std::vector<char*> environment;
    for (std::string& word : words) {
        environment.push_back(&word[0]);
    }
    environment.push_back(nullptr);
    std::string arguments_text[] = {watch_name, watch_word, std::to_string(watch_descriptor),
                                    std::to_string(getpid())};
    char* arguments[] = {&arguments_text[0][0], &arguments_text[1][0], &arguments_text[2][0],
                         &arguments_text[3][0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, watch_descriptor);
    pid_t pid = 0;
    const bool started = child_end >= 0 && posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, arguments,
                                                       environment.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (child_end >= 0) {
        close(child_end);
    }
    if (!started) {
        close(ends[0]);
        return false;
    }
    // Reaped whenever it ends: replaced, ended by the X server, or gone with the session.
    try {
        start_layer_thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        close(ends[0]);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    socket_ = ends[0];
    return true;
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI KtwKeyboardWatchMain(int argc, char** argv) {
    int session = -1;
    pid_t session_pid = 0;
    if (!watch_words(argc, argv, &session, &session_pid)) {
        entry_taken.store(true);
        return FALSE;
    }
    run_keyboard_watch(session, session_pid);
    return TRUE;
}

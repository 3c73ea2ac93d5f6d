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

#include <algorithm>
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
    uint32_t kind;      // hold, drop or answer below
    uint32_t sequence;  // answer: the number of the look it answers
    uint64_t owner;
    uint64_t grab;

    // The grab on `grab` holds while `owner` has the focus, and while the GUI thread answers.
    static constexpr uint32_t hold = 1;
    // No grab to watch.
    static constexpr uint32_t drop = 0;
    // The GUI thread has read the watch's look numbered `sequence`.
    static constexpr uint32_t answer = 2;
};

namespace {

const char* const watch_name = "ktw-keyboard-watch";
const char* const watch_word = "--ktw-keyboard-watch";
// Where the watch finds its socket.
constexpr int watch_descriptor = 3;
// How long the GUI thread has to let go itself once the focus went elsewhere.
constexpr int watch_patience_ms = 400;
// While the grab holds, the watch looks whether the GUI thread still reads its events: a client message on
// the grab window, which the X server hands to the session (the window's creator), and which the GUI thread
// answers on the socket as it reads it, in its waits and message retrieval, where Windows calls a low-level
// hook. A look goes out this long after the last one was answered...
constexpr int look_interval_ms = 200;
// ... and one not answered within this long gives the keyboard back, as Windows passes over a hook that does
// not answer within LowLevelHooksTimeout (at most a second there): a stopped or hung session gives it back
// within 0.7 s. A busy GUI thread on a loaded machine answered within 140 ms at worst (the window tests run
// four at once on two cores beside two busy loops), within 7 ms in a session on two cores beside two busy
// loops with the pointer moving fast; and one that answers late takes the keyboard again as it answers,
// where its window still has the focus.
constexpr int look_patience_ms = 500;
// The client message's type.
const char* const look_atom_name = "_KTW_KEYBOARD_WATCH_LOOK";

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
    const Atom look_atom = XInternAtom(display, look_atom_name, False);
    // The looks at the GUI thread while a grab is watched: the number of the last one, whether it is still
    // unanswered, and when the next one goes out or, unanswered, when the keyboard is given back.
    uint32_t looked = 0;
    bool looking = false;
    bool looks_on = false;
    uint64_t look_due = 0;
    auto give_back = [&] {
        // Its grab ends with it; the session maps it again when it takes the keyboard again.
        XUnmapWindow(display, grab);
        XSync(display, False);
        looks_on = false;
    };
    auto look_at_gui_thread = [&] {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = grab;
        event.xclient.message_type = look_atom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(++looked);
        // No event mask: to the window's creator.
        XSendEvent(display, grab, False, NoEventMask, &event);
        XFlush(display);
        looking = true;
        look_due = monotonic_ns() + uint64_t(look_patience_ms) * 1000000;
    };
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
        auto until = [&](uint64_t due) {
            const uint64_t now = monotonic_ns();
            const int left = now >= due ? 0 : int((due - now) / 1000000) + 1;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        };
        if (counting) {
            until(deadline);
        }
        if (looks_on) {
            until(look_due);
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
            if (got == static_cast<ssize_t>(sizeof(message)) &&
                message.kind == KeyboardWatch::Message::answer) {
                if (looks_on && looking && message.sequence == looked) {
                    looking = false;
                    look_due = monotonic_ns() + uint64_t(look_interval_ms) * 1000000;
                }
            } else if (got == static_cast<ssize_t>(sizeof(message))) {
                const bool hold = message.kind == KeyboardWatch::Message::hold;
                const Window next = hold ? Window(message.owner) : 0;
                if (owner && owner != next) {
                    XSelectInput(display, owner, NoEventMask);
                }
                if (next && next != owner) {
                    XSelectInput(display, next, FocusChangeMask | StructureNotifyMask);
                }
                owner = next;
                grab = hold ? Window(message.grab) : 0;
                counting = false;
                looks_on = owner != 0;
                looking = false;
                look_due = monotonic_ns() + uint64_t(look_interval_ms) * 1000000;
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
                give_back();
            }
        }
        if (looks_on && monotonic_ns() >= look_due) {
            if (looking) {
                give_back();  // the GUI thread does not answer
            } else {
                look_at_gui_thread();
            }
        }
    }
    XCloseDisplay(display);
}

}  // namespace

// ---- The session's side ----

void KeyboardWatch::hold(Display* display, Window owner, Window grab) {
    tell(display, Message{Message::hold, 0, owner, grab});
}

void KeyboardWatch::drop(Display* display) {
    if (socket_ >= 0) {
        tell(display, Message{Message::drop, 0, 0, 0});
    }
}

bool KeyboardWatch::answer(Display* display, const XEvent& event) {
    if (event.type != ClientMessage || event.xclient.format != 32 ||
        event.xclient.message_type != XInternAtom(display, look_atom_name, False)) {
        return false;
    }
    // A watch gone (its reaper has it) is owed no answer; the next hold starts another.
    if (socket_ >= 0) {
        const Message message{Message::answer, uint32_t(event.xclient.data.l[0]), 0, 0};
        send(socket_, &message, sizeof(message), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return true;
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

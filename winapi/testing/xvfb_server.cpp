#include "winapi/testing/xvfb_server.h"

#include "x11/x11_connection.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// Xvfb writes its display number once it accepts connections; a machine loaded by parallel builds and
// sanitizer runs has been seen to take over 20 s for it, and now and then a server started beside many
// others never answers: it is stopped and another one started, three tries in all.
constexpr int kStartSeconds = 40;
constexpr int kStartTries = 3;

// Waits up to the given hundredths of a second for the child to end.
bool reaped(pid_t pid, int* status, int hundredths = 100) {
    for (int i = 0; i < hundredths; i++) {
        if (waitpid(pid, status, WNOHANG) == pid) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Asks the server to end, and ends it when it does not within 5 s.
void stop(pid_t pid) {
    int status = 0;
    kill(pid, SIGTERM);
    if (!reaped(pid, &status, 500)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

struct Server {
    pid_t pid = -1;
    std::string display;
    std::string error;

    ~Server() {
        if (pid > 0) {
            stop(pid);
        }
    }
};

Server server;

bool start_once() {
    int fds[2];
    if (pipe(fds) != 0) {
        server.error = "no pipe for Xvfb";
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        server.error = "cannot fork for Xvfb";
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // 24-bit screen large enough for the monitor and window tests; no TCP listener.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", "+extension", "RANDR", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    server.pid = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, kStartSeconds * 1000)) > 0) {
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') {
            break;
        }
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        int status = 0;
        if (ready == 0) {
            stop(pid);
            server.pid = -1;
            server.error = "Xvfb gave no display number within " + std::to_string(kStartSeconds) + " s";
        } else if (reaped(pid, &status)) {
            server.pid = -1;
            server.error =
                "Xvfb ended before it gave a display number (status " + std::to_string(status) + ")";
        } else {
            stop(pid);
            server.pid = -1;
            server.error = "Xvfb closed its display-number pipe without a number";
        }
        return false;
    }
    server.display = ":" + number;
    setenv("DISPLAY", server.display.c_str(), 1);
    // A test that ran earlier in this process without the server had the layer look for a display and find
    // none: the layer looks again on its next use, and finds this one.
    if (winapi_internal::x11_connection_fd() < 0) {
        winapi_internal::x11_close_display();
    }
    return true;
}

bool start() {
    std::string errors;
    for (int attempt = 0; attempt < kStartTries; attempt++) {
        if (start_once()) {
            return true;
        }
        errors += (errors.empty() ? "" : "; ") + server.error;
    }
    server.error = errors;
    return false;
}

}  // namespace

bool ensure_xvfb() {
    static bool started = start();
    return started;
}

const std::string& xvfb_display() {
    return server.display;
}

const std::string& xvfb_error() {
    return server.error;
}

}  // namespace test_support

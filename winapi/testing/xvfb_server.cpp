#include "winapi/testing/xvfb_server.h"

#include "winapi/testing/wait.h"

#include "x11/x11_connection.h"

#include "peer_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// Xvfb writes its display number once it accepts connections; on a machine loaded by parallel builds and
// sanitizer runs that may take over 20 s, and now and then a server started beside many others never
// answers: it is stopped and another one started, three tries in all.
constexpr int kStartSeconds = 40;
constexpr int kStartTries = 3;
// 24-bit, large enough for the monitor and window tests.
const char kScreen[] = "1280x1024x24";

// Waits up to timeout_ms for the child to end.
bool reaped(pid_t pid, int* status, uint32_t timeout_ms = 1000) {
    return wait_until(timeout_ms, [&] { return waitpid(pid, status, WNOHANG) == pid; });
}

struct Server {
    XvfbProcess process;
    std::string error;
};

Server server;

bool start() {
    std::string errors;
    for (int attempt = 0; attempt < kStartTries; attempt++) {
        if (server.process.start(kScreen, kStartSeconds)) {
            server.error.clear();
            setenv("DISPLAY", server.process.display().c_str(), 1);
            // A test that ran earlier in this process without the server had the layer look for a display
            // and find none: the layer looks again on its next use, and finds this one.
            if (winapi_internal::x11_connection_fd() < 0) {
                winapi_internal::x11_close_display();
            }
            return true;
        }
        errors += (errors.empty() ? "" : "; ") + server.process.error();
    }
    server.error = errors;
    return false;
}

}  // namespace

bool XvfbProcess::start(const std::string& screen, int start_seconds) {
    stop();
    error_.clear();
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "no pipe for Xvfb";
        return false;
    }
    // The read end stays with this process only; the write end is the server's until it ends.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_t pid = peer_process::start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset", "+extension", "RANDR"});
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error_ = "cannot fork for Xvfb";
        return false;
    }
    pid_ = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, start_seconds * 1000)) > 0) {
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
            stop();
            error_ = "Xvfb gave no display number within " + std::to_string(start_seconds) + " s";
        } else if (reaped(pid, &status)) {
            pid_ = -1;
            error_ = "Xvfb ended before it gave a display number (status " + std::to_string(status) + ")";
        } else {
            stop();
            error_ = "Xvfb closed its display-number pipe without a number";
        }
        return false;
    }
    display_ = ":" + number;
    return true;
}

void XvfbProcess::stop() {
    if (pid_ <= 0) {
        return;
    }
    int status = 0;
    kill(pid_, SIGTERM);
    if (!reaped(pid_, &status, 5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    display_.clear();
}

bool ensure_xvfb() {
    static bool started = start();
    return started;
}

const std::string& xvfb_display() {
    return server.process.display();
}

const std::string& xvfb_error() {
    return server.error;
}

void open_layer_display_first() {
    if (ensure_xvfb()) {
        winapi_internal::x11_display();
    }
}

}  // namespace test_support

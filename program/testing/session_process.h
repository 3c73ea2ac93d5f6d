// The real KTWSession program as a test peer: started against a server on 127.0.0.1 with a private home (so
// its settings and its log stay in the test's folder), its session window found and read back from the X
// server, and pictures compared with a server's screendump. The program is stopped by its process id when the
// object goes, also when a test fails, and goes with the test when that is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "qemu_peer.h"
#include "winapi/testing/wait.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace session_process {

// A file's whole text ("" when it cannot be read).
inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Environment variables set for the program only, and whether its standard error goes to a file of the home
// (Session::stderr_text) or to a descriptor of the test's (stderr_descriptor, >= 0) instead of the test's.
struct SessionOptions {
    std::vector<std::pair<std::string, std::string>> environment;
    bool capture_stderr = false;
    int stderr_descriptor = -1;
};

class Session {
public:
    using Options = SessionOptions;
    // A debug session against the server at 127.0.0.1:port.
    Session(const std::string& home, int port);
    Session(const std::string& home, int port, const Options& options);
    // The program with the given words (a session the test parent starts takes its index and a second word).
    Session(const std::string& home, const std::vector<std::string>& words, const Options& options = {})
        : _home(home) {
        peer_process::Options start;
        start.environment = options.environment;
        start.environment.insert(start.environment.end(), {{"HOME", home},
                                                           {"XDG_CONFIG_HOME", home + "/config"},
                                                           {"XDG_DATA_HOME", home + "/data"},
                                                           {"XDG_RUNTIME_DIR", home + "/run"}});
        int captured = -1;
        if (options.capture_stderr) {
            captured = open((home + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (captured < 0) {
                return;
            }
            start.error = captured;
        } else if (options.stderr_descriptor >= 0) {
            start.error = options.stderr_descriptor;
        }
        std::vector<std::string> argv = {KTWSESSION_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        _pid = std::max(peer_process::start(argv, start), pid_t(0));
        if (captured >= 0) {
            close(captured);
        }
    }
    ~Session() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool running() {
        int status = 0;
        return _pid > 0 && waitpid(_pid, &status, WNOHANG) == 0;
    }
    pid_t pid() const { return _pid; }

    // The exit code once the program ended within timeout_ms (then killed), or -1; 128 + signal when a signal
    // ended it.
    int wait_exit(uint32_t timeout_ms) {
        int code = -1;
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

    // Waits until the program's log holds the text; false after timeout_ms.
    bool wait_log(const std::string& text, uint32_t timeout_ms) {
        return test_support::wait_until(timeout_ms, [&] { return log().find(text) != std::string::npos; });
    }

    // What the program wrote to its standard error so far, when captured.
    std::string stderr_text() const { return file_text(_home + "/stderr.txt"); }

    // The program's log file as written so far ("" before it exists).
    std::string log() const {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(_home, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().filename() == "ktwlog.log") {
                return file_text(it->path().string());
            }
        }
        return "";
    }

private:
    static std::vector<std::string> debug_words(int port) {
        return {"debug", "ip", "127.0.0.1", "port", std::to_string(port), "vmid", "1"};
    }

    std::string _home;
    pid_t _pid = 0;
};

inline Session::Session(const std::string& home, int port) : Session(home, debug_words(port)) {}
inline Session::Session(const std::string& home, int port, const Options& options)
    : Session(home, debug_words(port), options) {}

// The test parent as a process of its own: it starts the session hand-shake with the session of index 4 and
// hands over the blocks, its session block naming the server at 127.0.0.1:port, until the session ended. It
// says "ready ..." first, and reports each step on a line. It is stopped by its process id.
class Parent {
public:
    // words: more words for it ("--u32 OFFSET=VALUE" for a session block word, "--policy TEXT",
    // "--no-policies"); environment: variables set for it only.
    Parent(int port, const std::vector<std::string>& words,
           const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::string port_text = std::to_string(port);
        _pid = fork();
        if (_pid == 0) {
            for (const auto& variable : environment) {
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            }
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<const char*> argv = {TEST_PARENT_PATH, "--index",         "4",
                                             "--port",         port_text.c_str(), "--until",
                                             "ended",          "--deadline",      "600000"};
            for (const std::string& word : words) {
                argv.push_back(word.c_str());
            }
            argv.push_back(nullptr);
            execv(TEST_PARENT_PATH, const_cast<char**>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        _out = fdopen(fds[0], "r");
        if (_out) {
            setvbuf(_out, nullptr, _IONBF, 0);  // nothing held back from poll in the stream's buffer
        }
    }
    ~Parent() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out) {
            fclose(_out);
        }
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    // The next line it printed ("" at its end).
    std::string line() {
        char buffer[512];
        if (!_out || !fgets(buffer, sizeof(buffer), _out)) {
            return "";
        }
        std::string text = buffer;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // Reads lines until one starts with the prefix; false at its end or when timeout_ms pass without a line.
    bool wait_line(const std::string& prefix, int timeout_ms) {
        while (_out) {
            pollfd ready{fileno(_out), POLLIN, 0};
            if (poll(&ready, 1, timeout_ms) <= 0) {
                return false;
            }
            std::string text = line();
            if (text.empty()) {
                return false;
            }
            if (text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t _pid = -1;
    FILE* _out = nullptr;
};

// X errors of one display ignored while the object lives (the request that failed gives nothing), rather than
// fatal: Xlib's default handler ends the whole test program, and the program's windows are unmapped,
// destroyed or moved partly off the screen between one request of the test and the next (BadWindow,
// BadMatch). Errors of other displays go on to the handler set before. Xlib's handler is the process's: a
// trap holds for the requests of the thread that made it.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : _outer(trap()) { trap() = {display, XSetErrorHandler(ignore)}; }
    ~XErrorTrap() {
        XSync(trap().display, False);
        XSetErrorHandler(trap().previous);
        trap() = _outer;
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

private:
    struct State {
        Display* display = nullptr;
        XErrorHandler previous = nullptr;
    };
    static State& trap() {
        static State state;
        return state;
    }
    static int ignore(Display* display, XErrorEvent* event) {
        if (display == trap().display) {
            return 0;
        }
        return trap().previous ? trap().previous(display, event) : 0;
    }

    State _outer;
};

// The session window of the program: a top-level window whose title starts with "QELT".
inline Window find_session_window(Display* display) {
    XErrorTrap trap(display);  // windows come and go while the tree is read
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        return 0;
    }
    for (unsigned int i = 0; i < count && !found; i++) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name).rfind("QELT", 0) == 0) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// A window's title in UTF-8, as a window manager shows it: _NET_WM_NAME, else WM_NAME ("" when it has none).
inline std::string window_title(Display* display, Window window) {
    XErrorTrap trap(display);
    std::string title;
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 8) {
        title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) {
        XFree(data);
    }
    char* name = nullptr;
    if (title.empty() && XFetchName(display, window, &name) && name) {
        title = name;
    }
    if (name) {
        XFree(name);
    }
    return title;
}

// The window's pixels (0xRRGGBB) when it has the given size; empty otherwise.
inline std::vector<uint32_t> window_pixels(Display* display, Window window, int width, int height) {
    // Unmapped, destroyed or moved partly off the screen after the look at its attributes, the window's read
    // fails (BadMatch) and gives no image.
    XErrorTrap trap(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width != width ||
        attributes.height != height || attributes.map_state != IsViewable) {
        return {};
    }
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    std::vector<uint32_t> pixels(size_t(width) * height);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            pixels[size_t(y) * width + x] = uint32_t(XGetPixel(image, x, y)) & 0xffffff;
        }
    }
    XDestroyImage(image);
    return pixels;
}

// The X server's key repeat off while the object lives, so that a key held down presses once; on again
// after it (the server is shared by every test of the program).
class AutoRepeatOff {
public:
    explicit AutoRepeatOff(Display* display) : _display(display) { XAutoRepeatOff(display); }
    ~AutoRepeatOff() {
        XAutoRepeatOn(_display);
        XSync(_display, False);
    }
    AutoRepeatOff(const AutoRepeatOff&) = delete;
    AutoRepeatOff& operator=(const AutoRepeatOff&) = delete;

private:
    Display* _display;
};

// A part of a picture: x, y, width, height.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The wait for an event (a log line, a file, a reply) the program's tests use; the deadline is only a way
// out.
using test_support::wait_until;

struct Comparison {
    size_t differing = 0;
    double psnr = 0;  // infinity when equal
    // The smallest rectangle holding every differing pixel (right and bottom excluded); empty when equal.
    int left = 0, top = 0, right = 0, bottom = 0;

    void add(const Comparison& other) {
        if (other.differing == 0) {
            return;
        }
        if (differing == 0) {
            left = other.left, top = other.top, right = other.right, bottom = other.bottom;
        } else {
            left = std::min(left, other.left), top = std::min(top, other.top);
            right = std::max(right, other.right), bottom = std::max(bottom, other.bottom);
        }
        differing += other.differing;
    }
};

// The screendump against the window's pixels (of the screen's size), over the area or the whole screen.
inline Comparison compare(const qemu_peer::Screen& screen, const std::vector<uint32_t>& window,
                          Area area = {}) {
    if (area.width == 0) {
        area = {0, 0, screen.width, screen.height};
    }
    Comparison result;
    double squared = 0;
    for (int y = area.y; y < area.y + area.height; y++) {
        for (int x = area.x; x < area.x + area.width; x++) {
            uint32_t a = screen.pixel(x, y);
            uint32_t b = window[size_t(y) * screen.width + x];
            if (a != b) {
                if (result.differing++ == 0) {
                    result.left = x, result.top = y, result.right = x + 1, result.bottom = y + 1;
                }
                result.left = std::min(result.left, x), result.right = std::max(result.right, x + 1);
                result.bottom = y + 1;
            }
            for (int shift = 0; shift < 24; shift += 8) {
                double d = double((a >> shift) & 0xff) - double((b >> shift) & 0xff);
                squared += d * d;
            }
        }
    }
    double mse = squared / (double(area.width) * area.height * 3);
    result.psnr = mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
    return result;
}

}  // namespace session_process

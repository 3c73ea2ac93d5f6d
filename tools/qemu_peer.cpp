/*
 * Starts QEMU as a child through peer_process, with its logs and QMP socket in a temporary folder
 * of this object's own, then drives it over QMP on that Unix socket. start tries up to three times
 * with fresh ports, and an attempt counts only once connect_qmp has read the greeting and had
 * qmp_capabilities accepted. qmp, resume, send_key and screendump all go through read_line on that
 * one socket, so they need a successful start first. stop closes the socket and ends the process;
 * the destructor also removes the folder.
 */
#include "qemu_peer.h"

#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qemu_peer {

namespace {

// Each byte of a reply may take this long; read_line polls once per byte, so a whole line may take
// longer while bytes keep coming.
const int kQmpWaitMs = 10000;
// How long QEMU may take to set up the machine on a loaded machine, and to end when asked: ways out only.
const int kStartMs = 60000;
// Grace between SIGTERM and SIGKILL in peer_process::stop.
const uint32_t kStopMs = 5000;

// The words of a command line (no quoting: none of ours has a space in a word).
std::vector<std::string> words(const std::string& line) {
    // Runs of white space make no empty words: "-m 96  -vga qxl" gives {"-m", "96", "-vga",
    // "qxl"}, so an empty extra leaves nothing on the command line.
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        out.push_back(word);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

bool installed() {
    // The shell's "command -v" exits with 0 only when it finds the program; its output is
    // discarded.
    return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0;
}

int free_port() {
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back; the socket is
    // closed, so the port is free again, and 0 comes back on any failure.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(s);
    return port;
}

RefusedPort::RefusedPort() {
    // Unlike free_port, the socket stays open and never listens; port_ stays 0 when the bind
    // fails.
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        return;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

RefusedPort::~RefusedPort() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

std::string demo_guest_image() {
    return KTW_DEMO_GUEST_IMAGE;
}

std::string motion_guest_image() {
    return KTW_MOTION_GUEST_IMAGE;
}

std::string usb_boot_guest_image() {
    return KTW_USB_BOOT_GUEST_IMAGE;
}

std::string usb_read_guest_image() {
    return KTW_USB_READ_GUEST_IMAGE;
}

std::string input_guest_image() {
    return KTW_INPUT_GUEST_IMAGE;
}

uint32_t Screen::pixel(int x, int y) const {
    // Rows of 3 bytes per pixel: with width 640, pixel (2, 1) starts at (1 * 640 + 2) * 3 = 1926.
    size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return uint32_t(rgb[at]) << 16 | uint32_t(rgb[at + 1]) << 8 | rgb[at + 2];
}

Qemu::Qemu() {
    // Each object in the process gets a folder of its own: the second Qemu in process 4242 gets
    // "ktw_qemu_4242_1".
    static int counter = 0;
    _dir = (std::filesystem::temp_directory_path() /
            ("ktw_qemu_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    std::filesystem::create_directories(_dir);
}

Qemu::~Qemu() {
    // Stopped first, so that QEMU no longer writes into the folder being removed.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

bool Qemu::start(const std::string& spice_options, const std::string& extra, bool paused) {
    // A port taken between free_port() and QEMU's bind ends QEMU at once: then again with other ports.
    for (int attempt = 0; attempt < 3 && _pid <= 0; attempt++) {
        port = free_port();
        tls_port = free_port();
        std::string spice =
            (plain_port ? "port=" + std::to_string(port) + "," : std::string()) + "addr=127.0.0.1";
        if (spice_options.find("x509-dir") != std::string::npos) {
            spice += ",tls-port=" + std::to_string(tls_port);
        }
        if (!spice_options.empty()) {
            spice += "," + spice_options;
        }
        std::remove((_dir + "/qmp.sock").c_str());  // an earlier attempt's
        std::vector<std::string> argv = {"qemu-system-x86_64"};
        if (paused) {
            // -S holds the processors until resume sends "cont".
            argv.push_back("-S");
        }
        for (const std::string& word :
             words("-machine pc,accel=tcg -m 96 -nodefaults -no-user-config -vga qxl "
                   "-display none -spice " +
                   spice + " " + extra + " -qmp unix:" + _dir + "/qmp.sock,server=on,wait=off -D " + _dir +
                   "/qemu.log")) {
            argv.push_back(word);
        }
        // Not daemonized: QEMU stays this process's child, and goes with the test however it ends. It still
        // runs in a session of its own, as the daemon did, and so keeps the share of the processor it had.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Truncated on every attempt and shared by standard output and error; output() reads it
        // later. O_CLOEXEC keeps both descriptors out of the child except as the dup2 copies,
        // which do not carry the flag.
        const int out = open((_dir + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        peer_process::Options options;
        options.input = null;
        options.output = out;
        options.error = out;
        options.own_session = true;
        // No QEMU is started when out.log cannot be opened; a failed /dev/null only leaves the
        // child the test's standard input.
        const pid_t pid = out >= 0 ? peer_process::start(argv, options) : -1;
        if (null >= 0) {
            close(null);
        }
        if (out >= 0) {
            close(out);
        }
        if (pid <= 0) {
            continue;
        }
        _pid = pid;
        // _pid is set before connect_qmp, which watches whether that process ended. On failure the
        // process is reaped or stopped before the next attempt.
        if (!connect_qmp()) {
            if (!peer_process::ended(pid)) {
                peer_process::stop(pid, kStopMs);
            }
            _pid = 0;
        }
    }
    return _pid > 0;
}

void Qemu::stop() {
    // Afterwards qmp returns "" at once; a second stop does nothing.
    if (_qmp >= 0) {
        close(_qmp);
        _qmp = -1;
    }
    if (_pid <= 0) {
        return;
    }
    peer_process::stop(pid_t(_pid), kStopMs);
    _pid = 0;
}

std::string Qemu::output() const {
    return read_file(_dir + "/out.log") + read_file(_dir + "/qemu.log");
}

bool Qemu::connect_qmp() {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = _dir + "/qmp.sock";
    // The path and its terminating NUL must fit in sun_path, so a long temporary folder makes this
    // fail.
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // QEMU listens once it has read its command line; it ends when it cannot start (a port taken).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    // Retried every 10 ms, with a fresh socket each try, until QEMU accepts, ends, or kStartMs
    // passes.
    for (;;) {
        _qmp = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_qmp < 0) {
            return false;
        }
        if (connect(_qmp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            break;
        }
        close(_qmp);
        _qmp = -1;
        if (peer_process::ended(pid_t(_pid)) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The greeting and the answer come from QEMU's main loop, which runs once the machine is set up: its
    // SPICE server listens by then.
    std::string greeting;
    // QMP sends a greeting line and then accepts no other command until qmp_capabilities has been
    // answered.
    return read_line(greeting) &&
           qmp("{\"execute\": \"qmp_capabilities\"}").find("\"return\"") != std::string::npos;
}

bool Qemu::read_line(std::string& line) {
    line.clear();
    for (;;) {
        pollfd p = {_qmp, POLLIN, 0};
        char c;
        // One byte per recv leaves whatever follows the newline on the socket for the next line; a
        // time-out or a closed socket (recv gives 0) ends the line with false.
        if (poll(&p, 1, kQmpWaitMs) <= 0 || recv(_qmp, &c, 1, 0) != 1) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
}

std::string Qemu::qmp(const std::string& command) {
    if (_qmp < 0) {
        return "";
    }
    std::string text = command + "\n";
    // MSG_NOSIGNAL turns a closed socket into an error here instead of a SIGPIPE that would end
    // the test; a partial send counts as failure.
    if (send(_qmp, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        return "";
    }
    // Events may come before the reply.
    std::string line;
    while (read_line(line)) {
        // An error reply is returned as well, and callers looking for "return" take it as failure.
        if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos) {
            return line;
        }
    }
    return "";
}

bool Qemu::resume() {
    return qmp("{\"execute\": \"cont\"}").find("\"return\"") != std::string::npos;
}

bool Qemu::send_key(const std::vector<std::string>& qcodes) {
    std::string keys;
    for (const std::string& code : qcodes) {
        // {"shift", "a"} gives {"type": "qcode", "data": "shift"}, {"type": "qcode", "data": "a"}.
        keys += std::string(keys.empty() ? "" : ", ") + "{\"type\": \"qcode\", \"data\": \"" + code + "\"}";
    }
    return qmp("{\"execute\": \"send-key\", \"arguments\": {\"keys\": [" + keys + "]}}").find("\"return\"") !=
           std::string::npos;
}

bool Qemu::screendump(Screen& screen) {
    std::string path = _dir + "/screen.ppm";
    // Removed first, so that a dump that wrote nothing cannot be read as an earlier picture.
    std::remove(path.c_str());
    if (qmp("{\"execute\": \"screendump\", \"arguments\": {\"filename\": \"" + path + "\"}}")
            .find("\"return\"") == std::string::npos) {
        return false;
    }
    // Binary PPM: "P6", width, height, maximum 255, one white-space byte, then the pixels.
    std::string data = read_file(path);
    std::istringstream header(data);
    std::string magic;
    int max = 0;
    header >> magic >> screen.width >> screen.height >> max;
    if (!header || magic != "P6" || max != 255 || screen.width <= 0 || screen.height <= 0 ||
        screen.width > 16384 || screen.height > 16384) {
        return false;
    }
    // After "255" the stream stands on the one white-space byte: for "P6\n640 480\n255\n" tellg is
    // 14 and the pixels start at 15.
    size_t start = size_t(header.tellg()) + 1;
    size_t size = size_t(screen.width) * size_t(screen.height) * 3;
    // Compared this way round so that data.size() - start is taken only when it cannot wrap.
    if (data.size() < start || data.size() - start < size) {
        return false;
    }
    screen.rgb.assign(data.begin() + start, data.begin() + start + size);
    return true;
}

}  // namespace qemu_peer

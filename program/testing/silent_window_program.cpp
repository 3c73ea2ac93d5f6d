/*
 * Stands in for a silent window program: it starts a "sleep 600" peer process and listens on a
 * Unix sequenced-packet socket named after that process's pid under the runtime folder. Incoming
 * connections are accepted lazily by take_requests, which both given_up and let_go call first.
 * given_up reports whether any accepted connection was closed by its peer. The destructor drops
 * connections, removes the socket file, then kills and waits for the process.
 */
#include "program/testing/silent_window_program.h"

#include "peer_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace session_process {

SilentWindowProgram::SilentWindowProgram(const std::string& runtime_folder) {
    pid_ = peer_process::start({"sleep", "600"});
    const std::filesystem::path folder = std::filesystem::path(runtime_folder) / "ktwsession" / "windows";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    path_ = (folder / std::to_string(pid_)).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No socket is opened if the process failed to start or the path plus its terminating null
    // cannot fit in sun_path.
    if (pid_ <= 0 || path_.size() >= sizeof address.sun_path) {
        return;
    }
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // On a failed bind or listen the socket is closed and reset to -1, so take_requests accepts
    // nothing.
    if (socket_ >= 0 && (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                         listen(socket_, 64) != 0)) {
        close(socket_);
        socket_ = -1;
    }
}

SilentWindowProgram::~SilentWindowProgram() {
    let_go();
    if (socket_ >= 0) {
        close(socket_);
        unlink(path_.c_str());
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        peer_process::wait_ended(pid_, 20000);
    }
}

bool SilentWindowProgram::given_up() {
    take_requests();
    for (int request : requests_) {
        char record[256];
        ssize_t got;
        // Records are read and discarded with MSG_DONTWAIT, so the loop ends at -1 when nothing is
        // pending or at 0 when the peer closed.
        while ((got = recv(request, record, sizeof record, MSG_DONTWAIT)) > 0) {
        }
        if (got == 0) {
            return true;
        }
    }
    return false;
}

void SilentWindowProgram::let_go() {
    take_requests();
    for (int request : requests_) {
        close(request);
    }
    requests_.clear();
}

void SilentWindowProgram::take_requests() {
    int request;
    // The listening socket is non-blocking, so accept4 fails and ends the loop once no connection
    // is waiting.
    while (socket_ >= 0 && (request = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        requests_.push_back(request);
    }
}

}  // namespace session_process

/*
 * Implements the client's two calls. connect turns the pipe's name into a socket file name under
 * the runtime folder's ktwsession folder, connects a Unix stream socket and sends one framed init
 * record carrying the title. next reads from that socket into received_, which holds the bytes not
 * yet taken, and returns each message's id in turn. All integers go little-endian through put32
 * and get32, and the destructor closes the socket.
 */
#include "program/testing/foreign_menu_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace session_process {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
}

}  // namespace

ForeignMenuClient::~ForeignMenuClient() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

bool ForeignMenuClient::connect(const std::string& runtime_folder, pid_t session_pid,
                                const std::string& title) {
    // FNV-1a over the UTF-16 units of the whole name in lower case (ASCII: one unit a character).
    const std::string name = "\\\\.\\pipe\\spiceforeignmenu-" + std::to_string(session_pid);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char unit : name) {
        hash = (hash ^ uint8_t(unit)) * 0x100000001b3ull;
    }
    char file[32];
    // The zero-padded %016llx keeps the name at 21 characters, which always fits the 32-byte
    // buffer.
    snprintf(file, sizeof file, "pipe-%016llx", static_cast<unsigned long long>(hash));
    const std::string path = runtime_folder + "/ktwsession/" + file;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test uses >= because sun_path also needs room for the terminating NUL that memcpy copies
    // below.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    std::vector<uint8_t> record;
    put32(record, 0x4D475246);  // "FRGM"
    put32(record, 1);
    // The length counts the five 4-byte header words plus the title and its NUL: a title "abc"
    // gives 24.
    put32(record, uint32_t(20 + title.size() + 1));
    put32(record, 0);
    put32(record, 0);
    record.insert(record.end(), title.begin(), title.end());
    record.push_back(0);
    std::vector<uint8_t> framed;
    put32(framed, uint32_t(record.size()));
    framed.insert(framed.end(), record.begin(), record.end());
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // counts as failure.
    return send(socket_, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size());
}

uint32_t ForeignMenuClient::next(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (received_.size() >= 4) {
            const uint32_t length = get32(received_, 0);
            // A message is taken only once its whole body is buffered and is at least 4 bytes
            // long; the id is its first word and the rest is dropped.
            if (length >= 4 && received_.size() >= 4 + size_t(length)) {
                const uint32_t id = get32(received_, 4);
                received_.erase(received_.begin(), received_.begin() + 4 + long(length));
                return id;
            }
        }
        // The time left is recomputed on each pass, so several partial reads share one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{socket_, POLLIN, 0};
        if (socket_ < 0 || left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0) {
            return 0;
        }
        uint8_t bytes[256];
        const ssize_t got = recv(socket_, bytes, sizeof bytes, 0);
        if (got <= 0) {
            return 0;
        }
        // Bytes past a finished message stay buffered for the next call.
        received_.insert(received_.end(), bytes, bytes + got);
    }
}

}  // namespace session_process

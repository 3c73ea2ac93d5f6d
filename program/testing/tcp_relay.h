// A relay on 127.0.0.1 in front of a server: every connection made to it is carried on to the server, and
// what either side sends may be held back (kept by the relay, unsent) while the test asks so, on every
// connection or on the SPICE channels of one type, read from the client's link message. Tests use it to order
// what a real peer does (QEMU's migration stream, its answers) against the session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace session_process {

class TcpRelay {
public:
    enum Side { CLIENT = 0, SERVER = 1 };  // whose bytes are held
    static constexpr int ALL = 31;         // every connection, whatever it carries

    explicit TcpRelay(int server_port) : _server_port(server_port) {
        _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t size = sizeof addr;
        if (_listener >= 0 && bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(_listener, 16) == 0 &&
            getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
            _port = ntohs(addr.sin_port);
        }
        _acceptor = std::thread([this] { accept_loop(); });
    }
    ~TcpRelay() {
        _stop = true;
        _acceptor.join();
        std::lock_guard<std::mutex> lock(_lock);
        for (std::thread& carrier : _carriers) {
            carrier.join();
        }
        if (_listener >= 0) {
            close(_listener);
        }
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // 0 when the relay could not listen.
    int port() const { return _port; }
    // What `from` sends on the connections of the SPICE channel type (ALL: on every connection) is kept
    // unsent while held; released, it goes on in order.
    void hold(Side from, int channel_type, bool held) {
        std::atomic<uint32_t>& mask = _held[from];
        if (held) {
            mask |= 1u << channel_type;
        } else {
            mask &= ~(1u << channel_type);
        }
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        return addr;
    }

    void accept_loop() {
        while (!_stop) {
            pollfd ready{_listener, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(_server_port);
            if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(client);
                if (server >= 0) {
                    close(server);
                }
                continue;
            }
            std::lock_guard<std::mutex> lock(_lock);
            _carriers.emplace_back([this, client, server] { carry(client, server); });
        }
    }

    bool held(Side from, int type) const {
        const uint32_t mask = _held[from];
        return (mask & (1u << ALL)) || (type >= 0 && (mask & (1u << type)));
    }

    // Both ways until both sides have ended (or a send fails). A held side's bytes are read and kept, so that
    // its sender never waits on the relay; a side that ends has what it sent delivered first, then its end.
    void carry(int client, int server) {
        const size_t kTypeAt = 20;  // the link header (16 bytes), the connection id, then the channel type
        const int fds[2] = {client, server};
        std::string kept[2];
        bool ended[2] = {false, false};
        bool end_passed[2] = {false, false};
        size_t from_client = 0;
        int type = -1;
        char buffer[65536];
        bool failed = false;
        while (!failed && !_stop && !(end_passed[0] && end_passed[1])) {
            for (int from = 0; from < 2 && !failed; from++) {
                if (held(Side(from), type)) {
                    continue;
                }
                if (!kept[from].empty()) {
                    failed = send(fds[1 - from], kept[from].data(), kept[from].size(), MSG_NOSIGNAL) !=
                             ssize_t(kept[from].size());
                    kept[from].clear();
                }
                if (ended[from] && !end_passed[from]) {
                    shutdown(fds[1 - from], SHUT_WR);
                    end_passed[from] = true;
                }
            }
            pollfd ready[2] = {{client, short(ended[0] ? 0 : POLLIN), 0},
                               {server, short(ended[1] ? 0 : POLLIN), 0}};
            if (failed || poll(ready, 2, 20) <= 0) {
                continue;
            }
            for (int from = 0; from < 2 && !failed; from++) {
                if (ended[from] || !(ready[from].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                ssize_t n = recv(fds[from], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended[from] = true;
                    continue;
                }
                if (from == CLIENT && type < 0 && from_client + size_t(n) > kTypeAt) {
                    type = uint8_t(buffer[kTypeAt - from_client]) & 31;
                }
                if (from == CLIENT) {
                    from_client += size_t(n);
                }
                if (held(Side(from), type) || !kept[from].empty()) {
                    kept[from].append(buffer, size_t(n));
                } else {
                    failed = send(fds[1 - from], buffer, size_t(n), MSG_NOSIGNAL) != n;
                }
            }
        }
        close(client);
        close(server);
    }

    const int _server_port;
    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<uint32_t> _held[2] = {{0}, {0}};
    std::mutex _lock;
    std::vector<std::thread> _carriers;
    std::thread _acceptor;  // last: it starts once the rest is built
};

}  // namespace session_process

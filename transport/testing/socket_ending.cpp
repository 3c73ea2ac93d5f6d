/*
 * Thin wrappers over setsockopt and shutdown on a raw descriptor; each returns true only when its
 * system call returns zero.
 */
#include "transport/testing/socket_ending.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace socket_ending {

bool hold_bytes(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

bool shut_sending(int fd) {
    return shutdown(fd, SHUT_WR) == 0;
}

bool reset_on_close(int fd) {
    linger zero = {1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero) == 0;
}

}  // namespace socket_ending

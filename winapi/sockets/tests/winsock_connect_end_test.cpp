// A non-blocking connect whose connection is gone again by the time select looks at it: the wait saw the
// socket writable (the connect ended), and before select sorted that out the connection was shut down and
// closed by both ends. This program's getpeername stands in for that moment: armed for a descriptor, it
// answers as for a socket that holds no connection.
#include "winapi/winsock2.h"
#include "winapi/ws2tcpip.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

std::atomic<int> unconnected_fd{-1};

}  // namespace

// Takes the place of the C library's getpeername for this program.
extern "C" int getpeername(int fd, struct sockaddr* address, socklen_t* length) {
    if (fd == unconnected_fd.load()) {
        errno = ENOTCONN;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_getpeername, fd, address, length));
}

namespace {

// Ended without a connection the socket still holds, the connect failed: select shows it in the except set
// (as a refused one) at once, so that a select without a time-out returns.
TEST(WinsockConnectEndTest, ConnectWhoseConnectionWentBeforeSelectLookedFails) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &non_blocking), 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    unconnected_fd = static_cast<int>(client);

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(client, &writable);
    FD_SET(client, &failed);
    timeval ten_seconds = {10, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(0, nullptr, &writable, &failed, &ten_seconds), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "the wait lost the socket";
    EXPECT_FALSE(FD_ISSET(client, &writable));
    EXPECT_TRUE(FD_ISSET(client, &failed));
    unconnected_fd = -1;
    EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace

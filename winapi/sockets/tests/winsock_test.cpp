/*
 * Tests a Winsock layer that runs over POSIX sockets: counted startup and cleanup, event recording
 * through WSAEventSelect and WSAEnumNetworkEvents, select, error codes, socket options,
 * keep-alive, name resolution, address parsing and fd_set. The WinsockTest fixture starts Winsock
 * in SetUp and cleans up in TearDown, and it closes the events made by auto_event. Its helpers
 * (listener, connected_pair, refusing_address, leave_unread, receive_all) build loopback
 * connections for each test. Most event tests wait on auto-reset events with signalled: a
 * successful wait also resets the event, so a true result followed by a false one shows that
 * exactly one recording happened.
 */
#include "winapi/mstcpip.h"
#include "winapi/synchapi.h"
#include "winapi/winsock2.h"
#include "winapi/ws2tcpip.h"

// The errno table and the Linux view of the keep-alive settings.
#include "sockets/winsock_internal.h"
#include "winapi/testing/thread_switches.h"
#include "winapi/testing/wait.h"

// A POSIX header after the Winsock ones must still see the system's own types.
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// True only if the event was set within ms milliseconds. For the auto-reset events from
// auto_event, a true result also clears the event, so the next call only sees what is recorded
// after this one.
bool signalled(HANDLE event, DWORD ms) {
    return WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
}

// An IPv4 loopback address with the port in network order. Port 0 lets bind choose a free port,
// which callers read back with getsockname.
sockaddr_in loopback(u_short port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class WinsockTest : public testing::Test {
protected:
    // An ASSERT failure here stops the test before its body runs, so no test runs without a
    // started Winsock.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    // The last WSACleanup closes every socket still open.
    void TearDown() override {
        // The events are not sockets, so the closing WSACleanup does not release them; they are
        // closed here.
        for (HANDLE event : events_) {
            CloseHandle(event);
        }
        EXPECT_EQ(WSACleanup(), 0);
    }

    // Manual-reset FALSE and initial state FALSE: an unsignalled auto-reset event, which a
    // successful wait clears again. It is kept in events_ so that TearDown closes it.
    HANDLE auto_event() {
        HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
        events_.push_back(event);
        return event;
    }

    // A listening loopback socket; its address in *address.
    SOCKET listener(sockaddr_in* address) {
        // The socket is never closed by callers that only accept from it; the last WSACleanup in
        // TearDown closes it.
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        *address = loopback(0);
        int length = sizeof *address;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
        EXPECT_EQ(listen(s, 4), 0);
        // Reads back the port that bind chose for port 0, so *address can go straight to connect.
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(address), &length), 0);
        return s;
    }

    // Bytes sent from client that server has (and leaves unread): closing server then resets the connection
    // instead of ending it.
    static void leave_unread(SOCKET client, SOCKET server) {
        // The six bytes go from client to server. The select then waits up to 5 seconds until
        // server is readable, so the bytes sit in server's queue before any close; a result of 1
        // means the one socket in the set became readable.
        ASSERT_EQ(send(client, "unread", 6, 0), 6);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(server, &readable);
        timeval wait = {5, 0};
        ASSERT_EQ(select(0, &readable, nullptr, nullptr, &wait), 1);
    }

    // A connected pair: *client connected, *server accepted.
    void connected_pair(SOCKET* client, SOCKET* server) {
        sockaddr_in address;
        SOCKET l = listener(&address);
        *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in peer = {};
        int length = sizeof peer;
        *server = accept(l, reinterpret_cast<sockaddr*>(&peer), &length);
        ASSERT_NE(*server, INVALID_SOCKET);
        // accept must write back exactly the size of an IPv4 address, along with the family and
        // the loopback address.
        EXPECT_EQ(length, static_cast<int>(sizeof peer));
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        closesocket(l);
    }

    // A loopback address that refuses connections: bound, never listening, and kept so while the test runs.
    sockaddr_in refusing_address() {
        // The socket is left open, so its port stays taken (and refusing) until TearDown's
        // WSACleanup closes it.
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(0);
        int length = sizeof address;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return address;
    }

    // Reads exactly size bytes from a blocking socket.
    std::string receive_all(SOCKET s, size_t size) {
        std::string data;
        char buffer[65536];
        // Each recv asks for no more than what is still missing and no more than the buffer. For
        // size 100000 it asks for 65536 first, then at most 34464. A 0 (end of stream) or an error
        // stops the loop early, so callers compare the returned size with size.
        while (data.size() < size) {
            int n = recv(s, buffer, static_cast<int>(std::min(sizeof buffer, size - data.size())), 0);
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

private:
    // Events from auto_event, closed in TearDown.
    std::vector<HANDLE> events_;
};

// No fixture here, so the test starts with Winsock not started. Before WSAStartup, socket and
// WSACleanup set WSANOTINITIALISED, and getaddrinfo returns that code itself. Version 0.0 is
// refused.
TEST(WinsockStartupTest, IsCountedAndGuardsEveryCall) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    ADDRINFOA* result = nullptr;
    EXPECT_EQ(getaddrinfo("127.0.0.1", "80", nullptr, &result), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 0), &data), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    // A second startup raises the count to two. The cleanup after it only drops the count to one,
    // so the socket below is still created.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);

    SOCKET left_open = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(left_open, INVALID_SOCKET);
    // This cleanup drops the count to zero. It closes left_open, and the closesocket that follows
    // fails because Winsock is no longer started.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(closesocket(left_open), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    // The last cleanup closed it.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(closesocket(left_open), SOCKET_ERROR);
    // After the restart the old handle no longer names a socket.
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(WSACleanup(), 0);
}

// With FD_READ selected, a recv that leaves data behind records FD_READ again, and a recv that
// drains the socket does not. Trace: 10 bytes arrive; reading 4 leaves 6, so the event is set
// again; reading the 6 empties the queue and nothing more is recorded.
TEST_F(WinsockTest, ReadIsRecordedAgainAfterEachReceiveWhileDataRemains) {
    SOCKET client, server;
    connected_pair(&client, &server);
    HANDLE event = auto_event();
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // A connected socket is writable, so FD_WRITE is recorded as soon as it is selected. The check
    // after it shows this happens only once while the socket stays writable.
    EXPECT_TRUE(signalled(event, 2000)) << "FD_WRITE of a connected socket";
    EXPECT_FALSE(signalled(event, 50)) << "an idle writable socket keeps signalling";

    ASSERT_EQ(send(server, "0123456789", 10, 0), 10);
    EXPECT_TRUE(signalled(event, 2000));
    EXPECT_FALSE(signalled(event, 50)) << "FD_READ recorded twice without a receive";

    char buffer[16];
    ASSERT_EQ(recv(client, buffer, 4, 0), 4);
    // A timeout of 0: the new recording must already be in place when recv returns.
    EXPECT_TRUE(signalled(event, 0)) << "data remains after the receive";
    ASSERT_EQ(recv(client, buffer, sizeof buffer, 0), 6);
    EXPECT_FALSE(signalled(event, 50)) << "drained, yet recorded again";

    // The selection made the socket non-blocking.
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_FALSE(signalled(event, 50));
}

TEST_F(WinsockTest, WriteIsRecordedAgainOnlyAfterASendWouldBlock) {
    SOCKET client, server;
    connected_pair(&client, &server);
    // Small send and receive buffers let the queues fill after only a few chunks, so a send soon
    // reports would-block.
    int small = 4096;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
    HANDLE event = auto_event();
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_TRUE(signalled(event, 2000));

    ASSERT_EQ(send(client, "hello", 5, 0), 5);
    EXPECT_FALSE(signalled(event, 50)) << "FD_WRITE after a successful send";

    std::vector<char> chunk(65536, 'x');
    // Starts at 5 for the "hello" already sent, so total counts every byte the server must read to
    // empty the path.
    size_t total = 5;
    int result = 0;
    // The bound keeps the loop finite; if no send ever reports would-block, the ASSERT after the
    // loop fails.
    for (int i = 0; i < 10000; ++i) {
        result = send(client, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (result == SOCKET_ERROR) {
            break;
        }
        total += static_cast<size_t>(result);
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_FALSE(signalled(event, 50)) << "no room yet";

    // server is blocking, so receive_all reads all total bytes. That frees room at the client, and
    // after the would-block send this must record FD_WRITE once more.
    EXPECT_EQ(receive_all(server, total).size(), total);
    EXPECT_TRUE(signalled(event, 2000)) << "room again after the would-block send";
}

TEST_F(WinsockTest, WriteIsRecordedWhenANonBlockingConnectCompletes) {
    sockaddr_in address;
    SOCKET l = listener(&address);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    HANDLE event = auto_event();
    // The selection also makes client non-blocking, so the connect below may return would-block.
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
    EXPECT_FALSE(signalled(event, 50)) << "an unconnected socket is neither writable nor closed";

    int result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A loopback connect can also finish at once, so both a 0 and WSAEWOULDBLOCK are accepted.
    EXPECT_TRUE(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK) << WSAGetLastError();
    EXPECT_NE(accept(l, nullptr, nullptr), INVALID_SOCKET);
    // Completing the connect records FD_WRITE once, and nothing is recorded while it was
    // unconnected.
    EXPECT_TRUE(signalled(event, 2000));
    EXPECT_FALSE(signalled(event, 50));
}

// A handler that does nothing. With it installed, SIGUSR1 interrupts the blocked call instead of
// taking its default action, which ends the process.
void ignore_signal(int) {}

TEST_F(WinsockTest, ABlockingConnectInterruptedBySignalsStillConnects) {
    // A listener whose queue is full drops new connection requests, so that a blocking connect waits for the
    // retransmission of its request and signals can reach it meanwhile.
    sockaddr_in address;
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    address = loopback(0);
    int length = sizeof address;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 lets the queue fill after very few connects.
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&address), &length), 0);
    bool full = false;
    // Up to 8 non-blocking fillers connect. Each gets 300 ms to become writable, and the first one
    // that does not shows that the queue is full. The fillers stay open, so they keep their places
    // in the queue.
    for (int i = 0; i < 8 && !full; ++i) {
        SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long non_blocking = 1;
        ASSERT_EQ(ioctlsocket(filler, FIONBIO, &non_blocking), 0);
        // The result is not checked: a non-blocking connect normally reports would-block, and the
        // select decides the outcome.
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(filler, &writable);
        timeval wait = {0, 300000};
        full = select(0, nullptr, &writable, nullptr, &wait) == 0;
    }
    ASSERT_TRUE(full) << "the listener's queue never filled";

    // No SA_RESTART: the signal interrupts the system call.
    struct sigaction handler = {}, previous = {};
    handler.sa_handler = ignore_signal;
    sigemptyset(&handler.sa_mask);
    // The old action is kept in previous and put back once the caller thread has joined.
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    std::atomic<bool> done{false};
    int result = 0, error = 0;
    // result and error are written before done is set, and the main thread reads them only after
    // join.
    std::thread caller([&] {
        result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        error = WSAGetLastError();
        done = true;
    });
    // The native handle lets pthread_kill send SIGUSR1 to this one thread, which is the one
    // blocked in connect.
    pthread_t caller_thread = caller.native_handle();
    // Signals while the request is dropped, then room in the queue (accepting every connection that comes)
    // and signals still, until the connect returns.
    int round = 0;
    // Each round sends the caller a signal and sleeps 20 ms. The first 15 rounds only send
    // signals, about 300 ms while the connection request is being dropped. From the sixteenth
    // round on, every pending connection is also accepted, which frees room in the queue so the
    // retransmitted request can get in.
    test_support::wait_until(
        40000, [&] { return done.load(); },
        [&] {
            pthread_kill(caller_thread, SIGUSR1);
            if (round++ >= 15) {
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(l, &readable);
                timeval wait = {0, 0};
                // A zero timeout only polls, so the loop never blocks on the listener.
                if (select(0, &readable, nullptr, nullptr, &wait) == 1) {
                    EXPECT_NE(accept(l, nullptr, nullptr), INVALID_SOCKET);
                }
            }
            Sleep(20);
        });
    caller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    // The signals must not end the connect early: it is expected to report success, with error
    // printed if it does not.
    EXPECT_EQ(result, 0) << "error " << error;
    sockaddr_in peer = {};
    length = sizeof peer;
    // The peer's port matches the listener's, so the connect reached that listener.
    EXPECT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(peer.sin_port, address.sin_port);
}

TEST_F(WinsockTest, CloseIsRecordedOnceWhileDataIsStillUnread) {
    SOCKET client, server;
    connected_pair(&client, &server);
    HANDLE event = auto_event();
    // Only FD_CLOSE is selected, so the three unread bytes do not hold back the close recording.
    ASSERT_EQ(WSAEventSelect(client, event, FD_CLOSE), 0);
    ASSERT_EQ(send(server, "bye", 3, 0), 3);
    ASSERT_EQ(closesocket(server), 0);
    EXPECT_TRUE(signalled(event, 2000));
    EXPECT_FALSE(signalled(event, 100)) << "FD_CLOSE recorded twice";

    char buffer[8];
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 3);
    // Reading the data and then the end of stream must not record FD_CLOSE a second time.
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 0);
    EXPECT_FALSE(signalled(event, 50));
}

TEST_F(WinsockTest, EndOfStreamDoesNotKeepSignalling) {
    SOCKET client, server;
    connected_pair(&client, &server);
    HANDLE event = auto_event();
    // With FD_READ selected as well, FD_CLOSE is expected only once the three bytes in front of it
    // are read.
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_EQ(send(server, "bye", 3, 0), 3);
    ASSERT_EQ(closesocket(server), 0);
    // FD_WRITE and FD_READ may each set the event; wait until it stays quiet.
    int sets = 0;
    // Each wait lasts up to 200 ms and consumes one setting of the event. The loop ends after 200
    // ms of quiet or after 10 settings; fewer than 10 shows the event stopped being set while the
    // data was still unread.
    while (signalled(event, 200) && sets < 10) {
        ++sets;
    }
    EXPECT_GE(sets, 1);
    EXPECT_LT(sets, 10);

    char buffer[8];
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 3);
    EXPECT_TRUE(signalled(event, 2000)) << "FD_CLOSE once the data is read";
    EXPECT_FALSE(signalled(event, 50)) << "the end of the stream recorded again, or as FD_READ";
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 0);
    EXPECT_FALSE(signalled(event, 50));
}

// However the peer's end comes - in the write that carries its last data, behind data already signalled,
// alone, or as a reset behind data - a reader that takes one read per signal of its event and then waits
// again is woken for the end once the data in front of it is read: FD_CLOSE comes after the data, never
// together with it on the one signal, where the reader would take the data and wait for ever.
TEST_F(WinsockTest, CloseIsRecordedOnceTheDataInFrontOfItIsRead) {
    // data_signalled_first waits for FD_READ before the end is sent. reset ends the connection
    // with a reset instead of a FIN.
    const struct {
        const char* name;
        const char* data;
        bool data_signalled_first;
        bool reset;
    } cases[] = {
        {"data and FIN together", "last words", false, false},
        {"FIN behind signalled data", "last words", true, false},
        {"FIN alone", "", false, false},
        {"reset behind data", "last words", false, true},
        {"reset alone", "", false, true},
    };
    // Ten rounds of every case make ordering that depends on timing more likely to show. The loop
    // stops after the first round that fails, so one fault is not reported again and again.
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SOCKET client, server;
            connected_pair(&client, &server);
            HANDLE event = auto_event();
            ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
            ASSERT_TRUE(signalled(event, 2000)) << "FD_WRITE of a connected socket";
            const int length = static_cast<int>(strlen(c.data));
            if (c.reset) {
                // Closing with unread data of its own makes the peer reset the connection.
                ASSERT_NO_FATAL_FAILURE(leave_unread(client, server));
            }
            if (length) {
                ASSERT_EQ(send(server, c.data, length, 0), length);
            }
            // Waits until FIONREAD reports every byte of c.data at the client. A failing
            // ioctlsocket also ends the wait, and the ASSERT on status reports it. Example: "last
            // words" needs arrived to reach 10.
            if (c.reset && length) {
                // A reset discards what its sender had not sent yet, and the receiver keeps what came before
                // it, readable ahead of the reset: the bytes are waited for at the client, so that each of
                // them must then be read before the end.
                u_long arrived = 0;
                int status = 0;
                test_support::wait_until(
                    5000,
                    [&] {
                        status = ioctlsocket(client, FIONREAD, &arrived);
                        return status != 0 || arrived >= static_cast<u_long>(length);
                    },
                    [] { Sleep(1); });
                ASSERT_EQ(status, 0);
                ASSERT_EQ(arrived, static_cast<u_long>(length)) << "the data never reached the client";
            }
            if (c.data_signalled_first) {
                ASSERT_TRUE(signalled(event, 2000)) << "FD_READ";
            }
            // Reset cases close the server, which has unread bytes, so it resets the connection.
            // FIN cases only shut down its sending side, so the server stays open until the end of
            // the case.
            ASSERT_EQ(c.reset ? closesocket(server) : shutdown(server, SD_SEND), 0);

            std::string received;
            bool ended = false;
            int end_error = 0;  // 0 for an end of stream
            // The first signal of the data case was taken above: it reads first.
            bool awake = c.data_signalled_first;
            // The reader takes one recv for each signal. A would-block result sends it back to
            // wait. A 0 or any other error is the end. If the end were recorded on the same signal
            // as the data, the wait after reading the data would run out after 5 seconds and ended
            // would stay false.
            while (!ended && (awake || signalled(event, 5000))) {
                awake = false;
                // 64 bytes holds all of c.data, so one recv takes the data and the next recv must
                // see the end.
                char buffer[64];
                int n = recv(client, buffer, sizeof buffer, 0);
                if (n > 0) {
                    received.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                    ended = true;
                    end_error = n == 0 ? 0 : WSAGetLastError();
                }
            }
            EXPECT_TRUE(ended) << "the end was never signalled";
            EXPECT_EQ(std::string(c.data), received);
            // A FIN ends the stream with 0, and a reset ends it with WSAECONNRESET.
            EXPECT_EQ(end_error, c.reset ? WSAECONNRESET : 0);
            EXPECT_FALSE(signalled(event, 20)) << "signalled after the end was read";
            closesocket(client);
            // Reset cases already closed the server before reading.
            if (!c.reset) {
                closesocket(server);
            }
        }
        if (HasFailure()) {
            break;
        }
    }
}

// WSAEnumNetworkEvents tells what was recorded since it last looked, once. A reader that holds off reading
// selects the socket without FD_READ: the peer's end is then recorded at once, with the data still unread in
// front of it, and told with its code (a reset's, or 0 for a FIN).
TEST_F(WinsockTest, NetworkEventsAreToldOnceAndAnEndComesAtOnceWithoutRead) {
    // Runs once with a FIN and once with a reset.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "a reset" : "a FIN");
        SOCKET client, server;
        connected_pair(&client, &server);
        HANDLE event = auto_event();
        ASSERT_EQ(WSAEventSelect(client, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
        ASSERT_TRUE(signalled(event, 2000));
        WSANETWORKEVENTS events;
        // Passing the event also resets it. Only the FD_WRITE recorded at selection is reported.
        ASSERT_EQ(WSAEnumNetworkEvents(client, event, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_WRITE);
        // A second call right away reports nothing: each recording is reported only once.
        ASSERT_EQ(WSAEnumNetworkEvents(client, nullptr, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, 0) << "told twice";
        ASSERT_EQ(send(server, "data", 4, 0), 4);
        ASSERT_TRUE(signalled(event, 2000));
        ASSERT_EQ(WSAEnumNetworkEvents(client, nullptr, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_READ);

        // FD_READ is dropped from the mask while the 4 bytes of "data" stay unread, so the end no
        // longer waits behind them.
        ASSERT_EQ(WSAEventSelect(client, event, FD_WRITE | FD_CLOSE), 0);
        if (reset) {
            // Closing with unread data of its own makes the peer reset the connection.
            ASSERT_NO_FATAL_FAILURE(leave_unread(client, server));
            ASSERT_EQ(closesocket(server), 0);
        } else {
            ASSERT_EQ(shutdown(server, SD_SEND), 0);
        }
        // Each try waits 10 ms for the event, then reads and clears the recordings; it succeeds
        // once FD_CLOSE is among them.
        bool ended = test_support::wait_until(5000, [&] {
            return signalled(event, 10) && WSAEnumNetworkEvents(client, event, &events) == 0 &&
                   (events.lNetworkEvents & FD_CLOSE);
        });
        ASSERT_TRUE(ended) << "the end waited behind the unread data";
        // FD_READ is not selected any more, so it must not be reported alongside the end.
        EXPECT_EQ(events.lNetworkEvents & FD_READ, 0);
        // The close code sits in iErrorCode at FD_CLOSE_BIT: WSAECONNRESET for the reset, 0 for
        // the FIN.
        EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], reset ? WSAECONNRESET : 0);
        char buffer[8];
        // Reporting the end did not drop the 4 bytes that arrived before it.
        EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 4) << "the data in front of the end";
        closesocket(client);
        if (!reset) {
            closesocket(server);
        }
    }
}

TEST_F(WinsockTest, ASelectionReplacesTheLastAndMaskZeroCancelsIt) {
    SOCKET client, server;
    connected_pair(&client, &server);
    HANDLE first = auto_event();
    HANDLE second = auto_event();
    // The second selection replaces the first: only the second event is set for the byte sent
    // next.
    ASSERT_EQ(WSAEventSelect(client, first, FD_READ), 0);
    ASSERT_EQ(WSAEventSelect(client, second, FD_READ), 0);
    ASSERT_EQ(send(server, "a", 1, 0), 1);
    EXPECT_TRUE(signalled(second, 2000));
    EXPECT_FALSE(signalled(first, 50));

    u_long blocking = 0;
    // While an event selection is active, switching back to blocking fails with WSAEINVAL.
    EXPECT_EQ(ioctlsocket(client, FIONBIO, &blocking), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // A null event with mask 0 cancels the selection, so the next byte sets no event.
    ASSERT_EQ(WSAEventSelect(client, NULL, 0), 0);
    ASSERT_EQ(send(server, "b", 1, 0), 1);
    EXPECT_FALSE(signalled(second, 100));
    char buffer[4];
    // Both "a" and "b" were still unread, so this recv returns 2.
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 2);
    // Cancelling the selection leaves the socket non-blocking, so an empty recv reports
    // would-block until FIONBIO turns blocking back on.
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR) << "no longer non-blocking";
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(ioctlsocket(client, FIONBIO, &blocking), 0);

    // FD_ACCEPT is not recorded here, and a mask needs an event.
    EXPECT_EQ(WSAEventSelect(client, second, 0x08), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A non-zero mask with a null event is refused.
    EXPECT_EQ(WSAEventSelect(client, NULL, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// The thread is blocked in poll or ppoll (how the layer's waits block), as the kernel shows it.
bool blocked_in_poll(pid_t thread) {
    // The first field of this proc file is the number of the system call the thread is blocked in.
    // When the thread is running, the file shows text instead of a number, so the read fails and
    // the function returns false.
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return call >> number && (number == SYS_poll || number == SYS_ppoll);
}

// Data wakes the thread that waits on the socket's event itself: no other thread of the process runs to
// record it for the waiter (on a busy machine each such hand-over waits for the scheduler). A waiter that
// was already blocked when the socket was selected into its event learns of the data too.
TEST_F(WinsockTest, DataWakesTheThreadThatWaitsOnTheEventItself) {
    SOCKET client, server;
    connected_pair(&client, &server);
    HANDLE event = auto_event();
    std::atomic<bool> woken{false};
    std::atomic<pid_t> early_id{0};
    std::thread early([&] {
        // The thread publishes its id so the main thread can find it under /proc.
        early_id = test_support::this_thread_id();
        woken = signalled(event, 10000);
    });
    test_support::wait_until(
        5000, [&] { return early_id && blocked_in_poll(early_id); }, [] { Sleep(1); });
    ASSERT_EQ(WSAEventSelect(client, event, FD_READ), 0);
    ASSERT_EQ(send(server, "a", 1, 0), 1);
    early.join();
    EXPECT_TRUE(woken) << "a waiter blocked before the selection missed the data";
    char buffer[8];
    // Consumes the byte, so the ping-pong rounds below start with an empty queue.
    ASSERT_EQ(recv(client, buffer, sizeof buffer, 0), 1);

    const int rounds = 200;
    std::atomic<pid_t> waiter_id{0};
    std::atomic<int> answered{0};
    std::thread waiter([&] {
        waiter_id = test_support::this_thread_id();
        // The waiter stops on a wait that times out or after rounds answers. Each answer reads one
        // byte and echoes it back.
        for (int i = 0; i < rounds && signalled(event, 10000); ++i) {
            char byte;
            // Any failed transfer leaves answered short of rounds, which the check after join
            // reports.
            if (recv(client, &byte, 1, 0) != 1 || send(client, &byte, 1, 0) != 1) {
                return;
            }
            answered++;
        }
    });
    uint64_t before = 0;
    for (int i = 0; i < rounds; ++i) {
        // The server sends a byte and blocks until the echo arrives, so there is exactly one byte
        // in flight per round.
        ASSERT_EQ(send(server, "x", 1, 0), 1);
        char byte;
        ASSERT_EQ(recv(server, &byte, 1, 0), 1);
        if (i == 0) {
            before = test_support::thread_switches(
                getpid(), {test_support::this_thread_id(), waiter_id});  // the first wait is behind us
        }
    }
    // others is how much the thread_switches count grew during the rounds, with this thread and
    // the waiter passed to it.
    const uint64_t others =
        test_support::thread_switches(getpid(), {test_support::this_thread_id(), waiter_id}) - before;
    waiter.join();
    EXPECT_EQ(answered, rounds);
    // For 200 rounds the bound is fewer than 50.
    EXPECT_LT(others, uint64_t(rounds / 4)) << "another thread woke for the socket's data";
}

TEST_F(WinsockTest, SelectShowsARefusedConnectOnlyInTheExceptSet) {
    sockaddr_in address = refusing_address();
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &non_blocking), 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(client, &writable);
    FD_SET(client, &failed);
    timeval two_seconds = {2, 0};
    // The connect to the refusing address fails, so select reports client in the except set and in
    // no other set.
    EXPECT_EQ(select(0, nullptr, &writable, &failed, &two_seconds), 1);
    EXPECT_FALSE(FD_ISSET(client, &writable));
    EXPECT_TRUE(FD_ISSET(client, &failed));

    // Still never writable, even after the error was read.
    int error = 0;
    int length = sizeof error;
    EXPECT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
    // Reading SO_ERROR does not make the socket writable: a 100 ms select still returns 0.
    FD_ZERO(&writable);
    FD_SET(client, &writable);
    timeval short_wait = {0, 100000};
    EXPECT_EQ(select(0, nullptr, &writable, nullptr, &short_wait), 0);
    // select rewrites each set to hold only the ready sockets, so the writable set comes back
    // empty.
    EXPECT_EQ(writable.fd_count, 0u);
}

TEST_F(WinsockTest, SelectShowsACompletedConnectWritableAndDataReadable) {
    sockaddr_in address;
    SOCKET l = listener(&address);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ASSERT_EQ(ioctlsocket(client, FIONBIO, &non_blocking), 0);
    int result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK);

    fd_set readable, writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(client, &writable);
    FD_SET(client, &failed);
    timeval two_seconds = {2, 0};
    // A completed connect shows as writable, and failed comes back with no sockets in it.
    EXPECT_EQ(select(0, nullptr, &writable, &failed, &two_seconds), 1);
    EXPECT_TRUE(FD_ISSET(client, &writable));
    EXPECT_EQ(failed.fd_count, 0u);

    SOCKET server = accept(l, nullptr, nullptr);
    FD_ZERO(&readable);
    FD_SET(client, &readable);
    timeval short_wait = {0, 50000};
    // Nothing has been sent yet, so the 50 ms select times out with 0.
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &short_wait), 0);
    ASSERT_EQ(send(server, "12345", 5, 0), 5);
    // The timed-out select emptied readable, so client has to be added again.
    FD_SET(client, &readable);
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &two_seconds), 1);
    EXPECT_TRUE(FD_ISSET(client, &readable));
    u_long pending = 0;
    EXPECT_EQ(ioctlsocket(client, FIONREAD, &pending), 0);
    // FIONREAD reports the 5 bytes waiting in the queue.
    EXPECT_EQ(pending, 5u);

    FD_ZERO(&readable);
    // A select with no socket in any set fails with WSAEINVAL.
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &short_wait), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A handle value the test never got from socket; select reports it as WSAENOTSOCK.
    FD_SET(static_cast<SOCKET>(12345), &readable);
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &short_wait), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, SendAfterShutdownOrPeerResetFailsWithoutSignal) {
    SOCKET client, server;
    connected_pair(&client, &server);
    ASSERT_EQ(shutdown(client, SD_SEND), 0);
    // A send after the local SD_SEND shutdown fails with WSAESHUTDOWN.
    EXPECT_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    char buffer[8];
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 0) << "the peer sees the end of the stream";

    // Closing with unread data resets the connection; sends then fail, and SIGPIPE does not end the process.
    SOCKET other_client, other_server;
    connected_pair(&other_client, &other_server);
    ASSERT_NO_FATAL_FAILURE(leave_unread(other_client, other_server));
    ASSERT_EQ(closesocket(other_server), 0);
    int result = 0;
    // Sends right after the reset may still succeed while it is on its way, so the send is
    // repeated until one fails.
    test_support::wait_until(5000, [&] { return (result = send(other_client, "x", 1, 0)) == SOCKET_ERROR; });
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // Libraries that write to a SOCKET themselves (OpenSSL) are covered too.
    EXPECT_EQ(write(static_cast<int>(other_client), "x", 1), -1);

    // The socket is neither connected nor bound. recv reports WSAENOTCONN, and getsockname reports
    // WSAEINVAL.
    SOCKET unconnected = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(recv(unconnected, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    sockaddr_in name;
    int length = sizeof name;
    EXPECT_EQ(getsockname(unconnected, reinterpret_cast<sockaddr*>(&name), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, ABlockedReceiveWakesWhenItsSocketIsShutOrClosed) {
    const struct {
        const char* name;
        int (*end)(SOCKET);
    } cases[] = {
        {"shutdown", [](SOCKET s) { return shutdown(s, SD_BOTH); }},
        {"closesocket", [](SOCKET s) { return closesocket(s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET client, server;
        connected_pair(&client, &server);
        // Starts at 1, a value recv never returns here, so a reader that never stored its result
        // does not pass as an error.
        std::atomic<int> result{1};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buffer[8];
            result = recv(client, buffer, sizeof buffer, 0);
            done = true;
        });
        // Gives the reader time to block. done must still be false, so the wake-up comes from the
        // shutdown or close and not from data.
        Sleep(50);
        EXPECT_FALSE(done);
        EXPECT_EQ(c.end(client), 0);
        EXPECT_TRUE(test_support::wait_until(5000, [&] { return done.load(); }));
        reader.join();
        // The woken recv must report an error in both cases.
        EXPECT_EQ(result, SOCKET_ERROR);
    }
}

TEST_F(WinsockTest, OptionsUseTheWindowsNumbers) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const struct {
        int level;
        int name;
    } flags[] = {{SOL_SOCKET, SO_KEEPALIVE}, {SOL_SOCKET, SO_REUSEADDR}, {IPPROTO_TCP, TCP_NODELAY}};
    // Each of the three boolean options starts at 0, reads back non-zero after being set to 1, and
    // is returned as a 4-byte value.
    for (const auto& flag : flags) {
        // SCOPED_TRACE labels any failure with the option's number.
        SCOPED_TRACE(flag.name);
        int value = 0;
        int length = sizeof value;
        ASSERT_EQ(getsockopt(s, flag.level, flag.name, reinterpret_cast<char*>(&value), &length), 0);
        EXPECT_EQ(value, 0);
        int on = 1;
        ASSERT_EQ(setsockopt(s, flag.level, flag.name, reinterpret_cast<char*>(&on), sizeof on), 0);
        ASSERT_EQ(getsockopt(s, flag.level, flag.name, reinterpret_cast<char*>(&value), &length), 0);
        EXPECT_NE(value, 0);
        EXPECT_EQ(length, 4);
    }
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    const struct {
        int level;
        int name;
        int length;
        int error;
    } failures[] = {
        {SOL_SOCKET, 0x1234, 4, WSAENOPROTOOPT},
        {SOL_SOCKET, SO_ERROR, 4, WSAENOPROTOOPT},  // read only
        {99, SO_KEEPALIVE, 4, WSAEINVAL},
        {SOL_SOCKET, SO_KEEPALIVE, 2, WSAEFAULT},
    };
    // Each setting must fail with its listed code: WSAENOPROTOOPT for the first name and for
    // SO_ERROR, WSAEINVAL for level 99, and WSAEFAULT for a 2-byte value.
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        int on = 1;
        EXPECT_EQ(setsockopt(s, failure.level, failure.name, reinterpret_cast<char*>(&on), failure.length),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), failure.error);
    }
}

TEST_F(WinsockTest, KeepAliveValuesAreMillisecondsWithTenProbes) {
    using winapi_internal::posix_net::get_option;
    using winapi_internal::posix_net::Option;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int fd = static_cast<int>(s);
    const struct {
        tcp_keepalive values;
        int idle, interval;
    } cases[] = {{{1, 60000, 60000}, 60, 60}, {{1, 500, 2500}, 1, 2}};
    for (const auto& c : cases) {
        // Starts at 99, so the check shows the call wrote 0 to it.
        DWORD returned = 99;
        tcp_keepalive values = c.values;
        ASSERT_EQ(
            WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr),
            0);
        EXPECT_EQ(returned, 0u);
        int on = 0, idle = 0, interval = 0, count = 0;
        // get_option reads the settings the ioctl left on the file descriptor.
        ASSERT_EQ(get_option(fd, Option::keep_alive, &on), 0);
        ASSERT_EQ(get_option(fd, Option::keep_idle, &idle), 0);
        ASSERT_EQ(get_option(fd, Option::keep_interval, &interval), 0);
        ASSERT_EQ(get_option(fd, Option::keep_count, &count), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(idle, c.idle);
        EXPECT_EQ(interval, c.interval);
        // Every case leaves ten probes.
        EXPECT_EQ(count, 10);
    }
    tcp_keepalive values = {1, 1000, 1000};
    DWORD returned;
    // An input length of 8, shorter than the tcp_keepalive value, fails with WSAEFAULT.
    EXPECT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, 8, nullptr, 0, &returned, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // This control code is expected to fail with WSAEINVAL.
    EXPECT_EQ(WSAIoctl(s, 0x98000099u, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinsockErrorsTest, ErrnoMapsToTheWinsockCodes) {
    using winapi_internal::winsock::error_from_errno;
    // after_local_shutdown only changes EPIPE: after a local shutdown it maps to WSAESHUTDOWN,
    // otherwise to WSAECONNRESET. Several errno values share one code, such as EINPROGRESS and
    // EAGAIN, which both map to WSAEWOULDBLOCK.
    const struct {
        int error;
        bool after_local_shutdown;
        int code;
    } cases[] = {
        {EINPROGRESS, false, WSAEWOULDBLOCK},
        {EAGAIN, false, WSAEWOULDBLOCK},
        {EPIPE, false, WSAECONNRESET},
        {EPIPE, true, WSAESHUTDOWN},
        {ECONNRESET, false, WSAECONNRESET},
        {ECONNREFUSED, false, WSAECONNREFUSED},
        {ECONNABORTED, false, WSAECONNABORTED},
        {ENOTCONN, false, WSAENOTCONN},
        {EISCONN, false, WSAEISCONN},
        {EALREADY, false, WSAEALREADY},
        {ETIMEDOUT, false, WSAETIMEDOUT},
        {EHOSTUNREACH, false, WSAEHOSTUNREACH},
        {ENETUNREACH, false, WSAENETUNREACH},
        {EADDRINUSE, false, WSAEADDRINUSE},
        {EADDRNOTAVAIL, false, WSAEADDRNOTAVAIL},
        {EAFNOSUPPORT, false, WSAEAFNOSUPPORT},
        {EMFILE, false, WSAEMFILE},
        {ENFILE, false, WSAEMFILE},
        {EACCES, false, WSAEACCES},
        {EPERM, false, WSAEACCES},
        {ENOBUFS, false, WSAENOBUFS},
        {ENOMEM, false, WSAENOBUFS},
        {EINTR, false, WSAEINTR},
        {EINVAL, false, WSAEINVAL},
        {ENOTSOCK, false, WSAENOTSOCK},
        {EOPNOTSUPP, false, WSAEOPNOTSUPP},
    };
    for (const auto& c : cases) {
        // strerror names the errno of a failing case.
        EXPECT_EQ(error_from_errno(c.error, c.after_local_shutdown), c.code) << std::strerror(c.error);
    }
}

TEST_F(WinsockTest, GetaddrinfoTakesAndGivesWindowsValues) {
    ADDRINFOA hints = {};
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;  // 0x402
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* result = nullptr;
    // For a numeric IPv4 node under AF_UNSPEC there is one AF_INET entry, and the canonical name
    // is the node as given.
    ASSERT_EQ(getaddrinfo("127.0.0.1", "8080", &hints, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->ai_family, AF_INET);
    EXPECT_EQ(result->ai_socktype, SOCK_STREAM);
    ASSERT_EQ(result->ai_addrlen, sizeof(sockaddr_in));
    ASSERT_NE(result->ai_canonname, nullptr);
    EXPECT_STREQ(result->ai_canonname, "127.0.0.1");
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 8080);
    // The port comes back in network order as 8080 and the address as 127.0.0.1.
    EXPECT_EQ(in->sin_addr.s_addr, inet_addr("127.0.0.1"));

    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    EXPECT_EQ(getnameinfo(result->ai_addr, static_cast<socklen_t>(result->ai_addrlen), host, sizeof host,
                          service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(service, "8080");
    char tiny[4];
    EXPECT_EQ(getnameinfo(result->ai_addr, static_cast<socklen_t>(result->ai_addrlen), tiny, sizeof tiny,
                          nullptr, 0, NI_NUMERICHOST),
              WSAEFAULT);
    freeaddrinfo(result);

    // The hints are cleared, so the earlier flags do not carry over to the IPv6 lookup.
    hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
    ASSERT_EQ(getaddrinfo("::1", "443", &hints, &result), 0);
    EXPECT_EQ(result->ai_family, AF_INET6);
    ASSERT_EQ(result->ai_addrlen, sizeof(sockaddr_in6));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 443);
    // ::1 has 1 in its last byte and zeros in all the bytes before it.
    EXPECT_EQ(in6->sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(getnameinfo(result->ai_addr, static_cast<socklen_t>(result->ai_addrlen), host, sizeof host,
                          nullptr, 0, NI_NUMERICHOST),
              0);
    EXPECT_STREQ(host, "::1");
    freeaddrinfo(result);

    // Each lookup must fail with its code, set the same code as the last error, and leave result
    // null. With AI_NUMERICHOST, "localhost" is not numeric, so it is not found.
    const struct {
        const char* node;
        int flags;
        int family;
        int code;
    } failures[] = {
        {"localhost", AI_NUMERICHOST, AF_UNSPEC, WSAHOST_NOT_FOUND},
        {"127.0.0.1", 0x10, AF_UNSPEC, WSAEINVAL},
        {"127.0.0.1", 0, 99, WSAEAFNOSUPPORT},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.node);
        hints = {};
        hints.ai_flags = failure.flags;
        hints.ai_family = failure.family;
        result = nullptr;
        EXPECT_EQ(getaddrinfo(failure.node, "80", &hints, &result), failure.code);
        EXPECT_EQ(WSAGetLastError(), failure.code);
        EXPECT_EQ(result, nullptr);
    }
}

TEST_F(WinsockTest, GethostbynameAnswersANumericName) {
    // A numeric name is answered with its one IPv4 address.
    hostent* entry = gethostbyname("127.0.0.1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    in_addr address;
    // h_addr is the first entry of h_addr_list; it is copied into an in_addr to compare it.
    std::memcpy(&address, entry->h_addr, sizeof address);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(WinsockHeadersTest, PosixTypesKeepTheirOwnLayoutAfterTheWinsockHeaders) {
    Sleep(1);  // at least one voluntary context switch to count
    struct {
        struct rusage usage;
        unsigned char guard[64];
    } probe;
    // Every byte starts as 0xa5. A guard byte that changes shows that getrusage wrote more than
    // this program's struct rusage holds.
    std::memset(&probe, 0xa5, sizeof probe);
    ASSERT_EQ(getrusage(RUSAGE_SELF, &probe.usage), 0);
    EXPECT_TRUE(std::all_of(probe.guard, probe.guard + sizeof probe.guard, [](unsigned char b) {
        return b == 0xa5;
    })) << "the system wrote past the struct rusage this program sees";
    // Non-zero readings of the resident size and the voluntary switches show the fields sit where
    // the system writes them.
    EXPECT_GT(probe.usage.ru_maxrss, 0);
    EXPECT_GT(probe.usage.ru_nvcsw, 0);
}

TEST(WinsockAddressTest, InetAddrReadsEveryDottedForm) {
    const struct {
        const char* text;
        u_long host_order;
    } cases[] = {
        {"127.0.0.1", 0x7f000001},  {"127.1", 0x7f000001},      {"0x7f.0.0.1", 0x7f000001},
        {"010.0.0.1", 0x08000001},  {"1.2.3", 0x01020003},      {"1.2.65535", 0x0102ffff},
        {"2130706433", 0x7f000001}, {"256.0.0.1", INADDR_NONE}, {"1.2.65536", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE}, {"1.2.3.4x", INADDR_NONE},  {"08.1.1.1", INADDR_NONE},
        {"0x", INADDR_NONE},        {"1..2", INADDR_NONE},      {"", INADDR_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inet_addr(c.text), htonl(c.host_order)) << '"' << c.text << '"';
    }
}

TEST(WinsockAddressTest, InetNtoaUsesABufferPerThread) {
    in_addr mine;
    mine.s_addr = inet_addr("1.2.3.4");
    // The pointer refers to this thread's buffer, and the other thread's call must leave it
    // unchanged.
    const char* text = inet_ntoa(mine);
    std::thread([] {
        in_addr theirs;
        theirs.s_addr = inet_addr("5.6.7.8");
        EXPECT_STREQ(inet_ntoa(theirs), "5.6.7.8");
    }).join();
    EXPECT_STREQ(text, "1.2.3.4");
}

TEST(WinsockAddressTest, FdSetIsABoundedListWithoutDuplicates) {
    fd_set set;
    FD_ZERO(&set);
    // Adding the same socket twice keeps one entry.
    FD_SET(7, &set);
    FD_SET(7, &set);
    EXPECT_EQ(set.fd_count, 1u);
    // Only room for FD_SETSIZE entries: per the checks below, 7 plus 100 through 162 fill the set
    // with 64 entries, and 163 onward are dropped.
    for (SOCKET s = 100; s < 200; ++s) {
        FD_SET(s, &set);
    }
    EXPECT_EQ(set.fd_count, static_cast<u_int>(FD_SETSIZE));
    // Clearing 7 leaves 63 entries and does not bring back the sockets dropped earlier, so 163
    // stays out.
    FD_CLR(7, &set);
    EXPECT_EQ(set.fd_count, static_cast<u_int>(FD_SETSIZE - 1));
    EXPECT_FALSE(FD_ISSET(7, &set));
    EXPECT_TRUE(FD_ISSET(100, &set));
    EXPECT_TRUE(FD_ISSET(162, &set));
    EXPECT_FALSE(FD_ISSET(163, &set));
}

}  // namespace

/*
 * Tests RedPeer's connection roads, message framing, error codes, shutdown from other threads and
 * TLS certificate checks against servers on 127.0.0.1. The PeerTest fixture starts Winsock, points
 * KTW_REGISTRY_DIR at a per-test temporary directory and sets the road to plain TCP. RoadTest adds
 * a tunnel core stub library, registered under HKEY_CLASSES_ROOT, and a TunnelGateway, so a test
 * can tell a tunnelled connect from a direct one by the gateway's request count; TlsTest runs
 * openssl s_server as a child process. Free helpers build frames (a two-byte little-endian type, a
 * four-byte little-endian size, then the body), send and receive exact byte counts, and turn a
 * thrown Exception into its error code. The tunnel-used flag is process-wide, so RoadTest clears
 * it in SetUp and one test orders its rows around it.
 */
#include "transport/connection/red_peer.h"

#include "transport/tunnel/core_component_loader.h"
#include "transport/channel/message.h"

#include "transport/testing/tunnel_gateway.h"
#include "peer_process.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/wait.h"

#include "winapi/windows.h"
#include "winapi/winreg.h"
#include "winapi/ws2tcpip.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Certificates and keys for the TLS tests, found as <name>-cert.pem and <name>-key.pem under the
// source tree's fixtures directory.
const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/fixtures/tls";
// The class id register_component records for the stub, both as the ProgID's CLSID value and as
// the key that holds its InprocServer32 path.
const char16_t* const kStubClsid = u"{5C1D0E7A-3B92-4F60-8A1D-2E7B9C4F6A13}";
// The default wait in milliseconds for accepts, for each wait inside recv_exact and for a TLS
// server to come up.
const uint32_t kWaitMs = 5000;

// The using-declaration in a public section makes connect_to_peer public on this subclass;
// otherwise it behaves as a plain RedPeer.
class TestPeer : public RedPeer {
public:
    using RedPeer::connect_to_peer;
};

// ---- Loopback helpers ----

bool wait_readable(SOCKET socket, uint32_t timeout_ms) {
    // Returns true only when select reports exactly this one socket readable before the timeout; a
    // listening socket counts as readable once a connection is queued. The timeout splits
    // milliseconds into seconds and microseconds: 5000 gives {5, 0}, 1500 gives {1, 500000}.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout = {static_cast<LONG>(timeout_ms / 1000), static_cast<LONG>(timeout_ms % 1000 * 1000)};
    return select(0, &readable, nullptr, nullptr, &timeout) == 1;
}

// A loopback TCP listener on a port the system picks. Every accepted socket is kept and closed
// with the listener, so a test may return early without leaking them.
class Listener {
public:
    explicit Listener(int backlog = 16) {
        _socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Port 0 in the zeroed address lets bind take any free port; getsockname below reads back
        // the one chosen.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // ShutdownReachesAConnectThatHangs passes a backlog of 0 so that one queued connection
        // fills the queue.
        listen(_socket, backlog);
        int length = sizeof address;
        getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~Listener() {
        for (SOCKET s : _accepted) {
            closesocket(s);
        }
        closesocket(_socket);
    }

    int port() const { return _port; }

    // The next connection, or INVALID_SOCKET when none came in time. Closed with the listener.
    SOCKET accept_within(uint32_t timeout_ms = kWaitMs) {
        if (!wait_readable(_socket, timeout_ms)) {
            return INVALID_SOCKET;
        }
        // accept runs only after wait_readable saw a queued connection, so it does not block here.
        SOCKET s = accept(_socket, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            _accepted.push_back(s);
        }
        return s;
    }

private:
    SOCKET _socket;
    int _port;
    std::vector<SOCKET> _accepted;
};

// The listener closes when the function returns, so the port is free afterwards and a connect to
// it is refused; TlsServer also uses it to find a free port for openssl.
int refused_port() {
    Listener listener;
    return listener.port();  // nothing listens once it is closed
}

// Loops because send may take fewer bytes than offered; returns false on an error or a zero count,
// leaving the rest unsent.
bool send_all(SOCKET socket, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = send(socket, reinterpret_cast<const char*>(bytes.data() + sent),
                     static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Each recv waits up to kWaitMs. On a timeout, the end of the stream or an error it stops and
// returns what it got, so a shorter or empty vector tells the caller the stream ended or stalled.
std::vector<uint8_t> recv_exact(SOCKET socket, size_t size) {
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size && wait_readable(socket, kWaitMs)) {
        int n = recv(socket, reinterpret_cast<char*>(bytes.data() + got), static_cast<int>(size - got), 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Example: frame(7, {1, 2, 3}) is 07 00 03 00 00 00 01 02 03, nine bytes.
std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
    uint32_t size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Fills a buffer with predictable bytes: byte i is i*7 + i/251 truncated to eight bits, e.g. i =
// 251 gives 1757 + 1 = 1758, stored as 222.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// Widens each char to one char16_t by value, which gives the right text for ASCII input such as
// the build's paths.
std::u16string to_wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The error code of what fn throws: Exception's code, or -1 when it returns.
template <typename F>
int code_of(F fn, bool* disconnected = nullptr) {
    // The DisconnectedException handler is listed first so that a disconnection sets *disconnected
    // to true before the general Exception handler could take it; other exception types pass
    // through to the caller.
    try {
        fn();
    } catch (const RedPeer::DisconnectedException& e) {
        if (disconnected) {
            *disconnected = true;
        }
        return e.get_error_code();
    } catch (const Exception& e) {
        if (disconnected) {
            *disconnected = false;
        }
        return e.get_error_code();
    }
    // No transport code in these tests is -1, so it marks a call that returned.
    return -1;
}

// ---- Fixture: Winsock, a registry of our own and a session block that takes the plain road ----

class PeerTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // The name joins the process id and the test name so each test starts from its own empty
        // registry; remove_all clears what an earlier run of the same test left.
        _dir = std::filesystem::temp_directory_path() /
               ("ktw-red-peer-" + std::to_string(GetCurrentProcessId()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir);
        // The registry calls keep their hives under this directory, which is why tests delete
        // HKEY_LOCAL_MACHINE.hive or HKEY_CLASSES_ROOT.hive there to drop values.
        setenv("KTW_REGISTRY_DIR", _dir.c_str(), 1);
        _road.force_link = 1;  // plain TCP unless a test chooses another road
    }

    void TearDown() override {
        unsetenv("KTW_REGISTRY_DIR");
        std::filesystem::remove_all(_dir);
        // Pairs with the WSAStartup in SetUp.
        WSACleanup();
    }

    // "EnforceProxy" under HKLM; a negative value leaves it out.
    void set_enforce_proxy(int64_t value) {
        // Deleting the machine hive first drops any value an earlier call wrote, so a negative
        // value really means no EnforceProxy rather than the last one set.
        std::filesystem::remove_all(_dir / "HKEY_LOCAL_MACHINE.hive");
        if (value < 0) {
            return;
        }
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The cast keeps the low 32 bits; 0xFFFFFFFF from the row table is stored as all ones.
        DWORD dword = static_cast<DWORD>(value);
        ASSERT_EQ(RegSetValueExW(key, u"EnforceProxy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                                 sizeof dword),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // A connected peer and the server's end of its connection.
    SOCKET connect_pair(TestPeer& peer, Listener& listener) {
        // connect_unsecure returns once the connection is up, and the listener's queue holds it
        // until accept_within takes it; an exception from the connect reaches the test.
        peer.connect_unsecure(_road, "127.0.0.1", listener.port());
        return listener.accept_within();
    }

    std::filesystem::path _dir;
    // The road options every connect in these tests uses; SetUp sets force_link to 1 and tests
    // change it per case.
    PeerOptions _road;
};

// ---- The connect road ----

// The maker's core component as the tunnel loads it, pointing at a gateway of ours.
class RoadTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        RedPeer::reset_tunnel_used();  // as in a fresh process, whichever tests ran before
        // The stub stays loaded for the whole test and is freed in TearDown; its two exported
        // setters are looked up by name.
        _stub = LoadLibraryW(to_wide(TUNNEL_CORE_STUB_PATH).c_str());
        ASSERT_NE(_stub, nullptr);
        // Casting through void (*)() converts GetProcAddress's result to each setter's own
        // signature.
        _set_session = reinterpret_cast<void (*)(const unsigned char*, int)>(
            reinterpret_cast<void (*)()>(GetProcAddress(_stub, "stub_set_session")));
        _set_line = reinterpret_cast<void (*)(unsigned, unsigned)>(
            reinterpret_cast<void (*)()>(GetProcAddress(_stub, "stub_set_line")));
        ASSERT_TRUE(_set_session && _set_line);
        // 32 session bytes, 0x40 to 0x5F, handed to the stub together with the argument 1.
        unsigned char session[32];
        for (int i = 0; i < 32; ++i) {
            session[i] = static_cast<unsigned char>(0x40 + i);
        }
        _set_session(session, 1);
        register_component();
        // Every RoadTest connect takes this ticket and user name from _road.
        _road.tunnel_ticket = std::string(128, 'b');
        _road.vdi_user_name = "alice";
    }

    void TearDown() override {
        // The library is freed before PeerTest::TearDown removes the registry directory and ends
        // Winsock.
        FreeLibrary(_stub);
        PeerTest::TearDown();
    }

    // Address and port go to the stub in network byte order, so the line leads to the given port
    // on 127.0.0.1.
    void point_at_gateway(int port) { _set_line(htonl(INADDR_LOOPBACK), htons(static_cast<u_short>(port))); }

    // Writes the unnamed default value of a key under HKEY_CLASSES_ROOT. The byte count includes
    // the terminating null: a three-character value gives (3 + 1) * 2 = 8 bytes.
    static void set_default_value(const std::u16string& path, const std::u16string& value) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Two keys make the ProgID resolve to the stub: the ProgID's CLSID subkey names kStubClsid,
    // and that class id's InprocServer32 names the stub library path.
    void register_component() {
        set_default_value(std::u16string(CORE_COM_PROGID) + u"\\CLSID", kStubClsid);
        set_default_value(u"CLSID\\" + std::u16string(kStubClsid) + u"\\InprocServer32",
                          to_wide(TUNNEL_CORE_STUB_PATH));
    }

    // The two setters below are valid only while _stub is loaded.
    HMODULE _stub = nullptr;
    void (*_set_session)(const unsigned char*, int) = nullptr;
    void (*_set_line)(unsigned, unsigned) = nullptr;
};

// The road of one connect: through our gateway (it saw a request) or straight to the server. The tunnel-used
// flag is process-wide and set by the first tunnelled connect, so the rows that need it clear come first.
TEST_F(RoadTest, ConnectModeEnforceProxyAndTunnelUsedChooseTheRoad) {
    // Each row sets the connect mode (force_link) and the EnforceProxy value, then expects either
    // a tunnelled or a direct connect.
    struct Row {
        const char* what;
        uint32_t force_link;
        int64_t enforce_proxy;  // -1: no value
        bool tunnel;            // expected road
    } before_tunnel_used[] =
        {
            {"mode 1, no EnforceProxy: plain", 1, -1, false},
            {"mode 1, EnforceProxy 0: plain", 1, 0, false},
            {"mode 7, EnforceProxy 0: plain", 7, 0, false},
            {"mode 0, tunnel not used yet: the direct attempt", 0, -1, false},
            {"mode 1, EnforceProxy 1: tunnel", 1, 1, true},
            {"mode 1, EnforceProxy 0xFFFFFFFF: tunnel", 1, 0xFFFFFFFF, true},
            {"mode 2: tunnel", 2, -1, true},
        },
      after_tunnel_used[] = {
          {"mode 0, tunnel used: tunnel without a direct attempt", 0, -1, true},
          {"mode 1 still plain", 1, 0, false},
      };

    // Every row gets a fresh gateway and server, and set_enforce_proxy rewrites the machine hive,
    // so rows share only the process-wide tunnel-used flag.
    auto run = [&](const Row& row) {
        tunnel_test::TunnelGateway gateway;
        Listener server;
        point_at_gateway(gateway.port());
        _road.force_link = row.force_link;
        _road.direct_timeout = 2000;
        set_enforce_proxy(row.enforce_proxy);

        TestPeer peer;
        // A code of -1 means connect_unsecure returned without throwing.
        ASSERT_EQ(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", server.port()); }), -1) << row.what;
        SOCKET accepted = server.accept_within();
        ASSERT_NE(accepted, INVALID_SOCKET) << row.what;
        // The gateway records one request for a tunnelled connect and none for a direct one;
        // is_tunnelled must agree with it.
        EXPECT_EQ(gateway.requests().size(), row.tunnel ? 1u : 0u) << row.what;
        EXPECT_EQ(peer.is_tunnelled(), row.tunnel) << row.what;

        // The bytes reach the server whichever road they took.
        std::vector<uint8_t> bytes = pattern(100);
        // The same 100 bytes are sent after set_linked(true) on either road and must arrive
        // unchanged.
        peer.set_linked(true);
        EXPECT_EQ(peer.send(bytes.data(), 100), 100u) << row.what;
        EXPECT_EQ(recv_exact(accepted, 100), bytes) << row.what;
        peer.close();
    };

    for (const Row& row : before_tunnel_used) {
        run(row);
        // An ASSERT inside the lambda only leaves the lambda, so the loop checks HasFatalFailure
        // to stop after the first fatal row.
        if (HasFatalFailure()) {
            return;
        }
    }
    // The rows above that expect a tunnel set the flag; the second table depends on it.
    ASSERT_TRUE(RedPeer::tunnel_used());
    for (const Row& row : after_tunnel_used) {
        run(row);
    }
}

// Mode 2 asks for the tunnel, but the gateway line points at a refused port, and the connect must
// still reach the server directly.
TEST_F(RoadTest, UnreachableGatewayFallsBackToPlainTcp) {
    Listener server;
    point_at_gateway(refused_port());
    _road.force_link = 2;
    TestPeer peer;
    ASSERT_EQ(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", server.port()); }), -1);
    EXPECT_NE(server.accept_within(), INVALID_SOCKET);
    EXPECT_FALSE(peer.is_tunnelled());
}

TEST_F(RoadTest, MissingCoreComponentFallsBackToPlainTcp) {
    // Deleting the HKEY_CLASSES_ROOT hive removes what register_component wrote, so the core
    // component cannot be found and mode 2 has to fall back to plain TCP.
    std::filesystem::remove_all(_dir / "HKEY_CLASSES_ROOT.hive");
    Listener server;
    _road.force_link = 2;
    TestPeer peer;
    ASSERT_EQ(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", server.port()); }), -1);
    EXPECT_NE(server.accept_within(), INVALID_SOCKET);
    EXPECT_FALSE(peer.is_tunnelled());
}

// ---- Error codes ----

TEST_F(PeerTest, ConnectFailuresCarryTheTransportCodes) {
    // A label longer than 63 characters fails inside the resolver, without a query leaving the machine.
    std::string unresolvable = std::string(70, 'a') + ".invalid";
    // A resolve failure must carry code 2 and a refused connect code 3; neither may come as a
    // DisconnectedException.
    struct Case {
        const char* what;
        std::string host;
        int port;
        int code;
    } cases[] = {
        {"resolve failure", unresolvable, 5900, 2},
        {"refused", "127.0.0.1", refused_port(), 3},
    };
    for (const Case& c : cases) {
        TestPeer peer;
        // disconnected starts true so the EXPECT_FALSE below shows that code_of set it.
        bool disconnected = true;
        EXPECT_EQ(code_of([&] { peer.connect_unsecure(_road, c.host.c_str(), c.port); }, &disconnected),
                  c.code)
            << c.what;
        EXPECT_FALSE(disconnected) << c.what;
        // A failed connect must leave the peer without a socket.
        EXPECT_EQ(peer.get_socket(), INVALID_SOCKET) << c.what;
    }
}

// ---- Messages over a loopback pair ----

TEST_F(PeerTest, WholeMessagesTravelBothWays) {
    Listener listener;
    TestPeer peer;
    SOCKET server = connect_pair(peer, listener);
    ASSERT_NE(server, INVALID_SOCKET);

    // 300000 bytes can exceed the socket buffers, so a separate thread writes while the peer
    // reads; writing on this thread first could block.
    std::vector<uint8_t> big = pattern(300000);
    std::vector<uint8_t> stream = frame(101, big);
    std::vector<uint8_t> empty = frame(4, {});
    stream.insert(stream.end(), empty.begin(), empty.end());
    std::thread writer([&] { send_all(server, stream); });

    RedPeer::CompoundInMessage* message = peer.receive_message();
    EXPECT_EQ(message->type(), 101);
    ASSERT_EQ(message->size(), big.size());
    EXPECT_EQ(std::memcmp(message->data(), big.data(), big.size()), 0);
    EXPECT_EQ(message->serial(), 0u);
    // Each message from receive_message is released with unref once checked.
    message->unref();
    message = peer.receive_message();
    EXPECT_EQ(message->type(), 4);
    EXPECT_EQ(message->size(), 0u);
    message->unref();
    writer.join();

    // A type-3 message with a 32-bit and a 64-bit value; set_body_size writes the body size, 12
    // here, into the header before flattening.
    Message* out = new Message(3);
    spice_marshaller_add_uint32(out->marshaller(), 0x11223344);
    spice_marshaller_add_uint64(out->marshaller(), 0x0102030405060708ull);
    out->peer_message().set_body_size();
    size_t length = 0;
    int free_result = 0;
    uint8_t* bytes = spice_marshaller_flatten(out->marshaller(), 0, &length, &free_result);
    EXPECT_EQ(peer.send(bytes, static_cast<uint32_t>(length)), length);
    // The marshaller writes values little-endian, so the frame is 03 00 0C 00 00 00, then 44 33 22
    // 11, then 08 down to 01.
    EXPECT_EQ(recv_exact(server, length), frame(3, {0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1}));
    // free_result says whether flatten allocated a buffer the caller has to free.
    if (free_result) {
        free(bytes);
    }
    out->release();
}

TEST_F(PeerTest, OutMessageResetStartsANewHeader) {
    // reset(9) drops the uint32 already added and starts a type-9 header, so only the byte added
    // after it forms the body: 09 00 01 00 00 00 01.
    RedPeer::OutMessage message(0x1234);
    spice_marshaller_add_uint32(message.marshaller(), 7);
    message.reset(9);
    spice_marshaller_add_uint8(message.marshaller(), 1);
    message.set_body_size();
    EXPECT_EQ(message.type(), 9);
    size_t length = 0;
    int free_result = 0;
    uint8_t* bytes = spice_marshaller_flatten(message.marshaller(), 0, &length, &free_result);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), frame(9, {1}));
    if (free_result) {
        free(bytes);
    }
}

TEST_F(PeerTest, SubListOffsetStandsForTheSize) {
    // Built with body size 40 and flag 3; set_sub_list(12) then makes size() report 12 while
    // body_size() keeps 40.
    RedPeer::CompoundInMessage* message = new RedPeer::CompoundInMessage(40, 8, 3);
    EXPECT_EQ(message->size(), 40u);
    message->set_sub_list(12);
    EXPECT_EQ(message->size(), 12u);
    EXPECT_EQ(message->body_size(), 40u);
    EXPECT_EQ(message->flag(), 3);
    // One ref and two unrefs balance the reference the message was created with.
    message->ref();
    message->unref();
    message->unref();  // the last reference deletes it (the sanitizer build checks)
}

TEST_F(PeerTest, OversizeMessageEndsTheConnectionWithTheReceiveCode) {
    Listener listener;
    TestPeer peer;
    SOCKET server = connect_pair(peer, listener);
    ASSERT_NE(server, INVALID_SOCKET);
    // Header bytes 2 to 5 hold the body size little-endian; setting byte 2 to 0x01 and byte 5 to
    // 0x10 turns 00 00 00 00 into 01 00 00 10.
    std::vector<uint8_t> header = frame(101, {});
    header[2] = 0x01;  // body size 0x10000001: one byte over the cap
    header[5] = 0x10;
    ASSERT_TRUE(send_all(server, header));
    bool disconnected = true;
    // The oversize header is rejected with code 6 as a plain Exception, not as a
    // DisconnectedException.
    EXPECT_EQ(code_of([&] { peer.receive_message()->unref(); }, &disconnected), 6);
    EXPECT_FALSE(disconnected);

    // The cap itself is accepted.
    EXPECT_NO_THROW((new RedPeer::CompoundInMessage(RedPeer::MAX_MESSAGE_SIZE, 1))->unref());
}

TEST_F(PeerTest, PeerThatClosesIsADisconnectionOnReceiveAndAFailureOnSend) {
    Listener listener;
    TestPeer peer;
    SOCKET server = connect_pair(peer, listener);
    ASSERT_NE(server, INVALID_SOCKET);
    // SD_BOTH ends both directions on the server's side, so the peer's receive meets the end of
    // the stream.
    shutdown(server, SD_BOTH);

    uint8_t buffer[16];
    bool disconnected = false;
    std::string text;
    try {
        peer.receive(buffer, sizeof buffer);
    } catch (const RedPeer::DisconnectedException& e) {
        disconnected = true;
        EXPECT_EQ(e.get_error_code(), 6);
        text = e.what();
    }
    EXPECT_TRUE(disconnected);
    EXPECT_NE(text.find("the peer closed the connection"), std::string::npos) << text;

    // Writing into a connection the other side left fails with the send code and never raises SIGPIPE.
    std::vector<uint8_t> bytes = pattern(65536);
    // Starts at -1, the value code_of gives while send keeps returning.
    int code = -1;
    // The first writes may still land before the other side has gone; a later one meets its reset.
    test_support::wait_until(5000, [&] {
        // wait_until repeats this 65536-byte send until it throws or 5000 ms pass.
        code = code_of([&] { peer.send(bytes.data(), static_cast<uint32_t>(bytes.size())); });
        return code != -1;
    });
    EXPECT_EQ(code, 5);
}

// A receive that meets the end behind bytes it read returns them; the end comes with the next receive, once,
// and ends a whole-message read too. A blocking peer reads on until it has all it asked for, so both reads
// run into the end here.
TEST_F(PeerTest, EndBehindDataComesAfterTheData) {
    Listener listener;
    TestPeer peer;
    SOCKET server = connect_pair(peer, listener);
    ASSERT_NE(server, INVALID_SOCKET);
    ASSERT_TRUE(send_all(server, frame(7, {1, 2, 3})));
    shutdown(server, SD_SEND);

    uint8_t buffer[64];
    // The six-byte header and three body bytes come back as 9 even though 64 were asked for, and
    // the end behind them is kept pending.
    ASSERT_EQ(peer.receive(buffer, sizeof buffer), 9u);
    EXPECT_EQ(frame(7, {1, 2, 3}), std::vector<uint8_t>(buffer, buffer + 9));
    EXPECT_TRUE(peer.end_pending());
    bool disconnected = false;
    // The pending end is reported now, as a DisconnectedException with code 6, and then cleared.
    EXPECT_EQ(6, code_of([&] { peer.receive(buffer, sizeof buffer); }, &disconnected));
    EXPECT_TRUE(disconnected);
    EXPECT_FALSE(peer.end_pending());

    TestPeer whole;
    server = connect_pair(whole, listener);
    ASSERT_NE(server, INVALID_SOCKET);
    // The cut frame lacks its last body byte, so receive_message meets the end partway through the
    // body.
    std::vector<uint8_t> cut = frame(7, {1, 2, 3});
    cut.pop_back();
    ASSERT_TRUE(send_all(server, cut));
    shutdown(server, SD_SEND);
    EXPECT_EQ(6, code_of([&] { whole.receive_message()->unref(); }, &disconnected));
    EXPECT_TRUE(disconnected);
}

TEST_F(PeerTest, NonBlockingSocketGivesShortCounts) {
    Listener listener;
    TestPeer peer;
    SOCKET server = connect_pair(peer, listener);
    ASSERT_NE(server, INVALID_SOCKET);
    u_long non_blocking = 1;
    // FIONBIO makes the socket non-blocking; receive must then return 0 rather than wait when
    // nothing has arrived.
    ASSERT_EQ(ioctlsocket(peer.get_socket(), FIONBIO, &non_blocking), 0);

    uint8_t buffer[10];
    EXPECT_EQ(peer.receive(buffer, sizeof buffer), 0u);
    ASSERT_TRUE(send_all(server, {1, 2, 3}));
    // Waiting for the bytes first makes the next receive see all three.
    ASSERT_TRUE(wait_readable(peer.get_socket(), kWaitMs));
    EXPECT_EQ(peer.receive(buffer, sizeof buffer), 3u);
    EXPECT_EQ(buffer[2], 3);
}

// ---- Shutdown from another thread ----

TEST_F(PeerTest, ShutdownFromAnotherThreadWakesABlockedReceive) {
    Listener listener;
    TestPeer peer;
    ASSERT_NE(connect_pair(peer, listener), INVALID_SOCKET);

    // The worker reports its code through a promise so the main thread can wait for it with a
    // bound.
    std::promise<int> result;
    std::thread worker([&] {
        uint8_t buffer[6];
        result.set_value(code_of([&] { peer.receive(buffer, sizeof buffer); }));
    });
    // The pause gives the worker time to block inside receive before shutdown is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.shutdown();
    std::future<int> code = result.get_future();
    // A receive still blocked after 2 s fails here instead of hanging the test at join.
    ASSERT_EQ(code.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    worker.join();
    EXPECT_EQ(code.get(), 6);
    EXPECT_TRUE(peer.is_shut());

    peer.shutdown();  // once only
    peer.close();
    peer.close();  // closed: nothing to do
    EXPECT_EQ(peer.get_socket(), INVALID_SOCKET);
}

TEST_F(PeerTest, ShutdownReachesAConnectThatHangs) {
    // A listener whose queue is full drops further connection requests: the connect would wait for minutes.
    Listener full(0);
    // The listener never accepts, so this one connection fills its zero-backlog queue and the
    // peer's connect below gets no answer.
    SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(full.port()));
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    TestPeer peer;
    std::promise<int> result;
    std::thread worker(
        [&] { result.set_value(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", full.port()); })); });
    std::future<int> code = result.get_future();
    // After 300 ms the connect has still not finished, which shows that it hangs.
    EXPECT_EQ(code.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    peer.shutdown();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    worker.join();
    // A connect cut off by shutdown fails with code 3, the refused-connect code, and leaves no
    // socket behind.
    EXPECT_EQ(code.get(), 3);
    EXPECT_EQ(peer.get_socket(), INVALID_SOCKET);
    closesocket(filler);
}

TEST_F(PeerTest, AShutPeerRefusesToConnectUntilCleared) {
    Listener listener;
    TestPeer peer;
    // Shutting a peer that has no connection still marks it shut; connects fail with code 3 until
    // clear_shut.
    peer.shutdown();
    EXPECT_EQ(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", listener.port()); }), 3);
    peer.clear_shut();
    EXPECT_EQ(code_of([&] { peer.connect_unsecure(_road, "127.0.0.1", listener.port()); }), -1);
    EXPECT_NE(listener.accept_within(), INVALID_SOCKET);
}

TEST_F(PeerTest, SwapExchangesConnectionsAndShutsWhatAShutPeerReceives) {
    Listener listener;
    TestPeer source;
    TestPeer target;
    SOCKET source_server = connect_pair(source, listener);
    SOCKET target_server = connect_pair(target, listener);
    ASSERT_NE(source_server, INVALID_SOCKET);
    ASSERT_NE(target_server, INVALID_SOCKET);
    SOCKET source_socket = source.get_socket();
    SOCKET target_socket = target.get_socket();

    // swap exchanges the two sockets, so a byte sent by the target's server reaches source.
    source.swap(&target);
    EXPECT_EQ(source.get_socket(), target_socket);
    EXPECT_EQ(target.get_socket(), source_socket);
    ASSERT_TRUE(send_all(target_server, {9}));
    uint8_t byte = 0;
    EXPECT_EQ(source.receive(&byte, 1), 1u);
    EXPECT_EQ(byte, 9);

    // A shut peer shuts down at once the connection it receives.
    TestPeer fresh;
    SOCKET fresh_server = connect_pair(fresh, listener);
    ASSERT_NE(fresh_server, INVALID_SOCKET);
    // source is shut before the swap, so it shuts down at once the connection it takes from fresh.
    source.shutdown();
    source.swap(&fresh);
    EXPECT_EQ(code_of([&] { source.receive(&byte, 1); }), 6);
    EXPECT_EQ(recv_exact(fresh_server, 1).size(), 0u);  // the server sees the end of the stream
}

// ---- TLS against openssl s_server ----

// openssl s_server in "reverse" mode (each line comes back reversed; the line "CLOSE" ends the connection
// with a TLS close), on 127.0.0.1, stopped by its process id (and killed with the test when that is killed).
class TlsServer {
public:
    TlsServer(const std::string& cert, const std::string& extra = "") {
        // refused_port gives a port that is free at this moment for s_server to listen on.
        _port = refused_port();
        std::vector<std::string> argv = {"openssl", "s_server",
                                         "-accept", "127.0.0.1:" + std::to_string(_port),
                                         "-cert",   kTlsDir + "/" + cert + "-cert.pem",
                                         "-key",    kTlsDir + "/" + cert + "-key.pem",
                                         "-rev",    "-quiet"};
        // The extra options are split on whitespace and appended to the command line.
        std::istringstream extra_words(extra);
        for (std::string word; extra_words >> word;) {
            argv.push_back(word);
        }
        peer_process::Options quiet;
        // One /dev/null descriptor serves as the child's input, output and error; O_CLOEXEC keeps
        // it out of other children, and it is closed here once start returns.
        quiet.input = quiet.output = quiet.error = open("/dev/null", O_RDWR | O_CLOEXEC);
        // If /dev/null cannot be opened no process starts, _pid stays -1 and ready() reports
        // false.
        _pid = quiet.input >= 0 ? peer_process::start(argv, quiet) : -1;
        if (quiet.input >= 0) {
            close(quiet.input);
        }
        // Ready once it takes a connection (it serves that one and the next alike).
        _ready = _pid > 0 && test_support::wait_until(kWaitMs, [&] {
                     SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                     sockaddr_in address = {};
                     address.sin_family = AF_INET;
                     address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                     address.sin_port = htons(static_cast<u_short>(_port));
                     bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                     closesocket(probe);
                     return up;
                 });
    }
    // stop gets 5000 ms to end the process.
    ~TlsServer() { peer_process::stop(_pid, 5000); }

    bool ready() const { return _ready; }
    int port() const { return _port; }

private:
    int _port = 0;
    pid_t _pid = -1;
    bool _ready = false;
};

// Reads a PEM private key from the fixtures and returns its public key DER-encoded as
// SubjectPublicKeyInfo. The first i2d_PUBKEY call only returns the length; the second writes into
// der and moves p forward. An unreadable file or key gives an empty vector.
std::vector<uint8_t> public_key_of(const std::string& key_file) {
    BIO* bio = BIO_new_file((kTlsDir + "/" + key_file).c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    std::vector<uint8_t> der;
    if (key) {
        der.resize(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
        unsigned char* p = der.data();
        i2d_PUBKEY(key, &p);
        EVP_PKEY_free(key);
    }
    return der;
}

// An empty ca_file leaves CA_file empty; any other name is taken from the fixtures directory.
// Callers pass port 0 and set secure_port once the server's port is known.
RedPeer::ConnectionOptions secure_options(int port, int flags, const std::string& ca_file = "ca-cert.pem",
                                          const std::vector<uint8_t>& pubkey = {},
                                          const std::string& subject = "") {
    RedPeer::HostCheckOptions host_auth;
    host_auth.type_flags = flags;
    host_auth.CA_file = ca_file.empty() ? "" : kTlsDir + "/" + ca_file;
    host_auth.host_pubkey = pubkey;
    host_auth.host_subject = subject;
    RedPeer::ConnectionOptions options(RedPeer::ConnectionOptions::CON_OP_SECURE, -1, port, 0, host_auth, "");
    options.road.force_link = 1;  // plain TCP
    return options;
}

// "hello" goes out and comes back reversed.
void expect_echo(RedPeer& peer) {
    // Six bytes including the newline; s_server reverses the text before the newline, so the
    // answer is six bytes too.
    const char line[] = "hello\n";
    ASSERT_EQ(peer.send(reinterpret_cast<const uint8_t*>(line), 6), 6u);
    uint8_t answer[6];
    ASSERT_EQ(peer.receive(answer, sizeof answer), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 6), "olleh\n");
}

class TlsTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        KTW_REQUIRE_PROGRAM("openssl");
    }
};

TEST_F(TlsTest, CertificateChecksDecideTheHandshake) {
    // The check flags combine with |, as the last case does with NAME | PUBKEY.
    const int NAME = RedPeer::HostCheckOptions::NAME;
    const int SUBJECT = RedPeer::HostCheckOptions::SUBJECT;
    const int PUBKEY = RedPeer::HostCheckOptions::PUBKEY;
    // self_key matches the self-signed certificate; other_key belongs to a different certificate,
    // so pinning it must fail.
    std::vector<uint8_t> self_key = public_key_of("self-signed-key.pem");
    std::vector<uint8_t> other_key = public_key_of("server-key.pem");
    // A refused certificate's error names the check that failed (nullptr: the handshake succeeds).
    const char* const CONNECTS = nullptr;
    const char* const UNTRUSTED = "(Error in server certificate verification: self-signed certificate";
    // With NAME alone a missing CA file fails as "SSL Error", but with PUBKEY added and a matching
    // key the handshake succeeds anyway.
    struct Case {
        const char* what;
        const char* cert;
        const char* host;
        RedPeer::ConnectionOptions options;
        const char* check;
    } cases[] = {
        {"good certificate", "server", "localhost", secure_options(0, NAME), CONNECTS},
        {"wrong host name", "wrong-name", "localhost", secure_options(0, NAME),
         "(ssl: hostname 'localhost' verification failed)"},
        {"address host, address alt name", "server", "127.0.0.1", secure_options(0, NAME), CONNECTS},
        {"address host, only a DNS alt name", "dns-only", "127.0.0.1", secure_options(0, NAME),
         "(ssl: hostname '127.0.0.1' verification failed)"},
        {"subject", "server", "localhost",
         secure_options(0, SUBJECT, "ca-cert.pem", {}, "C=XX,O=KTW Test,CN=spice-server"), CONNECTS},
        {"wrong subject", "server", "localhost",
         secure_options(0, SUBJECT, "ca-cert.pem", {}, "C=XX,O=KTW Test,CN=x"),
         "(ssl: subject 'C=XX,O=KTW Test,CN=x' verification failed)"},
        {"public key", "self-signed", "localhost", secure_options(0, PUBKEY, "", self_key), CONNECTS},
        {"wrong public key", "self-signed", "localhost", secure_options(0, PUBKEY, "", other_key),
         "(ssl: pubkey verification failed; Error in server certificate verification"},
        {"untrusted issuer", "self-signed", "localhost", secure_options(0, NAME), UNTRUSTED},
        {"another authority's trust store", "server", "localhost",
         secure_options(0, NAME, "self-signed-cert.pem"),
         "(Error in server certificate verification: unable to get local issuer certificate"},
        {"missing CA file", "server", "localhost", secure_options(0, NAME, "no-such-ca.pem"), "SSL Error"},
        {"missing CA file, public key still checked", "self-signed", "localhost",
         secure_options(0, NAME | PUBKEY, "no-such-ca.pem", self_key), CONNECTS},
    };
    // The loop variable is not const because each case's options receive the port of the server
    // started for that case.
    for (Case& c : cases) {
        TlsServer server(c.cert);
        ASSERT_TRUE(server.ready()) << c.what;
        c.options.secure_port = server.port();
        TestPeer peer;
        std::string text;
        int code = -1;
        try {
            peer.connect_secure(c.options, c.host);
        } catch (const Exception& e) {
            code = e.get_error_code();
            text = e.what();
        }
        // A case with nullptr must connect and echo; any other must fail with code 7, with an
        // error text containing its check and no socket left.
        if (!c.check) {
            EXPECT_EQ(code, -1) << c.what << ": " << text;
            expect_echo(peer);
        } else {
            EXPECT_EQ(code, 7) << c.what;
            EXPECT_NE(text.find(c.check), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(peer.get_socket(), INVALID_SOCKET) << c.what;
        }
    }
}

TEST_F(TlsTest, ServerCloseIsADisconnectionOnReadAndFailsWrites) {
    TlsServer server("server");
    ASSERT_TRUE(server.ready());
    TestPeer peer;
    peer.connect_secure(secure_options(server.port(), RedPeer::HostCheckOptions::NAME), "localhost");
    // This line makes s_server end the connection with a TLS close.
    const char close_line[] = "CLOSE\n";
    ASSERT_EQ(peer.send(reinterpret_cast<const uint8_t*>(close_line), 6), 6u);

    uint8_t buffer[16];
    bool disconnected = false;
    std::string text;
    try {
        peer.receive(buffer, sizeof buffer);
    } catch (const RedPeer::DisconnectedException& e) {
        disconnected = true;
        EXPECT_EQ(e.get_error_code(), 6);
        text = e.what();
    }
    EXPECT_TRUE(disconnected);
    // The error text carries the code as "(6)".
    EXPECT_NE(text.find("(6)"), std::string::npos) << text;

    std::vector<uint8_t> bytes = pattern(16384);
    disconnected = false;
    int code = -1;
    // The first writes may still land before the other side has gone; a later one meets its reset.
    test_support::wait_until(5000, [&] {
        // Here the failed send must arrive as a DisconnectedException with code 5.
        code = code_of([&] { peer.send(bytes.data(), static_cast<uint32_t>(bytes.size())); }, &disconnected);
        return code != -1;
    });
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(disconnected);
}

TEST_F(TlsTest, ShutdownFromAnotherThreadWakesABlockedTlsRead) {
    TlsServer server("server");
    ASSERT_TRUE(server.ready());
    TestPeer peer;
    peer.connect_secure(secure_options(server.port(), RedPeer::HostCheckOptions::NAME), "localhost");

    std::promise<int> result;
    std::thread worker([&] {
        uint8_t buffer[6];
        result.set_value(code_of([&] { peer.receive(buffer, sizeof buffer); }));
    });
    // As in the plain test, the pause lets the worker block inside the TLS read before shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.shutdown();
    std::future<int> code = result.get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    worker.join();
    EXPECT_EQ(code.get(), 6);
    peer.close();  // the worker's close after a shutdown: no TLS close on the dead socket
    EXPECT_EQ(peer.get_socket(), INVALID_SOCKET);
}

TEST_F(TlsTest, LargeTransfersOnANonBlockingSocketResumeWhereTheyStopped) {
    TlsServer server("server");
    ASSERT_TRUE(server.ready());
    TestPeer peer;
    peer.connect_secure(secure_options(server.port(), RedPeer::HostCheckOptions::NAME), "localhost");
    u_long non_blocking = 1;
    ASSERT_EQ(ioctlsocket(peer.get_socket(), FIONBIO, &non_blocking), 0);

    // 1 MiB of 1 KiB lines, each answered reversed: the server stops reading while its answers are not read,
    // so both directions stop short and resume, sending from a new copy of the rest each time, as the channel
    // does.
    const size_t kLine = 1024;
    std::vector<uint8_t> lines(1 << 20);
    for (size_t i = 0; i < lines.size(); ++i) {
        lines[i] = i % kLine == kLine - 1 ? '\n' : static_cast<uint8_t>('a' + (i / kLine + i % kLine) % 26);
    }
    uint32_t sent = 0;
    std::vector<uint8_t> answer(lines.size());
    uint32_t received = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Each pass sends what it can of the unsent rest, takes whatever has arrived, then waits up to
    // 100 ms for the socket to turn readable or, while bytes remain unsent, writable; the loop
    // ends once every answer byte arrived or 20 s passed.
    while (received < answer.size() && Clock::now() < deadline) {
        if (sent < lines.size()) {
            std::vector<uint8_t> rest(lines.begin() + sent, lines.end());
            sent += peer.send(rest.data(), static_cast<uint32_t>(rest.size()));
        }
        // received grows by whatever count each receive returns, and the next call writes just
        // after it.
        received += peer.receive(answer.data() + received, static_cast<uint32_t>(answer.size() - received));
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(peer.get_socket(), &readable);
        if (sent < lines.size()) {
            FD_SET(peer.get_socket(), &writable);
        }
        timeval timeout = {0, 100000};
        select(0, &readable, &writable, nullptr, &timeout);
    }
    ASSERT_EQ(received, answer.size());
    for (size_t line = 0; line < lines.size() / kLine; ++line) {
        // Each expected answer is the line's first 1023 bytes reversed, followed by its newline.
        std::vector<uint8_t> expected(lines.begin() + line * kLine, lines.begin() + (line + 1) * kLine - 1);
        std::reverse(expected.begin(), expected.end());
        expected.push_back('\n');
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), answer.begin() + line * kLine))
            << "line " << line;
    }
}

// Through the tunnel, TLS runs end to end inside the tunnel's records.
TEST_F(RoadTest, SecureConnectRunsTlsInsideTheTunnel) {
    KTW_REQUIRE_PROGRAM("openssl");
    TlsServer server("server");
    ASSERT_TRUE(server.ready());
    tunnel_test::TunnelGateway gateway;
    point_at_gateway(gateway.port());
    _road.force_link = 2;
    RedPeer::ConnectionOptions options = secure_options(server.port(), RedPeer::HostCheckOptions::NAME);
    options.road = _road;
    TestPeer peer;
    ASSERT_EQ(code_of([&] { peer.connect_secure(options, "127.0.0.1"); }), -1);
    EXPECT_TRUE(peer.is_tunnelled());
    EXPECT_EQ(gateway.requests().size(), 1u);
    // The echo must work both before and after set_linked(true).
    expect_echo(peer);
    peer.set_linked(true);
    expect_echo(peer);
}

}  // namespace

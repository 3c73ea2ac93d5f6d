/*
 * A loopback test gateway that speaks a fixed, TLS-shaped framing. The constructor listens on a
 * system-chosen loopback port, and accept_loop starts one serve thread per connection. serve runs
 * handshake, which checks the client's hello, finished and request messages against exact byte
 * layouts, deciphers the request with RC4 and connects only to 127.0.0.1. relay then deciphers
 * client records for the target and wraps target bytes into records as GatewayOptions asks. Tests
 * read the recorded requests and record sizes under _lock and write into the latest session under
 * its write_lock; EchoServer is a plain echo target built the same way.
 */
#include "transport/testing/tunnel_gateway.h"

#include "runtime/rc4.h"
#include "transport/testing/socket_ending.h"
#include "winapi/testing/wait.h"

#include "winapi/windows.h"
#include "winapi/ws2tcpip.h"

#include <lzo/lzo1b.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tunnel_test {

namespace {

// Content type, two version bytes, two-byte big-endian length.
const size_t kTlsHeader = 5;
// The TLS header plus a flags byte, two zero bytes and the two-byte plain length, as make_record
// writes it and forward_client_record checks it.
const size_t kRecordHeader = 10;
const size_t kHelloSize = 102;
// 6 bytes of ChangeCipherSpec plus a 5-byte handshake header and 32 bytes of Finished body.
const size_t kFinishedSize = 43;
const size_t kRequestSize = 273;
// Largest deciphered payload accepted in one client record; larger ones are a fault.
const size_t kClientMaxPayload = 8182;
// Must appear in exactly this order in the hello; the 22 bytes of this array are also the expected
// list length.
const uint16_t kCipherSuites[11] = {0x0004, 0x0005, 0x000A, 0x0009, 0x0064, 0x0062,
                                    0x0003, 0x0006, 0x0013, 0x0012, 0x0063};
// Select timeout, so each loop sees _stop within about this many milliseconds.
const uint32_t kPollMs = 50;

uint32_t be16(const uint8_t* p) {
    return ((uint32_t)p[0] << 8) | p[1];
}

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Stops at the first NUL or after room bytes, so an unterminated 100-byte field gives 100
// characters.
std::string text_field(const uint8_t* p, size_t room) {
    return std::string((const char*)p, strnlen((const char*)p, room));
}

// Binds port 0 so the system picks a free port, then reads it back through getsockname.
SOCKET listen_loopback(int* port, int backlog) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, (const sockaddr*)&address, sizeof(address));
    listen(listener, backlog);
    int length = sizeof(address);
    getsockname(listener, (sockaddr*)&address, &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// 1 readable, 0 nothing within ms, -1 failed.
int wait_readable(SOCKET socket, uint32_t ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval timeout;
    timeout.tv_sec = (LONG)(ms / 1000);
    timeout.tv_usec = (LONG)(ms % 1000) * 1000;
    // Winsock ignores select's first argument. Example: ms 1500 gives 1 s plus 500000 µs.
    int ready = select(0, &set, nullptr, nullptr, &timeout);
    return ready > 0 ? 1 : ready;
}

// Fails on stop, the deadline, a select error, a peer close (recv 0) or a recv error. The deadline
// covers the whole call and is checked between polls, so it can run over by up to one poll.
bool recv_exact(SOCKET socket, uint8_t* data, size_t size, const std::atomic<bool>& stop,
                uint32_t timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < size) {
        if (stop || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        int ready = wait_readable(socket, kPollMs);
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            continue;
        }
        int n = recv(socket, (char*)data + got, (int)(size - got), 0);
        if (n <= 0) {
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

// Loops because send may take only part of the buffer.
bool send_all(SOCKET socket, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        int n = send(socket, (const char*)data + sent, (int)(size - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

// Byte layout: record 22 / 3.1 with length 97, handshake type 1 with a 24-bit length of 94, client
// version 3.1, session id length 32 at 43, a 22-byte suite list at 76 with its 11 suites at
// 78..99, then one compression method, null, at 100..101.
bool check_client_hello(const uint8_t* h) {
    if (h[0] != 22 || h[1] != 3 || h[2] != 1 || be16(h + 3) != kHelloSize - kTlsHeader) {
        return false;
    }
    if (h[5] != 1 || h[6] != 0 || be16(h + 7) != kHelloSize - kTlsHeader - 4 || h[9] != 3 || h[10] != 1) {
        return false;
    }
    if (h[43] != 32 || be16(h + 76) != sizeof(kCipherSuites)) {
        return false;
    }
    for (size_t i = 0; i < 11; i++) {
        if (be16(h + 78 + 2 * i) != kCipherSuites[i]) {
            return false;
        }
    }
    return h[100] == 1 && h[101] == 0;
}

// Only the record headers are compared; the 32 Finished bytes are not examined.
bool check_client_finished(const uint8_t* f) {
    static const uint8_t change_cipher_spec[6] = {20, 3, 1, 0, 1, 1};
    static const uint8_t finished_header[5] = {22, 3, 1, 0, 32};
    return memcmp(f, change_cipher_spec, 6) == 0 && memcmp(f + 6, finished_header, 5) == 0;
}

// The body is filler bytes i*7+1, not real handshake content; the length must fit the 16-bit
// field.
std::vector<uint8_t> handshake_reply(uint8_t type, size_t length) {
    std::vector<uint8_t> reply = {type, 3, 1, (uint8_t)(length >> 8), (uint8_t)length};
    for (size_t i = 0; i < length; i++) {
        reply.push_back((uint8_t)(i * 7 + 1));
    }
    return reply;
}

}  // namespace

// The TLS length counts the payload plus the five extra header bytes, and data_length holds the
// plain size. Example: a 100-byte wire payload gives 105, with the flags at byte 5.
std::vector<uint8_t> make_record(uint8_t flags, const std::vector<uint8_t>& wire_payload,
                                 uint32_t data_length) {
    size_t wire = wire_payload.size() + kTlsHeader;
    std::vector<uint8_t> record = {23,    3, 1, (uint8_t)(wire >> 8),        (uint8_t)wire,
                                   flags, 0, 0, (uint8_t)(data_length >> 8), (uint8_t)data_length};
    record.reserve(record.size() + wire_payload.size());
    record.insert(record.end(), wire_payload.begin(), wire_payload.end());
    return record;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& plain) {
    // compressBound gives room for the worst case, and the vector is then cut to the size compress
    // reports.
    uLongf size = compressBound(plain.size());
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, plain.data(), plain.size());
    out.resize(size);
    return out;
}

std::vector<uint8_t> lzo1b_compress(const std::vector<uint8_t>& plain) {
    // A function-local static runs lzo_init once, even across threads.
    static const bool ready = lzo_init() == LZO_E_OK;
    (void)ready;
    std::vector<uint8_t> work(LZO1B_MEM_COMPRESS);
    // Room for incompressible input, n + n/16 + 64 + 3 bytes.
    std::vector<uint8_t> out(plain.size() + plain.size() / 16 + 64 + 3);
    lzo_uint size = out.size();
    lzo1b_1_compress(plain.data(), plain.size(), out.data(), &size, work.data());
    out.resize(size);
    return out;
}

// Held by _sessions, by its serve thread and by _latest, so it lives until the gateway is
// destroyed.
struct TunnelGateway::Session {
    SOCKET client = INVALID_SOCKET;
    SOCKET target = INVALID_SOCKET;
    Rc4State to_client;
    Rc4State from_client;
    std::mutex write_lock;  // the relay and the test both write to the client
};

TunnelGateway::TunnelGateway(const GatewayOptions& options) : _options(options) {
    WSADATA data;
    // Paired with the WSACleanup in the destructor.
    WSAStartup(MAKEWORD(2, 2), &data);
    _listener = listen_loopback(&_port, 16);
    _acceptor = std::thread([this] { accept_loop(); });
}

TunnelGateway::~TunnelGateway() {
    // The acceptor is joined first, so no session or thread is added while the loops below walk
    // _sessions and _threads without _lock.
    _stop = true;
    _acceptor.join();
    // Wakes relays that are blocked writing to a client that stopped reading.
    for (auto& session : _sessions) {
        shutdown(session->client, SD_BOTH);
    }
    for (std::thread& thread : _threads) {
        thread.join();
    }
    for (auto& session : _sessions) {
        closesocket(session->client);
        // target stays INVALID_SOCKET when the handshake ended before it was created.
        if (session->target != INVALID_SOCKET) {
            closesocket(session->target);
        }
    }
    closesocket(_listener);
    WSACleanup();
}

void TunnelGateway::accept_loop() {
    while (!_stop) {
        // accept is reached only when the listener is readable, so the loop keeps checking _stop.
        if (wait_readable(_listener, kPollMs) != 1) {
            continue;
        }
        SOCKET client = accept(_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            continue;
        }
        auto session = std::make_shared<Session>();
        session->client = client;
        std::lock_guard<std::mutex> guard(_lock);
        _sessions.push_back(session);
        // The lambda holds a copy of the shared pointer, which keeps the session alive for the
        // thread.
        _threads.emplace_back([this, session] { serve(session); });
    }
}

void TunnelGateway::serve(std::shared_ptr<Session> session) {
    // relay runs only after a full handshake, once the target is connected.
    if (handshake(session)) {
        relay(*session);
    }
    // The sockets stay open until the gateway goes, so that a test's late write never meets a reused handle.
    shutdown(session->client, SD_BOTH);
    if (session->target != INVALID_SOCKET) {
        shutdown(session->target, SD_BOTH);
    }
}

// Counts protocol violations, reported on stderr; a read that fails or times out is not counted.
void TunnelGateway::fault(const char* what) {
    fprintf(stderr, "tunnel gateway: %s\n", what);
    _faults++;
}

bool TunnelGateway::handshake(const std::shared_ptr<Session>& shared) {
    Session& session = *shared;
    uint8_t hello[kHelloSize];
    if (!recv_exact(session.client, hello, sizeof(hello), _stop)) {
        return false;
    }
    if (!check_client_hello(hello)) {
        fault("malformed ClientHello");
        return false;
    }
    // refuse_hello closes after the hello, silent answers nothing, and oversize_reply sends one
    // 5000-byte handshake record and closes.
    switch (_options.handshake) {
        case Handshake::refuse_hello:
            return false;
        case Handshake::silent:
            // Holds the connection until the client gives up or the gateway stops.
            while (!_stop && wait_readable(session.client, kPollMs) == 0) {
            }
            return false;
        case Handshake::oversize_reply: {
            std::vector<uint8_t> reply = handshake_reply(22, 5000);
            send_all(session.client, reply.data(), reply.size());
            return false;
        }
        case Handshake::answer:
            break;
    }
    // The server side is three fixed-size filler records: 74 bytes after the hello, 32 after
    // Finished, and 4 bytes of application data as the last answer.
    std::vector<uint8_t> reply = handshake_reply(22, 74);
    uint8_t finished[kFinishedSize];
    if (!send_all(session.client, reply.data(), reply.size()) ||
        !recv_exact(session.client, finished, sizeof(finished), _stop)) {
        return false;
    }
    if (!check_client_finished(finished)) {
        fault("malformed ChangeCipherSpec/Finished");
        return false;
    }
    reply = handshake_reply(22, 32);
    uint8_t request[kRequestSize];
    if (!send_all(session.client, reply.data(), reply.size()) ||
        !recv_exact(session.client, request, sizeof(request), _stop)) {
        return false;
    }
    // Only the TLS header is checked here; the field layout is read below.
    if (request[0] != 23 || request[1] != 3 || request[2] != 1 ||
        be16(request + 3) != kRequestSize - kTlsHeader) {
        fault("malformed request header");
        return false;
    }
    // The request key at 41..56 keys RC4 over bytes 57..272 (216 bytes); everything before byte 57
    // is plain.
    Rc4State request_state;
    Rc4Init(&request_state, request + 41, 16);
    Rc4Crypt(&request_state, (int)(kRequestSize - 57), request + 57, request + 57);

    // Offsets: magic 5, session id 9, stream key 25, request key 41 (16 bytes each), host 57
    // (100), port 157, user 161 (100), then three words at 261, 265 and 269, ending at 273.
    GatewayRequest parsed;
    parsed.magic = le32(request + 5);
    parsed.session_id.assign(request + 9, request + 25);
    parsed.stream_key.assign(request + 25, request + 41);
    parsed.request_key.assign(request + 41, request + 57);
    parsed.target_host = text_field(request + 57, 100);
    parsed.target_port = le32(request + 157);
    parsed.user_name = text_field(request + 161, 100);
    parsed.word_a = le32(request + 261);
    parsed.word_b = le32(request + 265);
    parsed.word_c = le32(request + 269);
    if (parsed.magic != 512 || parsed.target_host != "127.0.0.1" || parsed.target_port == 0 ||
        parsed.target_port > 0xFFFF) {
        // Never relays off this machine.
        fault("request refused");
        return false;
    }

    session.target = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons((u_short)parsed.target_port);
    // On failure target stays set, so the destructor still closes it.
    if (connect(session.target, (const sockaddr*)&target, sizeof(target)) != 0) {
        return false;
    }
    // Both directions use the same key but separate states, so each keystream advances on its own.
    Rc4Init(&session.to_client, parsed.stream_key.data(), 16);
    Rc4Init(&session.from_client, parsed.stream_key.data(), 16);
    {
        // Registered before the last answer, so that a test sees the session as soon as its connect returns.
        std::lock_guard<std::mutex> guard(_lock);
        _requests.push_back(parsed);
        _latest = shared;
    }
    // Type 23 marks this last 4-byte answer as application data, unlike the earlier handshake
    // replies.
    reply = handshake_reply(23, 4);
    return send_all(session.client, reply.data(), reply.size());
}

// One pass handles both sockets when both are ready. The loop ends on stop, a select error or a
// failed forward.
void TunnelGateway::relay(Session& session) {
    while (!_stop) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(session.client, &readable);
        FD_SET(session.target, &readable);
        timeval timeout = {0, (LONG)kPollMs * 1000};
        int ready = select(0, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            return;
        }
        // Readability only shows that some bytes arrived; recv_exact then waits for the whole
        // record.
        if (FD_ISSET(session.client, &readable) && !forward_client_record(session)) {
            return;
        }
        if (FD_ISSET(session.target, &readable) && !forward_target_bytes(session)) {
            return;
        }
    }
}

bool TunnelGateway::forward_client_record(Session& session) {
    uint8_t header[kRecordHeader];
    if (!recv_exact(session.client, header, sizeof(header), _stop)) {
        return false;
    }
    uint32_t wire = be16(header + 3);
    uint32_t data = be16(header + 8);
    // Requires the enciphered flag 0x80 with no compression bits and wire = data + 5. Example: a
    // 100-byte payload has wire 105 and data 100. wire > 5 keeps data at least 1.
    if (header[0] != 23 || header[1] != 3 || header[2] != 1 || header[5] != 0x80 || header[6] != 0 ||
        header[7] != 0 || wire <= kTlsHeader || wire - kTlsHeader != data || data > kClientMaxPayload) {
        fault("malformed client record");
        return false;
    }
    std::vector<uint8_t> payload(data);
    if (!recv_exact(session.client, payload.data(), payload.size(), _stop)) {
        return false;
    }
    // Deciphered in place; since the RC4 state advances, records must be handled in arrival order.
    Rc4Crypt(&session.from_client, (int)payload.size(), payload.data(), payload.data());
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Tests see the plain size of each client record, in order.
        _client_records.push_back(payload.size());
    }
    return send_all(session.target, payload.data(), payload.size());
}

bool TunnelGateway::forward_target_bytes(Session& session) {
    // One recv of up to 64 KiB, cut into max_payload pieces. Example: 20000 bytes with max_payload
    // 8000 gives 8000, 8000 and 4000.
    std::vector<uint8_t> plain(65536);
    int n = recv(session.target, (char*)plain.data(), (int)plain.size(), 0);
    if (n <= 0) {
        return false;
    }
    plain.resize((size_t)n);
    std::vector<uint8_t> merged;
    for (size_t at = 0; at < plain.size(); at += _options.max_payload) {
        std::vector<uint8_t> piece(plain.begin() + at,
                                   plain.begin() + std::min(plain.size(), at + _options.max_payload));
        uint8_t flags = 0;
        std::vector<uint8_t> wire = piece;
        // Flags 5 for zlib, 3 for lzo1b, 0 for plain; data_length still carries the uncompressed
        // piece size.
        if (_options.compression == Compression::zlib) {
            wire = zlib_compress(piece);
            flags = 5;
        } else if (_options.compression == Compression::lzo1b) {
            wire = lzo1b_compress(piece);
            flags = 3;
        }
        if (_options.encipher) {
            flags |= 0x80;
            // Enciphered after compression, over the wire bytes, so the client deciphers before it
            // decompresses.
            Rc4Crypt(&session.to_client, (int)wire.size(), wire.data(), wire.data());
        }
        std::vector<uint8_t> record = make_record(flags, wire, (uint32_t)piece.size());
        // With merge, all records from one recv go out in a single write_client; otherwise each
        // goes out alone.
        if (_options.merge) {
            merged.insert(merged.end(), record.begin(), record.end());
        } else if (!write_client(session, record)) {
            return false;
        }
    }
    // merged stays empty when merge is off, so only the per-record writes happened.
    return merged.empty() || write_client(session, merged);
}

bool TunnelGateway::write_client(Session& session, const std::vector<uint8_t>& bytes) {
    // Keeps a test's injected bytes from landing inside a record.
    std::lock_guard<std::mutex> guard(session.write_lock);
    if (_options.split == 0) {
        return send_all(session.client, bytes.data(), bytes.size());
    }
    // Sends split-byte chunks with 2 ms gaps. Example: 10 bytes with split 4 go out as 4, 4 and 2.
    for (size_t at = 0; at < bytes.size(); at += _options.split) {
        if (at > 0) {
            // Lets the client read each piece on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!send_all(session.client, bytes.data() + at, std::min(_options.split, bytes.size() - at))) {
            return false;
        }
    }
    return true;
}

bool TunnelGateway::wait_requests(size_t count, uint32_t timeout_ms) const {
    // Polls until at least count requests are recorded or the timeout passes.
    return test_support::wait_until(timeout_ms, [&] {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests.size() >= count;
    });
}

std::vector<GatewayRequest> TunnelGateway::requests() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _requests;
}

std::vector<size_t> TunnelGateway::client_records() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _client_records;
}

// _latest is set only once a handshake has connected its target, so this is the most recent fully
// set-up session, or null.
std::shared_ptr<TunnelGateway::Session> TunnelGateway::latest_session() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _latest;
}

bool TunnelGateway::send_to_client(const std::vector<uint8_t>& bytes) {
    std::shared_ptr<Session> session = latest_session();
    if (!session) {
        return false;
    }
    std::lock_guard<std::mutex> guard(session->write_lock);
    return send_all(session->client, bytes.data(), bytes.size());
}

bool TunnelGateway::send_to_client_and_end(const std::vector<uint8_t>& bytes) {
    std::shared_ptr<Session> session = latest_session();
    if (!session) {
        return false;
    }
    std::lock_guard<std::mutex> guard(session->write_lock);
    // socket_ending takes a plain int descriptor, and the SOCKET is passed as one.
    const int fd = int(session->client);
    bool held = socket_ending::hold_bytes(fd);
    bool sent = send_all(session->client, bytes.data(), bytes.size());
    // shut_sending comes first in the expression, so the FIN is sent even when corking or sending
    // failed.
    return socket_ending::shut_sending(fd) && held && sent;
}

void TunnelGateway::disconnect_client() {
    std::shared_ptr<Session> session = latest_session();
    if (session) {
        // The socket stays open until the destructor; this session's relay then fails on its next
        // read or write.
        shutdown(session->client, SD_BOTH);
    }
}

EchoServer::EchoServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Same setup as the gateway: its own WSAStartup, a loopback listener and a polling acceptor.
    _listener = listen_loopback(&_port, 16);
    _acceptor = std::thread([this] { accept_loop(); });
}

EchoServer::~EchoServer() {
    _stop = true;
    // Connection threads check _stop each poll, so the joins finish once their current recv or
    // send returns.
    _acceptor.join();
    for (std::thread& thread : _threads) {
        thread.join();
    }
    for (SOCKET socket : _sockets) {
        closesocket(socket);
    }
    closesocket(_listener);
    WSACleanup();
}

void EchoServer::accept_loop() {
    while (!_stop) {
        if (wait_readable(_listener, kPollMs) != 1) {
            continue;
        }
        SOCKET client = accept(_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            continue;
        }
        std::lock_guard<std::mutex> guard(_lock);
        _sockets.push_back(client);
        // Sends back each chunk as it arrives, until stop, a peer close or an error.
        _threads.emplace_back([this, client] {
            std::vector<char> buffer(65536);
            while (!_stop) {
                int ready = wait_readable(client, kPollMs);
                if (ready < 0) {
                    return;
                }
                if (ready == 0) {
                    continue;
                }
                int n = recv(client, buffer.data(), (int)buffer.size(), 0);
                if (n <= 0 || !send_all(client, (const uint8_t*)buffer.data(), (size_t)n)) {
                    return;
                }
            }
        });
    }
}

}  // namespace tunnel_test

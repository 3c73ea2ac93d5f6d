/*
 * Implements the fake SPICE server over Winsock and OpenSSL. Server binds a listener to a loopback
 * address on a system-chosen port and wraps each accepted socket in a Connection. The test drives
 * that Connection through read_link, send_link_reply, read_password and send_link_result
 * (accept_link runs all four), then exchanges framed messages. Message reads go through recv_exact
 * against a deadline, and once start_tls succeeds every read and write uses the SSL object instead
 * of the raw socket. One RSA key, made once per process, is both sent in the link reply and used
 * to decrypt the password.
 */
#include "transport/testing/fake_spice_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "transport/testing/socket_ending.h"
#include "winapi/windows.h"

namespace fake_spice {

namespace {

const size_t kPublicKeySize = 162;
// Offset of the capability words within the link reply body: error 4 + key 162 + common count 4 +
// channel count 4 + offset 4 = 178, matching what send_link_reply writes.
const uint32_t kLinkReplyFixed = 178;

// One 1024-bit key for the whole test program: generating one per connection would slow every test down.
EVP_PKEY* server_key() {
    // call_once makes the key exactly once even if several threads ask first. The key is never
    // freed and lives until the program exits.
    static std::once_flag once;
    static EVP_PKEY* key = nullptr;
    std::call_once(once, [] { key = EVP_RSA_gen(1024); });
    return key;
}

std::vector<uint8_t> server_public_key() {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(server_key(), &der);
    // If i2d_PUBKEY fails and returns a negative size, the vector starts empty and the resize
    // below pads it with zeros. A longer encoding would be cut to the fixed width.
    std::vector<uint8_t> out(der, der + (size > 0 ? size : 0));
    OPENSSL_free(der);
    out.resize(kPublicKeySize);  // a 1024-bit key is exactly this long
    return out;
}

// Whether s becomes readable (or writable) within timeout_ms.
bool wait_ready(SOCKET s, bool writable, uint32_t timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // Winsock ignores select's first argument. The result is 0 on time-out and negative on error,
    // and both count as not ready. Example: timeout_ms 2500 gives 2 s and 500000 µs.
    return select(0, writable ? nullptr : &set, writable ? &set : nullptr, nullptr, &tv) > 0;
}

bool wait_readable(SOCKET s, uint32_t timeout_ms) {
    return wait_ready(s, false, timeout_ms);
}

}  // namespace

// Every wire integer is little-endian: put16(0x1234) appends 34 12. The get functions read the
// same order and assume the bytes exist.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) {
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

// ---- Connection ----

Connection::Connection(SOCKET socket) : _socket(socket), _tls_ctx(nullptr), _tls(nullptr) {}

Connection::~Connection() {
    close();
}

// Frees the SSL object before its context and both before the socket, resetting each handle. That
// lets close run again from the destructor, or after send_and_end, without double frees.
void Connection::close() {
    if (_tls) {
        SSL_free(_tls);
        _tls = nullptr;
    }
    if (_tls_ctx) {
        SSL_CTX_free(_tls_ctx);
        _tls_ctx = nullptr;
    }
    if (_socket != INVALID_SOCKET) {
        closesocket(_socket);
        _socket = INVALID_SOCKET;
    }
}

bool Connection::start_tls(const std::string& cert_file, const std::string& key_file) {
    _tls_ctx = SSL_CTX_new(TLS_server_method());
    if (!_tls_ctx || SSL_CTX_use_certificate_chain_file(_tls_ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_tls_ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return false;
    }
    _tls = SSL_new(_tls_ctx);
    // The accepted socket's descriptor is the Winsock handle; it stays blocking, so the handshake completes
    // here.
    return _tls && SSL_set_fd(_tls, int(_socket)) == 1 && SSL_accept(_tls) == 1;
}

// Bytes OpenSSL has already decrypted sit in its buffer, not on the socket, so select would not
// see them and a read could wait for nothing.
bool Connection::buffered() const {
    return _tls && SSL_pending(_tls) > 0;
}

// Bytes that arrive within timeout_ms: a positive count, or 0 on time-out, close or error.
int Connection::read_some(uint8_t* data, size_t size, uint32_t timeout_ms) {
    if (!buffered() && !wait_readable(_socket, timeout_ms)) {
        return 0;
    }
    // recv returns 0 on an orderly close and negative on error; both collapse to 0, as do SSL_read
    // failures.
    int n =
        _tls ? SSL_read(_tls, data, int(size)) : recv(_socket, reinterpret_cast<char*>(data), int(size), 0);
    return n > 0 ? n : 0;
}

bool Connection::recv_exact(uint8_t* data, size_t size, uint32_t timeout_ms) {
    // The time left is compared as a signed difference so a GetTickCount wrap does not break it.
    // Example: deadline 100 and now 0xFFFFFFF0 leave 116 ms. The whole call is bounded by
    // timeout_ms, not each chunk.
    DWORD deadline = GetTickCount() + timeout_ms;
    size_t done = 0;
    while (done < size) {
        DWORD now = GetTickCount();
        if (int32_t(deadline - now) <= 0) {
            return false;
        }
        int n = read_some(data + done, size - done, deadline - now);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// No time limit here: on a blocking socket, send and SSL_write wait until the data is taken or the
// connection fails.
bool Connection::send_all(const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        int n = _tls ? SSL_write(_tls, data.data() + done, int(data.size() - done))
                     : send(_socket, reinterpret_cast<const char*>(data.data() + done),
                            int(data.size() - done), 0);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Only for plain sockets: with TLS it always returns 0. The socket is non-blocking for this one
// send, so it takes just what fits in the buffer, then goes back to blocking for the other calls.
size_t Connection::send_available(const std::vector<uint8_t>& data, size_t from, uint32_t timeout_ms) {
    if (_tls || from >= data.size()) {
        return 0;
    }
    if (!wait_ready(_socket, true, timeout_ms)) {
        return 0;
    }
    u_long non_blocking = 1;
    ioctlsocket(_socket, FIONBIO, &non_blocking);
    int n = send(_socket, reinterpret_cast<const char*>(data.data() + from), int(data.size() - from), 0);
    non_blocking = 0;
    ioctlsocket(_socket, FIONBIO, &non_blocking);
    return n > 0 ? size_t(n) : 0;
}

// The body holds connection id at offset 0, channel type 4, channel id 5, counts at 6 and 10, and
// caps offset at 14. Bodies under 18 bytes cannot hold these, and 4096 caps the allocation.
bool Connection::read_link(LinkRequest* out, uint32_t timeout_ms) {
    uint8_t head[16];
    if (!recv_exact(head, sizeof head, timeout_ms)) {
        return false;
    }
    out->magic = get32(head);
    out->major = get32(head + 4);
    out->minor = get32(head + 8);
    out->size = get32(head + 12);
    if (out->size < 18 || out->size > 4096) {
        return false;
    }
    std::vector<uint8_t> body(out->size);
    if (!recv_exact(body.data(), body.size(), timeout_ms)) {
        return false;
    }
    // The raw header and body are kept so tests can compare the exact bytes sent.
    out->bytes.assign(head, head + sizeof head);
    out->bytes.insert(out->bytes.end(), body.begin(), body.end());
    out->connection_id = get32(&body[0]);
    out->channel_type = body[4];
    out->channel_id = body[5];
    uint64_t common = get32(&body[6]), channel = get32(&body[10]);
    out->caps_offset = get32(&body[14]);
    // The counts are widened to 64 bits so 4 * (common + channel) cannot wrap. Example: offset 18
    // with one common word needs a body of at least 22 bytes.
    if (out->caps_offset + 4 * (common + channel) > body.size()) {
        return false;
    }
    const uint8_t* words = &body[out->caps_offset];
    out->common_caps.clear();
    out->channel_caps.clear();
    for (uint64_t i = 0; i < common; i++) {
        out->common_caps.push_back(get32(words + 4 * i));
    }
    for (uint64_t i = 0; i < channel; i++) {
        out->channel_caps.push_back(get32(words + 4 * (common + i)));
    }
    return true;
}

void Connection::send_link_reply_raw(const std::vector<uint8_t>& body, uint32_t major, uint32_t minor,
                                     uint32_t magic) {
    std::vector<uint8_t> out;
    put32(out, magic);
    put32(out, major);
    put32(out, minor);
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    send_all(out);
}

// The body is error, the key padded to 162 bytes, the two counts, offset 178, then the common
// words followed by the channel words.
void Connection::send_link_reply(uint32_t error, const std::vector<uint32_t>& common,
                                 const std::vector<uint32_t>& channel, uint32_t major, uint32_t minor) {
    std::vector<uint8_t> body;
    put32(body, error);
    std::vector<uint8_t> key = server_public_key();
    body.insert(body.end(), key.begin(), key.end());
    put32(body, uint32_t(common.size()));
    put32(body, uint32_t(channel.size()));
    put32(body, kLinkReplyFixed);
    for (uint32_t w : common) {
        put32(body, w);
    }
    for (uint32_t w : channel) {
        put32(body, w);
    }
    send_link_reply_raw(body, major, minor);
}

bool Connection::read_password(std::string* password, uint32_t timeout_ms) {
    // 128 bytes is the modulus size of the 1024-bit key. The client's OAEP padding must match what
    // is set below, or decryption fails.
    uint8_t secret[128];
    if (!recv_exact(secret, sizeof secret, timeout_ms)) {
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(server_key(), nullptr);
    size_t size = sizeof secret;
    unsigned char plain[128];
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, plain, &size, secret, sizeof secret) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        password->assign(reinterpret_cast<char*>(plain), size);
    }
    return ok;
}

void Connection::send_link_result(uint32_t result) {
    std::vector<uint8_t> out;
    put32(out, result);
    send_all(out);
}

// A local request stands in when the caller does not want one. The order matters: the client sends
// its password only after the reply, and result 0 reports success.
bool Connection::accept_link(LinkRequest* request, const std::vector<uint32_t>& common,
                             const std::vector<uint32_t>& channel) {
    LinkRequest local;
    LinkRequest* link = request ? request : &local;
    std::string password;
    if (!read_link(link)) {
        return false;
    }
    send_link_reply(0, common, channel);
    if (!read_password(&password)) {
        return false;
    }
    send_link_result(0);
    return true;
}

bool Connection::read_message(Message* out, uint32_t timeout_ms) {
    uint8_t head[6];
    if (!recv_exact(head, sizeof head, timeout_ms)) {
        return false;
    }
    out->type = get16(head);
    uint32_t size = get32(head + 2);
    // Sizes over 64 MiB are rejected before the resize so a corrupt header cannot force a huge
    // allocation.
    if (size > (64u << 20)) {
        return false;
    }
    out->body.resize(size);
    return size == 0 || recv_exact(out->body.data(), size, timeout_ms);
}

// One deadline covers all skipped messages. On false, out holds whatever was read last.
bool Connection::read_message_of_type(uint16_t type, Message* out, uint32_t timeout_ms) {
    DWORD deadline = GetTickCount() + timeout_ms;
    for (;;) {
        DWORD now = GetTickCount();
        if (int32_t(deadline - now) <= 0 || !read_message(out, deadline - now)) {
            return false;
        }
        if (out->type == type) {
            return true;
        }
    }
}

// Same 6-byte header that read_message parses. Example: type 3 with no body gives 03 00 00 00 00
// 00.
std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    put16(out, type);
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const char* ending_name(Ending ending) {
    switch (ending) {
        case Ending::together:
            return "the bytes and the FIN in one segment";
        case Ending::close:
            return "the bytes, then a close";
        case Ending::fin:
            return "the bytes, then a FIN";
        case Ending::reset:
            return "the bytes, then a reset";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

void Connection::send_message(uint16_t type, const std::vector<uint8_t>& body) {
    send_all(frame(type, body));
}

bool Connection::send_and_end(const std::vector<uint8_t>& bytes, Ending how) {
    if (_socket == INVALID_SOCKET) {
        return false;
    }
    const int fd = int(_socket);
    // Each step runs even after an earlier one fails, because send_all sits on the left of &&. For
    // together, hold_bytes is called before sending and shut_sending after, so data and FIN can
    // leave in one segment.
    bool ok = how != Ending::together || socket_ending::hold_bytes(fd);
    ok = send_all(bytes) && ok;
    // The TLS close alert must go out before the TCP ending. For a reset it is left out.
    if (_tls && how != Ending::reset) {
        SSL_shutdown(_tls);  // the close alert; its answer is not waited for
    }
    switch (how) {
        case Ending::together:
            ok = socket_ending::shut_sending(fd) && ok;
            close();
            break;
        case Ending::close:
            close();
            break;
        case Ending::fin:
            // Fin leaves the socket open, so wait_closed or reads can still see what the client
            // does next.
            ok = shutdown(_socket, SD_SEND) == 0 && ok;
            break;
        case Ending::reset:
            ok = socket_ending::reset_on_close(fd) && ok;
            close();
            break;
    }
    return ok;
}

// A read of 0 or an error means closed. An arriving byte or a time-out gives false.
bool Connection::wait_closed(uint32_t timeout_ms) {
    if (!buffered() && !wait_readable(_socket, timeout_ms)) {
        return false;
    }
    uint8_t byte;
    int n = _tls ? SSL_read(_tls, &byte, 1) : recv(_socket, reinterpret_cast<char*>(&byte), 1, 0);
    return n <= 0;
}

bool Connection::stays_silent(uint32_t timeout_ms) {
    return !buffered() && !wait_readable(_socket, timeout_ms);
}

// ---- Server ----

Server::Server() : Server(INADDR_LOOPBACK) {}

// Every Server pairs its WSAStartup with a WSACleanup in the destructor. Binding port 0 lets the
// system choose, and getsockname then reports it. On any failure the port stays 0 and accept
// returns null.
Server::Server(uint32_t address) : _listener(INVALID_SOCKET), _port(0) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    _listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = 0;
    int len = sizeof addr;
    if (_listener == INVALID_SOCKET ||
        bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(_listener, 8) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close();
        return;
    }
    _port = ntohs(addr.sin_port);
}

Server::~Server() {
    close();
    WSACleanup();
}

void Server::close() {
    if (_listener != INVALID_SOCKET) {
        closesocket(_listener);
        _listener = INVALID_SOCKET;
    }
}

std::unique_ptr<Connection> Server::accept(uint32_t timeout_ms) {
    // Waiting first keeps ::accept from blocking past timeout_ms.
    if (_listener == INVALID_SOCKET || !wait_readable(_listener, timeout_ms)) {
        return nullptr;
    }
    SOCKET s = ::accept(_listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(s));
}

int refused_port() {
    // A port that was just free: bound and released without listening.
    Server server;
    // The listener is closed before returning. The destructor's second close does nothing because
    // the handle was reset.
    int port = server.port();
    server.close();
    return port;
}

}  // namespace fake_spice

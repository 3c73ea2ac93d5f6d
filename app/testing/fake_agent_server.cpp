/*
 * Implements the scripted main-channel server that the tests drive. The helper functions build
 * agent message streams and migration-target bodies byte by byte. MainServer accepts a link and
 * then starts a reader thread. That thread records each client message under _lock, reassembles
 * the agent data it carries and wakes waiters through _changed. Senders take a separate
 * _send_lock. Every stop path sets _stop and joins the reader before touching the connection,
 * because the reader uses that connection without a lock.
 */
#include "app/testing/fake_agent_server.h"

#include <algorithm>
#include <chrono>

namespace fake_agent {

using fake_spice::get32;
using fake_spice::get64;
using fake_spice::put16;
using fake_spice::put32;
using fake_spice::put64;

namespace {

// The reader's poll: short, so that closing the server ends it soon.
const uint32_t kReadSliceMs = 50;

}  // namespace

// Builds the 20-byte header that kAgentHeaderSize expects (protocol 1, type, a zero opaque value
// and the size given) and then the body. Because the size is not taken from the body, a test can
// declare a size that does not match the bytes.
std::vector<uint8_t> agent_message_sized(uint32_t type, uint32_t size, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    put32(out, 1);
    put32(out, type);
    put64(out, 0);
    put32(out, size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Two 16-bit ports and four 32-bit words make the 20 fixed bytes. The host starts at offset 20,
// and the subject offset is 0 when there is no subject. For host "h1" and subject "CN", the sizes
// are 2 and 2, the offsets are 20 and 22, and the body is 24 bytes.
std::vector<uint8_t> migration_target(uint16_t port, uint16_t secure_port, const std::string& host,
                                      const std::string& subject) {
    std::vector<uint8_t> body;
    put16(body, port);
    put16(body, secure_port);
    put32(body, uint32_t(host.size()));
    put32(body, 20);
    put32(body, uint32_t(subject.size()));
    put32(body, subject.empty() ? 0 : uint32_t(20 + host.size()));
    body.insert(body.end(), host.begin(), host.end());
    body.insert(body.end(), subject.begin(), subject.end());
    return body;
}

// Rewrites the first four header bytes with the protocol, lowest byte first, over the 1 that
// agent_message_sized wrote.
std::vector<uint8_t> agent_message(uint32_t type, const std::vector<uint8_t>& body, uint32_t protocol) {
    std::vector<uint8_t> out = agent_message_sized(type, uint32_t(body.size()), body);
    out[0] = uint8_t(protocol);
    out[1] = uint8_t(protocol >> 8);
    out[2] = uint8_t(protocol >> 16);
    out[3] = uint8_t(protocol >> 24);
    return out;
}

MainServer::MainServer() : _closed(false), _stop(false) {}

// The reader must be joined before the connection is reset, because it reads through _connection.
MainServer::~MainServer() {
    {
        std::lock_guard<std::mutex> lock(_lock);
        _stop = true;
    }
    if (_reader.joinable()) {
        _reader.join();
    }
    _connection.reset();
}

bool MainServer::accept_main(const std::vector<uint32_t>& main_caps, uint32_t timeout_ms) {
    _connection = _server.accept(timeout_ms);
    if (!_connection) {
        return false;
    }
    // The mini header is the only common capability granted, so the reader can parse 6-byte
    // headers (16-bit type, 32-bit size). When the link fails, no reader is started.
    if (!_connection->accept_link(&_link, {fake_spice::kCommonCapMiniHeader}, main_caps)) {
        return false;
    }
    _reader = std::thread([this] { read_loop(); });
    return true;
}

void MainServer::read_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_lock);
            if (_stop) {
                return;
            }
        }
        // A message starts within the slice or the loop checks for the stop again; once begun, its rest
        // arrives within the usual deadline.
        uint8_t head[6];
        if (_connection->stays_silent(kReadSliceMs)) {
            continue;
        }
        fake_spice::Message message;
        // A failed header read means the client closed the connection. Setting _closed and
        // notifying is what wait_client_closed waits for.
        if (!_connection->recv_exact(head, sizeof head)) {
            std::lock_guard<std::mutex> lock(_lock);
            _closed = true;
            _changed.notify_all();
            return;
        }
        message.type = fake_spice::get16(head);
        uint32_t size = get32(head + 2);
        message.body.resize(size);
        // A size above 64 MiB or a short body ends the reader the same way as a close, and the
        // message is not recorded.
        if (size > (64u << 20) || (size > 0 && !_connection->recv_exact(message.body.data(), size))) {
            std::lock_guard<std::mutex> lock(_lock);
            _closed = true;
            _changed.notify_all();
            return;
        }
        std::lock_guard<std::mutex> lock(_lock);
        // Agent data is appended to _agent_stream, and each complete message (header plus the size
        // at offset 16) is cut from its front. For example, a 30-byte message 107 whose header
        // gives size 16 waits, since 30 is less than 36. Six more bytes complete it and leave the
        // stream empty.
        if (message.type == MSGC_MAIN_AGENT_DATA) {
            _agent_stream.insert(_agent_stream.end(), message.body.begin(), message.body.end());
            while (_agent_stream.size() >= kAgentHeaderSize) {
                uint64_t size = get32(&_agent_stream[16]);
                if (_agent_stream.size() < kAgentHeaderSize + size) {
                    break;
                }
                AgentMessage agent;
                agent.protocol = get32(&_agent_stream[0]);
                agent.type = get32(&_agent_stream[4]);
                agent.opaque = get64(&_agent_stream[8]);
                agent.body.assign(_agent_stream.begin() + kAgentHeaderSize,
                                  _agent_stream.begin() + kAgentHeaderSize + size);
                _agent_stream.erase(_agent_stream.begin(), _agent_stream.begin() + kAgentHeaderSize + size);
                _agent_messages.push_back(std::move(agent));
            }
        }
        // Each message, including 107, is recorded after its agent messages and under the same
        // lock, so a waiter sees both together.
        _received.push_back(std::move(message));
        _changed.notify_all();
    }
}

// Before accept_main succeeds there is no connection, and the send is dropped without error.
void MainServer::send(uint16_t type, const std::vector<uint8_t>& body) {
    std::lock_guard<std::mutex> lock(_send_lock);
    if (_connection) {
        _connection->send_message(type, body);
    }
}

void MainServer::send_frames(const std::vector<uint8_t>& frames) {
    std::lock_guard<std::mutex> lock(_send_lock);
    if (_connection) {
        _connection->send_all(frames);
    }
}

void MainServer::send_init(const InitOptions& o) {
    std::vector<uint8_t> body;
    // Eight 32-bit words in the order of the MSG_MAIN_INIT body; agent_connected is sent as 0 or
    // 1.
    for (uint32_t v : {o.session_id, o.display_channels_hint, o.supported_mouse_modes, o.current_mouse_mode,
                       uint32_t(o.agent_connected ? 1 : 0), o.agent_tokens, o.multi_media_time, o.ram_hint}) {
        put32(body, v);
    }
    send(MSG_MAIN_INIT, body);
}

void MainServer::send_agent_disconnected(uint32_t error) {
    std::vector<uint8_t> body;
    put32(body, error);
    send(MSG_MAIN_AGENT_DISCONNECTED, body);
}

void MainServer::send_agent_tokens(uint32_t tokens) {
    std::vector<uint8_t> body;
    put32(body, tokens);
    send(MSG_MAIN_AGENT_TOKEN, body);
}

void MainServer::send_agent_data(const std::vector<uint8_t>& bytes) {
    send(MSG_MAIN_AGENT_DATA, bytes);
}

void MainServer::send_agent_message(uint32_t type, const std::vector<uint8_t>& body, size_t chunk) {
    std::vector<uint8_t> stream = agent_message(type, body);
    // A chunk of 0 sends the whole stream in one message. For example, a 10-byte body makes a
    // 30-byte stream, and a chunk of 8 sends messages of 8, 8, 8 and 6 bytes.
    if (chunk == 0) {
        chunk = stream.size();
    }
    for (size_t at = 0; at < stream.size(); at += chunk) {
        size_t n = std::min(chunk, stream.size() - at);
        send_agent_data(std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n));
    }
}

// Returns a copy, so callers can inspect it while the reader keeps appending.
std::vector<fake_spice::Message> MainServer::received() {
    std::lock_guard<std::mutex> lock(_lock);
    return _received;
}

std::vector<AgentMessage> MainServer::agent_messages() {
    std::lock_guard<std::mutex> lock(_lock);
    return _agent_messages;
}

// The predicate runs under _lock, which is why the lambdas below read the recorded vectors
// directly. The result is the predicate's last value, so it is false on time-out.
bool MainServer::wait_for(const std::function<bool()>& done, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(_lock);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

int MainServer::wait_message(uint16_t type, uint32_t timeout_ms) {
    int index = -1;
    wait_for(
        [&] {
            for (size_t i = 0; i < _received.size(); i++) {
                if (_received[i].type == type) {
                    index = int(i);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return index;
}

// Counts matches in arrival order and copies the count-th one to out. With count 0, seen is never
// 0 after its increment, so the wait ends only by time-out and returns false.
bool MainServer::wait_agent_message(uint32_t type, AgentMessage* out, size_t count, uint32_t timeout_ms) {
    return wait_for(
        [&] {
            size_t seen = 0;
            for (const AgentMessage& m : _agent_messages) {
                if (m.type == type && ++seen == count) {
                    if (out) {
                        *out = m;
                    }
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}

size_t MainServer::count_messages(uint16_t type) {
    std::lock_guard<std::mutex> lock(_lock);
    return size_t(std::count_if(_received.begin(), _received.end(),
                                [&](const fake_spice::Message& m) { return m.type == type; }));
}

size_t MainServer::count_agent_messages(uint32_t type) {
    std::lock_guard<std::mutex> lock(_lock);
    return size_t(std::count_if(_agent_messages.begin(), _agent_messages.end(),
                                [&](const AgentMessage& m) { return m.type == type; }));
}

// Only the reader sets _closed, so once close or send_and_end has stopped the reader, this reports
// false.
bool MainServer::wait_client_closed(uint32_t timeout_ms) {
    return wait_for([&] { return _closed; }, timeout_ms);
}

// The reader is joined first so that it never waits on a socket that is being closed. The
// connection object stays, so later sends still reach it.
void MainServer::close() {
    {
        std::lock_guard<std::mutex> lock(_lock);
        _stop = true;
    }
    if (_reader.joinable()) {
        _reader.join();
    }
    std::lock_guard<std::mutex> lock(_send_lock);
    if (_connection) {
        _connection->close();
    }
}

// With a FIN the reader keeps running and records what the client still sends. The result is false
// when there is no connection.
bool MainServer::send_and_end(const std::vector<uint8_t>& bytes, fake_spice::Ending how) {
    if (how != fake_spice::Ending::fin) {
        // The reader goes first: the socket it waits on is about to close.
        {
            std::lock_guard<std::mutex> lock(_lock);
            _stop = true;
        }
        if (_reader.joinable()) {
            _reader.join();
        }
    }
    std::lock_guard<std::mutex> lock(_send_lock);
    return _connection && _connection->send_and_end(bytes, how);
}

}  // namespace fake_agent

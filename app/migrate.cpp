#include "app/migrate.h"

#include "app/red_client.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/channel/message.h"

namespace {

enum {
    MSGC_MAIN_MIGRATE_CONNECTED = 102,
    MSGC_MAIN_MIGRATE_CONNECT_ERROR = 103,
};

const uint64_t ABORT_POLL_NS = 10 * 1000 * 1000;

}  // namespace

int Migrate::port_or_none(uint16_t port) {
    return port == 0 || port == 0xFFFF ? -1 : int(port);
}

Migrate::Migrate(RedClient& client)
    : _client(client),
      _running(false),
      _aborting(false),
      _connected(false),
      _logon_mode(0),
      _vm_id(0),
      _port(-1),
      _secure_port(-1),
      _connected_count(0),
      _protocol(0) {}

Migrate::~Migrate() {
    abort();
    clear_channels();
}

void Migrate::add_channel(RedChannelBase& channel) {
    Lock lock(_lock);
    _peers.emplace_back(
        new MigChannel(channel.get_type(), channel.get_id(), channel.get_common_caps(), channel.get_caps()));
}

void Migrate::clear_channels() {
    // The peers go only once no thread can use them: the migration's is ended first.
    for (;;) {
        abort();
        Lock lock(_lock);
        if (!_running && !_aborting) {
            _peers.clear();
            return;
        }
    }
}

bool Migrate::running() {
    Lock lock(_lock);
    return _running;
}

bool Migrate::connected() {
    Lock lock(_lock);
    return _connected;
}

int Migrate::failure_towards(const std::string& host, int port, int secure_port) {
    Lock lock(_lock);
    return host == _host && port == _port && secure_port == _secure_port ? _failure.load() : 0;
}

void Migrate::start(const SpiceMigrationDstInfo& target) {
    LOG_DEBUG("Migrate::start");
    abort();
    RedPeer::HostCheckOptions client_auth;
    std::string ciphers;
    std::string password;
    {
        Lock lock(_client._target_lock);
        client_auth = _client._host_auth;
        ciphers = _client._ciphers;
        password = _client._logon_password;
    }
    int major = _client.get_peer_major();
    int minor = _client.get_peer_minor();
    RedPeer::HostCheckOptions host_auth;
    if (major == 1 && minor == 0) {
        LOG_INFO(
            "server minor version incompatible for destination authentication(missing dest pubkey in "
            "SpiceMsgMainMigrationBegin)");
        host_auth = client_auth;
    } else if (major == 1 || (major == 2 && minor == 0)) {
        host_auth.type_flags = RedPeer::HostCheckOptions::PUBKEY;
        if (target.pub_key_data) {
            host_auth.host_pubkey.assign(target.pub_key_data, target.pub_key_data + target.pub_key_size);
        }
    } else if (target.cert_subject_size != 0 && target.cert_subject_data && target.cert_subject_data[0]) {
        host_auth.type_flags = RedPeer::HostCheckOptions::SUBJECT;
        host_auth.CA_file = client_auth.CA_file;
        host_auth.host_subject = target.cert_subject_data;
    } else {
        // No subject to compare: the target's certificate is checked as the session's own server's would
        // be, against the session's trust store (the host name by default). An empty subject would match no
        // certificate at all.
        host_auth = client_auth;
    }
    int logon_mode = _client.get_logon_mode();
    std::string logon_user = _client.get_logon_user();
    std::string vdi_user_name = _client.get_vdi_user_name();
    uint64_t vm_id = _client.get_vm_id();
    uint64_t answer_connection = _client.connection_number();

    Lock lock(_lock);
    // An abort that came in since (the application's, at a host switch) has ended: the thread starts on
    // peers that nobody shuts down or closes any more.
    while (_aborting) {
        _condition.wait(lock);
    }
    // Under the lock: a channel leaving the source reads the target as it takes the last peer.
    _host = target.host_data ? target.host_data : "";
    _port = port_or_none(target.port);
    _secure_port = port_or_none(target.sport);
    _host_auth = host_auth;
    _ciphers = ciphers;
    _password = password;
    _logon_mode = logon_mode;
    _logon_user = logon_user;
    _vdi_user_name = vdi_user_name;
    _vm_id = vm_id;
    _answer_connection = answer_connection;
    _running = true;
    _protocol = 0;
    _failure = 0;
    try {
        _thread.reset(new Thread(worker_main, this));
    } catch (...) {
        _running = false;
        throw;
    }
}

void* Migrate::worker_main(void* arg) {
    static_cast<Migrate*>(arg)->run();
    return nullptr;
}

void Migrate::run() {
    LOG_DEBUG("Migrate::run");
    bool connected = false;
    // The peers stay in the list while the thread runs: clear_channels comes only with a new connection,
    // after an abort, and abort waits for the thread. A peer added meanwhile (a channel connected while the
    // thread runs) is linked too.
    auto next_peer = [this](MigChannel* after) -> MigChannel* {
        Lock lock(_lock);
        auto it = _peers.begin();
        if (after) {
            while (it != _peers.end() && it->get() != after) {
                ++it;
            }
            if (it != _peers.end()) {
                ++it;
            }
        }
        return it == _peers.end() ? nullptr : it->get();
    };
    try {
        uint32_t connection_id = _client.get_connection_id();
        bool first = true;
        for (MigChannel* peer = next_peer(nullptr); peer; peer = next_peer(peer)) {
            int protocol = first ? _client.get_protocol() : int(_protocol);
            connect_one(*peer, target_options(peer->get_type(), protocol), connection_id);
            first = false;
        }
        connected = true;
        LOG_DEBUG("connected");
    } catch (Exception& e) {
        // Cut short by an abort (a cancel, or the host switch that takes the session to the target itself),
        // the pre-connection has not failed: the session goes on. An abort stays under way until this thread
        // has ended, so whatever it made fail is seen here as interrupted.
        Lock lock(_lock);
        if (_aborting) {
            LOG_INFO("migration pre-connect interrupted: %s", e.what());
        } else {
            LOG_INFO("migration pre-connect failed: %s", e.what());
            _failure = e.get_error_code();
        }
    } catch (...) {
        Lock lock(_lock);
        LOG_INFO(_aborting ? "migration pre-connect interrupted" : "migration pre-connect failed");
    }
    if (!connected) {
        close_peers();
    }
    Lock lock(_lock);
    _connected = connected;
    _condition.notify_all();
    // The answer belongs to the main channel's connection that began the migration, and goes out on that
    // one only: once it has ended (a host switch, a lost server, a torn-down channel), the answer would
    // reach the next server, which asked nothing.
    uint16_t answer = connected ? MSGC_MAIN_MIGRATE_CONNECTED : MSGC_MAIN_MIGRATE_CONNECT_ERROR;
    if (!_client.post_message_for(_answer_connection, new Message(answer))) {
        LOG_INFO(
            "migration answer %u not sent: the main channel's connection that asked for it has ended, or its "
            "server reads none of the answers",
            answer);
    }
    _running = false;
}

RedPeer::ConnectionOptions Migrate::target_options(uint8_t channel_type, int protocol) {
    RedPeer::ConnectionOptions client_options = _client.get_connection_options(channel_type);
    // A channel whose security the start left open takes the target's ports: plain where the target offers a
    // plain port, TLS where it offers only a secure one.
    auto security =
        RedPeer::ConnectionOptions::Type(_client.security_towards(channel_type, _port, _secure_port));
    RedPeer::ConnectionOptions options(security, _port, _secure_port, protocol, _host_auth, _ciphers);
    options.road = client_options.road;
    options.opt_wan = client_options.opt_wan;
    options.opt_wan_display = client_options.opt_wan_display;
    options.heartbeat_interval = client_options.heartbeat_interval;
    return options;
}

namespace {

// Shuts a peer's connection down once its time is up, unless it is ended first: a blocked connect or link
// fails then. The thread is joined at the end.
class PeerDeadline {
public:
    PeerDeadline(RedPeer& peer, uint32_t ms) : _peer(peer), _ms(ms), _thread(run, this) {}
    ~PeerDeadline() { stop(); }
    PeerDeadline(const PeerDeadline&) = delete;
    PeerDeadline& operator=(const PeerDeadline&) = delete;

    // Ends the wait, if the time has not ended it already; from here on nothing shuts the peer down.
    void stop() {
        if (_stopped) {
            return;
        }
        _stopped = true;
        {
            Lock lock(_lock);
            _ended = true;
        }
        _condition.notify_all();
        _thread.join();
    }
    // After stop: the time ran out before it (the peer was shut down).
    bool ran_out() const { return _passed; }

private:
    static void* run(void* arg) {
        PeerDeadline* self = static_cast<PeerDeadline*>(arg);
        Lock lock(self->_lock);
        if (!self->_condition.wait_for(lock, uint64_t(self->_ms) * 1000000,
                                       [self] { return self->_ended; })) {
            self->_passed = true;
            self->_peer.shutdown();
        }
        return nullptr;
    }

    RedPeer& _peer;
    const uint32_t _ms;
    Mutex _lock;
    Condition _condition;
    bool _ended = false;    // guarded by _lock
    bool _passed = false;   // written by the thread, read once it has been joined
    bool _stopped = false;  // the caller's thread
    Thread _thread;         // last: it starts once the rest is built
};

}  // namespace

bool Migrate::link_late(RedChannelBase& channel, uint32_t ms) {
    MigChannel* peer = nullptr;
    {
        Lock lock(_lock);
        if (!_connected || _running || _aborting) {
            return true;
        }
        for (auto& candidate : _peers) {
            if (candidate->get_type() == channel.get_type() && candidate->get_id() == channel.get_id()) {
                peer = candidate.get();
                break;
            }
        }
        if (!peer) {
            _peers.emplace_back(new MigChannel(channel.get_type(), channel.get_id(),
                                               channel.get_common_caps(), channel.get_caps()));
            peer = _peers.back().get();
        }
        if (peer->connected) {
            return true;
        }
        if (ms == 0) {
            LOG_WARN(
                "channel type %u id %u connected after the pre-connection: no time left to link it to the "
                "target",
                channel.get_type(), channel.get_id());
            return false;
        }
        // Counted as the migration's thread is: an abort waits for the link before it closes the peer.
        _running = true;
    }
    LOG_INFO("channel type %u id %u connected after the pre-connection: linked to the target now",
             channel.get_type(), channel.get_id());
    bool linked = false;
    try {
        PeerDeadline deadline(*peer, ms);
        std::string failure;
        try {
            connect_one(*peer, target_options(peer->get_type(), _protocol), _client.get_connection_id());
        } catch (Exception& e) {
            failure = e.what();
        }
        // A link made just as the time ran out may have been shut down: it is not taken.
        deadline.stop();
        const bool late = deadline.ran_out();
        linked = failure.empty() && !late;
        if (!linked) {
            LOG_WARN("channel type %u id %u: no link to the migration target%s: %s", channel.get_type(),
                     channel.get_id(), late ? " within the move's time" : "",
                     failure.empty() ? "shut down at the deadline" : failure.c_str());
        }
    } catch (std::exception& e) {
        // The deadline's thread could not be made: no link is tried without a bound.
        LOG_WARN("channel type %u id %u: no link to the migration target: %s", channel.get_type(),
                 channel.get_id(), e.what());
    }
    Lock lock(_lock);
    if (!linked) {
        // Left unlinked, as a peer the pre-connection did not reach.
        if (peer->connected) {
            peer->connected = false;
            _connected_count--;
        }
        peer->close();
        peer->clear_shut();
    }
    _running = false;
    _condition.notify_all();
    return linked;
}

void Migrate::leave_out(RedChannelBase& channel) {
    Lock lock(_lock);
    // A running pre-connection still uses the peers (and the move fails on it anyway); an abort closes them.
    if (!_connected || _running || _aborting) {
        return;
    }
    for (auto& peer : _peers) {
        if (peer->get_type() == channel.get_type() && peer->get_id() == channel.get_id() && peer->connected) {
            peer->connected = false;
            _connected_count--;
            peer->close();
            peer->clear_shut();
        }
    }
}

void Migrate::connect_one(MigChannel& peer, const RedPeer::ConnectionOptions& options,
                          uint32_t connection_id) {
    {
        Lock lock(_lock);
        if (_aborting) {
            LOG_DEBUG("aborting");
            THROW("aborting");
        }
    }
    peer.connect(options, connection_id, _host.c_str(), _password.c_str(), _vm_id);
    Lock lock(_lock);
    _connected_count++;
    peer.connected = true;
    if (_protocol == 0) {
        _protocol = peer.get_peer_major() == 1 ? 1 : 2;
    }
}

void Migrate::close_peers() {
    Lock lock(_lock);
    for (auto& peer : _peers) {
        peer->close();
        peer->connected = false;
        peer->clear_shut();
    }
}

void Migrate::abort() {
    Lock lock(_lock);
    // One abort at a time. One that finds another under way waits for it to end what it stops (the thread
    // joined, the peers closed), then ends what began since: a caller never goes on while the thread still
    // uses the peers.
    while (_aborting) {
        _condition.wait(lock);
    }
    _aborting = true;
    // The shutdown wakes the thread wherever it waits on a peer; the close comes only once it has ended.
    for (;;) {
        for (auto& peer : _peers) {
            peer->shutdown();
            peer->connected = false;
        }
        if (!_running) {
            break;
        }
        _condition.timed_wait(lock, ABORT_POLL_NS);
    }
    // The thread has left its last use of the lock behind it: it is joined holding it, so that nothing starts
    // on the peers before they are closed.
    if (_thread) {
        _thread->join();
        _thread.reset();
    }
    for (auto& peer : _peers) {
        peer->close();
        peer->connected = false;
        peer->clear_shut();
    }
    _connected_count = 0;
    _connected = false;
    _failure = 0;  // a cancelled or ended migration leaves no failure for a later host switch
    _aborting = false;
    _condition.notify_all();
}

void Migrate::swap_peer(RedChannelBase& channel) {
    LOG_DEBUG("channel type %u id %u", channel.get_type(), channel.get_id());
    try {
        bool last;
        std::string host;
        int port;
        int secure_port;
        {
            Lock lock(_lock);
            if (_running) {
                THROW("swap and running");
            }
            if (!_connected) {
                THROW("not connected");
            }
            MigChannel* peer = nullptr;
            for (auto& candidate : _peers) {
                if (candidate->get_type() == channel.get_type() && candidate->get_id() == channel.get_id()) {
                    peer = candidate.get();
                    break;
                }
            }
            if (!peer) {
                THROW("no channel");
            }
            if (!peer->connected) {
                THROW("invalid");
            }
            channel.swap(peer);
            peer->connected = false;
            last = --_connected_count == 0;
            host = _host;
            port = _port;
            secure_port = _secure_port;
        }
        if (last) {
            _client.set_target(host, port, secure_port, _protocol);
            _client.follow_target_security(port, secure_port);
            abort();
        }
    } catch (...) {
        abort();
        throw;
    }
}
